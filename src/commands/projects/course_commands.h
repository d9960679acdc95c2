#pragma once
// The board's front-end commands built so far.

#include <string>

#include "core/command/args.h"
#include "util/error.h"
#include "util/rt/runtime.h"

namespace qb::course {

// Replies null whether the plan was applied or refused by the no-clobber guard.
rt::Task<Result<void>> course_materialize_plan_command(cmd::AppHandle app, std::string project_id,
                                                       std::string phases_json);

}  // namespace qb::course
