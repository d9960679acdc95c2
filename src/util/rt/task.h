#pragma once
// The shared runtime and what a task needs of it: one io_context run by a few
// io threads, an elastic pool of blocking threads, run_blocking and
// spawn_detached. Waiting on a task from outside the runtime (block_on) and
// racing one against a timer (with_timeout) live in util/rt/runtime.h, which
// pulls in the heavy Asio headers; include that one only where they are used.
//
//   qb::rt::Runtime rt;                       // 4 io threads; installs itself as current
//
//   Task<Result<std::string>> load(std::filesystem::path path) {
//     auto job = [path] { return read_file(path); };
//     co_return co_await qb::rt::run_blocking(std::move(job));
//   }
//
// g++ 12 destroys a capturing lambda twice when the lambda expression appears
// inside a co_await expression (`co_await run_blocking([x] {...})`): name the
// lambda first, as above. Coroutine lambdas with captures must not be invoked
// as temporaries whose frame outlives them (spawn_detached(name, [x]() -> Task<void> {...}()));
// pass what they need as parameters of a coroutine function instead. For the
// same reason a member function is not a coroutine: its frame would keep
// `this`; it forwards to a coroutine that takes copies.
//   qb::rt::spawn_detached("trim logs", trim_logs());   // own strand; failure logged
//
// Which runtime is "the" runtime: the first Runtime constructed while none is
// installed becomes current (Runtime::current()) and stays so until it is
// destroyed. A second Runtime created while one is installed is a side runtime:
// it is usable through its own io()/new_strand(), but the free helpers
// (run_blocking, block_on, spawn_detached) always use the current one. The
// program creates its Runtime at start-up; tests create their own.
//
// Every task is spawned on its own strand: a strand serialises a task with its
// own `||`/`&&` branches and with cancels posted to it. Shared state is guarded
// by the locks of util/rt (async_mutex.h, keyed_locks.h, semaphore.h) or a
// std::mutex held for one step, never by sharing a strand.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.h"

namespace qb::rt {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Strand = asio::strand<asio::io_context::executor_type>;

class TaskGroup;

// True on the runtime's io threads. Every blocking entry point asserts it is false.
bool in_io_thread() noexcept;

// The elastic pool behind run_blocking: grows on demand up to `max_threads`,
// and a thread idle for `idle_timeout` exits. A fixed pool could deadlock,
// since blocking jobs wait on async locks whose holders await other blocking jobs.
class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  BlockingPool(unsigned max_threads, std::chrono::milliseconds idle_timeout);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job; starts a thread when no idle one can take it. Jobs must
  // not throw (run_blocking catches for them).
  void submit(Job job);
  // Runs every queued job to its end, then waits for all threads to exit.
  void shutdown();

  unsigned thread_count() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class Runtime {
 public:
  struct Options {
    unsigned io_threads = 4;
    unsigned blocking_max = 256;
    std::chrono::milliseconds blocking_idle = std::chrono::seconds(10);
  };

  Runtime() : Runtime(Options{}) {}
  explicit Runtime(unsigned io_threads, unsigned blocking_max = 256)
      : Runtime(Options{.io_threads = io_threads, .blocking_max = blocking_max}) {}
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The installed runtime; asserts there is one.
  static Runtime& current() noexcept;
  // The installed runtime, or null.
  static Runtime* installed() noexcept;

  asio::io_context& io() noexcept { return io_; }
  asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }
  Strand new_strand() { return asio::make_strand(io_); }
  BlockingPool& blocking() noexcept { return pool_; }
  // The group spawn_detached starts its tasks in: shutdown cancels it and
  // waits (within a limit) before the io threads stop.
  TaskGroup& tasks() noexcept { return *tasks_; }

  // Requested by stop_and_join: long blocking loops poll it so shutdown is quick.
  std::stop_token stop_token() const noexcept { return stop_source_.get_token(); }

  // Stops the io threads and joins them, destroys the pending task frames
  // (which frees the guards they hold, so blocking jobs waiting on those locks
  // can end), then lets the blocking jobs finish. Idempotent; must not be
  // called from an io thread of this runtime.
  void stop_and_join();

 private:
  // Exposes the shutdown that otherwise only the destructor runs.
  struct IoContext : asio::io_context {
    void destroy_pending() { shutdown(); }
  };

  void run_io_thread(unsigned index);

  IoContext io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  BlockingPool pool_;
  std::unique_ptr<TaskGroup> tasks_;
  std::stop_source stop_source_;
  std::vector<std::thread> threads_;
  std::once_flag stopped_;
};

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

// A job returning Result<X> gives Result<X>, anything else R gives Result<R>.
template <class R>
struct BlockingResult {
  using type = Result<R>;
};
template <class X>
struct BlockingResult<Result<X>> {
  using type = Result<X>;
};
template <class X>
struct BlockingResult<std::expected<X, Error>> {
  using type = Result<X>;
};

Error error_from_exception(std::exception_ptr e);
void log_task_failure(std::string_view name, std::exception_ptr e) noexcept;

template <class F>
auto invoke_catching(F& fn) noexcept -> typename BlockingResult<std::invoke_result_t<F&>>::type {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      fn();
      return {};
    } else {
      return fn();
    }
  } catch (...) {
    return std::unexpected(error_from_exception(std::current_exception()));
  }
}

}  // namespace detail

// Runs `fn` on a blocking thread and awaits its value; an exception becomes an
// Error (kind Internal). A job returning Result<X> gives Result<X> (not
// nested). Cancelling the awaiting task abandons the wait at once and yields an
// error of kind Cancelled, while the job runs on to its end: it owns its
// captures, so capture by value, never references into the awaiting frame.
// The captures are destroyed before the waiter resumes.
template <class F>
requires std::invocable<F&> Task<typename detail::BlockingResult<std::invoke_result_t<F&>>::type>
run_blocking(F fn) {
  using Value = typename detail::BlockingResult<std::invoke_result_t<F&>>::type;
  BlockingPool& pool = Runtime::current().blocking();

  auto initiate = [&pool](auto handler, F job) {
    using Handler = decltype(handler);
    struct Waiter {
      std::mutex mutex;
      std::optional<Handler> handler;
      asio::cancellation_slot slot;
    };
    auto waiter = std::make_shared<Waiter>();
    auto ex = asio::prefer(asio::get_associated_executor(handler, Runtime::current().executor()),
                           asio::execution::outstanding_work.tracked);
    waiter->slot = asio::get_associated_cancellation_slot(handler);
    waiter->handler.emplace(std::move(handler));

    // Both endings post here; the first to take the handler completes it. The
    // slot is cleared on the handler's executor, never inside its own callback.
    auto complete = [waiter, ex](Value value) {
      std::unique_lock lock(waiter->mutex);
      if (!waiter->handler) return;
      Handler h = std::move(*waiter->handler);
      waiter->handler.reset();
      lock.unlock();
      asio::post(ex, [waiter, h = std::move(h), value = std::move(value)]() mutable {
        if (waiter->slot.is_connected()) waiter->slot.clear();
        std::move(h)(std::move(value));
      });
    };

    if (waiter->slot.is_connected()) {
      waiter->slot.assign([complete](asio::cancellation_type type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) != asio::cancellation_type::none)
          complete(std::unexpected(
              Error(ErrorKind::Cancelled, "The operation was cancelled.", "run_blocking")));
      });
    }
    // The job and what it captured (a lock, a handle) are gone before its
    // value is handed over, so the waiter resumes after their release.
    pool.submit([complete, job = std::move(job)]() mutable {
      auto value = detail::invoke_catching(job);
      { [[maybe_unused]] auto done = std::move(job); }
      complete(std::move(value));
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Value)>(
      std::move(initiate), asio::use_awaitable, std::move(fn));
}

// Starts a task nobody awaits, in the current runtime's task group. It runs
// on its own strand (or `on`); when it ends with an exception, "<name>
// failed: <what>" is logged and nothing is rethrown. Once shutdown has
// cancelled the group, the task is dropped unstarted.
void spawn_detached(std::string_view name, Task<void> task);
void spawn_detached(std::string_view name, Strand on, Task<void> task);

}  // namespace qb::rt
