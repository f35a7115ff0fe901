/*
 * Tests subgraph and map nodes, fan-out branches, and deep nesting of child runs. SubgraphHarness
 * builds a parent graph P with the node under test followed by "after". It registers subgraph
 * "sg", whose "sub" node runs copier, which counts calls per child run so tests can see which
 * children ran or ran again. Tests start P, sometimes inject input and resume, then compare the
 * outcome channels, checkpoint ids and event traces. branch makes handlers that sleep, so the logs
 * show branches and map items waiting together, and a small-stack thread checks that deep nesting
 * does not grow the stack per level.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>

#include "async/executor.hpp"
#include "runtime/child_runs.hpp"
#include "runtime/graph_runtime.hpp"
#include "runtime/test_support.hpp"

namespace velmora::runtime {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Subgraph node with the given subgraph id, or with none for the missing-id cases.
NodeDefinition subgraph_node(const std::string& id, std::optional<std::string> subgraph_id) {
  NodeDefinition n = node(id, NodeType::Subgraph);
  n.subgraph_id = std::move(subgraph_id);
  return n;
}

// Map node over "sg" that puts each child's "out" under "answer" in its joined entry.
NodeDefinition map_node(const std::string& id, const std::string& over, const std::string& join_at) {
  NodeDefinition n = subgraph_node(id, "sg");
  n.map_subgraph = graph::MapSubgraph{over, join_at};
  n.output_mapping = graph::StringMap{{"answer", "out"}};
  return n;
}

// Copies q to out; interrupts once when q is "stop" and nothing was injected; fails when
// q is "fail"; routes to an undeclared node when q is "lost". Counts its calls per run.
struct Copier {
  std::map<std::string, int> calls;
};
NodeHandler copier(std::shared_ptr<Copier> log) {
  return sync_handler([log](GraphState s) {
    // Keyed by run id, so map items count separately as "P:m:0", "P:m:1" and so on.
    ++log->calls[s.run_id.str()];
    const Json q = s.channels.contains("q") ? s.channels.at("q") : Json();
    NodeOutput out = NodeOutput::from_update({{"out", q}});
    if (q == "stop" && !s.channels.contains("__injected")) out.interrupt = Interrupt{"wait", {}};
    if (q == "fail") out.error = "cannot";
    if (q == "lost") out.goto_nodes = std::vector<NodeId>{NodeId("nowhere")};
    return out;
  });
}

// The parent P runs node m (or s) and then "after".
struct SubgraphHarness : Harness {
  std::shared_ptr<Copier> log = std::make_shared<Copier>();
  // The default subgraph is a single "sub" node.
  explicit SubgraphHarness(NodeDefinition n, GraphDefinition sub = graph_of({node("sub")}, {}),
                           std::vector<std::pair<std::string, NodeHandler>> extra = {})
      : Harness(graph_of({n, node("after")}, {edge(n.id.str(), "after")})) {
    handle("sub", copier(log)).handle("after", writes({}));
    for (auto& [id, handler] : extra) handle(id, std::move(handler));
    // "sg" is registered without its own bindings, so its "sub" node uses the handler registered
    // on the parent harness.
    build().register_subgraph("sg", std::move(sub));
  }
};

TEST(MapNode, RunsEveryItemAndJoinsTheResultsInOrder) {
  NodeDefinition m = map_node("m", "items", "joined");
  m.input_mapping = graph::StringMap{{"q", "q"}};
  SubgraphHarness h(m);
  RunOutcome out =
      h.start("P", {{"items", Json::parse(R"([{"q":1},7,{"q":"fail"},{"q":"lost"}])")}, {"q", "base"}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status, GraphStatus::Completed);
  EXPECT_EQ(out->current_node_id.str(), "after");
  EXPECT_EQ(out->channels.at("joined"),
            Json::parse(R"([{"answer":1},{"answer":"base"},{"error":"subgraph 'sg' failed"},)"
                        R"({"error":"node 'nowhere' is not declared in graph"}])"));
  // Two parent nodes ran, m and after; child runs do not add to the parent's version.
  EXPECT_EQ(out->version, 2u);
  // Every item, failed or not, left checkpoints under its own run id.
  for (const char* child : {"P:m:0", "P:m:1", "P:m:2", "P:m:3"})
    EXPECT_FALSE(checkpoint_ids(*h.rt, child).empty()) << child;
  EXPECT_EQ(
      trace(*h.rt, "P"),
      (Strings{"started m",
               R"(completed m {"joined":[{"answer":1},{"answer":"base"},{"error":"subgraph 'sg' failed"},)"
               R"({"error":"node 'nowhere' is not declared in graph"}]})",
               "started after", "completed after {}", "run-completed"}));
}

TEST(MapNode, NothingToMapOverJoinsAnEmptyList) {
  // A missing channel, an object and an empty list all join as an empty list.
  for (const char* items : {"missing", R"({"a":1})", "[]"}) {
    SubgraphHarness h(map_node("m", "items", "joined"));
    ChannelMap input;
    if (std::string(items) != "missing") input["items"] = Json::parse(items);
    RunOutcome out = h.start("P", input);
    ASSERT_TRUE(out) << items;
    EXPECT_EQ(out->channels.at("joined"), Json::array()) << items;
    EXPECT_EQ(out->current_node_id.str(), "after") << items;
  }
}

TEST(MapNode, SuspendedItemSuspendsTheParentAndResumesWithIt) {
  SubgraphHarness h(map_node("m", "items", "joined"));
  // Item 1 interrupts on "stop" while item 0 completes.
  RunOutcome first = h.start("P", {{"items", Json::parse(R"([{"q":"go"},{"q":"stop"}])")}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, GraphStatus::Suspended);
  EXPECT_EQ(first->current_node_id.str(), "m");
  EXPECT_FALSE(first->channels.contains("joined"));
  auto saved = get_subgraph_state(*first, RunId("P:m:1"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, GraphStatus::Suspended);
  // A completed item's state is not kept in the parent.
  EXPECT_FALSE(get_subgraph_state(*first, RunId("P:m:0")));
  EXPECT_EQ(trace(*h.rt, "P").back(), "suspended m: human-gate");

  // Input injected into the child's node lets its next pass skip the interrupt.
  h.rt->inject_input(RunId("P:m:1"), NodeId("sub"), "ok");
  RunOutcome out = h.resume("P");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status, GraphStatus::Completed);
  EXPECT_EQ(out->channels.at("joined"), Json::parse(R"([{"answer":"go"},{"answer":"stop"}])"));
  // Once every item has finished, no saved child states remain.
  EXPECT_EQ(out->channels.at("__subgraphStates"), Json::object());
  // The completed item was resumed too and ran its last node again.
  EXPECT_EQ(h.log->calls["P:m:0"], 2);
  EXPECT_EQ(h.log->calls["P:m:1"], 2);
}

TEST(SubgraphNode, MissingOrUnregisteredSubgraph) {
  struct Case {
    NodeDefinition node;
    const char* message;
  };
  NodeDefinition map_without = map_node("m", "items", "j");
  map_without.subgraph_id.reset();
  NodeDefinition map_unknown = map_node("m", "items", "j");
  map_unknown.subgraph_id = "nope";
  // Both node kinds fail the same way in find_subgraph, before any child handler runs.
  const Case cases[] = {
      {subgraph_node("s", std::nullopt),
       "subgraph node 's' has no subgraphId / the subgraph is not registered"},
      {subgraph_node("s", "nope"), "subgraph 'nope' is not registered with the runtime"},
      {map_without, "subgraph node 'm' has no subgraphId / the subgraph is not registered"},
      {map_unknown, "subgraph 'nope' is not registered with the runtime"},
  };
  for (const auto& c : cases) {
    SubgraphHarness h(c.node);
    RunOutcome out = h.start("P", {{"items", Json::parse("[1]")}});
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error().message(), c.message);
    EXPECT_TRUE(h.log->calls.empty());
  }
}

TEST(SubgraphNode, OutputMappings) {
  struct Case {
    std::optional<graph::StringMap> mapping;
    const char* parent_channels;
  };
  const Case cases[] = {
      {graph::StringMap{{"answer", "out"}, {"none", "missing"}}, R"({"answer":"v","none":null,"q":"v"})"},
      {std::nullopt, R"({"__mark":1,"out":"v","q":"v"})"},
  };
  for (const auto& c : cases) {
    NodeDefinition s = subgraph_node("s", "sg");
    s.output_mapping = c.mapping;
    SubgraphHarness h(s, graph_of({node("marker")}, {}), {{"marker", writes({{"out", "v"}, {"__mark", 1}})}});
    RunOutcome out = h.start("P", {{"q", "v"}});
    ASSERT_TRUE(out) << out.error().message();
    Json channels(out->channels);
    channels.erase("__subgraphRuns");
    channels.erase("__subgraphStates");
    EXPECT_EQ(channels, Json::parse(c.parent_channels));
    EXPECT_EQ(out->channels.at("__subgraphRuns"), Json::parse(R"({"s":"P:s"})"));
    // The event shows the full child channels whatever the mapping.
    EXPECT_EQ(trace(*h.rt, "P")[1], R"(completed s {"__mark":1,"out":"v","q":"v"})");
  }
}

TEST(SubgraphNode, ChildFailuresFailTheNode) {
  struct Case {
    const char* q;
    const char* message;
  };
  const Case cases[] = {
      {"fail", "subgraph 'sg' failed"},
      {"lost", "node 'nowhere' is not declared in graph"},
  };
  for (const auto& c : cases) {
    NodeDefinition s = subgraph_node("s", "sg");
    s.fan_out = graph::FanOut{{NodeId("after")}, NodeId("after")};  // not used by subgraph nodes
    SubgraphHarness h(s);
    // Even with an error edge from s, a child failure comes back as a runtime error instead of
    // routing to "after".
    h.def.edges.push_back(edge("s", "after", EdgeType::Error));
    RunOutcome out = h.start("P", {{"q", c.q}});
    ASSERT_FALSE(out) << c.q;
    EXPECT_EQ(out.error().message(), c.message);
  }
}

TEST(SubgraphNode, ChildSuspensionSuspendsTheParentUntilResumed) {
  GraphDefinition sub = graph_of({node("sub"), node("gate", NodeType::HumanGate), node("sub2")},
                                 {edge("sub", "gate"), edge("gate", "sub2")});
  // The last field makes "secret" a no-log channel: the trace shows it masked, while the parent
  // channel holds the real value.
  sub.channels["secret"] =
      graph::ChannelDefinition{"string", graph::ChannelReducer::Replace, std::nullopt, true};
  SubgraphHarness h(subgraph_node("s", "sg"), sub, {{"sub2", writes({{"secret", "pw"}})}});
  RunOutcome first = h.start("P", {{"q", "x"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, GraphStatus::Suspended);
  EXPECT_EQ(first->version, 1u);
  EXPECT_EQ(first->channels.at("__subgraphRuns"), Json::parse(R"({"s":"P:s"})"));
  auto child = get_subgraph_state(*first, RunId("P:s"));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->current_node_id.str(), "gate");
  EXPECT_EQ(trace(*h.rt), (Strings{"started s", "started sub", R"(completed sub {"out":"x"})", "started gate",
                                   "suspended gate: human-gate", "suspended s: human-gate"}));

  // Resuming P runs s again, which resumes P:s past its gate.
  RunOutcome out = h.resume("P");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status, GraphStatus::Completed);
  EXPECT_EQ(out->current_node_id.str(), "after");
  EXPECT_EQ(out->channels.at("secret"), "pw");
  EXPECT_EQ(out->channels.at("__subgraphStates"), Json::object());
  EXPECT_EQ(h.log->calls["P:s"], 1);  // the child moved past its gate, sub did not rerun
  EXPECT_EQ(trace(*h.rt, "P"), (Strings{"started s", "suspended s: human-gate", "resumed s", "started s",
                                        R"(completed s {"out":"x","q":"x","secret":"[REDACTED_NO_LOG]"})",
                                        "started after", "completed after {}", "run-completed"}));
}

TEST(SubgraphNode, RunningAgainResumesTheSameChild) {
  // s -> back -> s while "loops" is 0; back changes q, but the resumed child keeps its own.
  NodeDefinition s = subgraph_node("s", "sg");
  s.output_mapping = graph::StringMap{{"out", "out"}};
  SubgraphHarness h(s, graph_of({node("sub")}, {}), {{"back", writes({{"q", "second"}, {"loops", 1}})}});
  // The runtime is dropped so that the definition can take new nodes, edges and handlers before
  // build() makes a new one.
  h.rt.reset();
  h.def.nodes.push_back(node("back"));
  h.def.edges = {edge("s", "back", EdgeType::Conditional, "first"), edge("s", "after"), edge("back", "s")};
  h.conditions.register_condition("first", [](const GraphState& st) { return st.channels.at("loops") == 0; });
  h.nodes.register_handler(NodeId("sub"), copier(h.log));
  h.nodes.register_handler(NodeId("back"), writes({{"q", "second"}, {"loops", 1}}));
  h.nodes.register_handler(NodeId("after"), writes({}));
  h.build().register_subgraph("sg", graph_of({node("sub")}, {}));
  RunOutcome out = h.start("P", {{"q", "first"}, {"loops", 0}});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->current_node_id.str(), "after");
  // out stays "first": the second pass resumed the completed child rather than starting a new one
  // with q "second".
  EXPECT_EQ(out->channels.at("out"), "first");
  EXPECT_EQ(h.log->calls, (std::map<std::string, int>{{"P:s", 2}}));
  EXPECT_EQ(trace(*h.rt, "P:s"),
            (Strings{"started sub", R"(completed sub {"out":"first"})", "run-completed", "resumed sub",
                     "started sub", R"(completed sub {"out":"first"})", "run-completed"}));
}

TEST(SubgraphNode, ChildRunIdComesFromTheParentChannels) {
  SubgraphHarness h(subgraph_node("s", "sg"));
  // A preset __subgraphRuns entry for node s names the child run, so it runs as "custom" and not
  // as "P:s".
  RunOutcome out = h.start("P", {{"__subgraphRuns", {{"s", "custom"}}}, {"q", 1}});
  ASSERT_TRUE(out);
  EXPECT_EQ(h.log->calls, (std::map<std::string, int>{{"custom", 1}}));
}

TEST(SubgraphNode, SavedChildStateSeedsItsCheckpoint) {
  GraphDefinition sub = graph_of({node("gate", NodeType::HumanGate), node("sub")}, {edge("gate", "sub")});
  GraphState saved;
  saved.run_id = RunId("P:s");
  saved.graph_id = graph::GraphId("g");
  saved.current_node_id = NodeId("gate");
  saved.status = GraphStatus::Suspended;
  saved.channels = {{"q", "kept"}};
  struct Case {
    const char* name;
    Json saved_state;
    std::optional<GraphState> seeded;  // the state of the first child checkpoint
    std::string first_checkpoint;
  };
  GraphState with_id = saved;
  with_id.checkpoint_id = "old:7";
  // A saved state with an id keeps that id as its first checkpoint, one without an id gets the
  // sub-seed id, and an unreadable value is ignored, so the child starts fresh and stops at its
  // gate.
  const Case cases[] = {
      {"with a checkpoint id", graph::graph_state_to_value(with_id), with_id, "old:7"},
      {"without", graph::graph_state_to_value(saved), saved, "P:s:sub-seed"},
      // Not a run state: ignored, the child starts at its gate (after the parent's P:0).
      {"unreadable", Json{{"runId", 5}}, std::nullopt, "P:s:1"},
  };
  for (const auto& c : cases) {
    SubgraphHarness h(subgraph_node("s", "sg"), sub);
    RunOutcome out = h.start("P", {{"__subgraphStates", {{"P:s", c.saved_state}}}, {"q", "new"}});
    ASSERT_TRUE(out) << c.name;
    auto history = h.rt->checkpointer().history(RunId("P:s"));
    ASSERT_FALSE(history.empty()) << c.name;
    EXPECT_EQ(history.front().checkpoint_id, c.first_checkpoint) << c.name;
    if (c.seeded) {
      EXPECT_EQ(history.front().state, *c.seeded) << c.name;
      // Resumed past its gate with its own channels.
      EXPECT_EQ(out->status, GraphStatus::Completed) << c.name;
      EXPECT_EQ(out->channels.at("out"), "kept") << c.name;
    } else {
      EXPECT_EQ(out->status, GraphStatus::Suspended) << c.name;
    }
  }
}

// Logs entering, sleeps 5ms, then logs leaving; interleaved entries show that calls waited
// together.
async::Task<NodeOutput> slow_branch(std::string name, std::shared_ptr<Strings> log, NodeOutput output) {
  log->push_back("enter " + name);
  co_await async::sleep_for(5ms);
  log->push_back("leave " + name);
  co_return output;
}

NodeHandler branch(const std::string& name, std::shared_ptr<Strings> log, NodeOutput output) {
  // Each call gets its own copies of name, log and output.
  return [=](GraphState) { return slow_branch(name, log, output); };
}

TEST(FanOut, BranchesRunTogetherAndJoinInListOrder) {
  NodeDefinition a = node("a");
  // "ghost" is not a declared node but is still reported as started. The join j runs after all
  // branches; the a->x edge is not taken, and b's error and goto are not followed.
  a.fan_out = graph::FanOut{{NodeId("b"), NodeId("ghost"), NodeId("c"), NodeId("d")}, NodeId("j")};
  Harness h(graph_of({a, node("b"), node("c"), node("d"), node("j")}, {edge("a", "x")}));
  h.def.channels["log"] =
      graph::ChannelDefinition{"list", graph::ChannelReducer::Append, std::nullopt, false};
  auto log = std::make_shared<Strings>();
  NodeOutput b_out = failure("ignored", {{"v", "b"}, {"log", "b"}});
  b_out.goto_nodes = std::vector<NodeId>{NodeId("b")};
  h.handle("a", writes({{"v", "a"}}))
      .handle("b", branch("b", log, b_out))
      .handle("c", branch("c", log, NodeOutput::from_update({{"v", "c"}, {"log", "c"}})))
      .handle("d", branch("d", log, NodeOutput::from_update({{"log", Json::array({"d1", "d2"})}})))
      .handle("j", sync_handler([](GraphState s) {
                return NodeOutput::from_update({{"seen", s.channels.at("v")}});
              }));
  RunOutcome out = h.start("r");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status, GraphStatus::Completed);
  EXPECT_EQ(out->current_node_id.str(), "j");
  // v ends as "c", the later branch in list order, while the append channel log collects b, c,
  // then d's two items.
  EXPECT_EQ(out->channels.at("v"), "c");
  EXPECT_EQ(out->channels.at("seen"), "c");
  EXPECT_EQ(out->channels.at("log"), Json::parse(R"(["b","c","d1","d2"])"));
  EXPECT_EQ(out->version, 2u);  // a and j; branches do not count
  // Every branch entered before any left: they waited together.
  EXPECT_EQ(*log, (Strings{"enter b", "enter c", "enter d", "leave b", "leave c", "leave d"}));
  EXPECT_EQ(trace(*h.rt), (Strings{"started a", R"(completed a {"v":"a"})", "started b", "started ghost",
                                   "started c", "started d", R"(completed b {"log":"b","v":"b"})",
                                   R"(completed c {"log":"c","v":"c"})", R"(completed d {"log":["d1","d2"]})",
                                   "started j", R"(completed j {"seen":"c"})", "run-completed"}));
  EXPECT_EQ(checkpoint_ids(*h.rt, "r").size(), 3u);  // start, a with its fan-out, j
}

TEST(FanOut, BranchesSeeTheSnapshotNotEachOther) {
  NodeDefinition a = node("a");
  // The join target is a itself; with recursion limit 1 it cannot run again, so the run ends
  // Failed after the branches.
  a.fan_out = graph::FanOut{{NodeId("b"), NodeId("c")}, NodeId("a")};
  Harness h(graph_of({a}, {}));
  h.def.recursion_limit = 1;  // the join target is not run here
  auto seen = std::make_shared<Script>();
  seen->outputs = {NodeOutput::from_update({{"n", 2}})};
  h.handle("a", writes({{"n", 1}})).handle("b", scripted(seen)).handle("c", scripted(seen));
  RunOutcome out = h.start("r");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, GraphStatus::Failed);
  ASSERT_EQ(seen->seen.size(), 2u);
  // Both branches saw the n = 1 written by a, not the 2 written by the other branch.
  EXPECT_EQ(seen->seen[0].channels.at("n"), 1);
  EXPECT_EQ(seen->seen[1].channels.at("n"), 1);
}

TEST(MapNode, ItemsWaitTogether) {
  auto log = std::make_shared<Strings>();
  // Three items each sleep in "slow"; all enter before any leaves.
  SubgraphHarness h(map_node("m", "items", "joined"), graph_of({node("slow")}, {}),
                    {{"slow", branch("item", log, NodeOutput::from_update({{"out", "x"}}))}});
  RunOutcome out = h.start("P", {{"items", Json::parse("[1,2,3]")}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->channels.at("joined"), Json::parse(R"([{"answer":"x"},{"answer":"x"},{"answer":"x"}])"));
  EXPECT_EQ(*log,
            (Strings{"enter item", "enter item", "enter item", "leave item", "leave item", "leave item"}));
}

// Runs f on a thread with a small stack, so that stack growth per nesting level shows.
template <typename F>
void on_small_stack(F f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 KiB, small enough that a few frames per nesting level would overflow it over kDepth
  // levels.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // A lambda with no captures converts to the plain function pointer pthread_create needs; f
  // outlives the thread because pthread_join waits for it.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &f), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(SubgraphNode, DeeplyNestedChildRunsKeepTheStackFlat) {
  // Memory grows with the square of the depth (every child run id holds its parent's), so
  // the depth stays moderate and the stack small: a few frames per level would overflow it.
  constexpr int kDepth = 2000;
  // Chain s0 -> s1 -> ... -> s2000, each with a single subgraph node n, ending in a subgraph whose
  // leaf writes depth.
  Harness h(graph_of({subgraph_node("n", "s0")}, {}));
  h.handle("leaf", writes({{"depth", kDepth}}));
  GraphRuntime& rt = h.build();
  for (int i = 0; i < kDepth; ++i) {
    const std::string next = "s" + std::to_string(i + 1);
    rt.register_subgraph("s" + std::to_string(i), graph_of({subgraph_node("n", next)}, {}));
  }
  rt.register_subgraph("s" + std::to_string(kDepth), graph_of({node("leaf")}, {}));
  // A placeholder error that the run's outcome replaces.
  RunOutcome out = std::unexpected(RuntimeError(RuntimeError::Kind::NoHandler, "not run"));
  on_small_stack([&] {
    // The executor is built on the small-stack thread, so the run's frames live on that stack.
    async::Executor ex;
    out = ex.block_on(rt.start(RunId("r"), {}));
  });
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->status, GraphStatus::Completed);
  EXPECT_EQ(out->channels.at("depth"), kDepth);
}

}  // namespace
}  // namespace velmora::runtime
