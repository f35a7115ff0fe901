/*
 * Builds approval requests for tool calls and writes approval requests and agent results as JSON
 * objects. approval_request_for takes the request kind and reason from the tool definition, and
 * adds a key from approval_key only for tools bound to their arguments. agent_result_to_json runs
 * each request through approval_request_to_json, so a request reads the same inside a result as it
 * does on its own.
 */
#include "agents/agent_result.hpp"

#include "agents/approval.hpp"
#include "core/text.hpp"

namespace velmora::agents {

std::string_view to_string(ApprovalKind kind) {
  // Any kind other than CallerRun reads as "approval".
  return kind == ApprovalKind::CallerRun ? "callerRun" : "approval";
}

ApprovalRequestItem approval_request_for(const ToolDefinition& tool, const Json& arguments) {
  ApprovalRequestItem item;
  item.subject = core::fmt("tool:{}", tool.name);
  // Other tools keep the default kind Approval; only the reason text differs between the two
  // branches.
  if (tool.run_by_caller) {
    item.kind = ApprovalKind::CallerRun;
    item.reason = core::fmt("Tool '{}' is run by the caller: resume with its answer under the approval key.",
                            tool.name);
  } else {
    item.reason = core::fmt("Tool '{}' requires human approval before execution.", tool.name);
  }
  if (tool.approval_by_arguments) item.approval_key = approval_key(tool.name, true, arguments);
  item.input = arguments;
  return item;
}

Json approval_request_to_json(const ApprovalRequestItem& item) {
  Json out = Json::object();
  out["subject"] = item.subject;
  out["reason"] = item.reason;
  if (item.approval_key) out["approvalKey"] = *item.approval_key;
  if (item.input) out["input"] = *item.input;
  out["kind"] = std::string(to_string(item.kind));
  return out;
}

Json agent_result_to_json(const AgentResult& result) {
  Json out = Json::object();
  out["reasoning"] = result.reasoning;
  Json requests = Json::array();
  for (const auto& item : result.approval_requests) requests.push_back(approval_request_to_json(item));
  out["approvalRequests"] = std::move(requests);
  // The request list and the review flag are written even when empty or false, unlike the optional
  // members below.
  out["requiresHumanReview"] = result.requires_human_review;
  if (result.todos) out["todos"] = todos_to_json(*result.todos);
  if (result.usage) out["usage"] = llm::usage_to_json(*result.usage);
  if (result.structured_output) out["structuredOutput"] = *result.structured_output;
  if (result.memory_writes) out["memoryWrites"] = memory_writes_to_json(*result.memory_writes);
  if (result.answer) out["answer"] = *result.answer;
  if (result.stop_reason) out["stopReason"] = *result.stop_reason;
  if (result.truncated) out["truncated"] = true;
  return out;
}

}  // namespace velmora::agents
