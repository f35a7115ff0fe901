/*
 * Checks a GraphAst for problems the graph model cannot see and reports them as Diagnostics in a
 * fixed order: entry node, edge ends and conditions, subgraph references, metadata kinds, then a
 * cycle warning. Node ids and names that only edges mention are mapped to dense integers, so
 * has_cycle can walk plain successor lists. All findings are errors except the cycle warning.
 */
#include "dsl/validator.hpp"

#include <unordered_map>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "dsl/parser.hpp"

namespace velmora::dsl {

std::string to_string(const Diagnostic& d) {
  return core::fmt("{} ({})", d.message, to_string(d.loc));
}

bool has_cycle(const SuccessorLists& successors, std::size_t starts) {
  // Iterative, so that a long chain of nodes cannot exhaust the stack.
  enum : std::uint8_t { kNew, kOnPath, kFinished };
  std::vector<std::uint8_t> state(successors.size(), kNew);
  std::vector<std::pair<std::uint32_t, std::size_t>> path;  // id, next successor to visit
  for (std::uint32_t start = 0; start < starts && start < successors.size(); ++start) {
    // A start already finished from an earlier start is skipped, so shared descendants are walked
    // once.
    if (state[start] != kNew) continue;
    state[start] = kOnPath;
    path.emplace_back(start, 0);
    while (!path.empty()) {
      // These bindings point into path; `next` is advanced before the emplace_back below can
      // reallocate it, and the loop binds them again on each pass.
      auto& [id, next] = path.back();
      const auto& list = successors[id];
      // Once every successor is visited, the id is finished and leaves the path.
      if (next == list.size()) {
        state[id] = kFinished;
        path.pop_back();
        continue;
      }
      std::uint32_t succ = list[next++];
      // Meeting an id still on the path is a back edge; a self-edge hits this at once. For
      // example, with a→b and b→a, b's successor a is still on the path.
      if (state[succ] == kOnPath) return true;
      // A finished id was fully explored without finding a cycle, so it is not entered again.
      if (state[succ] == kFinished) continue;
      state[succ] = kOnPath;
      path.emplace_back(succ, 0);
    }
  }
  return false;
}

std::vector<Diagnostic> validate_graph_ast(const GraphAst& ast) {
  using core::fmt;
  std::vector<Diagnostic> out;
  auto error = [&](std::string message, const Loc& loc, DiagnosticKind kind) {
    out.push_back({std::move(message), loc, Severity::Error, kind});
  };

  // Dense ids: nodes first (a repeated id shares its first index), then names that only
  // edges mention.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(ast.nodes.size() + ast.edges.size());
  SuccessorLists successors;
  auto id_of = [&](std::string_view name) {
    // A repeated node id keeps the index of its first occurrence.
    auto [it, inserted] = ids.try_emplace(name, static_cast<std::uint32_t>(successors.size()));
    if (inserted) successors.emplace_back();
    return it->second;
  };
  for (const auto& n : ast.nodes) id_of(n.id);
  // node_count is the number of distinct node ids; ids at or above it belong to edge-only names.
  const std::size_t node_count = successors.size();
  auto is_node = [&](std::string_view name) {
    auto it = ids.find(name);
    return it != ids.end() && it->second < node_count;
  };

  // An empty entry id passes only if some node also has an empty id.
  if (!is_node(ast.entry_node_id))
    error(fmt("Entry node '{}' does not exist.", ast.entry_node_id), ast.loc,
          DiagnosticKind::MissingEntryNode);

  for (const auto& e : ast.edges) {
    // One error per edge, even when both of its ends are unknown.
    if (!is_node(e.from) || !is_node(e.to))
      error(fmt("Edge '{}' references unknown nodes.", e.id), e.loc, DiagnosticKind::UnknownEdgeNodes);
    // Only a present but blank condition is reported; a conditional edge with no condition is not.
    if (e.condition && core::is_blank(e.condition->name))
      error(fmt("Edge '{}' has an empty condition.", e.id), e.condition->loc, DiagnosticKind::EmptyCondition);
  }

  for (const auto& n : ast.nodes) {
    if (n.kind != graph::NodeType::Subgraph) continue;
    if (!n.graph_ref)
      error(fmt("Subgraph node '{}' requires a graph reference.", n.id), n.loc,
            DiagnosticKind::MissingSubgraphRef);
    else if (!is_valid_semver(n.graph_ref->version))
      error(fmt("Subgraph ref version '{}' is invalid semver.", n.graph_ref->version), n.loc,
            DiagnosticKind::InvalidSubgraphVersion);
  }

  // A null metadata was already dropped by the parser, so only a present non-mapping value is
  // reported.
  if (ast.metadata && !ast.metadata->is_object())
    error("Graph metadata must be a mapping.", ast.loc, DiagnosticKind::InvalidMetadata);
  for (const auto& n : ast.nodes)
    if (n.metadata && !n.metadata->is_object())
      error(fmt("Node '{}' metadata must be a mapping.", n.id), n.loc, DiagnosticKind::InvalidMetadata);

  for (const auto& e : ast.edges) {
    std::uint32_t from = id_of(e.from);
    std::uint32_t to = id_of(e.to);  // may grow the lists, so before indexing them
    successors[from].push_back(to);
  }
  // Only cycles reachable from declared nodes count, and any recursion limit, even 0, silences the
  // warning.
  if (has_cycle(successors, node_count) && !ast.recursion_limit)
    out.push_back({"Graph contains cycles but recursionLimit is missing.", ast.loc, Severity::Warning,
                   DiagnosticKind::CycleWithoutRecursionLimit});
  return out;
}

}  // namespace velmora::dsl
