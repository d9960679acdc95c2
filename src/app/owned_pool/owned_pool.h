#pragma once
// The application's own pool of quillbark.db, swapped in for the start-up pool
// once per process, in the background:
//
//   rt::spawn_detached("owned pool", install_owned_pool(std::move(env)));
//
// The start-up pool (registered under "sqlite:quillbark.db" after the
// migrations ran) serves every lookup until the swap; then every lookup yields
// the owned pool: up to 64 connections, each opened in write-ahead-log mode
// with a 15 s busy timeout and synchronous NORMAL. After the swap the task
// starts the periodic database tasks, runs the launch recoveries in order,
// seeds the pipeline snapshot store's pool cells and starts the boot sweepers.
//
// When the owned pool cannot be built or swapped in, the program goes on with
// the start-up pool (a degraded boot). That is said to the user (the event
// "quillbark://database-degraded") and in the log, and the snapshot store is
// still seeded with the pool in use, so that pipeline changes keep working.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/interval.h"
#include "util/rt/set_once.h"

namespace qb::owned_pool {

inline constexpr std::uint32_t kOwnedMaxConnections = 64;
inline constexpr std::chrono::seconds kOwnedAcquireTimeout{10};
inline constexpr int kInstallAttempts = 20;
inline constexpr int kPoolWaitTries = 600;
inline constexpr std::chrono::milliseconds kPoolWaitStep{50};
inline constexpr std::chrono::seconds kAttemptPause{2};

inline constexpr std::string_view kDegradedEvent = "database-degraded";
// The payload of kDegradedEvent: the notice the user is shown.
struct DegradedPayload {
  std::string message;
};
QB_JSON_RECORD(DegradedPayload, field("message", &DegradedPayload::message))

// The path of quillbark.db in the application's data folder, or that folder's
// error text.
Result<std::filesystem::path> resolve_db_path();

// The settings of the owned pool for the database at `path`.
db::PoolOptions owned_pool_options(std::filesystem::path path);

// The pool registered under "sqlite:quillbark.db", looked up every 50 ms (on
// `clock`) for at most `tries` tries; none when it never appeared or the
// registry itself is missing.
boost::asio::awaitable<std::optional<db::PoolHandle>> wait_for_startup_pool(
    std::shared_ptr<db::PoolRegistry> registry, int tries,
    std::shared_ptr<rt::Clock> clock = rt::Clock::steady());

// journal_mode=WAL, busy_timeout=15000, synchronous=NORMAL through the pool,
// each on whichever connection the pool hands out; failures are logged.
boost::asio::awaitable<void> apply_connection_pragmas(db::PoolHandle pool);

// A start-up step that needs the settled pool, awaited in order (the launch
// recoveries), or spawned on its own (the boot sweepers).
struct PoolStage {
  std::string name;
  std::function<boost::asio::awaitable<void>(db::PoolHandle)> run;
};

// The process-wide cells the task sets, each at most once.
struct OwnedPoolSlots {
  // The pipeline snapshot store's two pool cells: durable snapshot writes, and
  // the user input queue's `snapshot_pool`.
  rt::SetOnce<db::PoolHandle> snapshot_durability_pool;
  rt::SetOnce<db::PoolHandle> snapshot_pool;
  std::atomic<bool> boot_sweepers_started{false};
  // The default-milestone backfill runs once per start.
  std::atomic<bool> milestone_backfill_started{false};
  // The sentence shown to the user after a degraded boot.
  rt::SetOnce<std::string> degraded_notice;
};

// The cells of this process.
OwnedPoolSlots& process_slots();

struct OwnedPoolEnv {
  // The instance map; null when the application registered none.
  std::shared_ptr<db::PoolRegistry> registry;
  std::function<Result<std::filesystem::path>()> resolve_db_path = owned_pool::resolve_db_path;
  // Every wait and pause of the task and the schedules of its periodic tasks.
  std::shared_ptr<rt::Clock> clock = rt::Clock::steady();
  bool start_periodic_tasks = true;
  // The lifecycle ledger and state-digest graduation drains of this process.
  bool start_ledger_drains = true;
  std::vector<PoolStage> launch_recoveries{};
  std::vector<PoolStage> boot_sweepers{};
  OwnedPoolSlots* slots = &process_slots();
};

enum class InstallOutcome { Owned, Degraded, GaveUp };

struct InstallResult {
  InstallOutcome outcome = InstallOutcome::GaveUp;
  std::optional<db::PoolHandle> pool{};  // the pool the program settled on
};

// The task body; started once per process by the setup step.
boost::asio::awaitable<InstallResult> install_owned_pool(OwnedPoolEnv env);

}  // namespace qb::owned_pool
