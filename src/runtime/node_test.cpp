/*
 * Unit tests for NodeOutput::from_update, sync_handler, the in-memory node and condition
 * registries, and GraphEntry::make. The handlers are run with an async::Executor's block_on. The
 * tests cover replacement on re-registration, a null result for unknown ids, and which duplicate
 * node a GraphEntry indexes.
 */
#include "runtime/node.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "async/executor.hpp"

namespace velmora::runtime {
namespace {

using graph::GraphState;
using graph::NodeId;

TEST(NodeOutput, FromUpdateSetsOnlyTheWrites) {
  // Checks both an empty update and a one-write update; every optional field must stay unset.
  for (const graph::ChannelMap& writes : {graph::ChannelMap{}, graph::ChannelMap{{"a", 1}}}) {
    NodeOutput out = NodeOutput::from_update(writes);
    EXPECT_EQ(out.update, writes);
    EXPECT_FALSE(out.goto_nodes || out.interrupt || out.error || out.wake_at || out.awaiting_signal ||
                 out.failure_category);
  }
}

TEST(SyncHandler, RunsDuringTheCallAndYieldsItsOutput) {
  int calls = 0;
  NodeHandler handler = sync_handler([&calls](GraphState state) {
    ++calls;
    return NodeOutput::from_update({{"seen", state.run_id.str()}});
  });
  GraphState state;
  state.run_id = graph::RunId("r1");
  async::Task<NodeOutput> task = handler(state);
  // The wrapped function runs when the handler is called, and awaiting the task does not run it
  // again.
  EXPECT_EQ(calls, 1);  // before anything awaits the task
  async::Executor ex;
  NodeOutput out = ex.block_on(std::move(task));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out.update.at("seen"), "r1");
}

TEST(InMemoryNodeRegistry, ResolvesByIdAndReplacementDestroysTheOldHandler) {
  InMemoryNodeRegistry registry;
  EXPECT_EQ(registry.resolve(NodeId("a")), nullptr);

  auto token = std::make_shared<int>(1);
  // The weak_ptr tracks the captured token. Once the local copy is reset, only the first handler
  // keeps it alive, so it expires exactly when that handler is destroyed by the replacement.
  std::weak_ptr<int> watch = token;
  registry.register_handler(NodeId("a"), sync_handler([token](GraphState) {
                              return NodeOutput::from_update({{"from", "first"}});
                            }));
  token.reset();
  EXPECT_FALSE(watch.expired());
  registry.register_handler(NodeId("a"), sync_handler([](GraphState) {
                              return NodeOutput::from_update({{"from", "second"}});
                            }));
  EXPECT_TRUE(watch.expired());

  const NodeHandler* h = registry.resolve(NodeId("a"));
  ASSERT_NE(h, nullptr);
  async::Executor ex;
  EXPECT_EQ(ex.block_on((*h)(GraphState{})).update.at("from"), "second");
  EXPECT_EQ(registry.resolve(NodeId("b")), nullptr);
}

TEST(InMemoryConditionRegistry, LaterRegistrationReplaces) {
  InMemoryConditionRegistry conditions;
  conditions.register_condition("c", [](const GraphState&) { return false; });
  conditions.register_condition("c", [](const GraphState&) { return true; });
  ASSERT_NE(conditions.resolve("c"), nullptr);
  EXPECT_TRUE((*conditions.resolve("c"))(GraphState{}));
  EXPECT_EQ(conditions.resolve("d"), nullptr);
}

TEST(GraphEntry, IndexesNodesWithTheLaterDuplicateWinning) {
  graph::GraphDefinition def;
  def.nodes.push_back({NodeId("a"), graph::NodeType::Action, "first", {}, {}, {}, {}, {}, {}, {}});
  def.nodes.push_back({NodeId("b"), graph::NodeType::Tool, "b", {}, {}, {}, {}, {}, {}, {}});
  def.nodes.push_back({NodeId("a"), graph::NodeType::HumanGate, "second", {}, {}, {}, {}, {}, {}, {}});
  // The duplicate id "a" maps to the later node, and the map points into the entry's own copy of
  // the definition (nodes[2]). There are two map entries for three nodes.
  auto entry = GraphEntry::make(def);
  EXPECT_EQ(entry->definition, def);
  ASSERT_EQ(entry->nodes.size(), 2u);
  EXPECT_EQ(entry->nodes.at(NodeId("a"))->label, "second");
  EXPECT_EQ(entry->nodes.at(NodeId("a")), &entry->definition.nodes[2]);
}

}  // namespace
}  // namespace velmora::runtime
