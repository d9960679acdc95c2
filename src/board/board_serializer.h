#pragma once
// The one form every board writer stores: compact JSON; in each phase `cards`
// first, then `origin` and `pendingApproval` when present, then the other
// members by byte order of their names; in each card `status` first, then
// `role`, `origin`, `createdBy` and `dependsOn` when present, then the others.
// Absent members are left out, never written as null.

#include <string>

#include "board/course_model.h"
#include "util/error.h"

namespace qb::agents {

Result<std::string> serialize_course_cards(const course::Board& board);

}  // namespace qb::agents
