/*
 * Implements when_all for tasks without a result and starts the branches of every when_all. Each
 * task is wrapped in a self-destroying Branch that stores its exception in its own slot. The
 * caller resumes after the last branch finishes, then rethrows the first stored error in list
 * order.
 */
#include "async/when_all.hpp"

#include <stdexcept>

namespace velmora::async {
namespace detail {

void StartBranches::await_suspend(std::coroutine_handle<> waiter) const {
  Executor* ex = Executor::current();
  // Branches are only scheduled here, never resumed directly, so an executor must be running to
  // drive them.
  if (!ex) throw std::logic_error("when_all awaited outside Executor::block_on");
  shared->waiter = waiter;
  for (auto h : shared->live) ex->schedule(h);
}

Branch run_void_branch(Task<void> task, std::exception_ptr* error) {
  try {
    co_await std::move(task);
  } catch (...) {
    *error = std::current_exception();
  }
}

}  // namespace detail

Task<void> when_all(std::vector<Task<void>> tasks) {
  std::vector<std::exception_ptr> errors(tasks.size());
  detail::WhenAllShared shared;
  shared.remaining = tasks.size();
  shared.live.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    detail::Branch b = detail::run_void_branch(std::move(tasks[i]), &errors[i]);
    b.handle.promise().shared = &shared;
    b.handle.promise().index = i;
    shared.live.push_back(b.handle);
  }
  tasks.clear();
  // With no tasks, await_ready sees an empty live list and this does not suspend. Otherwise the
  // final awaiter of the last branch hands control back here.
  co_await detail::StartBranches{&shared};
  for (auto& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace velmora::async
