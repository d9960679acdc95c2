#pragma once
// The turn-start lock of a (project, role) seat: every admission of a turn of
// the role holds its shared side from the seat checks to its end, and a crew
// change that reseats the role only tries the exclusive side, so a seat never
// changes under an admission reading it while admissions run side by side.

#include <memory>
#include <string_view>

#include "core/role_id/role_id.h"
#include "util/rt/shared_lock.h"

namespace qb::agents {

// Created on first use and kept for the life of the process.
std::shared_ptr<rt::SharedAsyncLock> turn_start_lock(std::string_view project_id,
                                                     const RoleId& role);

}  // namespace qb::agents
