#pragma once
// What a node does: handlers, their output, conditions, and the registries the runtime
// looks them up in.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async/task.hpp"
#include "graph/ids.hpp"
#include "graph/model.hpp"

namespace velmora::runtime {

// A node's request to suspend the run; `update` is applied through the reducers first.
struct Interrupt {
  std::string reason;
  graph::ChannelMap update;
};

// The result of one handler call. The runtime looks at the fields in this order: error,
// interrupt, wake_at / awaiting_signal, and otherwise takes it as a success routed by
// goto_nodes (an empty list ends the run) or by the edges.
struct NodeOutput {
  std::optional<std::vector<graph::NodeId>> goto_nodes;
  std::optional<Interrupt> interrupt;
  std::optional<std::string> error;
  // Both are opaque to the runtime: they are stored in the suspension record.
  std::optional<std::string> wake_at;
  std::optional<std::string> awaiting_signal;
  // Channel writes, combined into the run's channels by the reducers.
  graph::ChannelMap update;
  // Absent counts as unknown.
  std::optional<graph::FailureCategory> failure_category;

  // Plain success: these writes and nothing else.
  static NodeOutput from_update(graph::ChannelMap writes) {
    NodeOutput out;
    out.update = std::move(writes);
    return out;
  }
};

// The work of one node. It receives a private copy of the run state and reports failure
// only through NodeOutput::error, never by throwing. The callable is shared and must be
// safe to call concurrently; the task it returns may be awaited on another thread.
using NodeHandler = std::function<async::Task<NodeOutput>(graph::GraphState)>;

// Chooses a conditional edge. Shared like a handler; must not change anything.
using Condition = std::function<bool(const graph::GraphState&)>;
// A condition that may wait or fail (a function the caller gave): its failure text is a failure
// of the node whose edges are being chosen. The state outlives the task.
using AsyncCondition = std::function<async::Task<std::expected<bool, std::string>>(const graph::GraphState&)>;

// Adapts a synchronous function: the handler runs fn during the call, on the caller's
// thread, and returns a task that is already complete.
NodeHandler sync_handler(std::function<NodeOutput(graph::GraphState)> fn);

class NodeRegistry {
 public:
  virtual ~NodeRegistry() = default;
  // Replaces (and destroys) any handler registered under the same id.
  virtual void register_handler(graph::NodeId id, NodeHandler handler) = 0;
  // The handler of a node id, or nullptr; valid until that id is registered again.
  virtual const NodeHandler* resolve(const graph::NodeId& id) const = 0;
};

// Filled before it is handed to a runtime, then only read; so it takes no lock.
class InMemoryNodeRegistry final : public NodeRegistry {
 public:
  void register_handler(graph::NodeId id, NodeHandler handler) override;
  const NodeHandler* resolve(const graph::NodeId& id) const override;

 private:
  std::unordered_map<graph::NodeId, NodeHandler> handlers_;
};

// Conditions by name; a name without a condition means the edge is not taken.
class InMemoryConditionRegistry {
 public:
  // Replaces an earlier condition of the same name.
  void register_condition(std::string name, Condition condition);
  void register_condition(std::string name, AsyncCondition condition);
  // The plain condition of a name (nullptr for none, or for one that may wait).
  const Condition* resolve(std::string_view name) const;
  const AsyncCondition* resolve_async(std::string_view name) const;
  // Whether any condition may wait or fail: routing then takes the slower, waiting path.
  bool has_async() const { return !async_.empty(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Condition, Hash, std::equal_to<>> conditions_;
  std::unordered_map<std::string, AsyncCondition, Hash, std::equal_to<>> async_;
};

// Nodes of a definition by id, pointing into its node list; a later node with the same id
// replaces an earlier one.
using NodeIndex = std::unordered_map<graph::NodeId, const graph::NodeDefinition*>;
NodeIndex index_nodes(const graph::GraphDefinition& definition);

// Positions in the definition's edge list of the edges leaving each node, in list order;
// routing looks here instead of scanning every edge at every step.
using EdgeIndex = std::unordered_map<graph::NodeId, std::vector<std::size_t>>;
EdgeIndex index_edges(const graph::GraphDefinition& definition);

// One graph a runtime runs, the top graph or a subgraph: its definition, the indexes over it, and
// the handlers and conditions its nodes and edges are bound to. Made on the heap and never moved,
// so that the indexes keep pointing into the definition.
struct GraphEntry {
  graph::GraphDefinition definition;
  NodeIndex nodes;
  EdgeIndex outgoing;
  InMemoryNodeRegistry handlers;
  InMemoryConditionRegistry conditions;

  static std::unique_ptr<GraphEntry> make(graph::GraphDefinition definition, InMemoryNodeRegistry handlers = {},
                                          InMemoryConditionRegistry conditions = {});
};

}  // namespace velmora::runtime
