#pragma once
// Lazy coroutine task.
//
// A Task<T> does nothing until it is awaited (or handed to Executor::block_on). Awaiting a
// task transfers control to it, and a finishing task transfers straight back to its
// awaiter, without interleaving other work. Under an executor each transfer goes back to
// the executor's loop, which resumes the target next: compilers do not always turn
// symmetric transfer into a tail call (g++ with sanitizers or without optimisation), and
// this way chains of nested awaits of any depth run in constant native stack.
// Exceptions thrown inside a task are rethrown at the co_await that consumes it.
//
// Keep uses plain: store co_await results in locals rather than nesting them inside
// larger expressions (g++ 12 has bugs with temporaries around co_await).
#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace velmora::async {

class Executor;

namespace detail {

// Makes h the very next coroutine the running executor resumes and returns the handle to
// transfer to now (a no-op one); outside any executor, returns h itself.
std::coroutine_handle<> hand_off(std::coroutine_handle<> h) noexcept;

struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  template <typename Promise>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> h) noexcept {
    auto next = h.promise().continuation;
    return next ? hand_off(next) : std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::PromiseBase {
    std::optional<T> value;
    Task get_return_object() noexcept { return Task(Handle::from_promise(*this)); }
    void return_value(T v) { value.emplace(std::move(v)); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  // A task that is already complete: awaiting it yields `value` without suspending and
  // without allocating a coroutine frame.
  static Task ready(T value) {
    Task t;
    t.ready_.emplace(std::move(value));
    return t;
  }

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})), ready_(std::move(other.ready_)) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
      ready_ = std::move(other.ready_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  struct Awaiter {
    Task& task;
    bool await_ready() const noexcept { return !task.handle_; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
      task.handle_.promise().continuation = awaiter;
      return detail::hand_off(task.handle_);
    }
    T await_resume() { return task.take(); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{*this}; }
  Awaiter operator co_await() & noexcept { return Awaiter{*this}; }

 private:
  friend class Executor;
  Task() = default;
  explicit Task(Handle h) noexcept : handle_(h) {}
  void reset() noexcept {
    if (handle_) handle_.destroy();
    handle_ = {};
  }
  // The result of a finished (or ready) task; rethrows what the task threw.
  T take() {
    if (!handle_) return std::move(*ready_);
    auto& p = handle_.promise();
    if (p.error) std::rethrow_exception(p.error);
    return std::move(*p.value);
  }

  Handle handle_;
  std::optional<T> ready_;
};

template <>
class [[nodiscard]] Task<void> {
 public:
  struct promise_type : detail::PromiseBase {
    Task get_return_object() noexcept { return Task(Handle::from_promise(*this)); }
    void return_void() noexcept {}
  };
  using Handle = std::coroutine_handle<promise_type>;

  static Task ready() { return Task(); }

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  struct Awaiter {
    Task& task;
    bool await_ready() const noexcept { return !task.handle_; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
      task.handle_.promise().continuation = awaiter;
      return detail::hand_off(task.handle_);
    }
    void await_resume() { task.take(); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{*this}; }
  Awaiter operator co_await() & noexcept { return Awaiter{*this}; }

 private:
  friend class Executor;
  Task() = default;
  explicit Task(Handle h) noexcept : handle_(h) {}
  void reset() noexcept {
    if (handle_) handle_.destroy();
    handle_ = {};
  }
  void take() {
    if (handle_ && handle_.promise().error) std::rethrow_exception(handle_.promise().error);
  }

  Handle handle_;
};

}  // namespace velmora::async
