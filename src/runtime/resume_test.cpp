#include <gtest/gtest.h>

#include "runtime/graph_runtime.hpp"
#include "runtime/test_support.hpp"

namespace velmora::runtime {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

NodeOutput waiting(std::optional<std::string> wake_at, std::optional<std::string> signal) {
  NodeOutput out = NodeOutput::from_update({{"waited", true}});
  out.wake_at = std::move(wake_at);
  out.awaiting_signal = std::move(signal);
  return out;
}

// A suspends the run in some way; resuming either moves on to B or runs A again.
TEST(Resume, RoundTrips) {
  struct Case {
    const char* name;
    NodeType a_type;
    std::optional<NodeOutput> first;  // A's output when it is a handler node
    Strings resumed_events;
  };
  NodeOutput interrupt;
  interrupt.interrupt = Interrupt{"approve?", {{"asked", true}}};
  const Case cases[] = {
      {"human gate",
       NodeType::HumanGate,
       std::nullopt,
       {"resumed b", "started b", "completed b {}", "run-completed"}},
      {"timer",
       NodeType::Action,
       waiting("2030", std::nullopt),
       {"resumed b", "started b", "completed b {}", "run-completed"}},
      {"signal",
       NodeType::Action,
       waiting(std::nullopt, "go"),
       {"resumed b", "started b", "completed b {}", "run-completed"}},
      {"interrupt",
       NodeType::Agent,
       interrupt,
       {"resumed a", "started a", R"(completed a {"done":true})", "started b", "completed b {}",
        "run-completed"}},
  };
  for (const auto& c : cases) {
    Harness h(graph_of({node("a", c.a_type), node("b")}, {edge("a", "b")}));
    auto script = std::make_shared<Script>();
    if (c.first) script->outputs = {*c.first, NodeOutput::from_update({{"done", true}})};
    if (c.first) h.handle("a", scripted(script));
    h.handle("b", writes({}));
    RunOutcome first = h.start("r");
    ASSERT_TRUE(first) << c.name;
    ASSERT_EQ(first->status, GraphStatus::Suspended) << c.name;
    const std::size_t before = trace(*h.rt).size();

    RunOutcome out = h.resume("r");
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->status, GraphStatus::Completed) << c.name;
    EXPECT_EQ(out->current_node_id.str(), "b") << c.name;
    EXPECT_FALSE(out->channels.contains("__suspend")) << c.name;
    const Strings all = trace(*h.rt);
    EXPECT_EQ(Strings(all.begin() + before, all.end()), c.resumed_events) << c.name;
    if (c.a_type == NodeType::Action) {
      EXPECT_EQ(script->calls, 1u) << c.name;  // A is not run again
    }
    if (c.a_type == NodeType::Agent) {
      // A ran again and saw the interrupt's writes.
      ASSERT_EQ(script->seen.size(), 2u);
      EXPECT_EQ(script->seen[1].channels.at("asked"), true);
    }
  }
}

TEST(Resume, ResumingWritesACheckpointAndKeepsTheVersion) {
  Harness h(graph_of({node("gate", NodeType::HumanGate), node("c")}, {edge("gate", "c")}));
  h.def.recursion_limit = 2;
  h.handle("c", sync_handler([](GraphState) { return NodeOutput::from_update({}); }));
  RunOutcome first = h.start("r");
  ASSERT_TRUE(first);
  EXPECT_EQ(checkpoint_ids(*h.rt, "r"), (Strings{"r:0", "r:1"}));
  RunOutcome out = h.resume("r");
  ASSERT_TRUE(out);
  auto history = h.rt->checkpointer().history(RunId("r"));
  ASSERT_EQ(history.size(), 4u);
  // The resumption checkpoint: running at c, version unchanged.
  EXPECT_EQ(history[2].state.status, GraphStatus::Running);
  EXPECT_EQ(history[2].state.current_node_id.str(), "c");
  EXPECT_EQ(history[2].state.version, 0u);
  EXPECT_EQ(out->checkpoint_id, "r:3");

  // The step count spans the suspension: both executions used the limit of 2.
  RunOutcome again = h.resume("r");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, GraphStatus::Failed);
  EXPECT_EQ(h.rt->failure(RunId("r")), "recursion limit of 2 steps exceeded");
}

// A suspended state carried out of one runtime continues in a fresh one, and its new checkpoint
// ids grow past every id the state and its saved children carry.
TEST(Resume, RestoredStateContinuesInAFreshRuntime) {
  auto def = graph_of({node("gate", NodeType::HumanGate), node("c")}, {edge("gate", "c")});
  auto c_writes = [] { return sync_handler([](GraphState) { return NodeOutput::from_update({{"c", 1}}); }); };
  Harness first(def);
  first.handle("c", c_writes());
  RunOutcome suspended = first.start("r");
  ASSERT_TRUE(suspended);
  ASSERT_EQ(suspended->checkpoint_id, "r:1");
  GraphState carried = *suspended;
  carried.channels["__subgraphStates"] = Json{{"r:sub", Json{{"checkpointId", "r:sub:41"}}}};

  Harness second(def);
  second.handle("c", c_writes());
  ASSERT_TRUE(second.runtime().restore(carried));
  RunOutcome out = second.resume("r");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, GraphStatus::Completed);
  EXPECT_EQ(out->channels.at("c"), 1);
  EXPECT_EQ(checkpoint_ids(*second.rt, "r"), (Strings{"r:1", "r:42", "r:43"}));
  EXPECT_EQ(trace(*second.rt), (Strings{"resumed c", "started c", "completed c {\"c\":1}", "run-completed"}));
}

TEST(Resume, GateWithoutEdgesCompletes) {
  Harness h(graph_of({node("gate", NodeType::HumanGate)}, {}));
  ASSERT_TRUE(h.start("r"));
  RunOutcome out = h.resume("r");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, GraphStatus::Completed);
  EXPECT_EQ(out->current_node_id.str(), "gate");
  EXPECT_EQ(trace(*h.rt),
            (Strings{"started gate", "suspended gate: human-gate", "resumed gate", "run-completed"}));
}

TEST(Resume, StoppedRunsRunTheirNodeAgain) {
  // Completed: the last node runs again and the run completes a second time.
  Harness done(graph_of({node("a")}, {}));
  done.handle("a", writes({{"x", 1}}));
  ASSERT_TRUE(done.start("r"));
  RunOutcome again = done.resume("r");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, GraphStatus::Completed);
  EXPECT_EQ(trace(*done.rt), (Strings{"started a", R"(completed a {"x":1})", "run-completed", "resumed a",
                                      "started a", R"(completed a {"x":1})", "run-completed"}));

  // Failed: fresh attempts at the failed node.
  Harness failed(graph_of({node("a")}, {}));
  auto script = std::make_shared<Script>();
  script->outputs = {failure("down"), NodeOutput::from_update({})};
  failed.handle("a", scripted(script));
  RunOutcome first = failed.start("r");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, GraphStatus::Failed);
  RunOutcome retried = failed.resume("r");
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->status, GraphStatus::Completed);

  // Stopped by a runtime error: the node that was about to run.
  Harness missing(graph_of({node("a"), node("b")}, {edge("a", "b")}));
  missing.handle("a", writes({}));
  ASSERT_FALSE(missing.start("r"));
  // b has no handler: resuming fails at b again.
  RunOutcome still = missing.resume("r");
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().message(), "no node handler registered for 'b'");
  EXPECT_EQ(trace(*missing.rt, "r").back(), "started b");
}

TEST(Resume, UnknownRunHasNoCheckpoint) {
  Harness h(graph_of({node("a")}, {}));
  h.handle("a", writes({}));
  ASSERT_TRUE(h.start("other"));
  RunOutcome out = h.resume("never");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "no checkpoint found for run 'never'");
  EXPECT_EQ(trace(*h.rt, "never"), Strings{});
}

TEST(Resume, OtherSuspendReasonsRunTheNodeAgain) {
  // A "__suspend" record whose reason is neither timer nor signal does not move the run on.
  Harness h(graph_of({node("a"), node("b")}, {edge("a", "b")}));
  NodeOutput interrupt;
  interrupt.interrupt = Interrupt{"custom", {{"__suspend", {{"reason", "later"}}}}};
  auto script = std::make_shared<Script>();
  script->outputs = {interrupt, NodeOutput::from_update({})};
  h.handle("a", scripted(script)).handle("b", writes({}));
  ASSERT_TRUE(h.start("r"));
  RunOutcome out = h.resume("r");
  ASSERT_TRUE(out);
  EXPECT_EQ(script->calls, 2u);
  EXPECT_FALSE(script->seen[1].channels.contains("__suspend"));
}

}  // namespace
}  // namespace velmora::runtime
