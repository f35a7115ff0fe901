/*
 * Runs coroutines on one thread. block_on's loop resumes the direct transfer target next_ first,
 * then the FIFO ready queue. When both are empty, wait_for_work fires due timers or waits in an
 * I/O driver poll, on the posts condition variable, or in a plain sleep. A thread-local pointer
 * names the executor driving this thread, so awaiters and hand_off find it without being passed
 * it. run_blocking counts each outstanding worker hand-back in expected_posts_, which tells the
 * executor a wake-up may still come. Interrupt guards form a thread-local stack whose top is
 * polled while waiting and by check_interrupt.
 */
#include "async/executor.hpp"

#include <cxxabi.h>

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
// Inside a running executor, h is parked in next_ and a no-op coroutine is returned, so the
// current resume unwinds back to run_until_done's loop, which resumes h from there. Await chains
// thus do not nest on the stack. With no executor, h is resumed by direct symmetric transfer.
std::coroutine_handle<> hand_off(std::coroutine_handle<> h) noexcept {
  Executor* ex = tl_current;
  if (!ex) return h;
  ex->next_ = h;
  return std::noop_coroutine();
}
}  // namespace detail

IoDriver::~IoDriver() = default;

// A period below 1 ms is raised to 1 ms, so a zero period cannot poll on every wait. The first
// check is due one period from now, and the outer guard is saved so the destructor can reinstate
// it.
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

// Once tripped, it throws without asking the check again. Otherwise the check runs only when due,
// and the next due time counts from now, so periods missed during long work do not queue up.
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

Executor::Executor() = default;

Executor::~Executor() {
  workers_.reset();
}

void Executor::post(std::coroutine_handle<> h) {
  {
    std::lock_guard lock(posts_mutex_);
    posts_.push_back(h);
    has_posts_.store(true, std::memory_order_release);
  }
  posts_cv_.notify_one();
  if (io_) io_->wake();
}

// The atomic flag lets the loop skip the mutex when nothing is posted. Example: two hand-backs
// waiting move to ready_ and lower expected_posts_ from 2 to 0.
bool Executor::take_posts() {
  if (!has_posts_.load(std::memory_order_acquire)) return false;
  std::vector<std::coroutine_handle<>> taken;
  {
    std::lock_guard lock(posts_mutex_);
    taken.swap(posts_);
    has_posts_.store(false, std::memory_order_relaxed);
  }
  expected_posts_.fetch_sub(static_cast<std::int64_t>(taken.size()), std::memory_order_relaxed);
  for (auto h : taken) ready_.push_back(h);
  return !taken.empty();
}

bool Executor::idle() const noexcept {
  // Besides no ready work, idle also requires no timer, no expected hand-back and no I/O in
  // flight. A job run inline would keep any of these from being served until it ends.
  return ready_.empty() && !next_ && timers_.empty() && expected_posts_.load(std::memory_order_relaxed) == 0 &&
         !(io_ && io_->has_pending());
}

WorkerPool& Executor::workers() {
  if (!workers_) workers_ = std::make_unique<WorkerPool>();
  return *workers_;
}

void Executor::schedule_at(Clock::time_point deadline, std::coroutine_handle<> h) {
  timers_.push(Timer{deadline, timer_seq_++, h});
}

void Executor::run_until_done(std::coroutine_handle<> root) {
  // Re-entering this executor would nest its loop inside one of its own tasks. Restore reinstates
  // the outer executor, or nullptr, even when the loop throws.
  if (tl_current == this) throw std::logic_error("block_on called from a task of the same executor");
  struct Restore {
    Executor* prev;
    ~Restore() { tl_current = prev; }
  } restore{tl_current};
  tl_current = this;

  ready_.push_back(root);
  // Stops as soon as the root is done, even if other handles are still queued.
  while (!root.done()) {
    // A pending direct transfer always runs before anything in ready_.
    std::coroutine_handle<> h = std::exchange(next_, {});
    if (!h) {
      if (ready_.empty() && !take_posts()) {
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
  // Equal deadlines fire in scheduling order, because Timer compares seq as the tie-breaker.
  while (!timers_.empty() && timers_.top().deadline <= now) {
    ready_.push_back(timers_.top().handle);
    timers_.pop();
    fired = true;
  }
  return fired;
}

void Executor::wait_for_work() {
  // Timers that just fired are work already, so the loop resumes them without blocking.
  if (fire_expired_timers()) return;
  const bool io = io_ && io_->has_pending();
  const bool posts = expected_posts_.load(std::memory_order_relaxed) > 0;
  // No timer, no pending I/O and no expected hand-back means nothing can ever resume the task.
  if (timers_.empty() && !io && !posts)
    throw std::logic_error("block_on: the task waits on nothing that can wake it");
  InterruptCheck* interrupt = tl_interrupt;
  // Polled before blocking, so a tripped or due check throws Interrupted instead of starting
  // another wait.
  if (interrupt) interrupt->poll();
  // Wake for the nearest timer, and in time for the next interrupt check.
  std::optional<Clock::time_point> until;
  if (!timers_.empty()) until = timers_.top().deadline;
  if (interrupt && (!until || interrupt->due() < *until)) until = interrupt->due();
  if (io) {
    // Round up so a sub-millisecond remainder does not turn into a busy loop.
    auto wait = std::chrono::milliseconds(1000);
    if (until) {
      // Example: the nearest deadline 2.3 ms away gives a 3 ms poll; a deadline already passed
      // gives 0.
      wait = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
      if (wait.count() < 0) wait = std::chrono::milliseconds(0);
    }
    io_->poll(wait);
  } else if (posts) {
    std::unique_lock lock(posts_mutex_);
    auto posted = [this] { return !posts_.empty(); };
    if (until) {
      // The predicate tests posts_ under the lock, so a post made before the wait is not missed.
      // wait_until also returns at the timer or interrupt deadline without a post.
      posts_cv_.wait_until(lock, *until, posted);
    } else {
      posts_cv_.wait(lock, posted);
    }
  } else {
    // Reached only with timers still queued (the throw above rules out the rest), so until is
    // always set here.
    std::this_thread::sleep_until(*until);
  }
  // Whatever ended the wait, hand-backs and due timers are moved to ready_ for the loop to find.
  take_posts();
  fire_expired_timers();
}

// Queued jobs are discarded without running; only jobs already running are waited for, through
// join.
WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    // A thread starts only when queued jobs outnumber idle workers, up to kMaxThreads. Example:
    // with 0 idle and 1 queued, a thread starts; with 1 idle and 1 queued, none does.
    if (idle_ < queue_.size() && threads_.size() < kMaxThreads) threads_.emplace_back([this] { work(); });
  }
  cv_.notify_one();
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    // idle_ counts exactly the workers blocked here, which submit uses to decide whether to spawn.
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_) return;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    // The job's captures, including the slot, are released before the lock is retaken.
    job = nullptr;
    lock.lock();
  }
}

namespace {

// What a job run on a worker and the coroutine waiting for it share.
struct BlockingSlot {
  std::mutex mutex;
  bool abandoned = false;  // the waiting coroutine is gone: do not start, do not hand back
  bool handed_back = false;
  std::exception_ptr error;
};

struct BlockingAwaiter {
  std::shared_ptr<BlockingSlot> slot;
  std::function<void()> job;
  Executor* executor = nullptr;
  bool resumed = false;

  BlockingAwaiter(std::shared_ptr<BlockingSlot> s, std::function<void()> j)
      : slot(std::move(s)), job(std::move(j)) {}
  BlockingAwaiter(const BlockingAwaiter&) = delete;
  BlockingAwaiter& operator=(const BlockingAwaiter&) = delete;
  // Destroyed after suspending but without being resumed means the awaiting frame was torn down,
  // for example by an interrupted block_on. The slot is marked so the job neither starts nor
  // posts. The expected post is dropped unless the job already posted, in which case take_posts
  // accounts for it.
  ~BlockingAwaiter() {
    if (!executor || resumed) return;
    std::lock_guard lock(slot->mutex);
    slot->abandoned = true;
    if (!slot->handed_back) executor->forget_post();
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    // The post is expected before the job is submitted, so a pending job always keeps the executor
    // waiting rather than reporting a task that nothing can wake.
    executor = &require_current();
    executor->expect_post();
    executor->workers().submit([slot = slot, job = std::move(job), ex = executor, h]() mutable {
      {
        std::lock_guard lock(slot->mutex);
        if (slot->abandoned) return;
      }
      try {
        job();
      } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: let it
      } catch (...) {
        slot->error = std::current_exception();
      }
      job = nullptr;
      // The abandoned check and post(h) happen under the same lock the destructor takes. So either
      // the hand-back is posted and recorded in handed_back, or the slot is abandoned and the
      // destroyed coroutine is never touched.
      std::lock_guard lock(slot->mutex);
      if (slot->abandoned) return;
      slot->handed_back = true;
      ex->post(h);
    });
  }
  void await_resume() {
    resumed = true;
    if (slot->error) std::rethrow_exception(slot->error);
  }
};

}  // namespace

Task<void> run_blocking(std::function<void()> job) {
  // With nothing else able to make progress, running inline loses nothing and skips the thread
  // hand-off. Example: a single run_blocking awaited alone runs on the executor's own thread.
  if (require_current().idle()) {
    job();
    co_return;
  }
  co_await BlockingAwaiter(std::make_shared<BlockingSlot>(), std::move(job));
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> h) const {
  require_current().schedule_at(deadline, h);
}

void YieldAwaiter::await_suspend(std::coroutine_handle<> h) const {
  require_current().schedule(h);
}

}  // namespace velmora::async
