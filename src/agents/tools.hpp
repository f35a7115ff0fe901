#pragma once
// Tools the agent may call on the model's behalf, and the registry that holds them.
//
//   auto registry = std::make_shared<InMemoryToolRegistry>();
//   registry->register_tool(definition, sync_tool([](const Json& args) -> ToolResult { ... }));
//   agent.with_tools(registry);   // from then on the registry is only read
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "async/task.hpp"
#include "core/json.hpp"

namespace velmora::agents {

using core::Json;

// What the model is shown about a tool, and how its calls are gated.
struct ToolDefinition {
  std::string name;  // registry key, compared byte-exactly
  std::string description;
  // JSON Schema of the arguments. Without it the tool stays callable but is not offered
  // to the model.
  std::optional<Json> parameters;
  // A call waits for a human approval before the handler runs.
  bool requires_approval = false;
  // The approval is bound to the exact arguments of a call, not to the tool as a whole.
  bool approval_by_arguments = false;
  // The caller runs the tool: each call waits, like one that needs approval, for the caller's
  // answer, which the handler then hands over.
  bool run_by_caller = false;
  bool operator==(const ToolDefinition&) const = default;
};

// A result value, or an error text that the agent hands back to the model.
using ToolResult = std::expected<Json, std::string>;

// Takes the call's arguments and yields its result. Shared between runs and threads; may
// be called any number of times. Failure is reported only through the error text.
using ToolHandler = std::function<async::Task<ToolResult>(Json)>;

struct ToolEntry {
  ToolDefinition definition;
  ToolHandler handler;
};

// Tools by name. Filled while an agent is assembled, then shared and only read, so lookups
// take no lock. Iteration order is the hash map's and nothing may depend on it.
class InMemoryToolRegistry {
 public:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, ToolEntry, NameHash, std::equal_to<>>;

  // Inserts under the definition's name; a later registration of the same name wins.
  void register_tool(ToolDefinition definition, ToolHandler handler);
  // The entry of that name, or nullptr; valid until the name is registered again.
  const ToolEntry* resolve(std::string_view name) const;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Map::const_iterator begin() const { return entries_.begin(); }
  Map::const_iterator end() const { return entries_.end(); }

 private:
  Map entries_;
};

// Adapts a synchronous function: each call runs fn at once and returns a completed task.
ToolHandler sync_tool(std::function<ToolResult(const Json&)> fn);

}  // namespace velmora::agents
