#pragma once
// Binding a graph definition to a runnable runtime: each node gets the component, agent or
// subgraph its metadata names, each conditional edge the predicate its graph defines.
//
// Node metadata:
//   action / tool nodes   {"component": "<kind>", "params": {...}}
//   agent nodes           {"agent": "<catalogue name>"} or {"agent": {inline agent}}
//   human-gate nodes      nothing
//   subgraph nodes        nothing; their subgraphId names one of the given subgraphs
// Graph metadata {"conditions": {name: {"field": dotted path, "op": ..., "value": ...}}}.
//
// A graph and its subgraphs share one node registry and one condition registry keyed by id,
// so handlers and conditions dispatch on the graph id of the run that calls them.
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "graph/model.hpp"
#include "llm/model_policy.hpp"
#include "runtime/graph_runtime.hpp"

namespace velmora::sdk {

struct BindOptions {
  // Provider and model for every agent node that names none of its own.
  llm::ModelOverride model;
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

// Binds everything before anything runs; the error names the node, condition or subgraph.
std::expected<BoundGraph, std::string> bind_graph(graph::GraphDefinition top, Subgraphs subgraphs,
                                                  const BindOptions& options);

}  // namespace velmora::sdk
