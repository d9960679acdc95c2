#pragma once
// The two periodic tasks that watch quillbark.db once the owned pool is in
// place: a write-ahead-log checkpoint every 30 s over a connection of its own,
// and a saturation monitor of the owned pool every 15 s.
//
//   rt::spawn_detached("pool saturation monitor", pool_saturation_monitor(pool));
//   rt::spawn_detached("wal checkpoint", wal_checkpoint_task(db_path));
//
// Both take their clock from the options, so tests run their schedules on a
// clock of their own.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

#include "db/pool.h"
#include "util/error.h"
#include "util/rt/interval.h"

namespace qb::owned_pool {

inline constexpr std::chrono::seconds kCheckpointPeriod{30};
inline constexpr std::chrono::seconds kSaturationPeriod{15};
inline constexpr std::chrono::seconds kIdleSweepPeriod{60};
inline constexpr std::chrono::seconds kCheckpointBusyTimeout{15};
inline constexpr std::chrono::seconds kCheckpointMaxLifetime{1800};

// One row of "PRAGMA wal_checkpoint(TRUNCATE)".
struct CheckpointRow {
  std::int64_t busy = 0;
  std::int64_t log_frames = 0;
  std::int64_t checkpointed_frames = 0;
  bool reset() const noexcept { return busy == 0 && log_frames == 0; }
};

struct CheckpointTaskOptions {
  std::shared_ptr<rt::Clock> clock = rt::Clock::steady();
  // The task ends at its next tick once stop is requested.
  std::stop_token stop{};
  // Sees every checkpoint outcome (tests).
  std::function<void(const Result<CheckpointRow>&)> observer{};
};

// Opens its own connection (the file must exist), lets the first tick pass and
// then truncates the log every 30 s. Never fails; ends when the connection
// cannot be opened, or at stop.
boost::asio::awaitable<void> wal_checkpoint_task(std::filesystem::path db_path,
                                                 CheckpointTaskOptions options = {});

// The monitor's rule: warn when every connection is out and none idle, at most
// once per 75 s of lasting saturation.
class SaturationWatch {
 public:
  // One tick; true when this tick warns.
  bool tick(std::uint32_t size, std::size_t idle, std::uint32_t max) noexcept;
  std::uint64_t seconds_since_warning() const noexcept { return since_; }

 private:
  std::uint64_t since_ = 60;
};

struct SaturationMonitorOptions {
  std::shared_ptr<rt::Clock> clock = rt::Clock::steady();
  // Sees every warning with size and idle (tests).
  std::function<void(std::uint32_t, std::size_t)> observer{};
};

// Ticks every 15 s, the first at once; ends at the first tick that finds the
// pool closed.
boost::asio::awaitable<void> pool_saturation_monitor(db::PoolHandle pool,
                                                     SaturationMonitorOptions options = {});

// Every 60 s, the first tick at once, closes the pool's connections that sat
// idle past the pool's idle limit or outlived its lifetime limit; ends at the
// first tick that finds the pool closed.
boost::asio::awaitable<void> idle_connection_sweep(
    db::PoolHandle pool, std::shared_ptr<rt::Clock> clock = rt::Clock::steady());

}  // namespace qb::owned_pool
