/*
 * Gives each hook a default that passes its input through, and walks a middleware stack by
 * awaiting each entry's hook in turn. Hooks before the run, a model call or a tool call go in
 * stack order. Hooks after a model call, a tool call or the run go in reverse, so the first entry
 * to see a request is the last to see its response. Every walk returns at the first failed hook
 * without asking the rest. An empty stack gets a ready task and no entry list is built.
 */
#include "agents/middleware.hpp"

#include <ranges>

namespace velmora::agents {

using llm::LlmError;
using llm::LlmMessage;
using llm::LlmRequest;
using llm::LlmResponse;
using Entries = std::vector<const AgentMiddleware*>;

// --- Pass-through defaults ------------------------------------------------------------------

async::Task<HookResult<std::optional<std::string>>> AgentMiddleware::before_run(
    std::vector<LlmMessage>&, const AgentRunContext&) const {
  // No stop message, so the run goes on to its first model call.
  return async::Task<HookResult<std::optional<std::string>>>::ready(std::optional<std::string>());
}

async::Task<HookResult<LlmRequest>> AgentMiddleware::before_model(LlmRequest request,
                                                                  const AgentRunContext&) const {
  return async::Task<HookResult<LlmRequest>>::ready(std::move(request));
}

async::Task<HookResult<LlmResponse>> AgentMiddleware::after_model(LlmResponse response, const LlmRequest&,
                                                                  const AgentRunContext&) const {
  return async::Task<HookResult<LlmResponse>>::ready(std::move(response));
}

async::Task<HookResult<ToolDecision>> AgentMiddleware::before_tool(const ToolCallView&,
                                                                   const AgentRunContext&) const {
  // A plain allow, so a stack walk moves on to the next middleware.
  return async::Task<HookResult<ToolDecision>>::ready(ToolDecision::allow());
}

async::Task<HookResult<Json>> AgentMiddleware::after_tool(std::string_view, const Json&, Json result,
                                                          const AgentRunContext&) const {
  return async::Task<HookResult<Json>>::ready(std::move(result));
}

std::optional<std::string> AgentMiddleware::should_stop(std::uint32_t, std::string_view,
                                                        const AgentRunContext&) const {
  return std::nullopt;
}

async::Task<HookResult<void>> AgentMiddleware::after_run(AgentResult&, const AgentRunContext&) const {
  // A default-constructed HookResult<void> is a success.
  return async::Task<HookResult<void>>::ready(HookResult<void>());
}

// --- Walks over the stack ---------------------------------------------------------------------
// Each walk gets its own copy of the entry list, so it does not depend on the stack object
// beyond the start of the walk. References passed in are awaited over by the caller.

namespace {

async::Task<HookResult<std::optional<std::string>>> walk_before_run(Entries entries,
                                                                    std::vector<LlmMessage>& conversation,
                                                                    const AgentRunContext& ctx) {
  for (const AgentMiddleware* m : entries) {
    HookResult<std::optional<std::string>> answer = co_await m->before_run(conversation, ctx);
    // A failure or the first stop message is returned as it is; later entries never see the
    // conversation.
    if (!answer || answer->has_value()) co_return answer;
  }
  // Every entry let the run go on, so there is no stop message.
  co_return std::optional<std::string>();
}

async::Task<HookResult<LlmRequest>> walk_before_model(Entries entries, LlmRequest request,
                                                      const AgentRunContext& ctx) {
  for (const AgentMiddleware* m : entries) {
    // The request is moved into each hook; if one fails, its error is returned and no request goes
    // on.
    HookResult<LlmRequest> next = co_await m->before_model(std::move(request), ctx);
    if (!next) co_return next;
    request = std::move(*next);
  }
  // With every entry passed, the request returned by the last one is the one to send.
  co_return request;
}

async::Task<HookResult<LlmResponse>> walk_after_model(Entries entries, LlmResponse response,
                                                      const LlmRequest& sent, const AgentRunContext& ctx) {
  // Example: with entries A then B, before_model runs A then B, and after_model runs B then A.
  for (const AgentMiddleware* m : entries | std::views::reverse) {
    HookResult<LlmResponse> next = co_await m->after_model(std::move(response), sent, ctx);
    if (!next) co_return next;
    response = std::move(*next);
  }
  co_return response;
}

async::Task<HookResult<ToolDecision>> walk_before_tool(Entries entries, const ToolCallView& call,
                                                       const AgentRunContext& ctx) {
  for (const AgentMiddleware* m : entries) {
    HookResult<ToolDecision> decision = co_await m->before_tool(call, ctx);
    // A Deny, a RequireApproval or an Allow with replacement arguments ends the walk, so later
    // entries never see replaced arguments.
    if (!decision || !decision->is_plain_allow()) co_return decision;
  }
  // Every entry gave a plain allow, so the call runs with its own arguments.
  co_return ToolDecision::allow();
}

async::Task<HookResult<Json>> walk_after_tool(Entries entries, std::string_view tool_name,
                                              const Json& arguments, Json result,
                                              const AgentRunContext& ctx) {
  // Each entry gets the result returned by the one before it; the arguments reach every entry
  // unchanged.
  for (const AgentMiddleware* m : entries | std::views::reverse) {
    HookResult<Json> next = co_await m->after_tool(tool_name, arguments, std::move(result), ctx);
    if (!next) co_return next;
    result = std::move(*next);
  }
  co_return result;
}

async::Task<HookResult<void>> walk_after_run(Entries entries, AgentResult& result,
                                             const AgentRunContext& ctx) {
  for (const AgentMiddleware* m : entries | std::views::reverse) {
    // after_run changes the shared result in place; nothing else passes between entries.
    HookResult<void> done = co_await m->after_run(result, ctx);
    if (!done) co_return done;
  }
  co_return HookResult<void>();
}

}  // namespace

Entries MiddlewareStack::in_stack_order() const {
  Entries out;
  // Primary entries come first, then secondary; the raw pointers are taken from the shared
  // pointers the stack holds.
  out.reserve(primary_.size() + secondary_.size());
  for (const auto& m : primary_) out.push_back(m.get());
  for (const auto& m : secondary_) out.push_back(m.get());
  return out;
}

async::Task<HookResult<std::optional<std::string>>> MiddlewareStack::before_run(
    std::vector<LlmMessage>& conversation, const AgentRunContext& ctx) const {
  // Returns a ready task without building the entry list or starting a walk coroutine.
  if (empty())
    return async::Task<HookResult<std::optional<std::string>>>::ready(std::optional<std::string>());
  return walk_before_run(in_stack_order(), conversation, ctx);
}

async::Task<HookResult<LlmRequest>> MiddlewareStack::before_model(LlmRequest request,
                                                                  const AgentRunContext& ctx) const {
  if (empty()) return async::Task<HookResult<LlmRequest>>::ready(std::move(request));
  // The request is moved into the walk; the caller gets it back only through the task's result.
  return walk_before_model(in_stack_order(), std::move(request), ctx);
}

async::Task<HookResult<LlmResponse>> MiddlewareStack::after_model(LlmResponse response,
                                                                  const LlmRequest& sent,
                                                                  const AgentRunContext& ctx) const {
  if (empty()) return async::Task<HookResult<LlmResponse>>::ready(std::move(response));
  return walk_after_model(in_stack_order(), std::move(response), sent, ctx);
}

async::Task<HookResult<ToolDecision>> MiddlewareStack::before_tool(const ToolCallView& call,
                                                                   const AgentRunContext& ctx) const {
  if (empty()) return async::Task<HookResult<ToolDecision>>::ready(ToolDecision::allow());
  return walk_before_tool(in_stack_order(), call, ctx);
}

async::Task<HookResult<Json>> MiddlewareStack::after_tool(std::string_view tool_name, const Json& arguments,
                                                          Json result, const AgentRunContext& ctx) const {
  if (empty()) return async::Task<HookResult<Json>>::ready(std::move(result));
  return walk_after_tool(in_stack_order(), tool_name, arguments, std::move(result), ctx);
}

std::optional<std::string> MiddlewareStack::should_stop(std::uint32_t turn, std::string_view text,
                                                        const AgentRunContext& ctx) const {
  // should_stop is synchronous, so it walks here without a coroutine; it still builds the entry
  // list on every call.
  for (const AgentMiddleware* m : in_stack_order()) {
    std::optional<std::string> stop = m->should_stop(turn, text, ctx);
    // The first entry in stack order with a message wins; later entries are not asked.
    if (stop) return stop;
  }
  return std::nullopt;
}

async::Task<HookResult<void>> MiddlewareStack::after_run(AgentResult& result,
                                                         const AgentRunContext& ctx) const {
  if (empty()) return async::Task<HookResult<void>>::ready(HookResult<void>());
  return walk_after_run(in_stack_order(), result, ctx);
}

}  // namespace velmora::agents
