/*
 * Builders and probes for runtime tests. The node, edge and graph helpers fill in fixed ids and
 * names, and the handler helpers wrap plain lambdas with sync_handler. Harness collects handlers
 * first; build() then moves the registries into a GraphRuntime that reads time from a
 * CountingClock, so timestamps in events and checkpoints are distinct and repeatable. runtime()
 * builds on first use, and start/resume each block on a fresh executor against that one runtime,
 * so events and checkpoints pile up across calls. trace and checkpoint_ids then read them back as
 * strings.
 */
#pragma once
// Small builders and probes shared by the runtime's tests.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "async/executor.hpp"
#include "core/json.hpp"
#include "runtime/graph_runtime.hpp"

namespace velmora::runtime::testing {

using core::Json;
using graph::ChannelMap;
using graph::EdgeType;
using graph::GraphDefinition;
using graph::GraphState;
using graph::GraphStatus;
using graph::NodeDefinition;
using graph::NodeId;
using graph::NodeType;
using graph::RunId;

// Each reading is the next number: "1", "2", ... so every timestamp differs.
class CountingClock final : public Clock {
 public:
  // The increment runs on the atomic, so every call, even through a const Clock, returns a new
  // value; the first reading is "1".
  std::string now_string() const override { return std::to_string(++ticks_); }

 private:
  // mutable because now_string() is const but must advance the count.
  mutable std::atomic<int> ticks_{0};
};

inline NodeDefinition node(const std::string& id, NodeType type = NodeType::Action) {
  NodeDefinition n;
  n.id = NodeId(id);
  n.type = type;
  n.label = id;
  return n;
}

inline graph::EdgeDefinition edge(const std::string& from, const std::string& to,
                                  EdgeType type = EdgeType::Default,
                                  std::optional<std::string> condition = std::nullopt) {
  // The edge id is built from its ends, so edge("a", "b") gets id "a->b", and two edges between
  // the same pair in the same direction get the same id.
  return graph::EdgeDefinition{graph::EdgeId(from + "->" + to), NodeId(from), NodeId(to), type,
                               std::move(condition)};
}

inline GraphDefinition graph_of(std::vector<NodeDefinition> nodes, std::vector<graph::EdgeDefinition> edges,
                                const std::string& entry = "") {
  GraphDefinition def;
  def.id = graph::GraphId("g");
  def.version = "1";
  def.name = "G";
  // With no entry given, the first node becomes the entry: graph_of({node("x"), node("y")}, {})
  // starts at "x". With no nodes and no entry, the id is empty.
  def.entry_node_id = NodeId(entry.empty() && !nodes.empty() ? nodes.front().id.str() : entry);
  def.nodes = std::move(nodes);
  def.edges = std::move(edges);
  return def;
}

inline NodeHandler writes(ChannelMap update) {
  // The update is copied into the lambda once, and the state is ignored, so every call writes the
  // same channels.
  return sync_handler([update](GraphState) { return NodeOutput::from_update(update); });
}

// Answers each call with the next output of its script (the last one repeats) and keeps
// the states it was given.
struct Script {
  std::vector<NodeOutput> outputs;
  std::vector<GraphState> seen;
  std::size_t calls = 0;
};
// The Script is shared, so a test keeps its pointer and reads `seen` and `calls` after the run.
inline NodeHandler scripted(std::shared_ptr<Script> script) {
  return sync_handler([script](GraphState state) {
    script->seen.push_back(std::move(state));
    // The index stops at the last output: with two outputs, calls 0, 1, 2 and 3 use outputs 0, 1,
    // 1 and 1. outputs must hold at least one entry.
    const std::size_t i = std::min(script->calls++, script->outputs.size() - 1);
    return script->outputs[i];
  });
}

inline NodeOutput failure(const std::string& message, ChannelMap update = {}) {
  // The update is kept together with the error, so a test can check what a failing node still
  // writes.
  NodeOutput out = NodeOutput::from_update(std::move(update));
  out.error = message;
  return out;
}

// One line per event, without the timestamp; runs other than `only_run` are left out
// when it is given.
inline std::string describe(const RunEvent& event) {
  // std::visit needs one overload for each RunEvent alternative, so a new event kind stops this
  // from compiling until V handles it.
  struct V {
    std::string operator()(const NodeStarted& e) const { return "started " + e.node_id.str(); }
    std::string operator()(const NodeCompleted& e) const {
      return "completed " + e.node_id.str() + " " + core::to_json_text(Json(e.update));
    }
    std::string operator()(const NodeFailed& e) const {
      return "failed " + e.node_id.str() + " #" + std::to_string(e.attempt) + " " +
             std::string(graph::to_string(e.category)) + ": " + e.error;
    }
    std::string operator()(const ErrorEdgeTaken& e) const {
      return "error-edge " + e.node_id.str() + " " + e.edge_id.str() + " to " + e.to.str() + " " +
             std::string(graph::to_string(e.category)) + ": " + e.error;
    }
    std::string operator()(const RunSuspended& e) const {
      return "suspended " + e.node_id.str() + ": " + e.reason;
    }
    std::string operator()(const RunResumed& e) const { return "resumed " + e.node_id.str(); }
    std::string operator()(const RunCompleted&) const { return "run-completed"; }
    std::string operator()(const RunFailed& e) const { return "run-failed: " + e.error; }
  };
  return std::visit(V{}, event);
}

inline std::vector<std::string> trace(const GraphRuntime& rt, const std::string& only_run = "") {
  std::vector<std::string> out;
  for (const auto& e : rt.event_bus().events())
    if (only_run.empty() || event_run_id(e).str() == only_run) out.push_back(describe(e));
  return out;
}

inline std::vector<std::string> checkpoint_ids(const GraphRuntime& rt, const std::string& run) {
  std::vector<std::string> ids;
  // Ids come in the order history() returns them.
  for (const auto& c : rt.checkpointer().history(RunId(run))) ids.push_back(c.checkpoint_id);
  return ids;
}

// A runtime over a definition; handlers and conditions are added before build().
struct Harness {
  GraphDefinition def;
  InMemoryNodeRegistry nodes;
  InMemoryConditionRegistry conditions;
  // Empty until build(); runtime() fills it on first use.
  std::unique_ptr<GraphRuntime> rt;

  explicit Harness(GraphDefinition d) : def(std::move(d)) {}
  Harness& handle(const std::string& id, NodeHandler h) {
    nodes.register_handler(NodeId(id), std::move(h));
    return *this;
  }
  GraphRuntime& build() {
    // Registries are moved in, so handlers registered after build() never reach the runtime.
    rt = std::make_unique<GraphRuntime>(def, std::move(nodes), std::move(conditions));
    rt->set_clock(std::make_shared<CountingClock>());
    return *rt;
  }
  GraphRuntime& runtime() { return rt ? *rt : build(); }
  RunOutcome start(const std::string& run, ChannelMap input = {}) {
    async::Executor ex;
    // The executor lives only for this call; block_on drives the run until it completes, fails or
    // suspends.
    return ex.block_on(runtime().start(RunId(run), std::move(input)));
  }
  RunOutcome resume(const std::string& run) {
    async::Executor ex;
    return ex.block_on(runtime().resume(RunId(run)));
  }
};

}  // namespace velmora::runtime::testing
