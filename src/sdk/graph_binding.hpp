#pragma once
// Binding a graph definition to a runnable runtime: each node gets the component, agent or
// subgraph its metadata names, each conditional edge the predicate its graph defines.
//
// Node metadata:
//   action / tool nodes   {"component": "<kind>", "params": {...}} or {"function": "<name>", "params": ...}
//   agent nodes           {"agent": "<catalogue name>"} or {"agent": {inline agent}}
//   human-gate nodes      nothing
//   subgraph nodes        nothing; their subgraphId names one of the given subgraphs
// Graph metadata {"conditions": {name: {"field": dotted path, "op": ..., "value": ...}}}, or
// {name: {"function": "<name>"}}.
//
// Each graph (the top graph and every subgraph) is bound once, by graph id, and runs against its
// own handlers and conditions.
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "graph/model.hpp"
#include "llm/model_policy.hpp"
#include "runtime/graph_runtime.hpp"
#include "sdk/events.hpp"
#include "sdk/functions.hpp"

namespace velmora::sdk {

struct BindOptions {
  // Provider and model for every agent node that names none of its own.
  llm::ModelOverride model;
  // Or the function that answers the model calls of those agents.
  std::optional<std::string> model_function;
  // Where agent nodes send their events when the run is streamed.
  std::shared_ptr<const EventTarget> events;
  // Refuse an explicitly chosen provider that the environment does not configure, instead of
  // answering offline under its name.
  bool refuse_unconfigured = true;
};

struct BoundAgent {
  graph::GraphId graph;
  graph::NodeId node;
  llm::ModelChoice choice;
};

struct BoundGraph {
  std::unique_ptr<runtime::GraphRuntime> runtime;
  std::vector<BoundAgent> agents;
};

using Subgraphs = std::vector<std::pair<std::string, graph::GraphDefinition>>;

// How deep subgraphs may nest below the top graph. A suspended child's state sits inside its
// parent's, a few levels deeper per subgraph, and each child's run id names its whole path; the
// bound keeps every state the engine writes readable and its size linear in what it holds.
inline constexpr std::size_t kMaxSubgraphNesting = 64;
// The nesting a state text may have: a channel value's own levels, the state's, and those of
// every saved child state down to the deepest subgraph.
inline constexpr std::size_t kMaxStateDepth = core::kMaxJsonDepth + 4 * (kMaxSubgraphNesting + 1);

// Binds everything before anything runs; the error names the node, condition or subgraph.
// `functions` (may be null) are what function bindings name.
std::expected<BoundGraph, std::string> bind_graph(graph::GraphDefinition top, Subgraphs subgraphs,
                                                  const BindOptions& options, const Functions* functions = nullptr);

}  // namespace velmora::sdk
