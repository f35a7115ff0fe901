/*
 * Runs the channel helpers against one graph definition that declared() builds and every test
 * reuses: an append channel "list", a merge channel "obj", a replace channel "plain" with the
 * default "dflt", and a replace channel "secret". Each test then checks one helper: initial
 * values, each reducer's result from pairs of old and new values, masking, the inbox's order per
 * run and node, the copy with_injected makes, and the subgraph input and output mappings.
 */
#include "runtime/channels.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::runtime {
namespace {

using core::Json;
using graph::ChannelDefinition;
using graph::ChannelMap;
using graph::ChannelReducer;
using graph::GraphDefinition;

// Only "secret" has its last field set to true, which the masking test relies on; only "plain" has
// a default.
GraphDefinition declared() {
  GraphDefinition def;
  def.channels["list"] = ChannelDefinition{"list", ChannelReducer::Append, std::nullopt, false};
  def.channels["obj"] = ChannelDefinition{"object", ChannelReducer::Merge, std::nullopt, false};
  def.channels["plain"] = ChannelDefinition{"string", ChannelReducer::Replace, Json("dflt"), false};
  def.channels["secret"] = ChannelDefinition{"string", ChannelReducer::Replace, std::nullopt, true};
  return def;
}

// Input values win even against the reducer, so "list" starts as the scalar "x". "plain" keeps 5
// over "dflt", "obj" and "secret" get null, and the undeclared "extra" passes through. Keys come
// out sorted by name.
TEST(Channels, InitialChannelsTakeInputThenDefaultThenNull) {
  ChannelMap input{{"list", "x"}, {"plain", 5}, {"extra", {1, 2}}};
  ChannelMap channels = build_initial_channels(input, declared());
  EXPECT_EQ(Json(channels), Json::parse(R"({"extra":[1,2],"list":"x","obj":null,"plain":5,"secret":null})"));
  EXPECT_EQ(build_initial_channels({}, declared()).at("plain"), "dflt");

  // An append channel started from a scalar becomes a list on its first write.
  apply_update(channels, {{"list", "y"}}, declared());
  // "x" is not a list and not null, so append_into first wraps it as ["x"] and then pushes "y".
  EXPECT_EQ(channels.at("list"), Json::parse(R"(["x","y"])"));
}

TEST(Channels, ReducersCombineOldAndNewValues) {
  struct Case {
    const char* channel;
    const char* old_value;  // nullptr: no old value
    const char* new_value;
    const char* expected;
  };
  // A null new value on a list is pushed as an element. An old object becomes the first element
  // before [2] is spliced in. Merge is shallow: the nested "a" is replaced whole, so "y" is lost.
  const Case cases[] = {
      {"plain", R"("a")", "[1]", "[1]"},
      {"plain", nullptr, "null", "null"},
      {"undeclared", "[1,2]", R"("s")", R"("s")"},
      {"list", nullptr, "[1,2]", "[1,2]"},
      {"list", "null", "[1]", "[1]"},
      {"list", "[1]", "null", "[1,null]"},
      {"list", R"(["a"])", R"({"v":1})", R"(["a",{"v":1}])"},
      {"list", R"({"a":1})", "[2]", R"([{"a":1},2])"},
      {"list", "3", "4", "[3,4]"},
      {"obj", R"({"p":1,"q":2})", R"({"q":3,"r":4})", R"({"p":1,"q":3,"r":4})"},
      {"obj", R"({"a":{"y":2},"b":1})", R"({"a":{"x":1}})", R"({"a":{"x":1},"b":1})"},
      {"obj", "5", R"({"o":1})", R"({"o":1})"},
      {"obj", nullptr, R"({"o":1})", R"({"o":1})"},
      {"obj", R"({"o":1})", "5", "5"},
  };
  for (const auto& c : cases) {
    // "keep" checks that an update touches no channel but the one it names.
    ChannelMap channels{{"keep", 1}};
    // With no old value, the update starts from the null slot that channels[name] creates.
    if (c.old_value) channels[c.channel] = Json::parse(c.old_value);
    apply_update(channels, {{c.channel, Json::parse(c.new_value)}}, declared());
    EXPECT_EQ(channels.at(c.channel), Json::parse(c.expected))
        << c.channel << " old " << (c.old_value ? c.old_value : "none") << " new " << c.new_value;
    EXPECT_EQ(channels.at("keep"), 1);
  }
}

TEST(Channels, MaskingHidesOnlyDeclaredNoLogChannels) {
  ChannelMap masked = mask_no_log({{"secret", "pw"}, {"plain", "v"}, {"undeclared", "u"}}, declared());
  EXPECT_EQ(Json(masked), Json::parse(R"({"plain":"v","secret":"[REDACTED_NO_LOG]","undeclared":"u"})"));
}

TEST(Inbox, ValuesAreTakenOldestFirstPerRunAndNode) {
  Inbox inbox;
  const graph::RunId run("r");
  const graph::NodeId node("a");
  inbox.inject(run, node, 1);
  inbox.inject(run, node, 2);
  inbox.inject(graph::RunId("other"), node, 3);
  // Values are keyed by run and node together, so node "b" gets nothing although run "r" has
  // values waiting.
  EXPECT_EQ(inbox.consume(run, graph::NodeId("b")), std::nullopt);
  EXPECT_EQ(inbox.consume(run, node), Json(1));
  EXPECT_EQ(inbox.consume(run, node), Json(2));
  EXPECT_EQ(inbox.consume(run, node), std::nullopt);
  // Emptying one run's queue leaves another run's value in place.
  EXPECT_EQ(inbox.consume(graph::RunId("other"), node), Json(3));
}

TEST(Inbox, WithInjectedCopiesTheState) {
  graph::GraphState state;
  state.channels = {{"a", 1}};
  graph::GraphState given = with_injected(state, Json("hi"));
  EXPECT_EQ(given.channels.at("__injected"), "hi");
  // The original state must not gain "__injected", and an empty optional adds no channel to the
  // copy.
  EXPECT_FALSE(state.channels.contains("__injected"));
  EXPECT_FALSE(with_injected(state, std::nullopt).channels.contains("__injected"));
}

TEST(Channels, Mappings) {
  const ChannelMap parent{{"q", "question"}, {"other", 1}};
  const ChannelMap child{{"result", 42}, {"__suspend", {{"reason", "timer"}}}};
  const graph::StringMap to_missing{{"out", "missing"}};

  EXPECT_EQ(apply_input_mapping(parent, std::nullopt), parent);
  // The input mapping drops "gone" because its source is missing, while the output mapping below
  // writes null for "out".
  EXPECT_EQ(Json(apply_input_mapping(parent, graph::StringMap{{"in", "q"}, {"gone", "missing"}})),
            Json::parse(R"({"in":"question"})"));
  EXPECT_TRUE(apply_input_mapping(parent, graph::StringMap{{"in", "missing"}}).empty());

  ChannelMap p = parent;
  apply_output_mapping(p, child, graph::StringMap{{"answer", "result"}, {"out", "missing"}});
  EXPECT_EQ(Json(p), Json::parse(R"({"answer":42,"other":1,"out":null,"q":"question"})"));
  p = parent;
  // An empty mapping is not the same as no mapping: it writes nothing at all.
  apply_output_mapping(p, child, graph::StringMap{});
  EXPECT_EQ(p, parent);
  // With no mapping every child channel is merged in, the reserved "__suspend" included.
  apply_output_mapping(p, child, std::nullopt);
  EXPECT_EQ(Json(p), Json::parse(R"({"__suspend":{"reason":"timer"},"other":1,"q":"question","result":42})"));

  EXPECT_EQ(project_output(child, to_missing), Json::parse(R"({"out":null})"));
  EXPECT_EQ(project_output(child, std::nullopt), Json(child));
}

}  // namespace
}  // namespace velmora::runtime
