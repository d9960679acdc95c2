#pragma once
// The per-project lane settings the front end sets: whether ready cards may
// fan out into parallel lanes, and how many lanes at most. The pipeline reads
// them afresh at each continuation (read_parallel_enabled, read_max_lanes),
// so nothing is signalled here.

#include <cstdint>
#include <string>

#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::course {

// 0 gives 1, 4 and above give 3.
unsigned clamp_max_lanes(std::uint8_t requested);

// A project that does not exist changes nothing and is not an error.
rt::Task<Result<void>> set_project_parallel_enabled(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id, bool enabled);
rt::Task<Result<void>> set_project_max_lanes(std::shared_ptr<const db::PoolRegistry> registry,
                                             std::string project_id, std::uint8_t max_lanes);

}  // namespace qb::course
