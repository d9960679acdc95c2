#pragma once
// The registry of pools by connection string, and the accesses every database
// user goes through: app_pool (the lookup through the application's state),
// with_app_db_pool (one operation on the application pool, reporting a
// saturated pool) and acquire_db_conn_with_backoff (the same, retried while
// the take times out).

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "db/pool.h"
#include "log/log.h"
#include "util/error.h"
#include "util/rt/sleep.h"
#include "util/rt/task.h"

namespace qb::db {

inline constexpr std::string_view kAppDbKey = "sqlite:quillbark.db";
inline constexpr std::string_view kAppDbNotInitializedText =
    "quillbark.db connection not initialized";
inline constexpr std::string_view kNoDbStateText = "no database state registered";
inline constexpr std::string_view kPoolSaturationWarning =
    "quillbark.db pool acquire TIMED OUT — saturation telemetry (size==max && idle==0 => raise "
    "QUILLBARK_DB_MAX_CONNECTIONS)";
inline constexpr std::string_view kPoolRetryWarning =
    "root_owner: pool acquire timed out, retrying with backoff";
inline constexpr int kBackoffMaxAttempts = 3;
// Not the connection-acquire target, which the default filter holds back to
// errors: the saturation telemetry must reach the log.
inline constexpr std::string_view kPoolLogTarget = "quillbark::db::pool";

using PoolMap = std::map<std::string, PoolHandle, std::less<>>;

// Held only for a lookup and a handle copy, never across an await.
struct PoolRegistry {
  mutable std::shared_mutex mutex;
  PoolMap pools;

  void install(std::string_view key, PoolHandle pool) {
    std::unique_lock lock(mutex);
    pools.insert_or_assign(std::string(key), std::move(pool));
  }
};

// The application's pool, or null. The caller holds the registry's read lock
// while it uses the pointer.
inline const PoolHandle* app_db_pool(const PoolMap& pools) {
  auto it = pools.find(kAppDbKey);
  return it == pools.end() ? nullptr : &it->second;
}

// Why the application's pool could not be had: the application's state holds
// no pool registry yet, or the registry holds no application pool yet.
enum class AppPoolGap { NoState, NoPool };
using AppPool = std::expected<PoolHandle, AppPoolGap>;

// The application's pool in a registry already looked up, as a copy of its
// handle: no lock is held once this returns.
inline AppPool app_pool(const PoolRegistry& registry) {
  std::shared_lock lock(registry.mutex);
  const PoolHandle* pool = app_db_pool(registry.pools);
  if (pool == nullptr) return std::unexpected(AppPoolGap::NoPool);
  return *pool;
}

// The state objects the application registers by type (ManagedState, a layer
// above, hence a template).
template <class State>
concept HoldsPoolRegistry = requires(const State& state) {
  { state.template get<PoolRegistry>() } -> std::convertible_to<std::shared_ptr<PoolRegistry>>;
};

// The application's pool, looked up through the application's state. A copy
// of the handle: no lock is held once this returns.
template <HoldsPoolRegistry State>
AppPool app_pool(const State& app) {
  auto registry = app.template get<PoolRegistry>();
  if (!registry) return std::unexpected(AppPoolGap::NoState);
  return app_pool(*registry);
}

// The same through a handle that may be null (no state either).
template <HoldsPoolRegistry State>
AppPool app_pool(const std::shared_ptr<State>& app) {
  if (!app) return std::unexpected(AppPoolGap::NoState);
  return app_pool(*app);
}

// The registry itself, for callers that reach project pools too.
template <HoldsPoolRegistry State>
Result<std::shared_ptr<const PoolRegistry>> pool_registry(const State& app) {
  std::shared_ptr<const PoolRegistry> registry = app.template get<PoolRegistry>();
  if (!registry) return std::unexpected(Error(ErrorKind::Unavailable, std::string(kNoDbStateText)));
  return registry;
}

// A gap as the error of a caller without words of its own: "no database state
// registered", or "quillbark.db connection not initialized".
inline Error app_pool_error(AppPoolGap gap) {
  return Error(ErrorKind::Unavailable,
               std::string(gap == AppPoolGap::NoState ? kNoDbStateText : kAppDbNotInitializedText));
}

// A take that waited past the pool's time-out (the pool's Timeout error, kept
// through prefixed()).
inline bool is_pool_timeout(const Error& error) {
  return error.kind() == ErrorKind::Timeout;
}

// The value type of an operation PoolHandle -> Task<Result<T>>.
template <class F>
using PoolOpResult = typename std::invoke_result_t<F&, PoolHandle>::value_type;

namespace detail {
template <class F>
rt::Task<PoolOpResult<F>> run_on_app_pool(std::optional<PoolHandle> handle, F op) {
  if (!handle)
    co_return std::unexpected(Error(ErrorKind::Unavailable, std::string(kAppDbNotInitializedText)));
  auto result = co_await op(*handle);
  if (!result && is_pool_timeout(result.error())) {
    QB_WARN(kPoolLogTarget, kPoolSaturationWarning, {"pool_size", handle->size()},
            {"pool_idle", handle->idle()});
  }
  co_return result;
}
}  // namespace detail

// Runs op(handle) with a copy of the application pool's handle. op returns
// Task<Result<T>>. The copy is taken now, so the task does not refer to the
// registry.
template <class F>
rt::Task<PoolOpResult<F>> with_app_db_pool(const PoolRegistry& registry, F op) {
  std::optional<PoolHandle> handle;
  if (auto pool = app_pool(registry)) handle = std::move(*pool);
  return detail::run_on_app_pool(std::move(handle), std::move(op));
}

// The same on a pool already looked up; either gap gives "quillbark.db
// connection not initialized" and op does not run.
template <class F>
rt::Task<PoolOpResult<F>> with_app_db_pool(AppPool pool, F op) {
  std::optional<PoolHandle> handle;
  if (pool) handle = std::move(*pool);
  return detail::run_on_app_pool(std::move(handle), std::move(op));
}

// Waits between attempts; tests pass one that records and returns at once.
using BackoffSleep = std::function<rt::Task<void>(std::chrono::milliseconds)>;

// with_app_db_pool, retried up to three attempts in all while the take times
// out, pausing 200 ms and then 400 ms. Each attempt looks the pool up again.
template <class F>
rt::Task<PoolOpResult<F>> acquire_db_conn_with_backoff(std::shared_ptr<const PoolRegistry> registry,
                                                       std::string project_id, std::string job,
                                                       F op, BackoffSleep sleep = rt::sleep_for) {
  for (int attempt = 1;; ++attempt) {
    auto result = co_await with_app_db_pool(*registry, op);
    if (result || !is_pool_timeout(result.error()) || attempt == kBackoffMaxAttempts)
      co_return result;
    QB_WARN(kPoolLogTarget, kPoolRetryWarning, {"project_id", project_id}, {"job", job},
            {"attempt", attempt}, {"max_attempts", kBackoffMaxAttempts});
    co_await sleep(std::chrono::milliseconds(200 * attempt));
  }
}

}  // namespace qb::db
