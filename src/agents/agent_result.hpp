#pragma once
// What one agent run produces, and the approval requests it may be waiting on.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents/todos.hpp"
#include "agents/tools.hpp"
#include "core/json.hpp"
#include "llm/types.hpp"

namespace velmora::agents {

// What a waiting call needs: a person's decision, or the caller's answer.
enum class ApprovalKind : std::uint8_t { Approval, CallerRun };

// "approval" or "callerRun".
std::string_view to_string(ApprovalKind kind);

// A tool call that waits for a human decision or for the caller's answer.
struct ApprovalRequestItem {
  std::string subject;  // "tool:<name>"
  std::string reason;
  // Present only when the approval is bound to the call's arguments.
  std::optional<std::string> approval_key;
  // The call's arguments; the agent loop always sets them.
  std::optional<Json> input;
  ApprovalKind kind = ApprovalKind::Approval;
  bool operator==(const ApprovalRequestItem&) const = default;
};

// The request for a call of a tool that needs approval or is run by the caller; the key is
// included only for tools whose approval is bound to the arguments.
ApprovalRequestItem approval_request_for(const ToolDefinition& tool, const Json& arguments);

// {"subject","reason",["approvalKey"],["input"],"kind"} as a JSON value.
Json approval_request_to_json(const ApprovalRequestItem& item);

struct AgentResult {
  std::string reasoning;  // trace lines joined by line feeds
  std::vector<ApprovalRequestItem> approval_requests;
  bool requires_human_review = false;  // exactly when a request of kind Approval is among them
  std::optional<std::vector<TodoItem>> todos;
  std::optional<llm::LlmUsage> usage;                     // always set by the agent loop
  std::optional<Json> structured_output;                  // only an after_run hook sets it
  std::optional<std::vector<MemoryWrite>> memory_writes;  // absent rather than empty
  // The final answer as the loop took it (the text after the final-answer marker, or the whole
  // text); absent when the run ended without one. Readers take it instead of parsing the trace.
  std::optional<std::string> answer;
  std::optional<std::string> stop_reason;  // the last model answer's, verbatim from the provider
  bool truncated = false;                  // the final answer was cut off by the token limit
  // When the run stopped to wait: what it needs to go on (see ReActAgent::run), to be kept
  // with the graph run's state. Not part of the result's JSON.
  std::optional<Json> suspended;
  bool operator==(const AgentResult&) const = default;
};

// The result as a JSON object value with camelCase members; absent optionals are left out, and
// "truncated" appears only when true.
Json agent_result_to_json(const AgentResult& result);

}  // namespace velmora::agents
