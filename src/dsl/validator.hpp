#pragma once
// Checks of a syntax tree that the graph model's own validation cannot make.
#include <cstdint>
#include <string>
#include <vector>

#include "dsl/ast.hpp"

namespace velmora::dsl {

enum class Severity { Error, Warning };

enum class DiagnosticKind {
  MissingEntryNode,
  UnknownEdgeNodes,
  EmptyCondition,
  MissingSubgraphRef,
  InvalidSubgraphVersion,
  CycleWithoutRecursionLimit,
  InvalidMetadata,
};

struct Diagnostic {
  std::string message;
  Loc loc;
  Severity severity = Severity::Error;
  DiagnosticKind kind = DiagnosticKind::MissingEntryNode;
  bool operator==(const Diagnostic&) const = default;
};

// "message (file:line:column)"
std::string to_string(const Diagnostic& d);

// Every finding in the order found, warnings included.
std::vector<Diagnostic> validate_graph_ast(const GraphAst& ast);

// Successor lists over dense ids: list i holds the ids that i leads to. Ids below `starts`
// are the nodes, in node order; higher ids are names that only edges mention.
using SuccessorLists = std::vector<std::vector<std::uint32_t>>;

// Depth-first search from each start in order. A name without edges of its own is a dead
// end; an edge from a node to itself is a cycle.
bool has_cycle(const SuccessorLists& successors, std::size_t starts);

}  // namespace velmora::dsl
