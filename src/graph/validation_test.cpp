/*
 * Tests validate_graph through write_validation_errors, comparing exact JSON so that both the
 * findings and their order are fixed. graph builds a definition of Action nodes labelled with
 * their ids and sets only the id, nodes, edges and entry, which are all that validation reads.
 * edge builds one edge with an optional type and condition.
 */
#include "graph/validation.hpp"

#include <gtest/gtest.h>

namespace velmora::graph {
namespace {

GraphDefinition graph(std::vector<std::string> nodes, std::vector<EdgeDefinition> edges, std::string entry) {
  GraphDefinition d;
  d.id = GraphId("g");
  // Repeated names are kept as separate nodes, which is how the duplicate-node case gets three
  // nodes named a.
  for (auto& n : nodes) d.nodes.push_back({NodeId(n), NodeType::Action, n, {}, {}, {}, {}, {}, {}, {}});
  d.edges = std::move(edges);
  d.entry_node_id = NodeId(entry);
  return d;
}

EdgeDefinition edge(std::string id, std::string from, std::string to, EdgeType type = EdgeType::Default,
                    std::optional<std::string> condition = {}) {
  return {EdgeId(id), NodeId(from), NodeId(to), type, std::move(condition)};
}

TEST(ValidateGraph, Findings) {
  struct Case {
    const char* name;
    GraphDefinition def;
    std::string expected;
  };
  // Each expected string fixes the order of findings: node duplicates, then each edge's findings,
  // then error-edge counts, and the entry node last.
  const Case cases[] = {
      {"sound single node", graph({"a"}, {}, "a"), "[]"},
      {"loops are not findings", graph({"a", "b"}, {edge("e1", "a", "b"), edge("e2", "b", "a")}, "a"), "[]"},
      {"duplicate node, three times", graph({"a", "a", "a"}, {}, "a"),
       R"([{"code":"DUPLICATE_NODE_ID","message":"Duplicate node id 'a'.","path":["a"]},)"
       R"({"code":"DUPLICATE_NODE_ID","message":"Duplicate node id 'a'.","path":["a"]}])"},
      {"both ends unknown, from first", graph({"a"}, {edge("e1", "x", "z")}, "a"),
       R"([{"code":"INVALID_EDGE_REFERENCE","message":"Edge 'e1' references unknown node 'x'.","path":["e1"]},)"
       R"({"code":"INVALID_EDGE_REFERENCE","message":"Edge 'e1' references unknown node 'z'.","path":["e1"]}])"},
      {"blank condition (unicode space)",
       graph({"a"}, {edge("c", "a", "a", EdgeType::Conditional, "  \xE2\x80\x83"), edge("d", "a", "a")}, "a"),
       R"([{"code":"INVALID_CONDITION_FORMAT","message":"Conditional edge 'c' requires a non-empty named condition.","path":["c"]}])"},
      {"condition on error edge not examined",
       graph({"a", "b"}, {edge("x", "a", "b", EdgeType::Error, "")}, "a"), "[]"},
      {"three error edges from one node",
       graph({"a", "b"},
             {edge("1", "a", "b", EdgeType::Error), edge("2", "a", "b", EdgeType::Error),
              edge("3", "a", "b", EdgeType::Error), edge("4", "b", "a", EdgeType::Error)},
             "a"),
       R"([{"code":"MULTIPLE_ERROR_EDGES","message":"Node 'a' has 3 outgoing error edges; at most one is allowed.","path":["a"]}])"},
      {"duplicate edge before missing entry", graph({"a"}, {edge("e", "a", "a"), edge("e", "a", "a")}, "q"),
       R"([{"code":"DUPLICATE_EDGE_ID","message":"Duplicate edge id 'e'.","path":["e"]},)"
       R"({"code":"MISSING_ENTRY_NODE","message":"Entry node 'q' is not declared in the graph.","path":["q"]}])"},
      {"empty graph", graph({}, {edge("e", "a", "b")}, ""),
       R"([{"code":"INVALID_EDGE_REFERENCE","message":"Edge 'e' references unknown node 'a'.","path":["e"]},)"
       R"({"code":"INVALID_EDGE_REFERENCE","message":"Edge 'e' references unknown node 'b'.","path":["e"]},)"
       R"({"code":"MISSING_ENTRY_NODE","message":"Entry node '' is not declared in the graph.","path":[""]}])"},
      {"ids compare exactly", graph({"A"}, {}, "a"),
       R"([{"code":"MISSING_ENTRY_NODE","message":"Entry node 'a' is not declared in the graph.","path":["a"]}])"},
  };
  for (const auto& c : cases) {
    // The case name is printed on failure, since the cases otherwise differ only in their data.
    EXPECT_EQ(write_validation_errors(validate_graph(c.def)), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velmora::graph
