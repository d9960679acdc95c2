#include "util/rt/task_group.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include <cassert>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include "util/rt/notify.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::rt {

struct TaskGroup::State {
  mutable std::mutex mutex;
  std::condition_variable all_ended;
  std::size_t running = 0;
  bool cancelled = false;
  std::shared_ptr<AsyncEvent> stop = std::make_shared<AsyncEvent>();
};

namespace {

bool is_abort(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// The task's own ending as a value: `||` waits for a success, so a task that
// threw would otherwise leave the race waiting for the stop.
Task<std::exception_ptr> ending_of(Task<void> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// The race cancels the task when the stop wins, and waits for it to unwind.
Task<void> until_stopped(Task<void> task, std::shared_ptr<AsyncEvent> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto ending = ending_of(std::move(task));
  auto stopped = stop->wait();
  auto first = co_await (std::move(ending) || std::move(stopped));
  if (first.index() == 0 && std::get<0>(first)) std::rethrow_exception(std::get<0>(first));
}

}  // namespace

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() = default;

bool TaskGroup::spawn(std::string_view name, Task<void> task) {
  return spawn(name, Runtime::current().new_strand(), std::move(task));
}

bool TaskGroup::spawn(std::string_view name, Strand on, Task<void> task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return false;
    ++state_->running;
  }
  auto ended = [state = state_, name = std::string(name)](std::exception_ptr e) {
    bool asked = false;
    {
      std::lock_guard lock(state->mutex);
      asked = state->cancelled;
      if (--state->running == 0) state->all_ended.notify_all();
    }
    if (e && !(asked && is_abort(e))) detail::log_task_failure(name, e);
  };
  asio::co_spawn(std::move(on), until_stopped(std::move(task), state_->stop), std::move(ended));
  return true;
}

void TaskGroup::cancel() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
  }
  state_->stop->set();
}

bool TaskGroup::cancel_and_wait(std::chrono::milliseconds limit) {
  assert(!in_io_thread() && "waiting for a task group on an io thread would block its tasks");
  cancel();
  std::unique_lock lock(state_->mutex);
  // With the runtime stopping or stopped no task can run to its end: the
  // limit would pass for nothing.
  const Runtime* runtime = Runtime::installed();
  if (runtime == nullptr || runtime->stop_token().stop_requested()) return state_->running == 0;
  return state_->all_ended.wait_for(lock, limit, [&] { return state_->running == 0; });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace qb::rt
