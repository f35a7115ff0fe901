/*
 * In-memory stores for a run. The checkpointer keeps a vector of checkpoints per run id under one
 * mutex. The event bus passes each event to its subscribers and then into a bounded log.
 * Millisecond timestamps are written as decimal text.
 */
#include "runtime/stores.hpp"

namespace velmora::runtime {

void InMemoryCheckpointer::save(Checkpoint checkpoint) {
  std::lock_guard lock(mutex_);
  // Key copied first: the checkpoint is moved into the list in the same expression.
  std::string key = checkpoint.run_id.str();
  auto& list = runs_[std::move(key)];
  // With history off, the run's list holds at most the newest checkpoint.
  if (!keep_history_) list.clear();
  list.push_back(std::move(checkpoint));
}

void InMemoryCheckpointer::release_latest(const graph::RunId& run_id) {
  if (keep_history_) return;
  // The checkpoints are swapped out under the lock and destroyed when `gone` leaves scope, after
  // the lock is released. The run's key stays, now holding an empty list.
  std::vector<Checkpoint> gone;
  {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(run_id.str());
    if (it != runs_.end()) gone.swap(it->second);
  }
}

bool InMemoryCheckpointer::contains(const graph::RunId& run_id) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(run_id.str());
  // A released run keeps its key with an empty list, so the key alone does not prove a checkpoint
  // exists.
  return it != runs_.end() && !it->second.empty();
}

std::optional<Checkpoint> InMemoryCheckpointer::load(const graph::RunId& run_id) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(run_id.str());
  if (it == runs_.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

std::vector<Checkpoint> InMemoryCheckpointer::history(const graph::RunId& run_id) const {
  std::lock_guard lock(mutex_);
  auto it = runs_.find(run_id.str());
  // Unknown runs give an empty vector, and so do released runs, through their empty list.
  if (it == runs_.end()) return {};
  return it->second;
}

std::string_view event_kind(const RunEvent& event) {
  static constexpr std::string_view kNames[] = {"NodeStarted",    "NodeCompleted", "NodeFailed",
                                                "ErrorEdgeTaken", "RunSuspended",  "RunResumed",
                                                "RunCompleted",   "RunFailed"};
  // Keeps the name table the same length as the variant. The names must also follow the order of
  // its alternatives, because index() selects the name.
  static_assert(std::size(kNames) == std::variant_size_v<RunEvent>);
  return kNames[event.index()];
}

const graph::RunId& event_run_id(const RunEvent& event) {
  return std::visit([](const auto& e) -> const graph::RunId& { return e.run_id; }, event);
}

void InMemoryEventBus::emit(RunEvent event) {
  {
    std::lock_guard lock(subscribers_mutex_);
    // Subscribers get a const reference, so the event is still whole when it is moved into the log
    // below.
    for (const auto& subscriber : subscribers_) subscriber(event);
  }
  if (!keep_log_) return;
  std::lock_guard lock(log_mutex_);
  // A limit of 0 keeps nothing and counts every event as dropped.
  if (log_limit_ == 0) {
    ++dropped_;
    return;
  }
  // With a limit of 2, the third event pops the first one, leaving two events and a dropped count
  // of 1.
  if (log_.size() >= log_limit_) {
    log_.pop_front();
    ++dropped_;
  }
  log_.push_back(std::move(event));
}

std::uint64_t InMemoryEventBus::dropped() const {
  std::lock_guard lock(log_mutex_);
  return dropped_;
}

bool InMemoryEventBus::observed() const {
  // has_subscribers_ is only ever set, never cleared, so once true this stays true.
  return keep_log_ || has_subscribers_.load(std::memory_order_acquire);
}

void InMemoryEventBus::subscribe(Subscriber subscriber) {
  std::lock_guard lock(subscribers_mutex_);
  subscribers_.push_back(std::move(subscriber));
  has_subscribers_.store(true, std::memory_order_release);
}

std::vector<RunEvent> InMemoryEventBus::events() const {
  std::lock_guard lock(log_mutex_);
  return {log_.begin(), log_.end()};
}

std::string millis_since_epoch_text(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // An instant at or before the epoch gives "0"; 1500 ms after it gives "1500".
  return ms <= 0 ? std::string("0") : std::to_string(ms);
}

std::string SystemClock::now_string() const {
  return millis_since_epoch_text(std::chrono::system_clock::now());
}

}  // namespace velmora::runtime
