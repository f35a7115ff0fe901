/*
 * Tests the JSON forms of graph definitions and run states, the enum spellings, and the agreement
 * between reading a definition from text and from an already parsed value. Definitions are checked
 * for round trips (parse, write, parse again and compare), and for exact fault messages that
 * include the line and column where the reader stopped. States are checked for sorted-key writing,
 * for first-fault reporting, and for byte-for-byte rewriting of the saved fixtures in
 * saved::kStates. check_children walks the child states stored in the __subgraphStates channel
 * recursively and counts them for the fixture test.
 */
#include "graph/model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "core/json_write.hpp"
#include "graph/model_test_states.hpp"

namespace velmora::graph {
namespace {

// Builds a minimal definition around the given nodes text with entry node a. extra is spliced just
// before the closing brace, so it must begin with a comma, as in with_nodes("[]",
// R"(,"recursionLimit":-1)").
std::string with_nodes(const std::string& nodes, const std::string& extra = "") {
  return R"({"id":"g","version":"1","name":"G","channels":{},"nodes":)" + nodes +
         R"(,"edges":[],"entryNodeId":"a")" + extra + "}";
}

TEST(GraphDefinitionJson, RoundTripKeepsKeyOrderAndOmitsAbsentValues) {
  // The input has object keys out of declaration order, a null recursionLimit, an unknown member
  // with nested content, and unsorted map keys, and the reader must absorb all of them.
  const std::string text =
      R"({"id":"g","version":"1.0.0","name":"G","recursionLimit":null,"unknown":[1,{"x":2}],)"
      R"("channels":{"b":{"type":"string","reducer":"replace","noLog":false},)"
      R"("a":{"reducer":"append","type":"list","default":[],"noLog":true}},)"
      R"("nodes":[{"id":"a","type":"human-gate","label":"A","retryPolicy":{"backoffMs":5,"maxAttempts":3},)"
      R"("fanOut":{"parallelTo":["b","c"],"joinAt":"d"},"inputMapping":{"y":"1","x":"2"},"metadata":{"k":1}},)"
      R"({"id":"b","type":"subgraph","label":"B","subgraphId":"child","mapSubgraph":{"overChannel":"items","joinAt":"out"}}],)"
      R"("edges":[{"id":"e","from":"a","to":"b","type":"conditional","condition":"ok"}],"entryNodeId":"a"})";
  auto def = parse_graph_definition(text);
  // The error is streamed on failure so that the fault text, with its position, appears in the
  // test output.
  ASSERT_TRUE(def) << def.error();
  EXPECT_FALSE(def->recursion_limit);
  // The expected text fixes the writer's rules. Members come out in declaration order, the unknown
  // key and the null recursionLimit are dropped, and noLog false is omitted while noLog true is
  // kept. The map members channels and inputMapping come out with sorted keys, and retryPolicy is
  // rewritten as maxAttempts then backoffMs.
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
  // Reading the written text again must give an equal record, so nothing that operator== compares
  // is lost by the omissions.
  auto again = parse_graph_definition(written);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *def);
}

// A default of JSON null is kept on writing, but the reader turns a null default into an absent
// optional. Such a record therefore does not read back equal to what was written.
TEST(GraphDefinitionJson, NullDefaultIsWrittenButReadsBackAbsent) {
  GraphDefinition d;
  d.channels["c"] = ChannelDefinition{"t", ChannelReducer::Merge, Json(nullptr), false};
  // An action node with every optional empty writes only id, type and label, which the second find
  // checks.
  d.nodes.push_back({NodeId("a"), NodeType::Action, "A", {}, {}, {}, {}, {}, {}, {}});
  const std::string text = write_graph_definition(d);
  EXPECT_NE(text.find(R"("c":{"type":"t","reducer":"merge","default":null})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"id":"a","type":"action","label":"A"})"), std::string::npos) << text;
  auto back = parse_graph_definition(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->channels.at("c").default_value);
}

// Only the start of each message is fixed here; the position suffix is checked separately, because
// its column depends on each text.
TEST(GraphDefinitionJson, RecordFaults) {
  struct Case {
    std::string text;
    std::string starts_with;
  };
  // The cases cover a missing member, an enum spelled with an underscore instead of a hyphen, a
  // duplicate key, u32 values below, above and between integers, a number where a string is
  // expected, a map where a sequence is expected, null for a boolean, and an edge without type.
  // EdgeDefinition defaults its type in C++, yet the reader still requires the member.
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
    // rfind with start position 0 works as a starts-with test: it returns 0 only when the prefix
    // begins the message.
    EXPECT_EQ(def.error().rfind(c.starts_with, 0), 0u) << def.error();
    EXPECT_NE(def.error().find(" at line 1 column "), std::string::npos) << def.error();
  }
}

TEST(GraphDefinitionJson, FaultsNameTheFieldAndWhereTheReaderStood) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"g"})", "missing field `version` at line 1 column 10"},
      {R"({"id":"g","version":"1","name":"G","channels":{"a":{"type":"t","reducer":"replace"},"a":{}},)"
       R"("nodes":[],"edges":[],"entryNodeId":"a"})",
       "duplicate field `a` at line 1 column 89"},
      {with_nodes(R"([{"id":"a","type":"action","label":"A","inputMapping":{"x":"1","x":"2"}}])"),
       "duplicate field `x` at line 1 column 125"},
      {"{\"id\":\"g\",\"version\":\"1\",\"name\":\"G\",\"channels\":{\"c\":{\"type\":\"t\",\n"
       " \"reducer\":\"Replace\"}},\"nodes\":[],\"edges\":[],\"entryNodeId\":\"a\"}",
       "unknown variant `Replace`, expected one of `replace`, `append`, `merge` at line 2 column 21"},
      {with_nodes(R"([{"id":"a","type":"action","label":"A","fanOut":{"joinAt":"b"}}])"),
       "missing field `parallelTo` at line 1 column 120"},
      {with_nodes(
           R"([{"id":"a","type":"action","label":"A","retryPolicy":{"maxAttempts":1,"maxAttempts":2}}])"),
       "duplicate field `maxAttempts` at line 1 column 142"},
  };
  for (const auto& [text, error] : cases) {
    auto def = parse_graph_definition(text);
    ASSERT_FALSE(def) << text;
    EXPECT_EQ(def.error(), error);
  }
}

// Every to_string spelling must parse back to the same enumerator. The misses show that matching
// is case-sensitive, and that an empty input is quoted as empty backticks in the message.
TEST(GraphEnums, EachNameReadsBackAndOthersListTheNames) {
  for (auto v : {ChannelReducer::Replace, ChannelReducer::Append, ChannelReducer::Merge})
    EXPECT_EQ(parse_channel_reducer(to_string(v)), v);
  for (auto v : {NodeType::Action, NodeType::Agent, NodeType::Tool, NodeType::HumanGate, NodeType::Subgraph})
    EXPECT_EQ(parse_node_type(to_string(v)), v);
  for (auto v : {EdgeType::Default, EdgeType::Conditional, EdgeType::Error})
    EXPECT_EQ(parse_edge_type(to_string(v)), v);
  for (auto v : {GraphStatus::Idle, GraphStatus::Running, GraphStatus::Suspended, GraphStatus::Completed,
                 GraphStatus::Failed})
    EXPECT_EQ(parse_graph_status(to_string(v)), v);
  for (auto v : {FailureCategory::Transient, FailureCategory::Permanent, FailureCategory::Unknown})
    EXPECT_EQ(parse_failure_category(to_string(v)), v);
  EXPECT_EQ(to_string(NodeType::HumanGate), "human-gate");
  EXPECT_EQ(parse_edge_type("Error").error(),
            "unknown variant `Error`, expected one of `default`, `conditional`, `error`");
  EXPECT_EQ(parse_failure_category("").error(),
            "unknown variant ``, expected one of `transient`, `permanent`, `unknown`");
}

// graph_state_from_value reports only the first fault it meets. Each case keeps every earlier
// field sound, so its message pins down the field being read at that point. Note that version
// faults read "invalid type", whereas the definition's recursionLimit faults read "invalid value"
// for out-of-range integers.
TEST(GraphStateValue, FaultsComeInTheOrderOfTheFields) {
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "invalid type: sequence, expected struct GraphState"},
      // The first fault wins: runId is read before graphId and status.
      {R"({"graphId":7,"status":"idle"})", "missing field `runId`"},
      {R"({"runId":"r","graphId":"g","currentNodeId":"n","status":"paused","channels":{},"version":1})",
       "unknown variant `paused`, expected one of `idle`, `running`, `suspended`, `completed`, `failed`"},
      {R"({"runId":"r","graphId":"g","currentNodeId":"n","status":"idle","channels":[],"version":1})",
       "invalid type: sequence, expected a map"},
      {R"({"runId":"r","graphId":"g","currentNodeId":"n","status":"idle","channels":{},"version":-1})",
       "invalid type: integer `-1`, expected u64"},
      {R"({"runId":"r","graphId":"g","currentNodeId":"n","status":"idle","channels":{},"version":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"runId":"r","graphId":"g","currentNodeId":"n","status":"idle","channels":{},"version":1,)"
       R"("checkpointId":7,"createdAt":"1","updatedAt":"2"})",
       "invalid type: integer `7`, expected a string"},
      // A null checkpoint reads as none.
      {R"({"runId":"r","graphId":"g","currentNodeId":"n","status":"idle","channels":{},"version":1,)"
       R"("checkpointId":null,"createdAt":"1"})",
       "missing field `updatedAt`"},
  };
  for (const auto& [text, error] : cases) {
    // Every case text is well-formed JSON, so the parse result is dereferenced directly.
    auto state = graph_state_from_value(*core::parse_json(text));
    ASSERT_FALSE(state) << text;
    EXPECT_EQ(state.error(), error);
  }
}

TEST(GraphStateValue, WritesSortedKeysAndReadsBack) {
  // The empty braces leave checkpoint_id absent, so the written value must have no checkpointId
  // key.
  GraphState s{RunId("r"), GraphId("g"), NodeId("n"), GraphStatus::Suspended, {{"x", Json(1)}}, 7,
               {},         "1",          "2"};
  Json v = graph_state_to_value(s);
  EXPECT_EQ(core::to_json_text(v),
            R"({"channels":{"x":1},"createdAt":"1","currentNodeId":"n","graphId":"g","runId":"r",)"
            R"("status":"suspended","updatedAt":"2","version":7})");
  // The generic value reads back into a state equal to the original.
  auto back = graph_state_from_value(v);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  // Removing one key from a value that read correctly shows that the missing-field fault names
  // exactly that key.
  v.erase("runId");
  EXPECT_EQ(graph_state_from_value(v).error(), "missing field `runId`");
}

// The test runs once without a checkpoint and once with one. Between them it covers an escaped
// quote in the run id, a non-ASCII character, a null and a float in the channels, and the largest
// u64 version. The direct writer must therefore match the value writer on escaping, number form,
// key order and the omission of checkpointId.
TEST(GraphStateValue, DirectWriterGivesTheValuesText) {
  for (std::optional<std::string> checkpoint :
       {std::optional<std::string>(), std::optional<std::string>("r:3")}) {
    GraphState s{RunId("r\"1"),
                 GraphId("g"),
                 NodeId("n"),
                 GraphStatus::Completed,
                 {{"b", Json::array({1, "é", nullptr})}, {"a", Json{{"k", 2.5}}}},
                 18446744073709551615u,
                 checkpoint,
                 "1",
                 "2"};
    std::string text;
    append_graph_state(text, s);
    EXPECT_EQ(text, core::to_json_text(graph_state_to_value(s)));
  }
}

// The children's states a parent carries are in the value form; each must come back unchanged too.
int check_children(const GraphState& parent) {
  // Returns the number of child states checked at every depth. Each child counts as one plus its
  // own descendants, so a parent with one child that itself has one child gives 2.
  int checked = 0;
  auto children = parent.channels.find("__subgraphStates");
  if (children == parent.channels.end()) return 0;
  // Each item's key is reported as the child's id in failure messages, and its value is the child
  // state in value form.
  for (const auto& [id, value] : children->second.items()) {
    auto child = graph_state_from_value(value);
    EXPECT_TRUE(child) << id << ": " << child.error();
    if (!child) continue;
    // A child must re-serialize to the same compact text as stored, not just read without fault.
    EXPECT_EQ(core::to_json_text(graph_state_to_value(*child)), core::to_json_text(value)) << id;
    checked += 1 + check_children(*child);
  }
  return checked;
}

// Each saved text must parse as JSON and read as a state. Both writers, append_graph_state and the
// generic value route, must then reproduce it exactly.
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

namespace velmora::graph {
namespace {

// A definition handed over as a value reads exactly as its compact text does: the same record, or
// the same fault with the same place.
TEST(GraphDefinitionValue, ReadsAsItsCompactTextReads) {
  // The cases include sound records, a recursionLimit at the u32 maximum 4294967295, a null
  // default, an explicit null retryPolicy, and a fault in each kind of member, down to a top-level
  // array.
  const std::string cases[] = {
      R"({"id":"g","version":"1.0.0","name":"G","recursionLimit":null,"unknown":[1,{"x":2}],)"
      R"("channels":{"b":{"type":"string","reducer":"replace","noLog":false},)"
      R"("a":{"reducer":"append","type":"list","default":[],"noLog":true}},)"
      R"("nodes":[{"id":"a","type":"human-gate","label":"A","retryPolicy":{"backoffMs":5,"maxAttempts":3},)"
      R"("fanOut":{"parallelTo":["b","c"],"joinAt":"d"},"inputMapping":{"y":"1","x":"2"},"metadata":{"k":1}},)"
      R"({"id":"b","type":"subgraph","label":"B","subgraphId":"child","mapSubgraph":{"overChannel":"items","joinAt":"out"},)"
      R"("outputMapping":{"r":"s"},"retryPolicy":null}],)"
      R"("edges":[{"id":"e","from":"a","to":"b","type":"conditional","condition":"ok"}],"entryNodeId":"a",)"
      R"("metadata":{"conditions":{}}})",
      R"({"id":"g","version":"1","name":"G","channels":{},"nodes":[],"edges":[],"entryNodeId":"a","recursionLimit":4294967295})",
      R"({"id":"g","version":"1","name":"G","channels":{"c":{"type":"t","reducer":"merge","default":null}},)"
      R"("nodes":[],"edges":[],"entryNodeId":"a"})",
      // Faults of every kind of member.
      R"({"id":"g","version":"1","name":"G","channels":{},"nodes":[],"edges":[]})",
      R"({"id":"g","version":"1","name":"G","channels":{},"nodes":[{"id":"a","type":"human_gate","label":"A"}],"edges":[],"entryNodeId":"a"})",
      R"({"id":"g","version":"1","name":"G","channels":{},"nodes":[],"edges":[],"entryNodeId":"a","recursionLimit":-1})",
      R"({"id":"g","version":"1","name":"G","channels":{},"nodes":[],"edges":[],"entryNodeId":"a","recursionLimit":4294967296})",
      R"({"id":"g","version":"1","name":"G","channels":{},"nodes":[],"edges":[],"entryNodeId":"a","recursionLimit":2.5})",
      R"({"id":"g","version":"1","name":"G","channels":{},"nodes":[],"edges":[],"entryNodeId":"a","recursionLimit":1e3})",
      R"({"id":"g","version":"1","name":"G","channels":{},"nodes":[{"id":7,"type":"action","label":"A"}],"edges":[],"entryNodeId":"a"})",
      R"({"id":"g","version":"1","name":"G","channels":{},"nodes":{},"edges":[],"entryNodeId":"a"})",
      R"({"id":"g","version":"1","name":"G","channels":{"c":{"type":"t","reducer":"replace","noLog":null}},"nodes":[],"edges":[],"entryNodeId":"a"})",
      R"({"id":"g","version":"1","name":"G","channels":{},"nodes":[],"edges":[{"id":"e","from":"a","to":"b"}],"entryNodeId":"a"})",
      R"({"id":"g","version":"1","name":"G","channels":{},"nodes":[{"id":"a","type":"action","label":"A","inputMapping":{"x":1}}],"edges":[],"entryNodeId":"a"})",
      R"({"id":"g","version":"1","name":"G","channels":{},"nodes":[{"id":"a","type":"action","label":"A","fanOut":{"joinAt":"b","parallelTo":[1]}}],"edges":[],"entryNodeId":"a"})",
      R"({"id":"g","version":"1","name":"G","channels":{},"nodes":[{"id":"a","type":"action","label":"A","retryPolicy":{"maxAttempts":true}}],"edges":[],"entryNodeId":"a"})",
      R"({"id":"g","version":"1","name":"G","channels":[],"nodes":[],"edges":[],"entryNodeId":"a"})",
      R"([])",
  };
  for (const auto& text : cases) {
    // Both paths start from the same parsed value, but the text path reads that value's compact
    // rewriting rather than the case text, so any fault position refers to the compact text.
    auto value = core::parse_json(text, true);
    ASSERT_TRUE(value) << text;
    auto from_value = read_graph_definition(*value);
    auto from_text = parse_graph_definition(core::to_json_text(*value));
    // Both reads must succeed or both must fail. On success the records must be equal; on failure
    // the whole message, position included, must match.
    ASSERT_EQ(from_value.has_value(), from_text.has_value()) << text;
    if (from_text) {
      EXPECT_EQ(*from_value, *from_text) << text;
    } else {
      EXPECT_EQ(from_value.error(), from_text.error()) << text;
    }
  }
}

}  // namespace
}  // namespace velmora::graph
