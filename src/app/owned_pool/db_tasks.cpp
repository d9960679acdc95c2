/*
 * Looks after the database while the program runs, through coroutines that wake on a clock
 * interval: one truncates the write-ahead log, one warns when the pool has no connection to spare,
 * and one closes pooled connections that have sat or lived too long. The checkpoint works over a
 * connection of its own and ends by stop token, while the other two hold the pool's handle and
 * leave once it is closed. Checkpoints and sweeps run as blocking jobs, and a failed one does not
 * end its loop.
 */
#include "app/owned_pool/db_tasks.h"

#include <limits>
#include <mutex>
#include <optional>

#include "db/connection.h"
#include "log/log.h"
#include "util/rt/task.h"

namespace qb::owned_pool {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::owned_pool";

// The checkpoint's dedicated connection: one, never created when the file is
// missing, reopened once it has lived its maximum lifetime. Only the task's
// blocking jobs touch it, one at a time.
struct DedicatedConnection {
  fs::path path;
  std::mutex mutex;
  std::optional<db::Connection> conn;
  std::chrono::steady_clock::time_point opened{};

  // The caller must hold the mutex, which is not recursive and so cannot be taken again here. The
  // pointer is good only until conn is next reset, so it must not be used after that lock is
  // released.
  Result<db::Connection*> get() {
    const auto now = std::chrono::steady_clock::now();
    if (conn && now - opened >= kCheckpointMaxLifetime) conn.reset();
    if (!conn) {
      ASSIGN_OR_RETURN(auto opened_conn,
                       db::Connection::open(path, {.mode = db::OpenMode::ReadWrite,
                                                   .busy_timeout = kCheckpointBusyTimeout}));
      TRY(opened_conn.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"));
      conn = std::move(opened_conn);
      opened = now;
    }
    return &*conn;
  }

  Result<CheckpointRow> checkpoint() {
    std::lock_guard lock(mutex);
    auto c = get();
    if (!c) return std::unexpected(std::move(c).error());
    // The lambda catches the macros' early returns, so a failed step still reaches the reset
    // below. It also destroys the statement before the connection it was prepared on can go away.
    auto run = [&]() -> Result<CheckpointRow> {
      ASSIGN_OR_RETURN(auto stmt, (*c)->prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
      ASSIGN_OR_RETURN(bool row, stmt.step());
      if (!row) return fail(ErrorKind::Internal, "wal_checkpoint returned no row");
      return CheckpointRow{stmt.column_int64(0), stmt.column_int64(1), stmt.column_int64(2)};
    };
    auto result = run();
    // A broken connection is not kept: the next tick opens a fresh one.
    if (!result) conn.reset();
    return result;
  }
};

}  // namespace

boost::asio::awaitable<void> wal_checkpoint_task(fs::path db_path, CheckpointTaskOptions options) {
  // Each blocking job holds a share, so the connection and its mutex outlive the coroutine if a
  // job is still running.
  auto dedicated = std::make_shared<DedicatedConnection>();
  dedicated->path = std::move(db_path);
  auto open_job = [dedicated]() -> Result<void> {
    std::lock_guard lock(dedicated->mutex);
    auto c = dedicated->get();
    if (!c) return std::unexpected(std::move(c).error());
    return {};
  };
  auto opened = co_await rt::run_blocking(std::move(open_job));
  if (!opened) {
    QB_WARN(kTarget,
            "quillbark.db WAL checkpoint task: dedicated connection unavailable; periodic TRUNCATE "
            "disabled this session (falls back to PASSIVE autocheckpoint)",
            {"error", opened.error().message()});
    if (options.observer) options.observer(std::unexpected(opened.error()));
    co_return;
  }

  rt::Interval every(kCheckpointPeriod, rt::MissedTicks::Burst, options.clock);
  // This tick is spent without a checkpoint, so the first truncation comes one period later, not
  // right after the connection opens.
  co_await every.tick();
  for (;;) {
    co_await every.tick();
    if (options.stop.stop_requested()) co_return;
    auto job = [dedicated] { return dedicated->checkpoint(); };
    Result<CheckpointRow> row = co_await rt::run_blocking(std::move(job));
    if (!row) {
      QB_WARN(kTarget,
              "quillbark.db periodic WAL checkpoint(TRUNCATE) failed (non-fatal; retry next tick)",
              {"error", row.error().message()});
    } else if (!row->reset()) {
      // Being held up by readers is an ordinary outcome, not an error. A row of busy 1, log_frames
      // 120 and checkpointed_frames 80, for instance, makes reset() false and is only logged at
      // debug level.
      QB_DEBUG(kTarget,
               "quillbark.db periodic WAL checkpoint(TRUNCATE) — WAL not fully reset this tick "
               "(readers active); will retry",
               {"busy", row->busy}, {"log_frames", row->log_frames},
               {"checkpointed_frames", row->checkpointed_frames});
    }
    if (options.observer) options.observer(row);
  }
}

bool SaturationWatch::tick(std::uint32_t size, std::size_t idle, std::uint32_t max) noexcept {
  // since_ starts at 60, so the first saturated tick warns at once and sets it to 0. The next four
  // ticks raise it to 15, 30, 45 and 60, and the fifth, 75 s after the warning, may warn again.
  if (since_ >= 60 && idle == 0 && size >= max) {
    since_ = 0;
    return true;
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Ticks without a warning count even when the pool is not saturated, so the sum stops at the
  // largest value; wrapping round to a small number would silence the next warning.
  since_ = since_ > kMax - 15 ? kMax : since_ + 15;
  return false;
}

boost::asio::awaitable<void> pool_saturation_monitor(db::PoolHandle pool,
                                                     SaturationMonitorOptions options) {
  rt::Interval every(kSaturationPeriod, rt::MissedTicks::Burst, options.clock);
  SaturationWatch watch;
  const std::uint32_t max = pool.options().max_connections;
  for (;;) {
    co_await every.tick();
    if (pool.is_closed()) co_return;
    const auto size = pool.size();
    const auto idle = pool.idle();
    if (watch.tick(size, idle, max)) {
      QB_WARN(kTarget,
              "quillbark.db pool saturated (all connections checked out, none idle) — UI may "
              "stall on DB acquires",
              {"size", size}, {"max", max}, {"idle", idle});
      if (options.observer) options.observer(size, idle);
    }
  }
}

boost::asio::awaitable<void> idle_connection_sweep(db::PoolHandle pool,
                                                   std::shared_ptr<rt::Clock> clock) {
  rt::Interval every(kIdleSweepPeriod, rt::MissedTicks::Skip, std::move(clock));
  for (;;) {
    co_await every.tick();
    if (pool.is_closed()) co_return;
    auto sweep = [pool] { return pool.retire_idle(); };
    auto closed = co_await rt::run_blocking(std::move(sweep));
    if (closed && *closed > 0)
      QB_DEBUG(kTarget, "closed idle quillbark.db connections", {"closed", *closed});
  }
}

}  // namespace qb::owned_pool
