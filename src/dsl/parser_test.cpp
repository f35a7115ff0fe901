/*
 * Checks build_graph_ast and the version-reference helpers on YAML text read by read_yaml. The
 * parse helper records a read failure as a test failure but still builds from a null value, so the
 * later expectations run. The cases cover a full document, values of the wrong kind, the
 * recursionLimit range and documents that are not mappings.
 */
#include "dsl/parser.hpp"

#include <gtest/gtest.h>

#include "dsl/yaml_reader.hpp"

namespace velmora::dsl {
namespace {

using core::Json;
using graph::ChannelReducer;
using graph::NodeType;

GraphAst parse(const std::string& yaml) {
  auto doc = read_yaml(yaml);
  EXPECT_TRUE(doc) << doc.error();
  return build_graph_ast(doc ? *doc : Json(), "g.yaml");
}

TEST(Semver, ThreeRunsOfDigits) {
  // Leading zeros are accepted; only the shape of three digit runs matters.
  for (const char* ok : {"1.2.3", "0.0.0", "01.002.0003", "10.20.30"}) EXPECT_TRUE(is_valid_semver(ok)) << ok;
  // " 1.2.3" fails because is_valid_semver does no trimming; only parse_versioned_ref trims.
  for (const char* bad : {"", "1.2", "1.2.3.4", "v1.2.3", "1.2.3-rc1", "1.2.3+b", "1.2.", ".1.2", "1..2",
                          " 1.2.3", "1.2.3 ", "1.2.x", "１.2.3", "1.2.3@4"})
    EXPECT_FALSE(is_valid_semver(bad)) << bad;
}

TEST(VersionedRef, TrimsTheWholeTextAndSplitsAtTheFirstSeparator) {
  EXPECT_EQ(parse_versioned_ref(" flows@1.2.3 "), (VersionedRef{"flows", "1.2.3"}));
  // Unicode and ASCII white space at both ends is trimmed away.
  EXPECT_EQ(parse_versioned_ref("\u3000flows@1.2.3\t\n"), (VersionedRef{"flows", "1.2.3"}));
  // The name is not trimmed on its own.
  EXPECT_EQ(parse_versioned_ref("my flow @1.0.0"), (VersionedRef{"my flow ", "1.0.0"}));
  // "flows@ 1.2.3" fails because the space after '@' stays in the version.
  for (const char* bad :
       {"flows@1.2", "@1.2.3", "flows", "flows@1.2.3@4", "flows@ 1.2.3", "flows@v1.2.3", ""})
    EXPECT_FALSE(parse_versioned_ref(bad)) << bad;
}

TEST(BuildGraphAst, ReadsEveryFieldOfAFullDocument) {
  // The quoted "2.0" stays a string, and the unknown `ignored` key is dropped.
  GraphAst ast = parse(R"(
id: g
version: "2.0"
name: Demo
recursionLimit: 25
entryNodeId: a
ignored: [1, 2]
channels:
  zeta: {type: string, reducer: append, default: ~}
  alpha: {type: "", reducer: merge, default: {k: [1, "x"]}}
  mid: {}
nodes:
  - {id: a, label: A, type: agent}
  - {id: b, type: tool}
  - {id: c, type: human-gate}
  - {id: d, type: subgraph, graph: " flows@1.2.3 "}
  - {id: e, type: action, graph: "flows@1.2"}
edges:
  - {id: e1, from: a, to: b}
  - {id: e2, from: b, to: c, type: conditional, condition: "  ok "}
)");
  EXPECT_EQ(ast.id, "g");
  EXPECT_EQ(ast.version, "2.0");
  EXPECT_EQ(ast.name, "Demo");
  EXPECT_EQ(ast.recursion_limit, 25u);
  EXPECT_EQ(ast.entry_node_id, "a");
  const Loc loc{"g.yaml", 1, 1};
  EXPECT_EQ(ast.loc, loc);
  EXPECT_EQ(to_string(loc), "g.yaml:1:1");

  ASSERT_EQ(ast.channels.size(), 3u);
  // Channels come out sorted by name, alpha, mid, zeta, although zeta is written first; alpha's
  // empty type is kept.
  EXPECT_EQ(ast.channels[0],
            (ChannelAst{"alpha", "", Json::parse(R"({"k":[1,"x"]})"), ChannelReducer::Merge, loc}));
  // An empty mapping gives all the channel defaults and no default value.
  EXPECT_EQ(ast.channels[1], (ChannelAst{"mid", "unknown", std::nullopt, ChannelReducer::Replace, loc}));
  // `default: ~` is kept as an explicit null, not as absent.
  EXPECT_EQ(ast.channels[2], (ChannelAst{"zeta", "string", Json(nullptr), ChannelReducer::Append, loc}));

  ASSERT_EQ(ast.nodes.size(), 5u);
  EXPECT_EQ(ast.nodes[0], (NodeAst{"a", "A", NodeType::Agent, std::nullopt, loc}));
  EXPECT_EQ(ast.nodes[1].kind, NodeType::Tool);
  EXPECT_EQ(ast.nodes[2].kind, NodeType::HumanGate);
  EXPECT_EQ(ast.nodes[3], (NodeAst{"d", "", NodeType::Subgraph, VersionedRef{"flows", "1.2.3"}, loc}));
  EXPECT_EQ(ast.nodes[4].graph_ref, std::nullopt);

  ASSERT_EQ(ast.edges.size(), 2u);
  EXPECT_EQ(ast.edges[0], (EdgeAst{"e1", "a", "b", EdgeKind::Default, std::nullopt, loc}));
  // The condition keeps its surrounding spaces.
  EXPECT_EQ(ast.edges[1], (EdgeAst{"e2", "b", "c", EdgeKind::Conditional, ConditionAst{"  ok ", loc}, loc}));
}

TEST(BuildGraphAst, ValuesOfTheWrongKindReadAsDefaults) {
  GraphAst ast = parse(R"(
id: 42
version: 1.5
name: true
entryNodeId: [a]
channels:
  c1: 7
  c2: {type: 3, reducer: Append, default: [1]}
  c3: {reducer: 5}
nodes:
  - just text
  - {id: 1, label: {x: 1}, type: Agent, graph: 12}
  - {id: n, type: action}
  - {id: m, type: 7}
edges:
  - 5
  - {id: e, from: 1, to: null, type: error, condition: 7}
  - {id: f, type: Conditional, condition: ""}
)");
  EXPECT_EQ(ast.id, "");
  EXPECT_EQ(ast.version, "");
  EXPECT_EQ(ast.name, "");
  EXPECT_EQ(ast.entry_node_id, "");
  const Loc loc{"g.yaml", 1, 1};
  ASSERT_EQ(ast.channels.size(), 3u);
  EXPECT_EQ(ast.channels[0], (ChannelAst{"c1", "unknown", std::nullopt, ChannelReducer::Replace, loc}));
  // "Append" is not recognised with its capital letter and type 3 is not a string, but the default
  // [1] is still kept.
  EXPECT_EQ(ast.channels[1], (ChannelAst{"c2", "unknown", Json::parse("[1]"), ChannelReducer::Replace, loc}));
  // A reducer of 5 reads as empty text, which falls back to Replace.
  EXPECT_EQ(ast.channels[2].reducer, ChannelReducer::Replace);
  ASSERT_EQ(ast.nodes.size(), 4u);
  for (const auto& n : ast.nodes) EXPECT_EQ(n.kind, NodeType::Action);
  EXPECT_EQ(ast.nodes[0], (NodeAst{"", "", NodeType::Action, std::nullopt, loc}));
  // Number id, mapping label, capitalised type and number graph all read as their defaults.
  EXPECT_EQ(ast.nodes[1], (NodeAst{"", "", NodeType::Action, std::nullopt, loc}));
  ASSERT_EQ(ast.edges.size(), 3u);
  EXPECT_EQ(ast.edges[0], (EdgeAst{"", "", "", EdgeKind::Default, std::nullopt, loc}));
  // A number `from`, a null `to`, type "error" and a number condition give empty ends, a Default
  // edge and no condition.
  EXPECT_EQ(ast.edges[1], (EdgeAst{"e", "", "", EdgeKind::Default, std::nullopt, loc}));
  // "Conditional" with a capital letter stays Default, but the empty string condition is kept.
  EXPECT_EQ(ast.edges[2], (EdgeAst{"f", "", "", EdgeKind::Default, ConditionAst{"", loc}, loc}));

  // Sections of the wrong kind read as empty.
  GraphAst wrong = parse("channels: [a]\nnodes: {a: 1}\nedges: text\n");
  EXPECT_TRUE(wrong.channels.empty() && wrong.nodes.empty() && wrong.edges.empty());
}

TEST(BuildGraphAst, RecursionLimitMustBeAnIntegerInRange) {
  struct Case {
    const char* yaml;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"recursionLimit: 25", 25u},
      {"recursionLimit: 0", 0u},
      {"recursionLimit: 4294967295", 4294967295u},
      {"recursionLimit: 0x10", 16u},
      {"recursionLimit: '25'", {}},
      {"recursionLimit: -1", {}},
      {"recursionLimit: 2.5", {}},
      {"recursionLimit: 25.0", {}},
      {"recursionLimit: 4294967296", {}},
      {"recursionLimit: ~", {}},
      {"recursionLimit: [25]", {}},
      {"recursionLimit: 99999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.yaml).recursion_limit, c.want) << c.yaml;
}

TEST(BuildGraphAst, DocumentsThatAreNoMappingGiveAnEmptyTree) {
  // The empty document, a list, plain text and a number each give a tree with only its location
  // set.
  for (const char* yaml : {"", "[1, 2]", "just text", "42"}) {
    GraphAst empty;
    empty.loc = Loc{"g.yaml", 1, 1};
    EXPECT_EQ(parse(yaml), empty) << yaml;
  }
}

}  // namespace
}  // namespace velmora::dsl
