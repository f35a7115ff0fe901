/*
 * Tests the executor through block_on: ready and nested tasks, timers awaited together through
 * when_all, and exceptions crossing awaits. Also covered are the logic_error for a wait nothing
 * can wake, stack use on a small-stack thread, and a fake I/O driver. Further cases check
 * interruption freeing frames, nested executors, and run_blocking's inline, worker and interrupted
 * paths. Timing tests bound elapsed time from both sides, so they check that waits overlap, not
 * merely that results are right.
 */
#include "async/executor.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "async/when_all.hpp"

namespace velmora::async {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A timer-bound task whose completion time shows whether several awaited together overlap.
Task<int> value_after(int v, std::chrono::milliseconds d) {
  co_await sleep_for(d);
  co_return v;
}

// Depth n builds a chain of n+1 frames, each adding one to the result below, so nested(n) yields
// n.
Task<int> nested(int depth) {
  if (depth == 0) co_return 0;
  int below = co_await nested(depth - 1);
  co_return below + 1;
}

Task<int> thrower(std::chrono::milliseconds d) {
  co_await sleep_for(d);
  throw std::runtime_error("boom");
}

TEST(Executor, RunsReadyAndPlainTasks) {
  Executor ex;
  EXPECT_EQ(ex.block_on(Task<std::string>::ready("x")), "x");
  EXPECT_EQ(ex.block_on(nested(3)), 3);
  // block_on restores the thread's current executor to nullptr once it returns.
  EXPECT_EQ(Executor::current(), nullptr);
}

TEST(Executor, TimersAwaitedTogetherOverlap) {
  Executor ex;
  auto body = []() -> Task<std::vector<int>> {
    std::vector<Task<int>> tasks;
    tasks.push_back(value_after(1, 150ms));
    tasks.push_back(value_after(2, 50ms));
    tasks.push_back(value_after(3, 100ms));
    tasks.push_back(value_after(4, 150ms));
    auto out = co_await when_all(std::move(tasks));
    co_return out;
  };
  const auto t0 = Clock::now();
  auto results = ex.block_on(body());
  const auto elapsed = Clock::now() - t0;
  EXPECT_EQ(results, (std::vector<int>{1, 2, 3, 4}));
  // The longest member sleeps 150 ms, so the whole cannot finish sooner.
  EXPECT_GE(elapsed, 150ms);
  // Run one after the other they would take 450 ms.
  EXPECT_LT(elapsed, 400ms);
}

TEST(Executor, TimersFireInDeadlineOrder) {
  Executor ex;
  std::vector<int> order;
  auto mark = [&order](int v, std::chrono::milliseconds d) -> Task<void> {
    co_await sleep_for(d);
    order.push_back(v);
  };
  std::vector<Task<void>> tasks;
  tasks.push_back(mark(3, 30ms));
  // A 0 ms sleep is ready at once and never reaches the timer queue, so it records first.
  tasks.push_back(mark(1, 0ms));
  tasks.push_back(mark(2, 10ms));
  ex.block_on(when_all(std::move(tasks)));
  // Completion follows deadlines, not the order in which the tasks were listed.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Executor, ExceptionsPropagateThroughAwaitsAndWhenAll) {
  Executor ex;
  auto outer = []() -> Task<int> {
    int v = co_await thrower(0ms);
    co_return v;
  };
  EXPECT_THROW(ex.block_on(outer()), std::runtime_error);

  // Every member finishes before the first failure in list order is rethrown.
  int finished = 0;
  auto counted = [&finished](int v, std::chrono::milliseconds d) -> Task<int> {
    co_await sleep_for(d);
    ++finished;
    co_return v;
  };
  auto all = [&]() -> Task<std::vector<int>> {
    std::vector<Task<int>> tasks;
    tasks.push_back(counted(1, 5ms));
    tasks.push_back(thrower(1ms));
    tasks.push_back(counted(3, 20ms));
    auto out = co_await when_all(std::move(tasks));
    co_return out;
  };
  try {
    ex.block_on(all());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  // Both counted members ran to the end, including the 20 ms one, which finished after the 1 ms
  // failure.
  EXPECT_EQ(finished, 2);
}

TEST(Executor, EmptyWhenAllAndReadyMembers) {
  Executor ex;
  auto body = []() -> Task<std::vector<int>> {
    // An empty when_all completes with an empty vector, so none.size() is 0.
    auto none = co_await when_all(std::vector<Task<int>>{});
    std::vector<Task<int>> tasks;
    tasks.push_back(Task<int>::ready(7));
    tasks.push_back(Task<int>::ready(static_cast<int>(none.size())));
    auto out = co_await when_all(std::move(tasks));
    co_return out;
  };
  EXPECT_EQ(ex.block_on(body()), (std::vector<int>{7, 0}));
}

TEST(Executor, WaitingOnNothingIsReported) {
  struct Never {
    bool await_ready() const noexcept { return false; }
    // Drops the handle, so no timer, driver or post could ever resume the coroutine.
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    void await_resume() const noexcept {}
  };
  auto stuck = []() -> Task<void> { co_await Never{}; };
  Executor ex;
  EXPECT_THROW(ex.block_on(stuck()), std::logic_error);
}

// Runs f on a thread with a small stack, so that stack growth per nested await shows.
template <typename F>
void on_small_stack(F f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 KiB is small enough that stack growth per await level would overflow at the depths these
  // tests use.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  // The trampoline receives f by address; f stays alive in this frame until pthread_join returns.
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &f), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Executor, DeepChainsDoNotGrowTheStack) {
  int result = -1;
  on_small_stack([&result] {
    Executor ex;
    result = ex.block_on(nested(100000));
  });
  EXPECT_EQ(result, 100000);
}

// The chain is resumed from a timer wake-up at its leaf, so the completions unwinding up all 20000
// levels must not nest either.
TEST(Executor, DeepChainBelowATimer) {
  auto leaf_waits = [](int depth, auto& self) -> Task<int> {
    if (depth == 0) {
      co_await sleep_for(1ms);
      co_return 0;
    }
    int v = co_await self(depth - 1, self);
    co_return v + 1;
  };
  int result = -1;
  on_small_stack([&] {
    Executor ex;
    result = ex.block_on(leaf_waits(20000, leaf_waits));
  });
  EXPECT_EQ(result, 20000);
}

struct FakeDriver : IoDriver {
  Clock::time_point complete_at;
  std::coroutine_handle<> waiting;
  int polls = 0;
  // Pending exactly while a coroutine is parked on the fake transfer, as the executor's wait logic
  // requires.
  bool has_pending() const override { return static_cast<bool>(waiting); }
  void wake() override {}
  // Sleeps until max_wait or completion, whichever is earlier, and schedules the waiter only once
  // its completion time has passed. Example: with 80 ms to go and a timer about 60 ms away, the
  // first poll returns without scheduling.
  void poll(std::chrono::milliseconds max_wait) override {
    ++polls;
    const auto until = std::min(Clock::now() + max_wait, complete_at);
    std::this_thread::sleep_until(until);
    if (Clock::now() >= complete_at) Executor::current()->schedule(std::exchange(waiting, {}));
  }
};

struct Transfer {
  FakeDriver* driver;
  std::chrono::milliseconds duration;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    // Records the completion time and the handle, as a real driver would register a transfer.
    driver->complete_at = Clock::now() + duration;
    driver->waiting = h;
  }
  int await_resume() const noexcept { return 200; }
};

TEST(Executor, IoDriverWakesWaitersAndOverlapsWithTimers) {
  FakeDriver driver;
  Executor ex;
  ex.set_io_driver(&driver);
  auto transfer = [&driver]() -> Task<int> {
    int status = co_await Transfer{&driver, 80ms};
    co_return status;
  };
  auto body = [&]() -> Task<std::vector<int>> {
    std::vector<Task<int>> tasks;
    tasks.push_back(transfer());
    tasks.push_back(value_after(5, 60ms));
    auto out = co_await when_all(std::move(tasks));
    co_return out;
  };
  const auto t0 = Clock::now();
  auto results = ex.block_on(body());
  const auto elapsed = Clock::now() - t0;
  EXPECT_EQ(results, (std::vector<int>{200, 5}));
  EXPECT_GE(elapsed, 80ms);
  EXPECT_LT(elapsed, 135ms);  // sequential would be 140 ms
  // The timer bounded the first poll, so the driver was polled again after it fired.
  EXPECT_GE(driver.polls, 2);
}

// Counts the live instances, to show that abandoned coroutine frames are destroyed.
struct Tracked {
  // Counts live instances; a nonzero count after a test means a frame holding one was not
  // destroyed.
  static inline int alive = 0;
  Tracked() { ++alive; }
  Tracked(const Tracked&) = delete;
  ~Tracked() { --alive; }
};

TEST(Executor, InterruptCheckAbandonsAWaitingComputationAndFreesItsFrames) {
  FakeDriver driver;
  Executor ex;
  ex.set_io_driver(&driver);
  auto transfer = [&driver]() -> Task<int> {
    Tracked held;
    int status = co_await Transfer{&driver, 20s};
    co_return status;
  };
  auto sleeper = []() -> Task<int> {
    Tracked held;
    co_await sleep_for(20s);
    co_return 1;
  };
  auto body = [&]() -> Task<std::vector<int>> {
    Tracked held;
    std::vector<Task<int>> tasks;
    tasks.push_back(transfer());
    tasks.push_back(sleeper());
    auto out = co_await when_all(std::move(tasks));
    co_return out;
  };
  int checks = 0;
  {
    // The check answers true on its third call. Both members wait 20 s, so the calls come from
    // waits capped at about 5 ms each.
    InterruptCheck check([&checks] { return ++checks == 3; }, 5ms);
    EXPECT_EQ(InterruptCheck::current(), &check);
    EXPECT_THROW(ex.block_on(body()), Interrupted);
    EXPECT_TRUE(check.tripped());
    // All three frames were destroyed by unwinding, including the one parked inside the driver.
    EXPECT_EQ(Tracked::alive, 0);
    EXPECT_EQ(checks, 3);
    // Once tripped, the check is not asked again: the next wait stops at once.
    EXPECT_THROW(ex.block_on(sleeper()), Interrupted);
    EXPECT_EQ(checks, 3);
    EXPECT_EQ(Tracked::alive, 0);
  }
  EXPECT_EQ(InterruptCheck::current(), nullptr);
  EXPECT_EQ(Executor::current(), nullptr);
}

TEST(Executor, InterruptCheckThatNeverFiresChangesNothing) {
  int checks = 0;
  // The outer guard would stop at once, but only the innermost guard is polled.
  InterruptCheck outer([] { return true; }, 1ms);
  {
    InterruptCheck inner([&checks] { return ++checks, false; }, 1ms);
    Executor ex;
    // Ready work never waits, so it is never checked.
    EXPECT_EQ(ex.block_on(nested(50)), 50);
    EXPECT_EQ(checks, 0);
    std::vector<Task<int>> tasks;
    tasks.push_back(value_after(1, 30ms));
    tasks.push_back(value_after(2, 10ms));
    EXPECT_EQ(ex.block_on(when_all(std::move(tasks))), (std::vector<int>{1, 2}));
    // The 30 ms wait spans many 1 ms periods, so the inner check ran and kept answering false.
    EXPECT_GE(checks, 1);
  }
  // Destroying the inner guard reinstates the outer one as current.
  EXPECT_EQ(InterruptCheck::current(), &outer);
}

TEST(Executor, NestedBlockOnUsesAFreshExecutor) {
  Executor outer;
  auto body = [&outer]() -> Task<int> {
    EXPECT_EQ(Executor::current(), &outer);
    Executor inner;
    int v = inner.block_on(value_after(4, 1ms));
    EXPECT_EQ(Executor::current(), &outer);
    // Running block_on on the executor driving this task is rejected, while a fresh inner executor
    // above worked.
    EXPECT_THROW(outer.block_on(value_after(1, 0ms)), std::logic_error);
    co_return v;
  };
  EXPECT_EQ(outer.block_on(body()), 4);
}

// A gate that opens when `n` parties have arrived; a party that waits too long gives up (false).
class Meeting {
 public:
  // left_ counts parties still to arrive; the gate is open once it reaches zero.
  explicit Meeting(int n) : left_(n) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    // The last arrival wakes the waiters; earlier ones wait on the predicate, so a party arriving
    // after the gate opened passes at once.
    if (--left_ == 0) cv_.notify_all();
    // Returns false after 5 s, so a job that never meets the others fails the count instead of
    // hanging the test.
    return cv_.wait_for(lock, 5s, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int left_;
};

Task<void> blocking(std::function<void()> job) {
  co_await run_blocking(std::move(job));
}

TEST(RunBlocking, AloneItRunsOnTheExecutorsThread) {
  Executor ex;
  std::thread::id ran_on;
  // With only this task, the executor is idle when run_blocking starts, so the job runs inline.
  ex.block_on(blocking([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(RunBlocking, JobsAwaitedTogetherOverlapOnWorkers) {
  // Each job waits until all have started: they can only finish if they run at the same time.
  constexpr int kJobs = 8;
  Meeting meeting(kJobs);
  std::atomic<int> met{0};
  std::mutex ids_mutex;
  std::vector<std::thread::id> ids;
  std::vector<Task<void>> jobs;
  for (int i = 0; i < kJobs; ++i)
    jobs.push_back(blocking([&] {
      // met reaches kJobs only if all eight jobs ran at the same time; a job run after another
      // would time out at the meeting and not count.
      if (meeting.arrive_and_wait()) ++met;
      std::lock_guard lock(ids_mutex);
      ids.push_back(std::this_thread::get_id());
    }));
  Executor ex;
  ex.block_on(when_all(std::move(jobs)));
  EXPECT_EQ(met.load(), kJobs);
  // None ran inline: an inline job would block the executor thread until its meeting timed out,
  // leaving met short.
  for (auto id : ids) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(RunBlocking, AJobsExceptionReachesItsCallerFromAWorker) {
  std::vector<Task<void>> jobs;
  // Thrown on whichever thread ran the job, stored in the slot when that was a worker, and
  // rethrown in the awaiting coroutine.
  jobs.push_back(blocking([] { throw std::runtime_error("from a worker"); }));
  jobs.push_back(blocking([] {}));
  Executor ex;
  EXPECT_THROW(
      {
        try {
          ex.block_on(when_all(std::move(jobs)));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "from a worker");
          throw;
        }
      },
      std::runtime_error);
}

TEST(RunBlocking, AnInterruptedCallStartsNoQueuedJobAndWaitsForRunningOnes) {
  // More jobs than workers: the first kMaxThreads block until the call is interrupted, the rest stay
  // queued.
  const int jobs_count = static_cast<int>(WorkerPool::kMaxThreads) + 4;
  std::atomic<int> started{0}, finished{0};
  std::atomic<bool> release{false};
  std::vector<Task<void>> jobs;
  for (int i = 0; i < jobs_count; ++i)
    jobs.push_back(blocking([&] {
      ++started;
      while (!release) std::this_thread::sleep_for(1ms);
      ++finished;
    }));
  {
    // Declared before the check, so the executor is destroyed last. Its pool then drops the queued
    // jobs and joins the workers only after release lets the running ones finish.
    Executor ex;
    // Trips once all kMaxThreads workers have started jobs, which leaves four jobs queued.
    InterruptCheck check([&] { return started >= static_cast<int>(WorkerPool::kMaxThreads); }, 5ms);
    EXPECT_THROW(ex.block_on(when_all(std::move(jobs))), Interrupted);
    // Only now, with the call unwound, let the running jobs end: the workers freed by them find
    // the queued jobs abandoned.
    release = true;
  }
  // The executor is gone: every job that started has ended, and no queued job started later.
  EXPECT_EQ(started.load(), finished.load());
  // Exactly the cap started: the four queued jobs were run neither by the freed workers nor by the
  // pool being destroyed.
  EXPECT_EQ(started.load(), static_cast<int>(WorkerPool::kMaxThreads));
}

}  // namespace
}  // namespace velmora::async
