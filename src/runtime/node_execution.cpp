// Executing one node: lookup, step count, dispatch, the handler procedure with its
// attempts, and fan-out.
#include <algorithm>
#include <vector>

#include "async/executor.hpp"
#include "async/when_all.hpp"
#include "core/text.hpp"
#include "runtime/graph_runtime.hpp"

namespace velmora::runtime {

using core::Json;
using graph::GraphState;
using graph::GraphStatus;
using graph::NodeId;

async::Task<GraphRuntime::Step> GraphRuntime::execute_node(GraphState& state, ExecutionContext ctx,
                                                           std::atomic<std::uint64_t>& steps) const {
  const NodeId node_id = state.current_node_id;
  auto found = ctx.graph->nodes.find(node_id);
  if (found == ctx.graph->nodes.end())
    co_return std::unexpected(RuntimeError(RuntimeError::Kind::NodeNotDeclared, node_id.str()));
  const graph::NodeDefinition& node = *found->second;
  const std::uint64_t limit = ctx.definition().recursion_limit.value_or(1000);
  // The run ends where it stands, as failed, with its state kept.
  if (steps.fetch_add(1, std::memory_order_relaxed) + 1 > limit) {
    fail(state, core::fmt("recursion limit of {} steps exceeded", limit));
    co_return Step{};
  }
  // A run that only computes never waits, and waiting is where the executor looks for Ctrl-C.
  async::check_interrupt();
  if (observed()) emit(NodeStarted{state.run_id, node_id, now_string()});

  if (node.type == graph::NodeType::HumanGate) {
    suspend(state, node_id, "human-gate");
    co_return Step{};
  }
  Step out;
  if (node.type == graph::NodeType::Subgraph) {
    if (node.map_subgraph) {
      out = co_await run_map_node(node, state, ctx);
    } else {
      out = co_await run_subgraph_node(node, state, ctx);
    }
  } else {
    out = co_await run_handler_node(node, state, ctx);
  }
  co_return out;
}

async::Task<GraphRuntime::Step> GraphRuntime::run_handler_node(const graph::NodeDefinition& node, GraphState& state,
                                                               ExecutionContext ctx) const {
  const graph::GraphDefinition& def = ctx.definition();
  const std::uint32_t max_attempts =
      node.retry_policy ? std::max<std::uint32_t>(1, node.retry_policy->max_attempts) : 1;
  const std::optional<Json> injected = inbox_.consume(state.run_id, node.id);
  std::uint32_t attempt = 1;
  const NodeHandler* handler = ctx.handlers->resolve(node.id);
  if (!handler) co_return std::unexpected(RuntimeError(RuntimeError::Kind::NoHandler, node.id.str()));

  NodeOutput output;
  // Where the run goes next, chosen before the outcome is committed when a condition may fail:
  // such a failure is the node's, and takes its retries and error edge.
  std::optional<std::optional<NodeId>> chosen;
  const bool waiting_conditions = ctx.conditions->has_async();
  for (;;) {
    async::Task<NodeOutput> call = (*handler)(with_injected(state, injected));
    output = co_await std::move(call);
    if (!output.error && waiting_conditions && !output.interrupt && !output.wake_at && !output.awaiting_signal &&
        !node.fan_out && !output.goto_nodes) {
      GraphState after = state;
      apply_update(after.channels, output.update, def);
      auto next = co_await next_node_waiting(node.id, after, ctx);
      if (next) {
        chosen = std::move(*next);
      } else {
        output.error = std::move(next.error());
      }
    }
    if (!output.error) break;

    const graph::FailureCategory category = output.failure_category.value_or(graph::FailureCategory::Unknown);
    if (observed()) emit(NodeFailed{state.run_id, node.id, *output.error, attempt, category, now_string()});
    if (attempt < max_attempts) {
      ++attempt;
      continue;
    }

    // Last attempt: follow the node's first error edge, or fail the run.
    const graph::EdgeDefinition* error_edge = nullptr;
    for (const auto& edge : def.edges) {
      if (edge.from == node.id && edge.type == graph::EdgeType::Error) {
        error_edge = &edge;
        break;
      }
    }
    if (error_edge) {
      state.channels.insert_or_assign(std::string(kLastErrorChannel),
                                      Json{{"attempt", attempt},
                                           {"category", std::string(graph::to_string(category))},
                                           {"message", *output.error},
                                           {"nodeId", node.id.str()}});
      state.current_node_id = error_edge->to;
      state.status = GraphStatus::Running;
      touch(state);
      persist_checkpoint(state);
      if (observed())
        emit(ErrorEdgeTaken{state.run_id, node.id, error_edge->id, error_edge->to, *output.error, category,
                            now_string()});
      co_return Step{};
    }
    touch(state);
    fail(state, std::move(*output.error));
    co_return Step{};
  }

  // When no history is kept the run's latest checkpoint is replaced once this node's outcome is
  // applied; letting it go first means the channels it shares are changed in place, not copied
  // (a list that grows at every step would otherwise be copied at every step).
  checkpointer_.release_latest(state.run_id);
  if (output.interrupt) {
    apply_update(state.channels, std::move(output.interrupt->update), def);
    touch(state);
    suspend(state, node.id, std::move(output.interrupt->reason));
    co_return Step{};
  }

  graph::ChannelMap logged;
  if (observed()) logged = mask_no_log(output.update, def);
  apply_update(state.channels, std::move(output.update), def);

  if (output.wake_at || output.awaiting_signal) {
    std::string reason = output.awaiting_signal ? "signal" : "timer";
    Json record{{"reason", reason}};
    if (output.wake_at) record["wakeAt"] = *output.wake_at;
    if (output.awaiting_signal) record["awaitingSignal"] = *output.awaiting_signal;
    state.channels.insert_or_assign(std::string(kSuspendChannel), std::move(record));
    if (observed()) emit(NodeCompleted{state.run_id, node.id, std::move(logged), now_string()});
    touch(state);
    suspend(state, node.id, std::move(reason));
    co_return Step{};
  }

  if (observed()) emit(NodeCompleted{state.run_id, node.id, std::move(logged), now_string()});
  touch(state);
  if (node.fan_out) {
    co_await run_fan_out(*node.fan_out, state, ctx);
  } else if (output.goto_nodes) {
    if (output.goto_nodes->empty()) {
      state.status = GraphStatus::Completed;
    } else {
      state.current_node_id = std::move(output.goto_nodes->front());
      state.status = GraphStatus::Running;
    }
  } else if (chosen) {
    move_to(state, std::move(*chosen));
  } else {
    route_from(state, node.id, ctx);
  }
  persist_checkpoint(state);
  co_return Step{};
}

async::Task<void> GraphRuntime::run_fan_out(const graph::FanOut& fan_out, GraphState& state,
                                            ExecutionContext ctx) const {
  const GraphState snapshot = state;
  if (observed())
    for (const auto& id : fan_out.parallel_to) emit(NodeStarted{state.run_id, id, now_string()});

  std::vector<NodeId> branch_ids;
  std::vector<async::Task<NodeOutput>> branches;
  for (const auto& id : fan_out.parallel_to) {
    const NodeHandler* handler = ctx.handlers->resolve(id);
    if (!handler) continue;  // skipped without an event
    branches.push_back((*handler)(snapshot));
    branch_ids.push_back(id);
  }
  std::vector<NodeOutput> outputs = co_await async::when_all(std::move(branches));

  // Writes meet only here, in list order; every field but the update is ignored.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (observed())
      emit(NodeCompleted{state.run_id, branch_ids[i], mask_no_log(outputs[i].update, ctx.definition()), now_string()});
    apply_update(state.channels, std::move(outputs[i].update), ctx.definition());
  }
  state.current_node_id = fan_out.join_at;
  state.status = GraphStatus::Running;
}

}  // namespace velmora::runtime
