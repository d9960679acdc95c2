#pragma once
// Keyframe eviction: thins keyframes out by age (all kept for a day, the
// newest of each hour for a week, of each day for a month, none after), each
// project on its own; removes rows soft-deleted more than an hour ago with
// their thumbnails and pin refs; warns the front end past 1 GiB of thumbnails.

#include <chrono>
#include <cstdint>
#include <functional>

#include "db/pool.h"
#include "history/time_machine/inspect.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::time_machine {

inline constexpr std::uint64_t kEvictionWarningBytes = 1073741824;
inline constexpr std::string_view kEvictionWarningEvent = "time-machine:eviction-warning";
inline constexpr auto kEvictionInterval = std::chrono::seconds(3600);

// Returns the measured size of the thumbnail folder.
rt::Task<Result<std::uint64_t>> sweep_keyframes(db::PoolHandle pool,
                                                std::chrono::system_clock::time_point now);

rt::Task<Result<std::uint64_t>> time_machine_evict_now(Registry db);

// At once, then every hour, for as long as the program runs.
rt::Task<void> run_eviction_sweeper(db::PoolHandle pool);

}  // namespace qb::time_machine
