/*
 * Drives graph runs: start_in builds the initial state, run_loop executes nodes while the status
 * stays Running, and resume_in reloads the last checkpoint and either runs the current node again
 * or routes past it. Routing follows the first outgoing edge whose test passes, in the order of
 * the graph's outgoing index. It awaits async conditions only when the condition registry has
 * some. start_in, resume_in, suspend and fail each save a checkpoint whose id comes from one
 * counter shared by all runs. Events go out only when observed() holds, and failure messages are
 * also kept per run id under their own mutex.
 */
#include "runtime/graph_runtime.hpp"

#include "core/text.hpp"

namespace velmora::runtime {

using graph::GraphState;
using graph::GraphStatus;
using graph::NodeId;
using graph::RunId;

// Falls through to the bare subject only for a kind value outside the listed enumerators.
std::string RuntimeError::message() const {
  switch (kind_) {
    case Kind::NodeNotDeclared:
      return core::fmt("node '{}' is not declared in graph", subject_);
    case Kind::NoHandler:
      return core::fmt("no node handler registered for '{}'", subject_);
    case Kind::NoCheckpoint:
      return core::fmt("no checkpoint found for run '{}'", subject_);
    case Kind::SubgraphNodeInvalid:
      return core::fmt("subgraph node '{}' has no subgraphId / the subgraph is not registered", subject_);
    case Kind::SubgraphNotRegistered:
      return core::fmt("subgraph '{}' is not registered with the runtime", subject_);
    case Kind::SubgraphFailed:
      return core::fmt("subgraph '{}' failed", subject_);
  }
  return subject_;
}

GraphRuntime::GraphRuntime(graph::GraphDefinition definition, InMemoryNodeRegistry nodes,
                           InMemoryConditionRegistry conditions)
    : top_(GraphEntry::make(std::move(definition), std::move(nodes), std::move(conditions))),
      clock_(std::make_shared<SystemClock>()) {}

async::Task<RunOutcome> GraphRuntime::start(RunId run_id, graph::ChannelMap input) const {
  return start_in(std::move(run_id), std::move(input), top_context());
}

async::Task<RunOutcome> GraphRuntime::resume(RunId run_id) const {
  return resume_in(std::move(run_id), top_context());
}

// The new state starts at version 0 with equal created and updated times. It is saved before the
// first node runs, so resume_in can load it even if no node step finishes.
async::Task<RunOutcome> GraphRuntime::start_in(RunId run_id, graph::ChannelMap input, ExecutionContext ctx) const {
  const graph::GraphDefinition& def = ctx.definition();
  GraphState state;
  state.created_at = now_string();
  state.updated_at = state.created_at;
  state.run_id = std::move(run_id);
  state.graph_id = def.id;
  state.current_node_id = def.entry_node_id;
  state.channels = build_initial_channels(std::move(input), def);
  state.version = 0;
  state.status = GraphStatus::Running;
  persist_checkpoint(state);
  RunOutcome out = co_await run_loop(std::move(state), ctx);
  co_return out;
}

async::Task<RunOutcome> GraphRuntime::run_loop(GraphState state, ExecutionContext ctx) const {
  // The counter is looked up by run id, so a resume of the same run continues the count that start
  // began.
  std::atomic<std::uint64_t>& steps = step_counter(state.run_id);
  while (state.status == GraphStatus::Running) {
    Step step = co_await execute_node(state, ctx, steps);
    // A node error ends the run with that error instead of a state; any other status leaves the
    // loop with the state.
    if (!step) co_return std::unexpected(std::move(step.error()));
  }
  // Suspended and failed states are returned too, but only completion is announced here; suspend
  // and fail emit their own events.
  if (state.status == GraphStatus::Completed && observed()) emit(RunCompleted{state.run_id, now_string()});
  co_return std::move(state);
}

// Error edges are never taken when routing and default edges always are. A conditional edge needs
// a name that resolves and a true result; otherwise the caller tries the next edge.
bool GraphRuntime::takes(const graph::EdgeDefinition& edge, const GraphState& state, ExecutionContext ctx) const {
  switch (edge.type) {
    case graph::EdgeType::Error:
      return false;
    case graph::EdgeType::Default:
      return true;
    case graph::EdgeType::Conditional: {
      if (!edge.condition) return false;
      const Condition* condition = ctx.conditions->resolve(*edge.condition);
      return condition && (*condition)(state);
    }
  }
  return false;
}

std::optional<NodeId> GraphRuntime::next_node(const NodeId& from, const GraphState& state,
                                              ExecutionContext ctx) const {
  auto it = ctx.graph->outgoing.find(from);
  // A node with no outgoing edges yields no next node, which move_to turns into Completed.
  if (it == ctx.graph->outgoing.end()) return std::nullopt;
  const auto& edges = ctx.definition().edges;
  for (std::size_t i : it->second)
    if (takes(edges[i], state, ctx)) return edges[i].to;
  return std::nullopt;
}

std::atomic<std::uint64_t>& GraphRuntime::step_counter(const RunId& run_id) const {
  std::lock_guard lock(steps_mutex_);
  auto& slot = steps_[run_id.str()];
  // The atomic sits behind a unique_ptr, so its address stays the same when the map rehashes and
  // the returned reference stays valid after the lock is released.
  if (!slot) slot = std::make_unique<std::atomic<std::uint64_t>>(0);
  return *slot;
}

void GraphRuntime::persist_checkpoint(GraphState& state) const {
  // Run "r1" with the counter at 7 gets "r1:7"; because the counter is shared, one run's numbers
  // can skip.
  const std::uint64_t seq = checkpoint_counter_.fetch_add(1);
  std::string id = core::fmt("{}:{}", state.run_id.str(), seq);
  // The id is set before the state is copied into the checkpoint, so the saved state carries its
  // own checkpoint id.
  state.checkpoint_id = id;
  // The checkpoint is as old as the state's last change.
  Checkpoint checkpoint{std::move(id), state.run_id, state, state.updated_at};
  checkpointer_.save(std::move(checkpoint));
}

void GraphRuntime::suspend(GraphState& state, const NodeId& node_id, std::string reason) const {
  // The status is set before saving so the checkpoint records the suspension.
  state.status = GraphStatus::Suspended;
  state.updated_at = now_string();
  persist_checkpoint(state);
  if (observed()) emit(RunSuspended{state.run_id, node_id, std::move(reason), now_string()});
}

void GraphRuntime::fail(GraphState& state, std::string error) const {
  state.status = GraphStatus::Failed;
  state.updated_at = now_string();
  persist_checkpoint(state);
  {
    std::lock_guard lock(failures_mutex_);
    // A later failure of the same run overwrites the earlier message.
    failures_.insert_or_assign(state.run_id.str(), error);
  }
  if (observed()) emit(RunFailed{state.run_id, std::move(error), now_string()});
}

std::optional<std::string> GraphRuntime::failure(const RunId& run_id) const {
  std::lock_guard lock(failures_mutex_);
  auto it = failures_.find(run_id.str());
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

namespace {
// A run suspended at a human gate or by a timed or signalled wait moves past its node on
// resume; every other stopped run executes its current node again.
bool moves_past(const GraphState& state, const NodeIndex& nodes) {
  // Only a suspended run can move past; a failed or other stopped run runs its current node again.
  if (state.status != GraphStatus::Suspended) return false;
  auto node = nodes.find(state.current_node_id);
  if (node != nodes.end() && node->second->type == graph::NodeType::HumanGate) return true;
  auto record = state.channels.find(kSuspendChannel);
  if (record == state.channels.end() || !record->second.is_object()) return false;
  auto reason = record->second.find("reason");
  // For example, a record with reason "approval" leaves the run on its node, so that node runs
  // again.
  return reason != record->second.end() && (*reason == "signal" || *reason == "timer");
}
}  // namespace

async::Task<RunOutcome> GraphRuntime::resume_in(RunId run_id, ExecutionContext ctx) const {
  std::optional<Checkpoint> checkpoint = checkpointer_.load(run_id);
  if (!checkpoint) co_return std::unexpected(RuntimeError(RuntimeError::Kind::NoCheckpoint, run_id.str()));
  GraphState state = std::move(checkpoint->state);
  // Releases what is left of the loaded checkpoint now that its state has been moved out.
  checkpoint.reset();
  // Decided before the erase below, because moves_past reads the "__suspend" record.
  const bool past = moves_past(state, ctx.graph->nodes);
  // The suspend record is dropped on both paths so the next node, or the rerun node, does not see
  // it.
  state.channels.erase(kSuspendChannel);
  if (past) {
    const NodeId from = state.current_node_id;
    // A failing async condition fails the run, which still comes back as a state rather than an
    // error.
    if (auto failed = co_await route(state, from, ctx)) {
      fail(state, std::move(*failed));
      co_return std::move(state);
    }
  } else {
    // Rerun: the current node stays as it is. On the route path, move_to has already set Running,
    // or Completed when no edge is taken, which run_loop then finishes at once.
    state.status = GraphStatus::Running;
  }
  state.updated_at = now_string();
  if (observed()) emit(RunResumed{state.run_id, state.current_node_id, now_string()});
  persist_checkpoint(state);
  RunOutcome out = co_await run_loop(std::move(state), ctx);
  co_return out;
}

void GraphRuntime::touch(GraphState& state) const {
  // Each call raises the version by one and stamps the update time.
  state.version += 1;
  state.updated_at = now_string();
}

void GraphRuntime::route_from(GraphState& state, const NodeId& from, ExecutionContext ctx) const {
  move_to(state, next_node(from, state, ctx));
}

void GraphRuntime::move_to(GraphState& state, std::optional<NodeId> next) const {
  // When there is no next node the run completes and current_node_id keeps the last node.
  if (next) {
    state.current_node_id = std::move(*next);
    state.status = GraphStatus::Running;
  } else {
    state.status = GraphStatus::Completed;
  }
}

async::Task<std::expected<std::optional<NodeId>, std::string>> GraphRuntime::next_node_waiting(
    const NodeId& from, const GraphState& state, ExecutionContext ctx) const {
  auto it = ctx.graph->outgoing.find(from);
  if (it == ctx.graph->outgoing.end()) co_return std::optional<NodeId>();
  const auto& edges = ctx.definition().edges;
  for (std::size_t i : it->second) {
    const graph::EdgeDefinition& edge = edges[i];
    if (edge.type == graph::EdgeType::Conditional && edge.condition) {
      // A condition registered as async is awaited; otherwise the edge falls through to takes,
      // which resolves it synchronously.
      if (const AsyncCondition* condition = ctx.conditions->resolve_async(*edge.condition)) {
        async::Task<std::expected<bool, std::string>> holds = (*condition)(state);
        std::expected<bool, std::string> result = co_await std::move(holds);
        // The error names the node routed from, e.g. "node 'check': <condition error>".
        if (!result) co_return std::unexpected(core::fmt("node '{}': {}", from.str(), result.error()));
        if (*result) co_return std::optional<NodeId>(edge.to);
        // A false async result moves on to the next edge without also trying a synchronous
        // condition of the same name.
        continue;
      }
    }
    if (takes(edge, state, ctx)) co_return std::optional<NodeId>(edge.to);
  }
  co_return std::optional<NodeId>();
}

async::Task<std::optional<std::string>> GraphRuntime::route(GraphState& state, const NodeId& from,
                                                             ExecutionContext ctx) const {
  // With no async conditions registered, routing stays synchronous and awaits nothing.
  if (!ctx.conditions->has_async()) {
    route_from(state, from, ctx);
    co_return std::nullopt;
  }
  auto next = co_await next_node_waiting(from, state, ctx);
  if (!next) co_return std::move(next.error());
  move_to(state, std::move(*next));
  co_return std::nullopt;
}

void GraphRuntime::inject_input(const RunId& run_id, const NodeId& node_id, core::Json value) const {
  // Values queue per run and node, and Inbox::consume hands them out oldest first.
  inbox_.inject(run_id, node_id, std::move(value));
}

}  // namespace velmora::runtime
