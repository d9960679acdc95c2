#pragma once
// Whether the run pauses where its next work would cross into the next
// milestone: the project's continue toggle decides, and a pause is one
// "milestone_transition" row of the planning ledger. A boundary is the step
// from a finished milestone's last phase into a phase of another milestone
// that has not started yet.
//
//   if (co_await milestone_boundary_pause(app, "p1", board_text)) co_return;  // wait for the user

#include <memory>
#include <string>
#include <string_view>

#include "core/managed_state.h"
#include "util/rt/task.h"

namespace qb::pipeline {

// The board shape alone: true at a milestone boundary.
bool at_milestone_boundary(std::string_view board_text);

// True when the run must pause: a boundary with the toggle off or unreadable.
rt::Task<bool> milestone_boundary_pause(std::shared_ptr<const ManagedState> app,
                                        std::string project_id, std::string board_text);

}  // namespace qb::pipeline
