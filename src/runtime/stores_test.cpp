/*
 * Tests the in-memory checkpoint store, the in-memory event bus and the millisecond clock text.
 * checkpoint() builds a Checkpoint whose run and checkpoint ids match those in its inner state, so
 * a test can save several per run and check which one load and history return. The bus tests check
 * that subscribers run in subscription order before the event reaches the log, and that switching
 * off the log or the history changes only what is kept. The clock test pins the text for fixed
 * times and checks that the current time prints as plain digits.
 */
#include "runtime/stores.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::runtime {
namespace {

using graph::RunId;

// Sets the checkpoint's own ids and the ones inside its state; version keeps its default, which
// the load test below reads back as 0.
Checkpoint checkpoint(const std::string& run, const std::string& id) {
  Checkpoint c;
  c.checkpoint_id = id;
  c.run_id = RunId(run);
  c.state.run_id = RunId(run);
  c.state.checkpoint_id = id;
  return c;
}

TEST(InMemoryCheckpointer, LoadGivesTheLatestAndKeepsEveryCheckpoint) {
  InMemoryCheckpointer store;
  // An empty store gives no checkpoint for any run.
  EXPECT_FALSE(store.load(RunId("r")));
  store.save(checkpoint("other", "other:0"));
  EXPECT_FALSE(store.load(RunId("r")));  // other runs do not count
  store.save(checkpoint("r", "r:1"));
  store.save(checkpoint("r", "r:2"));

  auto latest = store.load(RunId("r"));
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->checkpoint_id, "r:2");
  latest->state.version = 99;  // a copy: the stored one stays as it was
  EXPECT_EQ(store.load(RunId("r"))->state.version, 0u);

  // history returns saves oldest first, so r:1 comes before r:2.
  auto all = store.history(RunId("r"));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].checkpoint_id, "r:1");
  // Saves for run r leave the other run's checkpoint as it was.
  EXPECT_EQ(store.load(RunId("other"))->checkpoint_id, "other:0");
}

TEST(InMemoryEventBus, SubscribersSeeEachEventInOrderBeforeTheLog) {
  InMemoryEventBus bus;
  bus.emit(RunCompleted{RunId("quiet"), "1"});
  ASSERT_EQ(bus.events().size(), 1u);  // logged without subscribers

  std::vector<std::string> seen;
  bus.subscribe([&](const RunEvent& e) {
    // Each subscriber records the log size while it runs; 1 for both means only the earlier
    // "quiet" event was logged, so the new event is logged after every subscriber has seen it.
    seen.push_back("first:" + std::string(event_kind(e)) + ":" + std::to_string(bus.events().size()));
  });
  bus.subscribe([&](const RunEvent& e) {
    seen.push_back("second:" + std::string(event_kind(e)) + ":" + std::to_string(bus.events().size()));
  });
  bus.emit(NodeStarted{RunId("r"), graph::NodeId("a"), "2"});
  EXPECT_EQ(seen, (std::vector<std::string>{"first:NodeStarted:1", "second:NodeStarted:1"}));

  auto log = bus.events();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(event_run_id(log[0]).str(), "quiet");
  // The log keeps the event variant, so its concrete type can be checked with get_if.
  const auto* started = std::get_if<NodeStarted>(&log[1]);
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->node_id.str(), "a");
}

TEST(SystemClock, MillisecondsSinceTheEpochAndZeroBefore) {
  using std::chrono::milliseconds;
  using TP = std::chrono::system_clock::time_point;
  EXPECT_EQ(millis_since_epoch_text(TP(milliseconds(1700000000123))), "1700000000123");
  EXPECT_EQ(millis_since_epoch_text(TP(milliseconds(0))), "0");
  // A time one day before the epoch prints as "0", not as a negative number.
  EXPECT_EQ(millis_since_epoch_text(TP(milliseconds(-86400000))), "0");

  const std::string now = SystemClock().now_string();
  ASSERT_FALSE(now.empty());
  // The current time is a positive count with no leading zero, only digits, and later than the
  // fixed time above.
  EXPECT_NE(now[0], '0');
  EXPECT_EQ(now.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_GT(std::stoll(now), 1700000000000LL);
}

}  // namespace
}  // namespace velmora::runtime

namespace velmora::runtime {
namespace {

TEST(InMemoryCheckpointer, WithoutHistoryEachRunKeepsOnlyItsLatest) {
  InMemoryCheckpointer store;
  // With history off, each save replaces the run's earlier checkpoint, so history holds at most
  // one entry per run.
  store.keep_history(false);
  EXPECT_FALSE(store.contains(RunId("r")));
  store.save(checkpoint("r", "r:1"));
  store.save(checkpoint("r", "r:2"));
  store.save(checkpoint("s", "s:3"));
  EXPECT_TRUE(store.contains(RunId("r")));
  ASSERT_EQ(store.history(RunId("r")).size(), 1u);
  EXPECT_EQ(store.load(RunId("r"))->checkpoint_id, "r:2");
  EXPECT_EQ(store.load(RunId("s"))->checkpoint_id, "s:3");
}

TEST(InMemoryEventBus, WithoutLogSubscribersStillSeeEvents) {
  InMemoryEventBus bus;
  // Switching the log off leaves delivery to subscribers as it was; only the stored list stays
  // empty.
  bus.keep_log(false);
  int seen = 0;
  bus.subscribe([&](const RunEvent&) { ++seen; });
  bus.emit(RunCompleted{RunId("r"), "1"});
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(bus.events().empty());
}

}  // namespace
}  // namespace velmora::runtime
