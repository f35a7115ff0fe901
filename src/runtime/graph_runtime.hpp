#pragma once
// The graph runtime: executes a graph definition node by node, with checkpoints, events,
// suspension and resumption, subgraphs, map nodes and fan-out.
//
// Typical use (one run on a fresh executor):
//
//   InMemoryNodeRegistry nodes;
//   nodes.register_handler(graph::NodeId("agent"), handler);
//   GraphRuntime runtime(std::move(definition), std::move(nodes), InMemoryConditionRegistry{});
//   async::Executor ex;
//   RunOutcome out = ex.block_on(runtime.start(graph::RunId("run-1"), {{"input", value}}));
//   if (!out) report(out.error().message());      // a RuntimeError
//   else use(out->status, out->channels);          // completed, suspended or failed
//
// A node that fails for good is not an error: the run ends with status failed, and so does a
// run past its recursion limit (`failure` then says why). A run that suspends (human gate,
// interrupt, timed or signalled wait, suspended child) returns its suspended state;
// resume(run_id) continues it from its latest checkpoint, after values meant for the
// suspending node have been placed with inject_input if needed.
//
// Run operations are const: they change the runtime only through its locked stores and
// its atomic counters. The runtime must outlive every task it returns, and must
// not move while one is pending. Register handlers, conditions and subgraphs before any
// run starts.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "async/task.hpp"
#include "core/json.hpp"
#include "graph/ids.hpp"
#include "graph/model.hpp"
#include "runtime/channels.hpp"
#include "runtime/node.hpp"
#include "runtime/stores.hpp"

namespace velmora::runtime {

class RuntimeError {
 public:
  enum class Kind {
    NodeNotDeclared,        // node id
    NoHandler,              // node id
    NoCheckpoint,           // run id
    SubgraphNodeInvalid,    // node id
    SubgraphNotRegistered,  // subgraph id
    SubgraphFailed,         // subgraph id
  };

  RuntimeError(Kind kind, std::string subject) : kind_(kind), subject_(std::move(subject)) {}

  Kind kind() const { return kind_; }
  // The id the message names.
  const std::string& subject() const { return subject_; }
  // The error's only text form.
  std::string message() const;
  bool operator==(const RuntimeError&) const = default;

 private:
  Kind kind_;
  std::string subject_;
};

// The largest version and checkpoint number a run may reach. Far past anything a run can count
// to, it keeps every counter clear of wrapping around, which would reuse checkpoint ids.
inline constexpr std::uint64_t kMaxCounter = std::uint64_t(1) << 62;

// The result of a run operation: the run's state when its loop stopped, or an error.
using RunOutcome = std::expected<graph::GraphState, RuntimeError>;

// What a run executes against: a graph with its indexes, and the handlers and conditions it is
// bound to (its own, or the top graph's for a subgraph registered without bindings).
struct ExecutionContext {
  const GraphEntry* graph;
  const InMemoryNodeRegistry* handlers;
  const InMemoryConditionRegistry* conditions;
  const graph::GraphDefinition& definition() const { return graph->definition; }
};

class GraphRuntime {
 public:
  // Takes the definition and registries over; checks nothing about the definition.
  GraphRuntime(graph::GraphDefinition definition, InMemoryNodeRegistry nodes,
               InMemoryConditionRegistry conditions);
  GraphRuntime(const GraphRuntime&) = delete;
  GraphRuntime& operator=(const GraphRuntime&) = delete;

  const graph::GraphDefinition& definition() const { return top_->definition; }
  // Calls fn with the top graph's definition, then with each registered subgraph's.
  void for_each_graph(const std::function<void(const graph::GraphDefinition&)>& fn) const {
    fn(top_->definition);
    for (const auto& [id, sub] : subgraphs_) fn(sub.entry->definition);
  }

  // --- Runs ------------------------------------------------------------------------------
  // Starts a run of the top graph: writes the initial checkpoint and drives the run loop.
  async::Task<RunOutcome> start(graph::RunId run_id, graph::ChannelMap input) const;
  // Continues a run of the top graph from its latest checkpoint: past a human gate or a
  // timed or signalled wait; otherwise the node it stands at runs again.
  async::Task<RunOutcome> resume(graph::RunId run_id) const;

  // The first default edge, or conditional edge whose condition holds, leaving `from` in the
  // top graph.
  std::optional<graph::NodeId> next_node(const graph::NodeId& from, const graph::GraphState& state) const {
    return next_node(from, state, top_context());
  }

  // --- Subgraphs --------------------------------------------------------------------------
  // Registers (or replaces) a graph that subgraph and map nodes name by subgraph id. Its nodes
  // and conditional edges are bound to the given handlers and conditions; without them, to the
  // top graph's (by node id and condition name).
  void register_subgraph(std::string subgraph_id, graph::GraphDefinition definition);
  void register_subgraph(std::string subgraph_id, graph::GraphDefinition definition, InMemoryNodeRegistry handlers,
                         InMemoryConditionRegistry conditions);
  // Makes a state kept outside the runtime (a run suspended in another call) the latest
  // checkpoint of its run, so that resume continues it. The checkpoint counter moves past
  // every "<run>:<n>" number found in the state and its saved child states, so new
  // checkpoint ids keep growing.
  // A state whose version or checkpoint numbers are past kMaxCounter is refused: counters never
  // wrap.
  std::expected<void, std::string> restore(graph::GraphState state);

  // --- Collaborators ----------------------------------------------------------------------
  // Queues a value for the next execution of a node in a run (oldest first).
  void inject_input(const graph::RunId& run_id, const graph::NodeId& node_id, core::Json value) const;
  std::string now_string() const { return clock_->now_string(); }
  // Replaces the clock, e.g. with a fixed one in tests.
  void set_clock(std::shared_ptr<const Clock> clock) { clock_ = std::move(clock); }
  InMemoryCheckpointer& checkpointer() const { return checkpointer_; }
  InMemoryEventBus& event_bus() const { return event_bus_; }
  // The subgraph and map nodes (and map item indices) that lead from the top run to a child run, as
  // a JSON array; empty for the top run. Known for child runs started while events were observed.
  core::Json path_of(const graph::RunId& run_id) const;
  // The error that ended a failed run of this runtime: its failing node's last error, or
  // "recursion limit of <n> steps exceeded".
  std::optional<std::string> failure(const graph::RunId& run_id) const;

 private:
  struct Subgraph {
    std::unique_ptr<GraphEntry> entry;
    bool own_bindings = false;
  };

  ExecutionContext top_context() const { return {top_.get(), &top_->handlers, &top_->conditions}; }
  async::Task<RunOutcome> start_in(graph::RunId run_id, graph::ChannelMap input, ExecutionContext ctx) const;
  async::Task<RunOutcome> resume_in(graph::RunId run_id, ExecutionContext ctx) const;
  // Executes nodes while the status is running; the common tail of start and resume.
  async::Task<RunOutcome> run_loop(graph::GraphState state, ExecutionContext ctx) const;
  // What one step did to the run's state, which it changes in place: nothing to report, or an error.
  using Step = std::expected<void, RuntimeError>;
  // Executes the node the run stands at; every state it leaves has been written as a checkpoint.
  async::Task<Step> execute_node(graph::GraphState& state, ExecutionContext ctx,
                                 std::atomic<std::uint64_t>& steps) const;
  std::optional<graph::NodeId> next_node(const graph::NodeId& from, const graph::GraphState& state,
                                         ExecutionContext ctx) const;
  // The step count of a run: it lives as long as the runtime, so a run resumed in the same
  // runtime (a child run visited again) goes on counting.
  std::atomic<std::uint64_t>& step_counter(const graph::RunId& run_id) const;
  // Saves a checkpoint "<run id>:<counter>" of the state, which then carries its id.
  void persist_checkpoint(graph::GraphState& state) const;
  // Marks the run suspended at node_id, checkpoints it and emits RunSuspended.
  void suspend(graph::GraphState& state, const graph::NodeId& node_id, std::string reason) const;
  void note_child_path(const graph::RunId& parent, const graph::RunId& child, core::Json node,
                       core::Json index = nullptr) const;
  // Marks the run failed with that error, checkpoints it and emits RunFailed.
  void fail(graph::GraphState& state, std::string error) const;
  // Saves a checkpoint for a child run from a state its parent had kept.
  void seed_subgraph_checkpoint(const graph::RunId& child, const graph::GraphState& state) const;

  // Events are built only when someone receives them.
  bool observed() const { return event_bus_.observed(); }
  void emit(RunEvent event) const { event_bus_.emit(std::move(event)); }
  // One node's outcome was applied: bump version and updatedAt.
  void touch(graph::GraphState& state) const;
  // Moves the run to the next node of `from`, or completes it when there is none.
  void route_from(graph::GraphState& state, const graph::NodeId& from, ExecutionContext ctx) const;
  void move_to(graph::GraphState& state, std::optional<graph::NodeId> next) const;
  // The same where a condition may wait or fail: the failure text names the node and the condition.
  async::Task<std::expected<std::optional<graph::NodeId>, std::string>> next_node_waiting(
      const graph::NodeId& from, const graph::GraphState& state, ExecutionContext ctx) const;
  // route_from on either path; the failure text when a condition failed.
  async::Task<std::optional<std::string>> route(graph::GraphState& state, const graph::NodeId& from,
                                                ExecutionContext ctx) const;
  // Whether routing takes this edge (error edges never).
  bool takes(const graph::EdgeDefinition& edge, const graph::GraphState& state, ExecutionContext ctx) const;
  std::expected<ExecutionContext, RuntimeError> find_subgraph(const graph::NodeDefinition& node) const;

  async::Task<Step> run_handler_node(const graph::NodeDefinition& node, graph::GraphState& state,
                                     ExecutionContext ctx) const;
  async::Task<void> run_fan_out(const graph::FanOut& fan_out, graph::GraphState& state, ExecutionContext ctx) const;
  async::Task<Step> run_subgraph_node(const graph::NodeDefinition& node, graph::GraphState& state,
                                      ExecutionContext ctx) const;
  async::Task<Step> run_map_node(const graph::NodeDefinition& node, graph::GraphState& state,
                                 ExecutionContext ctx) const;
  async::Task<RunOutcome> run_child(graph::RunId child, graph::ChannelMap input, ExecutionContext ctx) const;

  std::unique_ptr<GraphEntry> top_;
  std::unordered_map<std::string, Subgraph> subgraphs_;
  std::shared_ptr<const Clock> clock_;
  mutable InMemoryCheckpointer checkpointer_;
  mutable InMemoryEventBus event_bus_;
  mutable Inbox inbox_;
  mutable std::atomic<std::uint64_t> checkpoint_counter_{0};
  mutable std::mutex paths_mutex_;
  mutable std::unordered_map<std::string, core::Json> paths_;
  mutable std::mutex steps_mutex_;
  mutable std::unordered_map<std::string, std::unique_ptr<std::atomic<std::uint64_t>>> steps_;
  mutable std::mutex failures_mutex_;
  mutable std::unordered_map<std::string, std::string> failures_;
};

}  // namespace velmora::runtime
