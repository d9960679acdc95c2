#pragma once
// Letting verdict-blocked cards go again: every card blocked with
// `blockedSource` "verdict" whose dependencies are all "done" or "review" (as
// the board stood before the sweep) returns to "up-next". Runs under
// course_write_lock; failures are logged and the board stays as it was.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::course {

rt::Task<void> unpark_verdict_blocked(std::shared_ptr<const db::PoolRegistry> registry,
                                      std::string project_id);

}  // namespace qb::course
