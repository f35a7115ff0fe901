/*
 * Tests has_cycle on small graphs and on very long chains through a helper that builds dense
 * successor lists the way the validator does. It then checks validate_graph_ast's findings on a
 * crafted tree, including their texts, order, severity and kinds. A sound tree must produce no
 * findings.
 */
#include "dsl/validator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::dsl {
namespace {

// Builds dense successor lists the way the validator does: starts first, then every other
// name in the order the edges mention it.
bool cycle(const std::vector<std::string_view>& starts,
           const std::vector<std::pair<std::string_view, std::string_view>>& edges) {
  std::unordered_map<std::string_view, std::uint32_t> ids;
  SuccessorLists lists;
  auto id_of = [&](std::string_view name) {
    auto [it, inserted] = ids.try_emplace(name, static_cast<std::uint32_t>(lists.size()));
    if (inserted) lists.emplace_back();
    return it->second;
  };
  // Starts are numbered first, so their ids are exactly those below count.
  for (auto s : starts) id_of(s);
  std::size_t count = lists.size();
  for (auto [from, to] : edges) {
    // Both ids are taken before indexing, because id_of may grow lists.
    auto f = id_of(from), t = id_of(to);
    lists[f].push_back(t);
  }
  return has_cycle(lists, count);
}

TEST(HasCycle, FollowsOnlyWhatIsReachableFromTheStarts) {
  EXPECT_FALSE(cycle({}, {}));
  // c is reached twice but is already finished the second time, so there is no cycle.
  EXPECT_FALSE(cycle({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"a", "c"}}));  // diamond-like, no loop
  EXPECT_TRUE(cycle({"a"}, {{"a", "a"}}));
  EXPECT_TRUE(cycle({"a", "b", "c"}, {{"a", "b"}, {"b", "c"}, {"c", "a"}}));
  // From start c, the walk c→b→c closes a loop even though the starts are listed in reverse.
  EXPECT_TRUE(cycle({"c", "b", "a"}, {{"a", "b"}, {"b", "c"}, {"c", "b"}}));
  // A successor without a list of its own is a dead end.
  EXPECT_FALSE(cycle({"a"}, {{"a", "ghost"}, {"a", "ghost"}}));
  // An undeclared node that has outgoing edges is followed.
  EXPECT_TRUE(cycle({"a"}, {{"a", "x"}, {"x", "a"}}));
  // A loop among undeclared nodes that no start reaches is not seen.
  EXPECT_FALSE(cycle({"a"}, {{"x", "y"}, {"y", "x"}}));
  // Shared descendants finished by an earlier start are not a cycle.
  EXPECT_FALSE(cycle({"a", "b"}, {{"a", "c"}, {"b", "c"}, {"c", "d"}}));
}

TEST(HasCycle, LongChainsDoNotExhaustTheStack) {
  std::vector<std::string> names;
  // 300001 names chained 0→1→…→300000; a recursive search would nest that deep.
  for (int i = 0; i <= 300000; ++i) names.push_back(std::to_string(i));
  std::vector<std::string_view> starts(names.begin(), names.end());
  std::vector<std::pair<std::string_view, std::string_view>> edges;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) edges.emplace_back(names[i], names[i + 1]);
  EXPECT_FALSE(cycle(starts, edges));
  // The closing edge 300000→0 turns the chain into one loop of 300001 nodes.
  edges.emplace_back(names.back(), names.front());
  EXPECT_TRUE(cycle(starts, edges));
}

TEST(ValidateGraphAst, FindingsInCheckOrderWithTheirTexts) {
  const Loc g{"graph.yaml", 1, 1};
  GraphAst ast;
  ast.loc = g;
  ast.entry_node_id = "start";
  // a lacks a reference, b's version "1.2" is invalid, c is valid, and d is not a subgraph, so it
  // is not checked.
  ast.nodes = {
      {"a", "", graph::NodeType::Subgraph, std::nullopt, g},
      {"b", "", graph::NodeType::Subgraph, VersionedRef{"flows", "1.2"}, g},
      {"c", "", graph::NodeType::Subgraph, VersionedRef{"flows", "1.2.3"}, g},
      {"d", "", graph::NodeType::Action, std::nullopt, g},
  };
  // e1 and e2 reach unknown names; e2's white space and e3's empty text are blank conditions. e4's
  // " ok " is not blank, e5 has no condition, and e3/e4 with e5 form the a↔b cycle.
  ast.edges = {
      {"e1", "a", "zz", EdgeKind::Default, std::nullopt, g},
      {"e2", "yy", "zz", EdgeKind::Conditional, ConditionAst{" \t\u00a0", g}, g},
      {"e3", "a", "b", EdgeKind::Default, ConditionAst{"", g}, g},
      {"e4", "a", "b", EdgeKind::Conditional, ConditionAst{" ok ", g}, g},
      {"e5", "b", "a", EdgeKind::Conditional, std::nullopt, g},
  };
  std::vector<std::string> got;
  for (const auto& d : validate_graph_ast(ast)) got.push_back(to_string(d));
  const std::vector<std::string> want = {
      "Entry node 'start' does not exist. (graph.yaml:1:1)",
      "Edge 'e1' references unknown nodes. (graph.yaml:1:1)",
      "Edge 'e2' references unknown nodes. (graph.yaml:1:1)",
      "Edge 'e2' has an empty condition. (graph.yaml:1:1)",
      "Edge 'e3' has an empty condition. (graph.yaml:1:1)",
      "Subgraph node 'a' requires a graph reference. (graph.yaml:1:1)",
      "Subgraph ref version '1.2' is invalid semver. (graph.yaml:1:1)",
      "Graph contains cycles but recursionLimit is missing. (graph.yaml:1:1)",
  };
  EXPECT_EQ(got, want);
  auto all = validate_graph_ast(ast);
  EXPECT_EQ(all.back().severity, Severity::Warning);
  EXPECT_EQ(all.back().kind, DiagnosticKind::CycleWithoutRecursionLimit);
  // Index 6 is the '1.2' finding: one entry error, three edge errors and the missing reference
  // come before it.
  EXPECT_EQ(all[6].kind, DiagnosticKind::InvalidSubgraphVersion);

  // Any recursion limit removes only the cycle warning, leaving seven errors.
  ast.recursion_limit = 10;
  EXPECT_EQ(validate_graph_ast(ast).size(), want.size() - 1);
}

TEST(ValidateGraphAst, ASoundTreeHasNoFindings) {
  const Loc g{"graph.yaml", 1, 1};
  GraphAst ast;
  ast.loc = g;
  ast.entry_node_id = std::string("a");
  ast.nodes = {{"a", "", graph::NodeType::Action, std::nullopt, g},
               {"b", "", graph::NodeType::Tool, std::nullopt, g}};
  ast.edges = {{"e", "a", "b", EdgeKind::Default, std::nullopt, g}};
  EXPECT_TRUE(validate_graph_ast(ast).empty());
}

}  // namespace
}  // namespace velmora::dsl
