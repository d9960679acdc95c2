#pragma once
// The application's SQLite connection pool: a ceiling of open connections, a
// FIFO queue of takers with a take time-out, idle and lifetime limits, and a
// close that waits for every connection to come back.
//
//   auto pool = qb::db::PoolHandle(qb::db::PoolOptions{.path = db});
//   auto count = co_await pool.run([](qb::db::Connection& c) { return c.query_int64("..."); });
//   auto same = pool.run_sync([](qb::db::Connection& c) { ... });   // blocking threads
//
// Statements always run on a blocking thread: run() takes a connection
// asynchronously, then hands the work to run_blocking.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "db/connection.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::db {

// The text of a take that waited past the pool's time-out.
inline constexpr std::string_view kPoolTimeoutText =
    "pool timed out while waiting for an open connection";
inline constexpr std::string_view kPoolClosedText = "the database pool has been closed";

struct PoolOptions {
  std::filesystem::path path;
  std::uint32_t max_connections = 64;
  std::chrono::milliseconds acquire_timeout{10'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  // A take that waited longer is reported at warning level under the
  // connection-acquire target.
  std::chrono::milliseconds slow_acquire_threshold{2'000};
  AppConnectionSettings connection{};
  // The clock the idle and lifetime limits read; tests move it by hand.
  std::function<std::chrono::steady_clock::time_point()> now{};
};

namespace detail {
struct PoolState;
struct PooledConnection;
}  // namespace detail

// One connection taken from the pool; going out of scope gives it back. The
// connection itself is opened on first use, on the thread that uses it.
class Lease {
 public:
  Lease() noexcept;  // holds nothing
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  // Opens the connection when this is a fresh slot. Blocking threads only.
  Result<Connection*> connection();

 private:
  friend struct detail::PoolState;
  Lease(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<detail::PooledConnection> conn);

  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<detail::PooledConnection> conn_;
};

// A shared handle: copies are cheap and reach the same connections.
class PoolHandle {
 public:
  explicit PoolHandle(PoolOptions options);

  // The task holds its own copy of the handle.
  rt::Task<Result<Lease>> acquire() const { return acquire_from(*this); }
  Result<Lease> acquire_blocking() const;

  // Runs fn(Connection&) on a blocking thread with a taken connection. A fn
  // returning Result<X> gives Result<X>; any other R gives Result<R>. The
  // task holds its own copy of the handle, so it may be awaited after this
  // handle is gone.
  template <class F>
  auto run(F fn) const {
    return run_on(*this, std::move(fn));
  }

  // The blocking form for code already on a blocking thread.
  template <class F>
  auto run_sync(F fn) const ->
      typename rt::detail::BlockingResult<std::invoke_result_t<F&, Connection&>>::type {
    auto lease = acquire_blocking();
    if (!lease) return std::unexpected(std::move(lease).error());
    auto conn = lease->connection();
    if (!conn) return std::unexpected(std::move(conn).error());
    return call(fn, **conn);
  }

  // Closes the idle connections past their idle or lifetime limit, so a pool
  // that a burst filled shrinks even when nobody takes a connection again.
  // Blocking threads only. Returns how many were closed.
  std::size_t retire_idle() const;

  // Open connections, taken or not (reserved slots being opened included).
  std::uint32_t size() const;
  // Open connections that nobody holds.
  std::size_t idle() const;
  // Takers queued for a connection.
  std::size_t waiting() const;
  const PoolOptions& options() const;

  // Refuses new takes, fails every waiter, and returns once every connection
  // is back and closed.
  rt::Task<void> close() const { return close_of(*this); }
  void close_blocking() const;
  bool is_closed() const;

 private:
  // The coroutines behind the members: a member coroutine's frame would keep
  // `this`, which a caller may drop before awaiting the task.
  static rt::Task<Result<Lease>> acquire_from(PoolHandle pool);
  static rt::Task<void> close_of(PoolHandle pool);

  template <class F>
  static auto run_on(PoolHandle pool, F fn) -> rt::Task<
      typename rt::detail::BlockingResult<std::invoke_result_t<F&, Connection&>>::type> {
    using Value = typename rt::detail::BlockingResult<std::invoke_result_t<F&, Connection&>>::type;
    auto taken = co_await acquire_from(std::move(pool));
    if (!taken) co_return std::unexpected(std::move(taken).error());
    // Named, not a temporary inside the co_await: g++ 12 mishandles
    // temporaries with non-trivial destructors in await expressions.
    auto job = [held = std::move(*taken), work = std::move(fn)]() mutable -> Value {
      auto conn = held.connection();
      if (!conn) return std::unexpected(std::move(conn).error());
      return call(work, **conn);
    };
    Value result = co_await rt::run_blocking(std::move(job));
    co_return result;
  }

  template <class F>
  static auto call(F& fn, Connection& conn) ->
      typename rt::detail::BlockingResult<std::invoke_result_t<F&, Connection&>>::type {
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Connection&>>) {
      fn(conn);
      return {};
    } else {
      return fn(conn);
    }
  }

  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace qb::db
