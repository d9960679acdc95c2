/*
 * Replaces the small start-up pool with a larger one the program configures itself, then starts
 * the background work that depends on a settled pool. The install waits for the start-up pool to
 * appear in the registry, builds and proves its own, swaps it in under the registry's lock and
 * closes the old one. If the new pool cannot be built, the start-up pool stays in use and the user
 * is told; if no pool ever appears, the install gives up with a different notice. Queue drains and
 * recovery stages run on either pool, but the sweepers only on the owned one. Flags in the shared
 * slots keep a repeated install from starting one-time work twice.
 */
#include "app/owned_pool/owned_pool.h"

#include <boost/json.hpp>

#include <exception>
#include <mutex>
#include <shared_mutex>

#include "app/owned_pool/db_tasks.h"
#include "board/ledger_queues.h"
#include "board/milestones.h"
#include "core/events/emit.h"
#include "db/retention.h"
#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/rt/task.h"

namespace qb::owned_pool {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::owned_pool";

constexpr std::string_view kDegradedNotice =
    "Quillbark could not open its own database connections and is running on a smaller start-up "
    "pool this session, so it may respond more slowly and skips some background upkeep. Your "
    "work is still saved. Restart Quillbark to try again.";
constexpr std::string_view kGaveUpNotice =
    "Quillbark could not reach its database this session, so changes may not be saved. Restart "
    "Quillbark to try again.";

boost::asio::awaitable<void> sleep_for(std::shared_ptr<rt::Clock> clock, rt::Clock::duration d) {
  co_await clock->sleep_until(clock->now() + d);
}

// The notice is stored before the event goes out, so it can still be read from the slot by a page
// that missed the event, and a failed emit costs no more than a log line.
void tell_user(OwnedPoolSlots& slots, std::string_view notice) {
  slots.degraded_notice.set(std::string(notice));
  if (auto sent =
          events::emit(kDegradedEvent, json::to_string(DegradedPayload{std::string(notice)}));
      !sent)
    QB_WARN(kTarget, "failed to emit quillbark://database-degraded",
            {"error", sent.error().message()});
  QB_WARN(kTarget, "quillbark.db degraded boot: the user was told", {"notice", notice});
}

// The stages take a Task each; one that throws is logged and the next runs.
boost::asio::awaitable<void> run_stage(PoolStage stage, db::PoolHandle pool) {
  // The stage and pool are parameters taken by value, so they live in the coroutine's frame and a
  // detached stage can outlast the install that spawned it.
  std::exception_ptr failure;
  try {
    co_await stage.run(std::move(pool));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      QB_WARN(kTarget, "quillbark.db start-up stage failed", {"stage", stage.name},
              {"error", e.what()});
    } catch (...) {
      QB_WARN(kTarget, "quillbark.db start-up stage failed", {"stage", stage.name},
              {"error", "unknown exception"});
    }
  }
}

void seed_snapshot_store(OwnedPoolSlots& slots, const db::PoolHandle& pool) {
  slots.snapshot_durability_pool.set(pool);
  slots.snapshot_pool.set(pool);
}

// Takes the write lock once, puts `owned` under the key and hands back the
// pool it replaced.
std::optional<db::PoolHandle> swap_in(db::PoolRegistry& registry, db::PoolHandle owned) {
  // The replaced pool is returned instead of closed here because closing waits for its borrowed
  // connections, and that wait must not happen under the registry's lock. Lookups after this point
  // find the owned pool, so the old one gains no new users through the registry.
  std::unique_lock lock(registry.mutex);
  std::optional<db::PoolHandle> replaced;
  auto it = registry.pools.find(db::kAppDbKey);
  if (it != registry.pools.end()) {
    replaced = std::move(it->second);
    it->second = std::move(owned);
  } else {
    registry.pools.emplace(std::string(db::kAppDbKey), std::move(owned));
  }
  return replaced;
}

// Some log lines name the start-up pool "the plugin default pool": readers of
// the log know it by that name.
boost::asio::awaitable<InstallResult> fall_back_to(db::PoolHandle startup_pool) {
  co_await apply_connection_pragmas(startup_pool);
  co_return InstallResult{InstallOutcome::Degraded, startup_pool};
}

// Ends with a pool whichever way it goes: Owned after a swap, or Degraded with the start-up pool
// when the path or the probe fails. The registry changes only after the probe has succeeded, so a
// failed build leaves existing users undisturbed.
boost::asio::awaitable<InstallResult> build_and_swap(OwnedPoolEnv env,
                                                     db::PoolHandle startup_pool) {
  auto path = env.resolve_db_path();
  if (!path) {
    QB_WARN(kTarget,
            "owned quillbark.db pool: cannot resolve db_path; falling back to the plugin default "
            "pool",
            {"error", path.error().message()});
    co_return co_await fall_back_to(startup_pool);
  }

  db::PoolHandle owned(owned_pool_options(*path));
  // Opening one connection proves the pool usable; it stays in the pool, idle.
  auto probe = [](db::Connection& c) { return c.query_int64("PRAGMA user_version"); };
  auto proved = co_await owned.run(std::move(probe));
  if (!proved) {
    QB_WARN(kTarget,
            "owned quillbark.db pool: build failed; falling back to the plugin default pool",
            {"error", proved.error().message()});
    // The failed pool is closed before falling back; it was never registered, so nobody else holds
    // it.
    co_await owned.close();
    co_return co_await fall_back_to(startup_pool);
  }
  co_await apply_connection_pragmas(owned);

  // The registry cannot be null here, since the start-up pool was found through it.
  auto replaced = swap_in(*env.registry, owned);
  // Waits, without a limit, until every connection of the start-up pool is back.
  if (replaced && !replaced->is_closed()) co_await replaced->close();
  QB_INFO(kTarget,
          "owned quillbark.db pool installed (raised ceiling, WAL at open) in place of the "
          "start-up pool",
          {"max_connections", kOwnedMaxConnections},
          {"acquire_timeout_secs", kOwnedAcquireTimeout.count()});
  // Both fallback paths have returned by now, so these tasks serve only an owned pool. The
  // checkpoint holds no pool handle that could tell it of a close, so it gets the runtime's stop
  // token instead.
  if (env.start_periodic_tasks) {
    rt::spawn_detached("quillbark.db idle connection sweep",
                       idle_connection_sweep(owned, env.clock));
    rt::spawn_detached("quillbark.db pool saturation monitor",
                       pool_saturation_monitor(owned, {.clock = env.clock}));
    rt::spawn_detached("quillbark.db WAL checkpoint",
                       wal_checkpoint_task(*path, {.clock = env.clock,
                                                   .stop = rt::Runtime::current().stop_token()}));
  }
  co_return InstallResult{InstallOutcome::Owned, owned};
}

}  // namespace

OwnedPoolSlots& process_slots() {
  // Built on the first call, which the language makes thread-safe, and shared by every later
  // caller.
  static OwnedPoolSlots slots;
  return slots;
}

Result<fs::path> resolve_db_path() {
  ASSIGN_OR_RETURN(auto dir, platform::app_local_data_dir());
  return dir / "quillbark.db";
}

db::PoolOptions owned_pool_options(fs::path path) {
  return db::PoolOptions{
      .path = std::move(path),
      .max_connections = kOwnedMaxConnections,
      .acquire_timeout = kOwnedAcquireTimeout,
      .idle_timeout = std::chrono::seconds(600),
      .max_lifetime = std::chrono::seconds(1800),
      .connection = {.busy_timeout = std::chrono::milliseconds(15000)},
      .now = {},
  };
}

boost::asio::awaitable<std::optional<db::PoolHandle>> wait_for_startup_pool(
    std::shared_ptr<db::PoolRegistry> registry, int tries, std::shared_ptr<rt::Clock> clock) {
  // Sleeps only between looks: with 3 tries there are 3 looks and 2 sleeps. A null registry still
  // uses up the whole wait and then gives nullopt, as does one where no pool appears.
  for (int attempt = 1; attempt <= tries; ++attempt) {
    if (registry)
      if (auto pool = db::app_pool(*registry)) co_return std::move(*pool);
    if (attempt < tries) co_await sleep_for(clock, kPoolWaitStep);
  }
  co_return std::nullopt;
}

boost::asio::awaitable<void> apply_connection_pragmas(db::PoolHandle pool) {
  // SQLite answers with the mode now in force, which need not be WAL even when the statement
  // succeeds, so the text is read back and logged.
  auto journal = [](db::Connection& c) -> Result<std::string> {
    ASSIGN_OR_RETURN(auto stmt, c.prepare("PRAGMA journal_mode=WAL"));
    ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return fail(ErrorKind::Internal, "journal_mode returned no row");
    return stmt.column_text(0);
  };
  auto mode = co_await pool.run(std::move(journal));
  if (mode)
    QB_INFO(kTarget, "quillbark.db journal_mode set (WAL fix for sqlite-pool-stall)",
            {"journal_mode", *mode});
  else
    QB_WARN(kTarget, "failed to set quillbark.db journal_mode=WAL",
            {"error", mode.error().message()});

  auto busy = [](db::Connection& c) { return c.exec("PRAGMA busy_timeout=15000"); };
  auto busy_set = co_await pool.run(std::move(busy));
  if (!busy_set)
    QB_WARN(kTarget, "failed to set quillbark.db busy_timeout",
            {"error", busy_set.error().message()});

  auto sync = [](db::Connection& c) { return c.exec("PRAGMA synchronous=NORMAL"); };
  auto sync_set = co_await pool.run(std::move(sync));
  if (!sync_set)
    QB_WARN(kTarget, "failed to set quillbark.db synchronous=NORMAL",
            {"error", sync_set.error().message()});
}

boost::asio::awaitable<InstallResult> install_owned_pool(OwnedPoolEnv env) {
  OwnedPoolSlots& slots = *env.slots;
  std::optional<InstallResult> settled;
  // Only a missing start-up pool leads to another attempt. Once one is found, build_and_swap
  // returns a result and the loop ends, so a degraded outcome is final for this install.
  for (int attempt = 1; attempt <= kInstallAttempts && !settled; ++attempt) {
    auto startup_pool = co_await wait_for_startup_pool(env.registry, kPoolWaitTries, env.clock);
    if (!startup_pool) {
      QB_WARN(kTarget,
              "quillbark.db start-up pool has not landed yet (slow or large database at start); "
              "retrying the owned pool install in the background",
              {"attempt", attempt}, {"max_attempts", kInstallAttempts});
      co_await sleep_for(env.clock, kAttemptPause);
      continue;
    }
    settled = co_await build_and_swap(env, *startup_pool);
  }

  if (!settled) {
    QB_ERROR(kTarget,
             "quillbark.db start-up pool never landed within the full background retry budget; the "
             "owned 64-connection WAL pool, the lifecycle ledger drain and the eviction sweeper "
             "were not started; the start-up pool, should it land, serves until exit",
             {"outer_attempts", kInstallAttempts});
    tell_user(slots, kGaveUpNotice);
    // Nothing below may run without a pool, so drains, stages and sweepers are all skipped.
    co_return InstallResult{};
  }

  // The board's background queues drain into whichever pool the program
  // settled on, the start-up pool included; a second start does nothing.
  if (env.start_ledger_drains) {
    // The pool can be dereferenced from here on because build_and_swap fills it for both outcomes.
    course::start_lifecycle_ledger_drain(*settled->pool);
    course::start_graduate_drain(*settled->pool);
    // In the background: start-up never waits for the sweep.
    if (!slots.milestone_backfill_started.exchange(true))
      rt::spawn_detached("milestone backfill sweep",
                         course::milestone_backfill_sweep(*settled->pool));
  }

  // These stages are awaited one after another in list order, so all have finished or failed
  // before any boot sweeper starts.
  for (const auto& stage : env.launch_recoveries) co_await run_stage(stage, *settled->pool);

  // This branch returns before boot_sweepers_started is touched, so a later install that does get
  // an owned pool can still start the sweepers.
  if (settled->outcome == InstallOutcome::Degraded) {
    QB_WARN(kTarget,
            "time machine eviction sweeper not started: quillbark.db owned pool unavailable "
            "(degraded boot on the plugin default 10-conn pool)");
    // Pipeline changes write their snapshot through these cells: left empty,
    // every later change would fail. The pool in use serves them instead.
    seed_snapshot_store(slots, *settled->pool);
    tell_user(slots, kDegradedNotice);
    co_return *settled;
  }

  // exchange returns the previous value, so of several installs sharing these slots, even at the
  // same moment, just one sees false and goes on.
  if (slots.boot_sweepers_started.exchange(true)) {
    QB_DEBUG(kTarget,
             "quillbark.db owned pool: eviction sweeper already started; skipping redundant start");
    co_return *settled;
  }
  seed_snapshot_store(slots, *settled->pool);
  QB_INFO(kTarget, "quillbark.db owned pool: seeded pipeline snapshot coordinator");
  // Unlike the launch recoveries, each of these runs detached, so the install returns without
  // waiting for them and they may overlap.
  for (const auto& stage : env.boot_sweepers)
    rt::spawn_detached(stage.name, run_stage(stage, *settled->pool));
  if (env.start_periodic_tasks) db::start_retention_sweeper(*settled->pool, env.clock);
  co_return *settled;
}

}  // namespace qb::owned_pool
