#include "async/executor.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

namespace velmora::async {

namespace {
thread_local Executor* tl_current = nullptr;
thread_local InterruptCheck* tl_interrupt = nullptr;

Executor& require_current() {
  Executor* ex = Executor::current();
  if (!ex) throw std::logic_error("awaited outside Executor::block_on");
  return *ex;
}
}  // namespace

namespace detail {
std::coroutine_handle<> hand_off(std::coroutine_handle<> h) noexcept {
  Executor* ex = tl_current;
  if (!ex) return h;
  ex->next_ = h;
  return std::noop_coroutine();
}
}  // namespace detail

IoDriver::~IoDriver() = default;

InterruptCheck::InterruptCheck(std::function<bool()> check, std::chrono::milliseconds period)
    : check_(std::move(check)),
      period_(std::max(period, std::chrono::milliseconds(1))),
      due_(Clock::now() + period_),
      previous_(tl_interrupt) {
  tl_interrupt = this;
}

InterruptCheck::~InterruptCheck() {
  tl_interrupt = previous_;
}

InterruptCheck* InterruptCheck::current() noexcept {
  return tl_interrupt;
}

void InterruptCheck::poll() {
  if (tripped_) throw Interrupted{};
  const auto now = Clock::now();
  if (now < due_) return;
  due_ = now + period_;
  if (check_()) {
    tripped_ = true;
    throw Interrupted{};
  }
}

void check_interrupt() {
  if (tl_interrupt) tl_interrupt->poll();
}

Executor* Executor::current() noexcept {
  return tl_current;
}

void Executor::schedule_at(Clock::time_point deadline, std::coroutine_handle<> h) {
  timers_.push(Timer{deadline, timer_seq_++, h});
}

void Executor::run_until_done(std::coroutine_handle<> root) {
  if (tl_current == this) throw std::logic_error("block_on called from a task of the same executor");
  struct Restore {
    Executor* prev;
    ~Restore() { tl_current = prev; }
  } restore{tl_current};
  tl_current = this;

  ready_.push_back(root);
  while (!root.done()) {
    std::coroutine_handle<> h = std::exchange(next_, {});
    if (!h) {
      if (ready_.empty()) {
        wait_for_work();
        continue;
      }
      h = ready_.front();
      ready_.pop_front();
    }
    h.resume();
  }
}

bool Executor::fire_expired_timers() {
  const auto now = Clock::now();
  bool fired = false;
  while (!timers_.empty() && timers_.top().deadline <= now) {
    ready_.push_back(timers_.top().handle);
    timers_.pop();
    fired = true;
  }
  return fired;
}

void Executor::wait_for_work() {
  if (fire_expired_timers()) return;
  const bool io = io_ && io_->has_pending();
  if (timers_.empty() && !io) throw std::logic_error("block_on: the task waits on nothing that can wake it");
  InterruptCheck* interrupt = tl_interrupt;
  if (interrupt) interrupt->poll();
  // Wake for the nearest timer, and in time for the next interrupt check.
  std::optional<Clock::time_point> until;
  if (!timers_.empty()) until = timers_.top().deadline;
  if (interrupt && (!until || interrupt->due() < *until)) until = interrupt->due();
  if (io) {
    // Round up so a sub-millisecond remainder does not turn into a busy loop.
    auto wait = std::chrono::milliseconds(1000);
    if (until) {
      wait = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
      if (wait.count() < 0) wait = std::chrono::milliseconds(0);
    }
    io_->poll(wait);
  } else {
    std::this_thread::sleep_until(*until);
  }
  fire_expired_timers();
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> h) const {
  require_current().schedule_at(deadline, h);
}

void YieldAwaiter::await_suspend(std::coroutine_handle<> h) const {
  require_current().schedule(h);
}

}  // namespace velmora::async
