#pragma once
// The crew's two texts the front end owns: the handoff rules the dispatcher
// follows between roles and the per-role charter overrides session start
// reads. Both are stored and returned exactly as sent, never read here.

#include <string>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/runtime.h"

namespace qb::projects {

// Stores the rules, then drops the project's dispatch entry so the next turn
// reads them; a failed write leaves the entry.
rt::Task<Result<void>> project_set_handoff_rules(cmd::AppHandle app, std::string project_id,
                                                 std::string rules_json);
// The stored text as a JSON string; a project without a row is an error.
rt::Task<Result<std::string>> project_get_role_charters(cmd::State<db::PoolRegistry> db,
                                                        std::string project_id);
rt::Task<Result<void>> project_set_role_charters(cmd::State<db::PoolRegistry> db,
                                                 std::string project_id,
                                                 std::string charters_json);

}  // namespace qb::projects
