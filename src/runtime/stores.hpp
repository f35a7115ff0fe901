#pragma once
// Where a run's checkpoints and events go, and where its timestamps come from.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "graph/ids.hpp"
#include "graph/model.hpp"

namespace velmora::runtime {

// One saved snapshot of a run; state.checkpoint_id equals checkpoint_id.
struct Checkpoint {
  std::string checkpoint_id;
  graph::RunId run_id;
  graph::GraphState state;
  std::string created_at;
};

class Checkpointer {
 public:
  virtual ~Checkpointer() = default;
  virtual void save(Checkpoint checkpoint) = 0;
  // A copy of the run's most recently saved checkpoint.
  virtual std::optional<Checkpoint> load(const graph::RunId& run_id) const = 0;
};

// Keeps every checkpoint of every run for its whole life; safe to share between threads.
class InMemoryCheckpointer final : public Checkpointer {
 public:
  void save(Checkpoint checkpoint) override;
  std::optional<Checkpoint> load(const graph::RunId& run_id) const override;
  // Whether the run has a checkpoint, without copying it.
  bool contains(const graph::RunId& run_id) const;
  // Copies of all checkpoints of a run, in save order.
  std::vector<Checkpoint> history(const graph::RunId& run_id) const;
  // Off: each run keeps only its latest checkpoint, which is all resuming needs. A run that
  // leaves as its state JSON needs no more, and large states are not held many times over.
  void keep_history(bool keep) { keep_history_ = keep; }
  // With history off: forgets the run's latest checkpoint. A run about to replace it lets it go
  // first, so that the values the state shares with it can be changed in place.
  void release_latest(const graph::RunId& run_id);

 private:
  bool keep_history_ = true;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Checkpoint>> runs_;
};

// Run events. `at` is the clock's text at emission.
struct NodeStarted {
  graph::RunId run_id;
  graph::NodeId node_id;
  std::string at;
};
struct NodeCompleted {
  graph::RunId run_id;
  graph::NodeId node_id;
  graph::ChannelMap update;  // protected channels masked
  std::string at;
};
struct NodeFailed {
  graph::RunId run_id;
  graph::NodeId node_id;
  std::string error;
  std::uint32_t attempt = 1;
  graph::FailureCategory category = graph::FailureCategory::Unknown;
  std::string at;
};
struct ErrorEdgeTaken {
  graph::RunId run_id;
  graph::NodeId node_id;
  graph::EdgeId edge_id;
  graph::NodeId to;
  std::string error;
  graph::FailureCategory category = graph::FailureCategory::Unknown;
  std::string at;
};
struct RunSuspended {
  graph::RunId run_id;
  graph::NodeId node_id;
  std::string reason;
  std::string at;
};
struct RunResumed {
  graph::RunId run_id;
  graph::NodeId node_id;  // where the run goes on
  std::string at;
};
struct RunCompleted {
  graph::RunId run_id;
  std::string at;
};
struct RunFailed {
  graph::RunId run_id;
  std::string error;
  std::string at;
};

using RunEvent = std::variant<NodeStarted, NodeCompleted, NodeFailed, ErrorEdgeTaken, RunSuspended,
                              RunResumed, RunCompleted, RunFailed>;

// The kind's name ("NodeStarted", ...) and the run it concerns.
std::string_view event_kind(const RunEvent& event);
const graph::RunId& event_run_id(const RunEvent& event);

class EventBus {
 public:
  virtual ~EventBus() = default;
  virtual void emit(RunEvent event) = 0;
};

// Calls every subscriber, in registration order, and then appends the event to the log.
// Subscribers run under the subscribers lock: they must return promptly and must neither
// emit on this bus nor subscribe to it.
class InMemoryEventBus final : public EventBus {
 public:
  using Subscriber = std::function<void(const RunEvent&)>;

  void emit(RunEvent event) override;
  void subscribe(Subscriber subscriber);
  // A copy of the events in the log, in emission order.
  std::vector<RunEvent> events() const;
  // Off: events still reach the subscribers but are not kept in the log. The log keeps at most
  // `limit` events: past it the oldest go, and are counted, so a long run's log stays bounded
  // and still ends with how the run ended.
  void keep_log(bool keep, std::size_t limit = SIZE_MAX) {
    keep_log_ = keep;
    log_limit_ = limit;
  }
  // How many of the oldest events the limit has dropped.
  std::uint64_t dropped() const;
  // Whether an emitted event reaches anyone (the log or a subscriber); when not, an emitter
  // may leave out a costly update.
  bool observed() const;

 private:
  mutable std::mutex subscribers_mutex_;
  std::vector<Subscriber> subscribers_;
  std::atomic<bool> has_subscribers_{false};
  bool keep_log_ = true;
  std::size_t log_limit_ = SIZE_MAX;
  mutable std::mutex log_mutex_;
  std::deque<RunEvent> log_;
  std::uint64_t dropped_ = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::string now_string() const = 0;
};

// Whole milliseconds since 1970-01-01 00:00:00 UTC in decimal; "0" before that instant.
// Compare these texts as numbers: texts of different lengths do not sort in time order.
class SystemClock final : public Clock {
 public:
  std::string now_string() const override;
};

std::string millis_since_epoch_text(std::chrono::system_clock::time_point t);

}  // namespace velmora::runtime
