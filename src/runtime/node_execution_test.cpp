/*
 * Tests how the runtime executes one node: retries, error edges, which output field wins,
 * interrupts, goto targets, human gates, missing handlers, injected input and masking in events.
 * Each test builds a graph with graph_of and registers handlers on a Harness. It then starts run
 * "r" and checks the returned state, the event trace and the saved checkpoints. Scripted handlers
 * return their queued outputs in order and record the states they were given, so a test can see
 * what each attempt saw.
 */
#include <gtest/gtest.h>

#include "runtime/graph_runtime.hpp"
#include "runtime/test_support.hpp"

namespace velmora::runtime {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;

// Without a value the node has no retry policy, and its first failure is final.
NodeDefinition with_attempts(const std::string& id, std::optional<std::uint32_t> max_attempts) {
  NodeDefinition n = node(id);
  if (max_attempts) n.retry_policy = graph::RetryPolicy{*max_attempts, 100};
  return n;
}

TEST(NodeExecution, AttemptsAndRetries) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> max_attempts;
    int failures;  // failed attempts before a success
    std::optional<graph::FailureCategory> category;
    GraphStatus status;
    Strings events;
  };
  // The counts are traced like this: with 3 attempts and 2 failures, the third call takes the
  // success output; with 0 attempts the single failure is already the last attempt, so the run
  // fails.
  const Case cases[] = {
      {"succeeds on the third of three",
       3,
       2,
       std::nullopt,
       GraphStatus::Completed,
       {"started a", "failed a #1 unknown: bad", "failed a #2 unknown: bad", R"(completed a {"ok":true})",
        "run-completed"}},
      {"permanent failures are retried too",
       2,
       1,
       graph::FailureCategory::Permanent,
       GraphStatus::Completed,
       {"started a", "failed a #1 permanent: bad", R"(completed a {"ok":true})", "run-completed"}},
      {"zero attempts count as one",
       0,
       1,
       std::nullopt,
       GraphStatus::Failed,
       {"started a", "failed a #1 unknown: bad", "run-failed: bad"}},
      {"no policy is final at once",
       std::nullopt,
       1,
       graph::FailureCategory::Transient,
       GraphStatus::Failed,
       {"started a", "failed a #1 transient: bad", "run-failed: bad"}},
      {"last attempt fails",
       2,
       5,
       std::nullopt,
       GraphStatus::Failed,
       {"started a", "failed a #1 unknown: bad", "failed a #2 unknown: bad", "run-failed: bad"}},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<Script>();
    // Each failure writes "leak", and the checks below confirm it never reaches the channels.
    for (int i = 0; i < c.failures; ++i) {
      // A failed attempt's writes are never applied.
      NodeOutput f = failure("bad", {{"leak", i}});
      f.failure_category = c.category;
      script->outputs.push_back(f);
    }
    // The success output is queued last, so in "last attempt fails" the five failures outlast the
    // two attempts and it is never reached.
    script->outputs.push_back(NodeOutput::from_update({{"ok", true}}));
    Harness h(graph_of({with_attempts("a", c.max_attempts)}, {}));
    h.handle("a", scripted(script));
    RunOutcome out = h.start("r");
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->status, c.status) << c.name;
    EXPECT_EQ(out->current_node_id.str(), "a") << c.name;
    // However many attempts fail, every case ends at version 1, so failed attempts never raise the
    // version.
    EXPECT_EQ(out->version, 1u) << c.name;
    EXPECT_FALSE(out->channels.contains("leak")) << c.name;
    EXPECT_EQ(trace(*h.rt), c.events) << c.name;
    // The returned state is the last checkpoint.
    EXPECT_EQ(h.rt->checkpointer().load(RunId("r"))->state, *out) << c.name;
  }
}

TEST(NodeExecution, FinalFailureFollowsTheFirstErrorEdge) {
  auto script = std::make_shared<Script>();
  // With two attempts, the second failure is the final one and chooses the error edge.
  script->outputs = {failure("first"), failure("second")};
  Harness h(graph_of({with_attempts("a", 2), node("fix"), node("other")},
                     {edge("a", "fix", EdgeType::Error), edge("a", "other", EdgeType::Error)}));
  h.handle("a", scripted(script)).handle("fix", writes({}));
  RunOutcome out = h.start("r");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, GraphStatus::Completed);
  EXPECT_EQ(out->current_node_id.str(), "fix");
  // The record describes the last attempt (2, "second"), not the first failure.
  EXPECT_EQ(out->channels.at("__lastError"),
            Json::parse(R"({"attempt":2,"category":"unknown","message":"second","nodeId":"a"})"));
  EXPECT_EQ(out->version, 2u);
  EXPECT_EQ(trace(*h.rt), (Strings{"started a", "failed a #1 unknown: first", "failed a #2 unknown: second",
                                   "error-edge a a->fix to fix unknown: second", "started fix",
                                   "completed fix {}", "run-completed"}));
  // The state after the error edge was checkpointed running at the target.
  auto history = h.rt->checkpointer().history(RunId("r"));
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[1].state.status, GraphStatus::Running);
  EXPECT_EQ(history[1].state.current_node_id.str(), "fix");
}

// Checks the order of precedence among output fields: error, then interrupt, then signal wait,
// then timer wait.
TEST(NodeExecution, OutputFieldsAreReadInOrder) {
  struct Case {
    const char* name;
    NodeOutput output;
    Strings events;
    const char* suspend_record;  // nullptr: no "__suspend"
  };
  NodeOutput err_and_interrupt = failure("bad");
  err_and_interrupt.interrupt = Interrupt{"why", {}};
  NodeOutput interrupt_and_wait = NodeOutput::from_update({{"own", 1}});
  interrupt_and_wait.interrupt = Interrupt{"ask", {{"q", "?"}}};
  interrupt_and_wait.wake_at = "later";
  // The goto is ignored once the interrupt wins: the run stays at a, as checked below.
  interrupt_and_wait.goto_nodes = std::vector<NodeId>{NodeId("b")};
  NodeOutput both_waits = NodeOutput::from_update({{"w", 1}});
  both_waits.wake_at = "t";
  both_waits.awaiting_signal = "s";
  NodeOutput timer = NodeOutput::from_update({});
  timer.wake_at = "t";
  const Case cases[] = {
      {"error wins over interrupt",
       err_and_interrupt,
       {"started a", "failed a #1 unknown: bad", "run-failed: bad"},
       nullptr},
      {"interrupt wins over a wait", interrupt_and_wait, {"started a", "suspended a: ask"}, nullptr},
      {"signal wins over timer",
       both_waits,
       {"started a", R"(completed a {"w":1})", "suspended a: signal"},
       R"({"awaitingSignal":"s","reason":"signal","wakeAt":"t"})"},
      {"timer",
       timer,
       {"started a", "completed a {}", "suspended a: timer"},
       R"({"reason":"timer","wakeAt":"t"})"},
  };
  for (const auto& c : cases) {
    // Node a has an edge to b, yet every case must stop at a.
    Harness h(graph_of({node("a"), node("b")}, {edge("a", "b")}));
    h.handle("a", sync_handler([out = c.output](GraphState) { return out; }));
    RunOutcome out = h.start("r");
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(trace(*h.rt), c.events) << c.name;
    EXPECT_EQ(out->current_node_id.str(), "a") << c.name;
    EXPECT_EQ(out->version, 1u) << c.name;
    // Only wait suspensions leave a "__suspend" record; failures and interrupts leave none.
    auto record = out->channels.find("__suspend");
    if (c.suspend_record) {
      ASSERT_NE(record, out->channels.end()) << c.name;
      EXPECT_EQ(record->second, Json::parse(c.suspend_record)) << c.name;
    } else {
      EXPECT_EQ(record, out->channels.end()) << c.name;
    }
  }
}

TEST(NodeExecution, InterruptAppliesOnlyItsOwnWrites) {
  NodeOutput output = NodeOutput::from_update({{"own", 1}});
  output.interrupt = Interrupt{"ask", {{"list", 2}}};
  Harness h(graph_of({node("a")}, {}));
  // An Append channel with initial value [1]: the interrupt's write of 2 gives [1,2], while the
  // node's own update ("own") is dropped.
  h.def.channels["list"] =
      graph::ChannelDefinition{"list", graph::ChannelReducer::Append, Json::array({1}), false};
  h.handle("a", sync_handler([output](GraphState) { return output; }));
  RunOutcome out = h.start("r");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, GraphStatus::Suspended);
  EXPECT_EQ(out->channels.at("list"), Json::parse("[1,2]"));
  EXPECT_FALSE(out->channels.contains("own"));
}

TEST(NodeExecution, GotoNodes) {
  struct Case {
    std::vector<NodeId> targets;
    const char* ends_at;  // nullptr: an error
  };
  // In the first case, the first goto target (x) is taken over the declared edge to y. An empty
  // list stops at a without following that edge. An undeclared target makes start return an error,
  // not a Failed state.
  const Case cases[] = {
      {{NodeId("x"), NodeId("y")}, "x"},
      {{}, "a"},
      {{NodeId("missing")}, nullptr},
  };
  for (const auto& c : cases) {
    Harness h(graph_of({node("a"), node("x"), node("y")}, {edge("a", "y")}));
    NodeOutput output;
    output.goto_nodes = c.targets;
    h.handle("a", sync_handler([output](GraphState) { return output; }));
    h.handle("x", writes({})).handle("y", writes({}));
    RunOutcome out = h.start("r");
    if (!c.ends_at) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), "node 'missing' is not declared in graph");
      continue;
    }
    ASSERT_TRUE(out) << c.ends_at;
    EXPECT_EQ(out->status, GraphStatus::Completed);
    EXPECT_EQ(out->current_node_id.str(), c.ends_at);
  }
}

TEST(NodeExecution, HumanGateSuspendsWithoutCallingAHandler) {
  Harness h(graph_of({node("gate", NodeType::HumanGate)}, {}));
  int calls = 0;
  // Counts calls, to prove that a human gate never invokes its registered handler.
  h.handle("gate", sync_handler([&calls](GraphState) {
             ++calls;
             return NodeOutput{};
           }));
  RunOutcome out = h.start("r");
  ASSERT_TRUE(out);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out->status, GraphStatus::Suspended);
  // Suspending at a gate writes nothing, so the version stays 0, but the timestamp and the latest
  // checkpoint are updated.
  EXPECT_EQ(out->version, 0u);
  EXPECT_NE(out->updated_at, out->created_at);
  EXPECT_EQ(out->checkpoint_id, h.rt->checkpointer().load(RunId("r"))->checkpoint_id);
  EXPECT_EQ(trace(*h.rt), (Strings{"started gate", "suspended gate: human-gate"}));
}

TEST(NodeExecution, MissingHandlerFailsAfterNodeStarted) {
  Harness h(graph_of({node("a", NodeType::Tool)}, {}));
  RunOutcome out = h.start("r");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "no node handler registered for 'a'");
  EXPECT_EQ(trace(*h.rt), Strings{"started a"});
  // Only the initial checkpoint was saved before the error stopped the run.
  EXPECT_EQ(checkpoint_ids(*h.rt, "r"), Strings{"r:0"});
}

TEST(NodeExecution, InjectedInputIsTakenOncePerExecution) {
  // a runs twice (a -> a while "again" holds); its first execution fails once and retries.
  Harness h(graph_of({with_attempts("a", 2)}, {edge("a", "a", EdgeType::Conditional, "again")}));
  // The loop back to a is taken only when runs is 1. The first execution (a failure, then runs=1)
  // loops once, and the second (runs=2) ends the run.
  h.conditions.register_condition("again", [](const GraphState& s) { return s.channels.at("runs") == 1; });
  auto script = std::make_shared<Script>();
  script->outputs = {failure("retry me"), NodeOutput::from_update({{"runs", 1}}),
                     NodeOutput::from_update({{"runs", 2}})};
  h.handle("a", scripted(script));
  // Inputs are queued per node before the run starts, and each execution of the node takes the
  // next one. A retry within one execution sees the same input again.
  h.build().inject_input(RunId("r"), NodeId("a"), "first");
  h.rt->inject_input(RunId("r"), NodeId("a"), "second");
  // Queued for a node that never runs, so no state sees it.
  h.rt->inject_input(RunId("r"), NodeId("other"), "elsewhere");
  RunOutcome out = h.start("r", {{"runs", 0}});
  ASSERT_TRUE(out);
  ASSERT_EQ(script->seen.size(), 3u);
  EXPECT_EQ(script->seen[0].channels.at("__injected"), "first");
  EXPECT_EQ(script->seen[1].channels.at("__injected"), "first");
  EXPECT_EQ(script->seen[2].channels.at("__injected"), "second");
  // The injected value is only visible while the node runs and is absent from the final state.
  EXPECT_FALSE(out->channels.contains("__injected"));

  // Without any injection, the handler sees no "__injected" channel at all.
  Harness plain(graph_of({node("a")}, {}));
  auto seen = std::make_shared<Script>();
  seen->outputs = {NodeOutput{}};
  plain.handle("a", scripted(seen));
  ASSERT_TRUE(plain.start("r"));
  EXPECT_FALSE(seen->seen.at(0).channels.contains("__injected"));
}

TEST(NodeExecution, CompletedEventsMaskProtectedChannels) {
  Harness h(graph_of({node("a")}, {}));
  // The last field marks "token" as protected. It keeps its real value in state but is masked in
  // the NodeCompleted event.
  h.def.channels["token"] =
      graph::ChannelDefinition{"string", graph::ChannelReducer::Replace, std::nullopt, true};
  h.handle("a", writes({{"token", "s3cret"}, {"note", "n"}}));
  RunOutcome out = h.start("r");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->channels.at("token"), "s3cret");
  EXPECT_EQ(trace(*h.rt)[1], R"(completed a {"note":"n","token":"[REDACTED_NO_LOG]"})");
}

}  // namespace
}  // namespace velmora::runtime
