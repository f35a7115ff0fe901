#include "graph/model.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/json_write.hpp"
#include "graph/model_test_states.hpp"

namespace velmora::graph {
namespace {

std::string with_nodes(const std::string& nodes, const std::string& extra = "") {
  return R"({"id":"g","version":"1","name":"G","channels":{},"nodes":)" + nodes +
         R"(,"edges":[],"entryNodeId":"a")" + extra + "}";
}

TEST(GraphDefinitionJson, RoundTripKeepsKeyOrderAndOmitsAbsentValues) {
  const std::string text =
      R"({"id":"g","version":"1.0.0","name":"G","recursionLimit":null,"unknown":[1,{"x":2}],)"
      R"("channels":{"b":{"type":"string","reducer":"replace","noLog":false},)"
      R"("a":{"reducer":"append","type":"list","default":[],"noLog":true}},)"
      R"("nodes":[{"id":"a","type":"human-gate","label":"A","retryPolicy":{"backoffMs":5,"maxAttempts":3},)"
      R"("fanOut":{"parallelTo":["b","c"],"joinAt":"d"},"inputMapping":{"y":"1","x":"2"},"metadata":{"k":1}},)"
      R"({"id":"b","type":"subgraph","label":"B","subgraphId":"child","mapSubgraph":{"overChannel":"items","joinAt":"out"}}],)"
      R"("edges":[{"id":"e","from":"a","to":"b","type":"conditional","condition":"ok"}],"entryNodeId":"a"})";
  auto def = parse_graph_definition(text);
  ASSERT_TRUE(def) << def.error();
  EXPECT_FALSE(def->recursion_limit);
  const std::string written = write_graph_definition(*def);
  EXPECT_EQ(
      written,
      R"({"id":"g","version":"1.0.0","name":"G","channels":{"a":{"type":"list","reducer":"append",)"
      R"("default":[],"noLog":true},"b":{"type":"string","reducer":"replace"}},)"
      R"("nodes":[{"id":"a","type":"human-gate","label":"A","inputMapping":{"x":"2","y":"1"},)"
      R"("fanOut":{"parallelTo":["b","c"],"joinAt":"d"},"retryPolicy":{"maxAttempts":3,"backoffMs":5},)"
      R"("metadata":{"k":1}},{"id":"b","type":"subgraph","label":"B","subgraphId":"child",)"
      R"("mapSubgraph":{"overChannel":"items","joinAt":"out"}}],)"
      R"("edges":[{"id":"e","from":"a","to":"b","type":"conditional","condition":"ok"}],"entryNodeId":"a"})");
  auto again = parse_graph_definition(written);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *def);
}

TEST(GraphDefinitionJson, NullDefaultIsWrittenButReadsBackAbsent) {
  GraphDefinition d;
  d.channels["c"] = ChannelDefinition{"t", ChannelReducer::Merge, Json(nullptr), false};
  d.nodes.push_back({NodeId("a"), NodeType::Action, "A", {}, {}, {}, {}, {}, {}, {}});
  const std::string text = write_graph_definition(d);
  EXPECT_NE(text.find(R"("c":{"type":"t","reducer":"merge","default":null})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"id":"a","type":"action","label":"A"})"), std::string::npos) << text;
  auto back = parse_graph_definition(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->channels.at("c").default_value);
}

TEST(GraphDefinitionJson, RecordFaults) {
  struct Case {
    std::string text;
    std::string starts_with;
  };
  const Case cases[] = {
      {R"({"id":"g","version":"1","name":"G","channels":{},"nodes":[],"edges":[]})",
       "missing field `entryNodeId`"},
      {with_nodes(R"([{"id":"a","type":"human_gate","label":"A"}])"),
       "unknown variant `human_gate`, expected one of `action`, `agent`, `tool`, `human-gate`, `subgraph`"},
      {with_nodes(R"([{"id":"a","id":"b","type":"action","label":"A"}])"), "duplicate field `id`"},
      {with_nodes("[]", R"(,"recursionLimit":-1)"), "invalid value: integer `-1`, expected u32"},
      {with_nodes("[]", R"(,"recursionLimit":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {with_nodes("[]", R"(,"recursionLimit":2.5)"), "invalid type: floating point `2.5`, expected u32"},
      {with_nodes(R"([{"id":7,"type":"action","label":"A"}])"),
       "invalid type: integer `7`, expected a string"},
      {with_nodes("{}"), "invalid type: map, expected a sequence"},
      {R"({"id":"g","version":"1","name":"G","channels":{"c":{"type":"t","reducer":"replace","noLog":null}},"nodes":[],"edges":[],"entryNodeId":"a"})",
       "invalid type: null, expected a boolean"},
      {R"({"id":"g","version":"1","name":"G","channels":{},"nodes":[],"edges":[{"id":"e","from":"a","to":"b"}],"entryNodeId":"a"})",
       "missing field `type`"},
  };
  for (const auto& c : cases) {
    auto def = parse_graph_definition(c.text);
    ASSERT_FALSE(def) << c.text;
    EXPECT_EQ(def.error().rfind(c.starts_with, 0), 0u) << def.error();
    EXPECT_NE(def.error().find(" at line 1 column "), std::string::npos) << def.error();
  }
}

TEST(GraphStateValue, WritesSortedKeysAndReadsBack) {
  GraphState s{RunId("r"), GraphId("g"), NodeId("n"), GraphStatus::Suspended, {{"x", Json(1)}}, 7,
               {},         "1",          "2"};
  Json v = graph_state_to_value(s);
  EXPECT_EQ(core::to_json_text(v),
            R"({"channels":{"x":1},"createdAt":"1","currentNodeId":"n","graphId":"g","runId":"r",)"
            R"("status":"suspended","updatedAt":"2","version":7})");
  auto back = graph_state_from_value(v);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  v.erase("runId");
  EXPECT_EQ(graph_state_from_value(v).error(), "missing field `runId`");
}

TEST(GraphStateValue, DirectWriterGivesTheValuesText) {
  for (std::optional<std::string> checkpoint : {std::optional<std::string>(), std::optional<std::string>("r:3")}) {
    GraphState s{RunId("r\"1"), GraphId("g"), NodeId("n"), GraphStatus::Completed,
                 {{"b", Json::array({1, "é", nullptr})}, {"a", Json{{"k", 2.5}}}}, 18446744073709551615u,
                 checkpoint, "1", "2"};
    std::string text;
    append_graph_state(text, s);
    EXPECT_EQ(text, core::to_json_text(graph_state_to_value(s)));
  }
}

// The children's states a parent carries are in the value form; each must come back unchanged too.
int check_children(const GraphState& parent) {
  int checked = 0;
  auto children = parent.channels.find("__subgraphStates");
  if (children == parent.channels.end()) return 0;
  for (const auto& [id, value] : children->second.items()) {
    auto child = graph_state_from_value(value);
    EXPECT_TRUE(child) << id << ": " << child.error();
    if (!child) continue;
    EXPECT_EQ(core::to_json_text(graph_state_to_value(*child)), core::to_json_text(value)) << id;
    checked += 1 + check_children(*child);
  }
  return checked;
}

TEST(GraphStateValue, SavedStatesReadBackAndAreWrittenAgainByteForByte) {
  int children = 0;
  for (std::string_view text : saved::kStates) {
    auto value = core::parse_json(text);
    ASSERT_TRUE(value) << value.error() << "\n" << text;
    auto state = graph_state_from_value(*value);
    ASSERT_TRUE(state) << state.error() << "\n" << text;
    std::string written;
    append_graph_state(written, *state);
    EXPECT_EQ(written, text);
    EXPECT_EQ(core::to_json_text(graph_state_to_value(*state)), text);
    children += check_children(*state);
  }
  // The fixtures hold one child, twelve map items and a chain of two.
  EXPECT_EQ(children, 15);
}

}  // namespace
}  // namespace velmora::graph
