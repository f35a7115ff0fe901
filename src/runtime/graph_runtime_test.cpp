/*
 * Exercises GraphRuntime's run loop through a test harness that holds a definition, handlers and
 * conditions and starts runs against them. It covers a chain run to completion with its checkpoint
 * ids and event trace, channel values shared between checkpoints, the order in which edges are
 * chosen, conditions reading the written state, failure by an undeclared node, by the recursion
 * limit or by a failing node, and the text of each RuntimeError kind. Each test changes the
 * harness's definition and registries before its first start, because the runtime expects them
 * fixed before any run.
 */
#include "runtime/graph_runtime.hpp"

#include <gtest/gtest.h>

#include "runtime/test_support.hpp"

namespace velmora::runtime {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

TEST(RunLoop, ChainRunsToCompletionWithCheckpointsAndEvents) {
  Harness h(graph_of({node("a"), node("b")}, {edge("a", "b")}));
  h.def.channels["n"] = graph::ChannelDefinition{"int", graph::ChannelReducer::Replace, Json(0), false};
  h.handle("a", writes({{"n", 1}})).handle("b", writes({{"n", 2}}));
  RunOutcome out = h.start("R");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status, GraphStatus::Completed);
  EXPECT_EQ(out->current_node_id.str(), "b");
  // Each applied node outcome bumps the version once, so the two nodes give version 2.
  EXPECT_EQ(out->version, 2u);
  EXPECT_EQ(out->graph_id.str(), "g");
  EXPECT_EQ(out->channels.at("n"), 2);
  // Checkpoints are R:0 when the run starts, R:1 after a and R:2 after b.
  EXPECT_EQ(out->checkpoint_id, "R:2");
  EXPECT_EQ(checkpoint_ids(*h.rt, "R"), (Strings{"R:0", "R:1", "R:2"}));
  EXPECT_EQ(trace(*h.rt), (Strings{"started a", R"(completed a {"n":1})", "started b",
                                   R"(completed b {"n":2})", "run-completed"}));

  // The initial checkpoint holds the state as built: running at the entry, version 0,
  // both timestamps from one clock reading.
  const GraphState first = h.rt->checkpointer().history(RunId("R")).front().state;
  EXPECT_EQ(first.status, GraphStatus::Running);
  EXPECT_EQ(first.current_node_id.str(), "a");
  EXPECT_EQ(first.channels.at("n"), 0);
  EXPECT_EQ(first.version, 0u);
  EXPECT_EQ(first.created_at, first.updated_at);
  EXPECT_EQ(out->created_at, first.created_at);
  // The timestamps are compared as integers, so the harness clock yields numeric strings that grow
  // between readings.
  EXPECT_GT(std::stoi(out->updated_at), std::stoi(out->created_at));

  // A second run shares the checkpoint counter.
  RunOutcome second = h.start("B");
  ASSERT_TRUE(second);
  // The checkpoint counter belongs to the runtime, not the run. R used 0 to 2, so B's three
  // checkpoints are numbered 3 to 5 while still carrying B's id.
  EXPECT_EQ(checkpoint_ids(*h.rt, "B"), (Strings{"B:3", "B:4", "B:5"}));
}

TEST(RunLoop, CheckpointsShareChannelValuesInsteadOfCopyingThem) {
  // Three steps, each appending one record; a large document rides along untouched.
  Harness h(graph_of({node("a"), node("b"), node("c")}, {edge("a", "b"), edge("b", "c")}));
  h.def.channels["log"] = graph::ChannelDefinition{"array", graph::ChannelReducer::Append, Json::array(), false};
  h.def.channels["doc"] = graph::ChannelDefinition{"object", graph::ChannelReducer::Replace, Json(), false};
  for (const char* id : {"a", "b", "c"})
    h.handle(id, writes({{"log", Json{{"step", id}, {"text", std::string(100, *id)}}}}));
  Json doc = Json::parse(R"({"pages":["one long page of text ...............","two"]})");
  RunOutcome out = h.start("R", {{"doc", doc}});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->channels.at("log").size(), 3u);

  auto history = h.rt->checkpointer().history(RunId("R"));
  // One initial checkpoint plus one per executed node: 1 + 3 = 4.
  ASSERT_EQ(history.size(), 4u);
  for (const auto& checkpoint : history) {
    // The untouched channel is the caller's very value in every checkpoint ...
    EXPECT_TRUE(checkpoint.state.channels.at("doc").shares_with(doc));
    // ... and each appended record is one value shared by every later checkpoint.
    const Json& log = checkpoint.state.channels.at("log");
    // Earlier checkpoints hold shorter logs (none at R:0, three at the last), so each record is
    // matched against the same position in the final log.
    for (std::size_t i = 0; i < log.size(); ++i)
      EXPECT_TRUE(log[i].shares_with(out->channels.at("log")[i])) << "record " << i;
  }
}

TEST(RunLoop, Routing) {
  struct Case {
    const char* name;
    std::vector<graph::EdgeDefinition> edges;
    const char* expected;  // nullptr: no next node
  };
  // Edges are tried in list order. For "false then true", no fails, yes takes c, and the spy edge
  // is never reached.
  const Case cases[] = {
      {"default before a true conditional",
       {edge("a", "b"), edge("a", "c", EdgeType::Conditional, "yes")},
       "b"},
      {"unregistered condition", {edge("a", "c", EdgeType::Conditional, "unknown")}, nullptr},
      {"false then true",
       {edge("a", "b", EdgeType::Conditional, "no"), edge("a", "c", EdgeType::Conditional, "yes")},
       "c"},
      {"conditional without condition", {edge("a", "b", EdgeType::Conditional), edge("a", "c")}, "c"},
      {"only an error edge", {edge("a", "e", EdgeType::Error)}, nullptr},
      {"edges of other nodes", {edge("b", "c"), edge("x", "a")}, nullptr},
  };
  for (const auto& c : cases) {
    int calls_after = 0;
    Harness h(graph_of({node("a")}, c.edges));
    h.conditions.register_condition("yes", [](const GraphState&) { return true; });
    h.conditions.register_condition("no", [](const GraphState&) { return false; });
    // Appended after every case's edges, the spy runs only when no earlier edge was chosen, which
    // shows evaluation stops at the first taken edge.
    h.def.edges.push_back(edge("a", "z", EdgeType::Conditional, "spy"));
    h.conditions.register_condition("spy", [&calls_after](const GraphState&) {
      ++calls_after;
      return false;
    });
    GraphRuntime& rt = h.build();
    // The conditions under test ignore the state, so an empty one is enough here.
    auto next = rt.next_node(NodeId("a"), GraphState{});
    EXPECT_EQ(next ? next->str() : "none", c.expected ? c.expected : "none") << c.name;
    // Conditions after the chosen edge are never called.
    EXPECT_EQ(calls_after, c.expected ? 0 : 1) << c.name;
  }
}

TEST(RunLoop, ConditionSeesTheStateAfterTheWrites) {
  Harness h(graph_of({node("a"), node("b"), node("c")},
                     {edge("a", "b", EdgeType::Conditional, "big"), edge("a", "c")}));
  // If the condition saw the input value 1 instead of a's write of 10, the run would take the
  // default edge to c.
  h.conditions.register_condition("big", [](const GraphState& s) { return s.channels.at("n") == 10; });
  h.handle("a", writes({{"n", 10}})).handle("b", writes({})).handle("c", writes({}));
  RunOutcome out = h.start("r", {{"n", 1}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->current_node_id.str(), "b");
}

TEST(RunLoop, UndeclaredEntryFailsAfterTheFirstCheckpoint) {
  Harness h(graph_of({node("a")}, {}, "ghost"));
  RunOutcome out = h.start("r");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), RuntimeError::Kind::NodeNotDeclared);
  EXPECT_EQ(out.error().message(), "node 'ghost' is not declared in graph");
  // The initial checkpoint is written before the entry node is looked up. The lookup then returns
  // an error, and no event is emitted.
  EXPECT_EQ(checkpoint_ids(*h.rt, "r"), Strings{"r:0"});
  EXPECT_TRUE(trace(*h.rt).empty());
}

TEST(RunLoop, RecursionLimitEndsTheRunAsFailedWithItsState) {
  Harness h(graph_of({node("a"), node("b"), node("c")}, {edge("a", "b"), edge("b", "c")}));
  h.def.recursion_limit = 2;
  h.handle("a", writes({{"x", 1}})).handle("b", writes({})).handle("c", writes({}));
  // With a limit of 2, a and b run; the third step gives a count of 3 > 2, so c fails before its
  // handler is called.
  RunOutcome out = h.start("r");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, GraphStatus::Failed);
  EXPECT_EQ(out->current_node_id.str(), "c");
  EXPECT_EQ(out->channels.at("x"), 1);
  EXPECT_EQ(h.rt->failure(RunId("r")), "recursion limit of 2 steps exceeded");
  auto last = h.rt->checkpointer().load(RunId("r"));
  ASSERT_TRUE(last);
  // The failed state returned is the one saved as the run's latest checkpoint, with a's write
  // kept.
  EXPECT_EQ(last->state, *out);
  // The third execution failed before NodeStarted.
  const Strings events = trace(*h.rt);
  EXPECT_EQ(Strings(events.end() - 2, events.end()),
            (Strings{"completed b {}", "run-failed: recursion limit of 2 steps exceeded"}));
  // A node that fails for good says so the same way.
  Harness failing(graph_of({node("a")}, {}));
  failing.handle("a", sync_handler([](GraphState) {
    NodeOutput o;
    o.error = "boom";
    return o;
  }));
  RunOutcome failed = failing.start("f");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, GraphStatus::Failed);
  EXPECT_EQ(failing.rt->failure(RunId("f")), "boom");
  EXPECT_EQ(failing.rt->failure(RunId("r")), std::nullopt);
}

TEST(RunLoop, DefaultLimitIsAThousandExecutions) {
  Harness h(graph_of({node("a")}, {edge("a", "a")}));
  int calls = 0;
  h.handle("a", sync_handler([&calls](GraphState) {
             ++calls;
             return NodeOutput{};
           }));
  RunOutcome out = h.start("loop");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, GraphStatus::Failed);
  EXPECT_EQ(h.rt->failure(RunId("loop")), "recursion limit of 1000 steps exceeded");
  // The self-loop runs the handler 1000 times; the 1001st step exceeds the limit.
  EXPECT_EQ(calls, 1000);
}

TEST(RunLoop, StepCountBelongsToTheRunIdAcrossRuns) {
  Harness h(graph_of({node("a")}, {}));
  h.def.recursion_limit = 2;
  h.handle("a", writes({}));
  // Counts are kept per run id for the runtime's lifetime: r's first start uses 1 step and "other"
  // counts separately.
  EXPECT_TRUE(h.start("r"));
  EXPECT_TRUE(h.start("other"));
  // The second start of r brings its count to 2, still within the limit.
  EXPECT_TRUE(h.start("r"));
  // The third start of r reaches 3 > 2 and fails at once.
  RunOutcome third = h.start("r");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, GraphStatus::Failed);
  Harness zero(graph_of({node("a")}, {}));
  zero.def.recursion_limit = 0;
  zero.handle("a", writes({}));
  // With a limit of 0, even the first step (count 1 > 0) fails before any handler runs.
  RunOutcome none = zero.start("r");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, GraphStatus::Failed);
  EXPECT_EQ(zero.rt->failure(RunId("r")), "recursion limit of 0 steps exceeded");
}

TEST(RuntimeError, Messages) {
  using K = RuntimeError::Kind;
  const std::pair<RuntimeError, const char*> cases[] = {
      {{K::NodeNotDeclared, "n"}, "node 'n' is not declared in graph"},
      {{K::NoHandler, "n"}, "no node handler registered for 'n'"},
      {{K::NoCheckpoint, "r"}, "no checkpoint found for run 'r'"},
      {{K::SubgraphNodeInvalid, "n"}, "subgraph node 'n' has no subgraphId / the subgraph is not registered"},
      {{K::SubgraphNotRegistered, "s"}, "subgraph 's' is not registered with the runtime"},
      {{K::SubgraphFailed, "s"}, "subgraph 's' failed"},
  };
  // message() builds each text from the kind and the subject only.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace velmora::runtime
