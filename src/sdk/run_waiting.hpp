#pragma once
// What a suspended graph run waits for, read from its state: human gates, and agent tool calls
// that wait for a person's approval or for the caller's answer, in the top run and in every
// suspended child run below it (subgraph nodes and map items). resume_graph checks its options
// against it, and a suspended run's result lists it as "waiting".
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "graph/model.hpp"
#include "runtime/child_runs.hpp"
#include "sdk/graph_binding.hpp"

namespace velmora::sdk {

// What the listing needs to know of each graph's nodes, by graph id and node id; taken from the
// definitions before they are bound.
class GraphIndex {
 public:
  struct Node {
    graph::NodeType type = graph::NodeType::Action;
    bool maps = false;                 // a subgraph node that runs its graph once per item
    std::optional<core::Json> agent;   // an agent node's binding
  };

  GraphIndex(const graph::GraphDefinition& top, const Subgraphs& subgraphs);
  // The same from the graphs a runtime runs.
  explicit GraphIndex(const runtime::GraphRuntime& runtime);
  const Node* find(const graph::GraphId& graph, const graph::NodeId& node) const;

 private:
  void add(const graph::GraphDefinition& definition);
  std::map<std::string, std::map<std::string, Node, std::less<>>, std::less<>> graphs_;
};

struct WaitingItem {
  // The subgraph and map nodes from the top run down to the waiting node's run (map item indices
  // as numbers); empty for the top run.
  core::Json path = core::Json::array();
  std::string node_id;
  std::string kind;  // "gate", "approval" or "callerRun"
  std::optional<std::string> approval_key;
  std::optional<core::Json> input;
  std::string tool;  // the tool an agent's call is for
};

// Everything a suspended run waits for, the top run's first, children in node and item order.
std::vector<WaitingItem> list_waiting(const graph::GraphState& top, const GraphIndex& index);

// [{"path", "nodeId", "kind", "approvalKey"?, "input"?}, ...]
core::Json waiting_to_json(const std::vector<WaitingItem>& items);

// The suspended child run a path text names ("sub", "each/1", "outer/inner": subgraph node ids,
// a map node's id followed by the item's index), as steps from the top run; an error naming the
// path when it leads to no suspended child.
std::expected<std::vector<runtime::ChildStep>, std::string> child_path(const graph::GraphState& top,
                                                                        std::string_view path,
                                                                        const GraphIndex& index);

}  // namespace velmora::sdk
