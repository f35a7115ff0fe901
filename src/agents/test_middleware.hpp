/*
 * RecordingMiddleware answers every AgentMiddleware hook in a fixed, configurable way so tests can
 * watch how the agent loop drives middlewares. Each hook first appends "label.hook@turn" to a log
 * vector that several instances can share, so the interleaving of hooks across middlewares and
 * turns ends up in one list. The optional fail_* fields make a single hook return an error, while
 * decide, stop_at and stop_before_run script the answers. tag_traffic makes the hooks that can
 * change data leave the label on it, so a test can read off in which order the middlewares
 * transformed it.
 */
#pragma once
// A scriptable middleware for tests: records every hook it sees into a shared log and
// answers as configured.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/middleware.hpp"

namespace velmora::agents::testing {

struct RecordingMiddleware : AgentMiddleware {
  std::string label;
  // Shared so that several middlewares write into one vector; with label "audit" at turn 2,
  // before_model adds "audit.before_model@2".
  std::shared_ptr<std::vector<std::string>> log;

  // Returned as before_run's answer whenever fail_before_run is empty.
  std::optional<std::string> stop_before_run;
  // Each fail_* field is checked only after note(), so a hook that fails still appears in the log;
  // after_model, before_tool and should_stop have no failure switch.
  std::optional<llm::LlmError> fail_before_run;
  std::optional<llm::LlmError> fail_before_model;
  std::optional<llm::LlmError> fail_after_tool;
  std::optional<llm::LlmError> fail_after_run;
  // When empty, before_tool allows every call.
  std::function<ToolDecision(const ToolCallView&)> decide;
  // When empty, should_stop always answers nullopt.
  std::function<std::optional<std::string>(std::uint32_t, std::string_view)> stop_at;
  // Appended to the request's system text, the response content, and wraps tool results.
  bool tag_traffic = false;

  RecordingMiddleware(std::string l, std::shared_ptr<std::vector<std::string>> shared_log)
      : label(std::move(l)), log(std::move(shared_log)) {}

  void note(const std::string& hook, const AgentRunContext& ctx) const {
    log->push_back(label + "." + hook + "@" + std::to_string(ctx.turn));
  }

  std::string_view name() const override { return label; }

  async::Task<HookResult<std::optional<std::string>>> before_run(std::vector<llm::LlmMessage>&,
                                                                 const AgentRunContext& ctx) const override {
    note("before_run", ctx);
    if (fail_before_run)
      return async::Task<HookResult<std::optional<std::string>>>::ready(std::unexpected(*fail_before_run));
    return async::Task<HookResult<std::optional<std::string>>>::ready(stop_before_run);
  }
  async::Task<HookResult<llm::LlmRequest>> before_model(llm::LlmRequest request,
                                                        const AgentRunContext& ctx) const override {
    note("before_model", ctx);
    if (fail_before_model)
      return async::Task<HookResult<llm::LlmRequest>>::ready(std::unexpected(*fail_before_model));
    // With no system text and two tagging middlewares "a" then "b", the request reaches the model
    // with system "+a+b".
    if (tag_traffic) request.system = request.system.value_or("") + "+" + label;
    return async::Task<HookResult<llm::LlmRequest>>::ready(std::move(request));
  }
  async::Task<HookResult<llm::LlmResponse>> after_model(llm::LlmResponse response, const llm::LlmRequest&,
                                                        const AgentRunContext& ctx) const override {
    note("after_model", ctx);
    // A space and the label are appended, so "hi" becomes "hi a".
    if (tag_traffic) response.content += " " + label;
    return async::Task<HookResult<llm::LlmResponse>>::ready(std::move(response));
  }
  async::Task<HookResult<ToolDecision>> before_tool(const ToolCallView& call,
                                                    const AgentRunContext& ctx) const override {
    note("before_tool", ctx);
    return async::Task<HookResult<ToolDecision>>::ready(decide ? decide(call) : ToolDecision::allow());
  }
  async::Task<HookResult<Json>> after_tool(std::string_view, const Json&, Json result,
                                           const AgentRunContext& ctx) const override {
    note("after_tool", ctx);
    if (fail_after_tool) return async::Task<HookResult<Json>>::ready(std::unexpected(*fail_after_tool));
    // Wrapping nests: if "a" runs first and "b" second, the result becomes {"b":{"a":result}}, and
    // the outermost key names the last middleware.
    if (tag_traffic) result = Json{{label, std::move(result)}};
    return async::Task<HookResult<Json>>::ready(std::move(result));
  }
  std::optional<std::string> should_stop(std::uint32_t turn, std::string_view text,
                                         const AgentRunContext& ctx) const override {
    note("should_stop", ctx);
    return stop_at ? stop_at(turn, text) : std::nullopt;
  }
  async::Task<HookResult<void>> after_run(AgentResult& result, const AgentRunContext& ctx) const override {
    note("after_run", ctx);
    if (fail_after_run) return async::Task<HookResult<void>>::ready(std::unexpected(*fail_after_run));
    // This overwrites any earlier value, so after tagging the label of whichever middleware ran
    // after_run last remains.
    if (tag_traffic) result.structured_output = Json(label);
    return async::Task<HookResult<void>>::ready(HookResult<void>());
  }
};

}  // namespace velmora::agents::testing
