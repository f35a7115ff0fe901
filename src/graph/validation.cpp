/*
 * Checks a graph definition for structural faults and collects every finding rather than stopping
 * at the first one, then renders the list as compact JSON. validate_graph works in passes whose
 * order is also the order of its output: duplicate node ids, then for each edge a duplicate id,
 * unknown ends and a blank condition, then sources with more than one error edge, and last the
 * entry node. write_validation_errors prints each finding's code through to_string as an
 * upper-case name.
 */
#include "graph/validation.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace velmora::graph {

std::string_view to_string(ValidationErrorCode code) {
  // The names are indexed by the enumerator's value, so their order must match the declaration
  // order of ValidationErrorCode.
  static constexpr std::string_view names[] = {
      "DUPLICATE_NODE_ID", "DUPLICATE_EDGE_ID",        "MISSING_ENTRY_NODE",   "INVALID_EDGE_REFERENCE",
      "CYCLE_DETECTED",    "INVALID_CONDITION_FORMAT", "MULTIPLE_ERROR_EDGES",
  };
  return names[static_cast<int>(code)];
}

std::vector<ValidationError> validate_graph(const GraphDefinition& def) {
  using core::fmt;
  std::vector<ValidationError> out;
  // Every finding carries a path of exactly one element: the id of the node, edge or entry node it
  // concerns.
  auto add = [&](ValidationErrorCode code, std::string message, const std::string& where) {
    out.push_back({code, std::move(message), {where}});
  };

  // The sets hold string_views into def's id strings, which stay valid because def is not changed
  // during the call.
  std::unordered_set<std::string_view> node_ids;
  node_ids.reserve(def.nodes.size());
  for (const auto& n : def.nodes) {
    // A duplicate is reported for each repeat after the first occurrence, so three nodes named a
    // give two findings.
    if (!node_ids.insert(n.id.str()).second)
      add(ValidationErrorCode::DuplicateNodeId, fmt("Duplicate node id '{}'.", n.id.str()), n.id.str());
  }

  std::unordered_set<std::string_view> edge_ids;
  edge_ids.reserve(def.edges.size());
  for (const auto& e : def.edges) {
    const std::string& id = e.id.str();
    if (!edge_ids.insert(id).second)
      add(ValidationErrorCode::DuplicateEdgeId, fmt("Duplicate edge id '{}'.", id), id);
    // The from and to checks run independently, so an edge with both ends unknown gets two
    // findings, the from end first.
    if (!node_ids.contains(e.from.str()))
      add(ValidationErrorCode::InvalidEdgeReference,
          fmt("Edge '{}' references unknown node '{}'.", id, e.from.str()), id);
    if (!node_ids.contains(e.to.str()))
      add(ValidationErrorCode::InvalidEdgeReference,
          fmt("Edge '{}' references unknown node '{}'.", id, e.to.str()), id);
    // Only conditional edges are checked. A condition fails when it is absent or when
    // core::is_blank holds for it, and the tests show this includes a non-ASCII space.
    if (e.type == EdgeType::Conditional && (!e.condition || core::is_blank(*e.condition)))
      add(ValidationErrorCode::InvalidConditionFormat,
          fmt("Conditional edge '{}' requires a non-empty named condition.", id), id);
  }

  // Error edges per source, reported in the order each source first appears.
  std::unordered_map<std::string_view, std::size_t> error_counts;
  std::vector<std::string_view> order;
  for (const auto& e : def.edges) {
    if (e.type != EdgeType::Error) continue;
    // try_emplace inserts a zero count only for a source not yet seen; inserted marks that first
    // sighting, so order lists each source once.
    auto [it, inserted] = error_counts.try_emplace(e.from.str(), 0);
    if (inserted) order.push_back(e.from.str());
    ++it->second;
  }
  for (auto from : order) {
    std::size_t count = error_counts[from];
    // Three error edges from a give one finding with count 3, while a single error edge from b
    // gives none.
    if (count > 1)
      add(ValidationErrorCode::MultipleErrorEdges,
          fmt("Node '{}' has {} outgoing error edges; at most one is allowed.", from, count),
          std::string(from));
  }

  // The entry check runs last, so its finding follows every edge finding. An empty entry id is
  // reported like any other unknown id, with a path of one empty string.
  if (!node_ids.contains(def.entry_node_id.str()))
    add(ValidationErrorCode::MissingEntryNode,
        fmt("Entry node '{}' is not declared in the graph.", def.entry_node_id.str()),
        def.entry_node_id.str());
  return out;
}

std::string write_validation_errors(const std::vector<ValidationError>& errors) {
  // Codes are emitted unescaped, since their names hold only capitals and underscores; messages
  // and path items go through core::append_json_string.
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out.push_back(',');
    out.append("{\"code\":\"");
    out.append(to_string(errors[i].code));
    out.append("\",\"message\":");
    core::append_json_string(out, errors[i].message);
    out.append(",\"path\":[");
    for (std::size_t k = 0; k < errors[i].path.size(); ++k) {
      if (k) out.push_back(',');
      core::append_json_string(out, errors[i].path[k]);
    }
    out.append("]}");
  }
  out.push_back(']');
  return out;
}

}  // namespace velmora::graph
