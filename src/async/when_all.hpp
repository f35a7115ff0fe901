#pragma once
// Awaiting many tasks together.
//
//   std::vector<async::Task<int>> tasks = ...;
//   std::vector<int> results = co_await async::when_all(std::move(tasks));
//
// Every task is started on the current executor and they interleave at their waiting
// points, so tasks that wait on timers or I/O overlap. Results come back in the order the
// tasks were given. When tasks throw, all of them still run to the end, and then the
// exception of the first thrower in list order is rethrown.
#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <vector>

#include "async/executor.hpp"
#include "async/task.hpp"

namespace velmora::async {

namespace detail {

// Lives in the when_all frame. A member that has not finished when that frame is destroyed
// (the computation was abandoned) is destroyed with it, so its frames are not leaked.
struct WhenAllShared {
  std::size_t remaining = 0;
  std::coroutine_handle<> waiter;
  std::vector<std::coroutine_handle<>> live;  // null once that member has finished
  WhenAllShared() = default;
  WhenAllShared(const WhenAllShared&) = delete;
  WhenAllShared& operator=(const WhenAllShared&) = delete;
  ~WhenAllShared() {
    for (auto h : live)
      if (h) h.destroy();
  }
};

// Drives one member of a when_all; destroys itself when done and wakes the waiter after
// the last member.
struct Branch {
  struct promise_type {
    WhenAllShared* shared = nullptr;
    std::size_t index = 0;
    Branch get_return_object() noexcept {
      return Branch{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    struct Final {
      bool await_ready() const noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        WhenAllShared* s = h.promise().shared;
        s->live[h.promise().index] = {};
        h.destroy();
        if (--s->remaining == 0) return hand_off(s->waiter);
        return std::noop_coroutine();
      }
      void await_resume() const noexcept {}
    };
    Final final_suspend() const noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }  // bodies catch everything
  };
  std::coroutine_handle<promise_type> handle;
};

struct StartBranches {
  WhenAllShared* shared;
  bool await_ready() const noexcept { return shared->live.empty(); }
  void await_suspend(std::coroutine_handle<> waiter) const;
  void await_resume() const noexcept {}
};

template <typename T>
Branch run_branch(Task<T> task, std::optional<T>* slot, std::exception_ptr* error) {
  try {
    T value = co_await std::move(task);
    slot->emplace(std::move(value));
  } catch (...) {
    *error = std::current_exception();
  }
}

Branch run_void_branch(Task<void> task, std::exception_ptr* error);

}  // namespace detail

template <typename T>
Task<std::vector<T>> when_all(std::vector<Task<T>> tasks) {
  std::vector<std::optional<T>> slots(tasks.size());
  std::vector<std::exception_ptr> errors(tasks.size());
  detail::WhenAllShared shared;
  shared.remaining = tasks.size();
  shared.live.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    detail::Branch b = detail::run_branch(std::move(tasks[i]), &slots[i], &errors[i]);
    b.handle.promise().shared = &shared;
    b.handle.promise().index = i;
    shared.live.push_back(b.handle);
  }
  tasks.clear();
  co_await detail::StartBranches{&shared};
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
  std::vector<T> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  co_return out;
}

// The same for tasks without a result.
Task<void> when_all(std::vector<Task<void>> tasks);

}  // namespace velmora::async
