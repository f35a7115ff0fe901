/*
 * Keeps tool entries keyed by name, found by string_view through the map's transparent hash.
 * sync_tool wraps a plain function as a handler that returns an already completed task.
 */
#include "agents/tools.hpp"

namespace velmora::agents {

void InMemoryToolRegistry::register_tool(ToolDefinition definition, ToolHandler handler) {
  // Copied first, because definition is moved in the same call and argument evaluation order is
  // unspecified.
  std::string key = definition.name;
  entries_.insert_or_assign(std::move(key), ToolEntry{std::move(definition), std::move(handler)});
}

const ToolEntry* InMemoryToolRegistry::resolve(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

ToolHandler sync_tool(std::function<ToolResult(const Json&)> fn) {
  return [fn = std::move(fn)](Json arguments) { return async::Task<ToolResult>::ready(fn(arguments)); };
}

}  // namespace velmora::agents
