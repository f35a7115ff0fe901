/*
 * Runs a ReActAgent as a graph node. The handler hands copies of its settings to a coroutine that
 * gathers the approvals, refusals, scope and any kept run for the current node from the channels.
 * The coroutine then runs the agent over the whole channel map and turns the outcome into channel
 * writes, an interrupt or a node error. The "__agentConversations" object is rewritten as a whole,
 * so one node's entry is added or dropped while other nodes' entries are carried over.
 */
#include "agents/agent_node.hpp"

#include <vector>

#include "agents/todos.hpp"

namespace velmora::agents {

namespace {

// An empty segment is not a fork number, so "run:fork:" keeps its trailing "fork:".
bool all_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// A free coroutine rather than a coroutine lambda: the std::function holding the handler
// may be copied or dropped while the task is pending, so the task owns its captures.
async::Task<runtime::NodeOutput> run_agent_node(std::shared_ptr<const ReActAgent> agent,
                                                std::string output_channel, bool suspend_for_approval,
                                                std::optional<std::string> todos_channel,
                                                bool fail_on_model_error, graph::GraphState state) {
  RunInputs inputs;
  inputs.approved = approved_tool_names(state.channels);
  inputs.rejected = rejected_tools(state.channels);
  inputs.scope = logical_run_id(state.run_id.str());
  // Kept runs are filed under the node that runs the agent.
  const std::string node = state.current_node_id.str();
  // A value that is not an object counts as no kept runs.
  Json kept_runs = Json::object();
  if (auto it = state.channels.find(kAgentConversationsChannel);
      it != state.channels.end() && it->second.is_object())
    kept_runs = it->second;
  if (auto it = kept_runs.find(node); it != kept_runs.end()) inputs.kept = *it;
  // Recorded now because inputs, kept run included, is moved into the agent on the next lines.
  const bool had_kept = inputs.kept.has_value();
  inputs.state = std::move(state.channels);
  async::Task<AgentRunResult> running = agent->run(std::move(inputs));
  AgentRunResult outcome = co_await std::move(running);

  graph::ChannelMap update;
  // Only a suspending node keeps the run. Otherwise an entry read on entry is dropped, whether the
  // agent finished, failed or suspended in a node that does not suspend.
  if (outcome && outcome->suspended && suspend_for_approval) {
    kept_runs[node] = *outcome->suspended;
    update[kAgentConversationsChannel] = std::move(kept_runs);
  } else if (had_kept) {
    kept_runs.erase(node);
    update[kAgentConversationsChannel] = std::move(kept_runs);
  }
  if (!outcome && fail_on_model_error) {
    // A retry goes on from the kept run, as the failed attempt did.
    runtime::NodeOutput failed;
    // The built update is dropped with the failure, so the channels keep the kept run they held
    // before this attempt.
    failed.error = outcome.error().message();
    co_return failed;
  }
  if (!outcome) {
    // The failure becomes data next to the kept-run cleanup, and the node itself succeeds.
    update[output_channel] = Json{{"error", outcome.error().message()}};
    co_return runtime::NodeOutput::from_update(std::move(update));
  }
  const AgentResult& result = *outcome;
  update[output_channel] = agent_result_to_json(result);
  if (todos_channel && result.todos) update[*todos_channel] = todos_to_json(*result.todos);
  if (result.memory_writes && !result.memory_writes->empty())
    update[std::string(kMemoryWritesChannel)] = memory_writes_to_json(*result.memory_writes);

  // The interrupt carries every write, so the node's own update stays empty. A node not built to
  // suspend writes the same update plainly, even with approvals pending.
  if (!result.approval_requests.empty() && suspend_for_approval) {
    runtime::NodeOutput out;
    out.interrupt = runtime::Interrupt{std::string(kAgentApprovalReason), std::move(update)};
    co_return out;
  }
  co_return runtime::NodeOutput::from_update(std::move(update));
}

}  // namespace

runtime::NodeHandler agent_node_handler(std::shared_ptr<const ReActAgent> agent, std::string output_channel,
                                        bool suspend_for_approval, std::optional<std::string> todos_channel,
                                        bool fail_on_model_error) {
  return [agent = std::move(agent), output_channel = std::move(output_channel), suspend_for_approval,
          todos_channel = std::move(todos_channel), fail_on_model_error](graph::GraphState state) {
    return run_agent_node(agent, output_channel, suspend_for_approval, todos_channel, fail_on_model_error,
                          std::move(state));
  };
}

ApprovedSet approved_tool_names(const graph::ChannelMap& channels) {
  ApprovedSet approved;
  // A missing or non-array value gives an empty set; repeated names collapse into one entry.
  auto it = channels.find(std::string(kApprovedToolsChannel));
  if (it == channels.end() || !it->second.is_array()) return approved;
  for (const auto& element : it->second)
    if (element.is_string()) approved.insert(element.get<std::string>());
  return approved;
}

RejectedMap rejected_tools(const graph::ChannelMap& channels) {
  RejectedMap rejected;
  auto it = channels.find(kRejectedToolsChannel);
  if (it == channels.end() || !it->second.is_object()) return rejected;
  for (const auto& [key, reason] : it->second.items())
    if (reason.is_string()) rejected.emplace(key, reason.get<std::string>());
  return rejected;
}

std::string logical_run_id(std::string_view run_id) {
  std::vector<std::string_view> segments;
  // Splits at every colon, keeping empty segments, so "a::b" yields "a", "", "b" and joins back
  // unchanged.
  for (std::size_t start = 0;;) {
    std::size_t colon = run_id.find(':', start);
    if (colon == std::string_view::npos) {
      segments.push_back(run_id.substr(start));
      break;
    }
    segments.push_back(run_id.substr(start, colon - start));
    start = colon + 1;
  }
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < segments.size();) {
    // "fork:fork:3" keeps the first "fork" because the segment after it is not digits, then drops
    // the "fork:3" pair, giving "fork".
    if (segments[i] == "fork" && i + 1 < segments.size() && all_ascii_digits(segments[i + 1])) {
      i += 2;
      continue;
    }
    // The colon goes before every kept segment but the first, so dropped leading pairs leave no
    // stray colon: "fork:1" gives "".
    if (!first) out.push_back(':');
    out.append(segments[i]);
    first = false;
    ++i;
  }
  return out;
}

}  // namespace velmora::agents
