#pragma once
// Hooks that watch and steer an agent run: before the run, around every model call and
// every tool call, and after the run.
//
// A middleware derives from AgentMiddleware and overrides the hooks it needs; the others
// pass everything through. Middleware objects are shared between runs and threads and
// only get const access: state kept across calls must be synchronised by the middleware.
// A hook that fails returns an LlmError, which ends the agent run with that error.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "agents/agent_result.hpp"
#include "async/task.hpp"
#include "core/json.hpp"
#include "graph/model.hpp"
#include "llm/error.hpp"
#include "llm/types.hpp"

namespace velmora::agents {

// Approval keys granted by a human.
using ApprovedSet = std::unordered_set<std::string>;

// What every hook sees of the run. Owned by the run; valid while its hooks run.
struct AgentRunContext {
  const ApprovedSet& approved;
  const graph::ChannelMap& state;  // the channels the run was started with
  // 0 for before_run, the 0-based turn inside a turn, the agent's max_turns for after_run.
  std::uint32_t turn = 0;
  const std::optional<std::string>& scope;
};

// The answer of before_tool.
struct ToolDecision {
  // Without replacement arguments the next middleware is asked; with them the call runs
  // with those arguments.
  struct Allow {
    std::optional<Json> arguments;
    bool operator==(const Allow&) const = default;
  };
  // The call is skipped and the model is told "tool_error:denied:<reason>".
  struct Deny {
    std::string reason;
    bool operator==(const Deny&) const = default;
  };
  // The item is recorded and the run stops.
  struct RequireApproval {
    ApprovalRequestItem item;
    bool operator==(const RequireApproval&) const = default;
  };
  std::variant<Allow, Deny, RequireApproval> value;

  static ToolDecision allow(std::optional<Json> arguments = std::nullopt) {
    return {Allow{std::move(arguments)}};
  }
  static ToolDecision deny(std::string reason) { return {Deny{std::move(reason)}}; }
  static ToolDecision require_approval(ApprovalRequestItem item) {
    return {RequireApproval{std::move(item)}};
  }
  // A plain allow: the walk goes on to the next middleware.
  bool is_plain_allow() const {
    const Allow* a = std::get_if<Allow>(&value);
    return a && !a->arguments;
  }
  bool operator==(const ToolDecision&) const = default;
};

// The tool call before_tool is asked about.
struct ToolCallView {
  std::string_view name;
  const Json& arguments;
  bool requires_approval = false;
  bool approval_by_arguments = false;
};

template <typename T>
using HookResult = std::expected<T, llm::LlmError>;

class AgentMiddleware {
 public:
  virtual ~AgentMiddleware() = default;

  // A label for diagnostics; the agent loop never calls it.
  virtual std::string_view name() const { return "middleware"; }

  // The conversation holds the run's first user message (after the chat history, when the
  // agent has one). A stop message ends the run before any model call.
  virtual async::Task<HookResult<std::optional<std::string>>> before_run(
      std::vector<llm::LlmMessage>& conversation, const AgentRunContext& ctx) const;
  // Returns the request to send.
  virtual async::Task<HookResult<llm::LlmRequest>> before_model(llm::LlmRequest request,
                                                                const AgentRunContext& ctx) const;
  // Returns the response to use.
  virtual async::Task<HookResult<llm::LlmResponse>> after_model(llm::LlmResponse response,
                                                                const llm::LlmRequest& sent,
                                                                const AgentRunContext& ctx) const;
  virtual async::Task<HookResult<ToolDecision>> before_tool(const ToolCallView& call,
                                                            const AgentRunContext& ctx) const;
  // `arguments` are those the handler received; returns the result value to use.
  virtual async::Task<HookResult<Json>> after_tool(std::string_view tool_name, const Json& arguments,
                                                   Json result, const AgentRunContext& ctx) const;
  // Asked after every model answer with the trimmed text; a message stops the run.
  virtual std::optional<std::string> should_stop(std::uint32_t turn, std::string_view text,
                                                 const AgentRunContext& ctx) const;
  virtual async::Task<HookResult<void>> after_run(AgentResult& result, const AgentRunContext& ctx) const;
};

// Two ordered lists of middleware. Stack order is the primary list, then the secondary
// list; reverse stack order is the exact reverse. Hooks are awaited one at a time. With an
// empty stack every hook passes its input through unchanged.
class MiddlewareStack {
 public:
  using Entry = std::shared_ptr<const AgentMiddleware>;

  void push_primary(Entry middleware) { primary_.push_back(std::move(middleware)); }
  void push_secondary(Entry middleware) { secondary_.push_back(std::move(middleware)); }
  const std::vector<Entry>& primary() const { return primary_; }
  const std::vector<Entry>& secondary() const { return secondary_; }
  bool empty() const { return primary_.empty() && secondary_.empty(); }
  // Every entry in stack order.
  std::vector<const AgentMiddleware*> in_stack_order() const;

  // Stack order; the first stop message or failure ends the walk.
  async::Task<HookResult<std::optional<std::string>>> before_run(std::vector<llm::LlmMessage>& conversation,
                                                                 const AgentRunContext& ctx) const;
  // Stack order; each entry gets the request returned by the previous one.
  async::Task<HookResult<llm::LlmRequest>> before_model(llm::LlmRequest request,
                                                        const AgentRunContext& ctx) const;
  // Reverse stack order; each entry gets the response returned by the previous one.
  async::Task<HookResult<llm::LlmResponse>> after_model(llm::LlmResponse response,
                                                        const llm::LlmRequest& sent,
                                                        const AgentRunContext& ctx) const;
  // Stack order; the first answer other than a plain allow decides.
  async::Task<HookResult<ToolDecision>> before_tool(const ToolCallView& call,
                                                    const AgentRunContext& ctx) const;
  // Reverse stack order; each entry gets the value returned by the previous one.
  async::Task<HookResult<Json>> after_tool(std::string_view tool_name, const Json& arguments, Json result,
                                           const AgentRunContext& ctx) const;
  // Stack order; the first stop message ends the walk.
  std::optional<std::string> should_stop(std::uint32_t turn, std::string_view text,
                                         const AgentRunContext& ctx) const;
  // Reverse stack order; every entry is called unless one fails.
  async::Task<HookResult<void>> after_run(AgentResult& result, const AgentRunContext& ctx) const;

 private:
  std::vector<Entry> primary_;
  std::vector<Entry> secondary_;
};

}  // namespace velmora::agents
