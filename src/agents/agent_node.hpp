#pragma once
// The agent as a graph node. Each execution reads the approvals granted and the calls refused
// so far from the run's channels, runs the agent over the whole channel map, and writes its
// result back.
//
//   nodes.register_handler(graph::NodeId("agent"),
//                          agent_node_handler(agent, "answer", /*suspend_for_approval=*/true, std::nullopt));
//
// When the agent waits for an approval or a caller's answer and the node suspends for
// approval, the handler returns an interrupt with reason "agent-approval-required" carrying
// the writes, among them the agent's kept run under the node's id in "__agentConversations";
// the runtime applies them and suspends the run. The host then adds the wanted keys (an
// item's "approvalKey", or the tool name when the approval is not bound to arguments) to the
// "__approvedTools" array, or refusals to "__rejectedTools" (key or tool name -> reason), and
// resumes: the node runs again and the agent goes on from its kept run. A state without one
// (saved before runs were kept) starts the agent afresh with those keys approved.
//
// Writes: the output channel receives the AgentResult object, or {"error": <text>} when
// the agent failed (the node itself fails only when built to fail on model errors, with the
// error as its error, so that retries and error edges apply); the todos channel, when
// configured, receives the todo list when one was written; "__memoryWrites" receives the
// memory writes when there are any; "__agentConversations" loses the node's kept run once
// the node is done with it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/middleware.hpp"
#include "agents/react_agent.hpp"
#include "graph/model.hpp"
#include "runtime/node.hpp"

namespace velmora::agents {

inline constexpr std::string_view kApprovedToolsChannel = "__approvedTools";
inline constexpr std::string_view kMemoryWritesChannel = "__memoryWrites";
inline constexpr std::string_view kRejectedToolsChannel = "__rejectedTools";
inline constexpr std::string_view kAgentConversationsChannel = "__agentConversations";
inline constexpr std::string_view kAgentApprovalReason = "agent-approval-required";

// Makes the watcher of one run of an agent node from the state it runs on; null when nobody
// watches (the run then calls its model without streaming).
using AgentWatch = std::function<std::shared_ptr<const AgentRunWatcher>(const graph::GraphState&)>;

// Never fails to build; the handler keeps no state between calls.
runtime::NodeHandler agent_node_handler(std::shared_ptr<const ReActAgent> agent, std::string output_channel,
                                        bool suspend_for_approval, std::optional<std::string> todos_channel,
                                        bool fail_on_model_error = false, AgentWatch watch = {});

// The string elements of the "__approvedTools" array; anything else gives no approvals.
ApprovedSet approved_tool_names(const graph::ChannelMap& channels);
// The text members of the "__rejectedTools" object; anything else refuses nothing.
RejectedMap rejected_tools(const graph::ChannelMap& channels);

// The run id without its "fork:<digits>" segment pairs, so all forks of a run share one
// scope: "run-1:fork:2:agent" gives "run-1:agent".
std::string logical_run_id(std::string_view run_id);

}  // namespace velmora::agents
