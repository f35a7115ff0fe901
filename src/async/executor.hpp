#pragma once
// The single-threaded executor, its timers and the seam for an I/O driver.
//
//   async::Executor ex;
//   int v = ex.block_on(compute());   // drives compute() and everything it awaits
//
// block_on runs every coroutine of the computation on the calling thread. Coroutines that
// are ready run first, in the order they were scheduled; when none is ready, the executor
// waits for the nearest timer, or, when an I/O driver has transfers in flight, inside the
// driver's poll bounded by that timer.
//
// I/O seam: an HTTP layer implements IoDriver (on a curl multi handle, for instance). A
// coroutine that starts a transfer registers it with the driver, stores its own handle and
// suspends; the driver's poll, called by the executor, performs I/O and hands each
// coroutine whose transfer finished back through Executor::current()->schedule(handle).
// has_pending() tells the executor that such a wake-up may still come, so it must not give
// up on a task that is not ready.
//
// Interruption: a caller that must be able to abandon a computation (a user pressing
// Ctrl-C) installs an InterruptCheck for the duration of its block_on. While the executor
// waits it calls the check a few times a second; when the check answers true, block_on
// throws Interrupted, and unwinding it destroys the computation's coroutine frames, which
// releases what they held (an HTTP transfer is closed); pending timers go with the executor.
//
// Blocking calls: run_blocking(job) runs a job that may block (a caller-given function) without
// stalling the executor: on the executor's own thread when nothing else could run meanwhile, else
// on one of a few worker threads the executor owns, which hand the waiting coroutine back through
// post(). An executor waits for such a hand-back as it waits for a timer.
//
// Nothing else here is thread-safe: an executor and its driver are used from one thread. A
// task may run block_on on a fresh executor of its own (it then blocks its caller's
// executor for that time); running block_on again on the executor that is driving it is
// an error.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "async/task.hpp"

namespace velmora::async {

// Thrown out of block_on when the thread's InterruptCheck asks to stop. Deliberately not a
// std::exception: code that turns faults into data (a failing tool, a failing node) must
// let it through.
struct Interrupted {};

// Installs `check` for this thread until the guard is destroyed (guards nest; the inner one
// wins). Every block_on on the thread calls it while waiting, at most once per `period`, and
// never sleeps longer than that between two calls. Once it has answered true it is not
// called again and every later wait throws Interrupted at once.
class InterruptCheck;
// For long computations that never wait: calls the thread's check when it is due (a clock read
// otherwise) and throws Interrupted when it asks to stop.
void check_interrupt();

class InterruptCheck {
 public:
  InterruptCheck(std::function<bool()> check, std::chrono::milliseconds period);
  InterruptCheck(const InterruptCheck&) = delete;
  InterruptCheck& operator=(const InterruptCheck&) = delete;
  ~InterruptCheck();

  // The check installed on this thread, or nullptr.
  static InterruptCheck* current() noexcept;
  bool tripped() const noexcept { return tripped_; }

 private:
  friend class Executor;
  friend void check_interrupt();
  using Clock = std::chrono::steady_clock;
  // Calls the check when it is due; throws Interrupted when it asks to stop.
  void poll();
  // The latest moment the executor may wait until before polling again.
  Clock::time_point due() const noexcept { return due_; }

  std::function<bool()> check_;
  std::chrono::milliseconds period_;
  Clock::time_point due_;
  InterruptCheck* previous_;
  bool tripped_ = false;
};

class IoDriver {
 public:
  virtual ~IoDriver();
  // True while some transfer has not yet scheduled its waiting coroutine.
  virtual bool has_pending() const = 0;
  // Makes I/O progress, waiting at most max_wait for something to happen, and schedules
  // the coroutines whose operations completed.
  virtual void poll(std::chrono::milliseconds max_wait) = 0;
  // Ends a poll in progress early; called from any thread.
  virtual void wake() = 0;
};

class WorkerPool;

class Executor {
 public:
  using Clock = std::chrono::steady_clock;

  Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // Waits for the jobs its workers are running (none is started any more).
  ~Executor();

  // The executor running block_on on this thread, or nullptr outside any.
  static Executor* current() noexcept;

  // The driver is not owned; it must outlive every block_on that uses it.
  void set_io_driver(IoDriver* driver) noexcept { io_ = driver; }
  IoDriver* io_driver() const noexcept { return io_; }

  // Queues a suspended coroutine to be resumed by the running block_on.
  void schedule(std::coroutine_handle<> h) { ready_.push_back(h); }
  // Resumes h once the deadline has passed.
  void schedule_at(Clock::time_point deadline, std::coroutine_handle<> h);

  // Hand-backs from other threads: expect_post() on this thread before a coroutine waits for
  // one; post(h) from any thread queues h and wakes the executor; forget_post() when a wait ends
  // without its hand-back (its coroutine was destroyed).
  void expect_post() noexcept { expected_posts_.fetch_add(1, std::memory_order_relaxed); }
  void post(std::coroutine_handle<> h);
  void forget_post() noexcept { expected_posts_.fetch_sub(1, std::memory_order_relaxed); }
  // True when no coroutine is ready and nothing is under way: a blocking job may as well run
  // on this thread.
  bool idle() const noexcept;
  // The executor's worker threads, started on first use.
  WorkerPool& workers();

  // Runs the task to completion on this thread and returns its result, rethrowing what it
  // threw. Throws std::logic_error when the task waits on something that nothing can wake
  // (no ready coroutine, no timer, no pending I/O), and Interrupted when the thread's
  // InterruptCheck asks to stop; either way the task's frames are destroyed first.
  template <typename T>
  T block_on(Task<T> task) {
    if (task.handle_) run_until_done(task.handle_);
    return task.take();
  }

 private:
  struct Timer {
    Clock::time_point deadline;
    std::uint64_t seq;
    std::coroutine_handle<> handle;
    bool operator>(const Timer& o) const {
      return deadline != o.deadline ? deadline > o.deadline : seq > o.seq;
    }
  };

  friend std::coroutine_handle<> detail::hand_off(std::coroutine_handle<> h) noexcept;
  void run_until_done(std::coroutine_handle<> root);
  void wait_for_work();
  bool fire_expired_timers();
  // Moves posted hand-backs to the ready queue; true when there were any.
  bool take_posts();

  // The target of the latest transfer between a task and its awaiter; runs before ready_.
  std::coroutine_handle<> next_;
  std::deque<std::coroutine_handle<>> ready_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::uint64_t timer_seq_ = 0;
  IoDriver* io_ = nullptr;

  std::atomic<std::int64_t> expected_posts_{0};
  std::atomic<bool> has_posts_{false};
  std::mutex posts_mutex_;
  std::condition_variable posts_cv_;
  std::vector<std::coroutine_handle<>> posts_;
  // Last, so that it is destroyed (its threads joined) before anything a job could post to.
  std::unique_ptr<WorkerPool> workers_;
};

// Threads that run blocking jobs for one executor: started as needed up to a cap, each taking
// the oldest queued job. Destroying the pool drops the queued jobs and waits for running ones.
class WorkerPool {
 public:
  static constexpr std::size_t kMaxThreads = 32;

  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  void submit(std::function<void()> job);

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// Runs a job that may block and resumes the caller when it has ended, rethrowing what it threw.
// The job runs on the executor's thread when nothing else could run meanwhile (a run that does
// one thing at a time pays no thread hand-off), else on a worker. A job that has not started when
// its caller is destroyed never runs.
Task<void> run_blocking(std::function<void()> job);

// Suspends the awaiting coroutine until the deadline; the executor runs others meanwhile.
struct SleepAwaiter {
  Executor::Clock::time_point deadline;
  bool await_ready() const noexcept { return deadline <= Executor::Clock::now(); }
  void await_suspend(std::coroutine_handle<> h) const;
  void await_resume() const noexcept {}
};

inline SleepAwaiter sleep_until(Executor::Clock::time_point deadline) {
  return SleepAwaiter{deadline};
}
inline SleepAwaiter sleep_for(std::chrono::nanoseconds duration) {
  return SleepAwaiter{Executor::Clock::now() + duration};
}

// Lets every coroutine that is ready now run before the awaiting one continues.
struct YieldAwaiter {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const;
  void await_resume() const noexcept {}
};
inline YieldAwaiter yield_now() {
  return {};
}

}  // namespace velmora::async
