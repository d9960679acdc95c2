#pragma once
// One permit per (project, role) seat: the admission of a role turn holds it,
// and a crew change that reseats the role only tries it.

#include <memory>
#include <string_view>

#include "core/role_id/role_id.h"
#include "util/rt/async_mutex.h"

namespace qb::agents {

// Created on first use and kept for the life of the process.
std::shared_ptr<rt::AsyncMutex> seat_admission_lock(std::string_view project_id,
                                                    const RoleId& role);

}  // namespace qb::agents
