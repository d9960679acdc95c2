#include "util/rt/task.h"

#include <pthread.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "util/rt/error_hook.h"
#include "util/rt/task_group.h"

namespace qb::rt {
namespace {

constexpr std::string_view kTarget = "quillbark_lib::rt";

thread_local bool t_io_thread = false;
std::atomic<Runtime*> g_current{nullptr};

void name_thread(const char* name) noexcept {
  pthread_setname_np(pthread_self(), name);
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

bool in_io_thread() noexcept {
  return t_io_thread;
}

struct BlockingPool::State {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable all_exited;
  std::deque<Job> queue;
  // Every worker's thread stays joinable: a thread's exit (the destructors of
  // its thread-local state, some of them a library's) must be over before
  // shutdown returns, or it runs on into the program's exit. A worker that
  // leaves hands its own handle over and joins the one handed over before it.
  std::unordered_map<std::thread::id, std::thread> running;
  std::optional<std::thread> last_exited;
  unsigned threads = 0;
  unsigned idle = 0;
  unsigned max_threads;
  std::chrono::milliseconds idle_timeout;
  bool stopping = false;

  // Runs until idle for too long, or until shutdown with nothing left queued.
  static void worker(std::shared_ptr<State> self) {
    name_thread("qb-blocking");
    std::unique_lock lock(self->mutex);
    for (;;) {
      if (self->queue.empty()) {
        if (self->stopping) break;
        ++self->idle;
        bool woke = self->work_ready.wait_for(
            lock, self->idle_timeout, [&] { return !self->queue.empty() || self->stopping; });
        --self->idle;
        if (!woke) break;
        continue;
      }
      Job job = std::move(self->queue.front());
      self->queue.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
    auto own = self->running.extract(std::this_thread::get_id());
    std::optional<std::thread> before = std::exchange(self->last_exited, std::move(own.mapped()));
    if (--self->threads == 0) self->all_exited.notify_all();
    lock.unlock();
    if (before) before->join();
  }
};

BlockingPool::BlockingPool(unsigned max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()) {
  state_->max_threads = std::max(1u, max_threads);
  state_->idle_timeout = idle_timeout;
}

BlockingPool::~BlockingPool() {
  shutdown();
}

void BlockingPool::submit(Job job) {
  std::unique_lock lock(state_->mutex);
  state_->queue.push_back(std::move(job));
  // Woken idle threads still count as idle until they retake the lock, so more
  // queued jobs than idle threads means some job has no thread coming for it.
  if (state_->queue.size() > state_->idle && state_->threads < state_->max_threads) {
    ++state_->threads;
    // Started under the lock, so the handle is in place before the worker can
    // look for it on its way out.
    std::thread worker(State::worker, state_);
    const auto id = worker.get_id();
    state_->running.emplace(id, std::move(worker));
  } else {
    lock.unlock();
    state_->work_ready.notify_one();
  }
}

void BlockingPool::shutdown() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->work_ready.notify_all();
  state_->all_exited.wait(lock, [&] { return state_->threads == 0; });
  // The last worker to leave joined the one before it, and so on down.
  std::optional<std::thread> last = std::exchange(state_->last_exited, std::nullopt);
  lock.unlock();
  if (last) last->join();
}

unsigned BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

Runtime::Runtime(Options options)
    : work_(asio::make_work_guard(io_)),
      pool_(options.blocking_max, options.blocking_idle),
      tasks_(std::make_unique<TaskGroup>()) {
  Runtime* none = nullptr;
  g_current.compare_exchange_strong(none, this);
  unsigned n = std::max(1u, options.io_threads);
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this, i] { run_io_thread(i); });
}

Runtime::~Runtime() {
  stop_and_join();
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

Runtime& Runtime::current() noexcept {
  Runtime* rt = g_current.load(std::memory_order_acquire);
  assert(rt != nullptr && "no runtime installed");
  return *rt;
}

Runtime* Runtime::installed() noexcept {
  return g_current.load(std::memory_order_acquire);
}

void Runtime::run_io_thread(unsigned index) {
  std::string name = "qb-io-" + std::to_string(index);
  name_thread(name.c_str());
  t_io_thread = true;
  // A failing handler must not end an io thread: log it and keep running.
  for (;;) {
    try {
      io_.run();
      break;
    } catch (...) {
      report_error(kTarget, "io thread caught an exception: " + describe(std::current_exception()));
    }
  }
  t_io_thread = false;
}

void Runtime::stop_and_join() {
  std::call_once(stopped_, [this] {
    assert(!in_io_thread() || std::none_of(threads_.begin(), threads_.end(), [](auto& t) {
      return t.get_id() == std::this_thread::get_id();
    }));
    stop_source_.request_stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    io_.destroy_pending();
    pool_.shutdown();
  });
}

namespace detail {

Error error_from_exception(std::exception_ptr e) {
  return Error(ErrorKind::Internal, "An unexpected internal error occurred.", describe(e));
}

void log_task_failure(std::string_view name, std::exception_ptr e) noexcept {
  try {
    std::string what = describe(e);
    report_error(kTarget, fmt::format("{} failed: {}", name, what));
  } catch (...) {
  }
}

}  // namespace detail

void spawn_detached(std::string_view name, Task<void> task) {
  spawn_detached(name, Runtime::current().new_strand(), std::move(task));
}

void spawn_detached(std::string_view name, Strand on, Task<void> task) {
  // Refused once shutdown has cancelled the runtime's tasks: said, so that a
  // clean-up started that late is not lost without a trace.
  if (!Runtime::current().tasks().spawn(name, std::move(on), std::move(task)))
    report_error(kTarget, fmt::format("{} not started: the runtime is stopping", name));
}

}  // namespace qb::rt
