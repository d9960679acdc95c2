#pragma once
// The run going on by itself after a card settles. With the project's
// parallel lanes off, the caller's next card is continued alone; with them
// on, every ready card of the current phase (board order, at most the lane
// cap) gets its continuation hop and its turn-start claim at once, and the
// queue is drained on the spot: the hops the dispatcher releases start
// without being waited for, and a claim whose hop was refused for an unready
// card goes back to up-next.
//
//   co_await run_continuation(env, "p1", board_text, "c2", RoleId::coder());

#include <cstdint>
#include <string>

#include "core/role_id/role_id.h"
#include "pipeline/drain/handoff_drain.h"
#include "util/rt/task.h"

namespace qb::pipeline {

// 1, 2 or 3 as stored; anything else 2.
unsigned continuation_lane_cap(std::int64_t stored);

// "Continue the run: pick up the next ready board card (<card>) as the
// <Role> role and complete it per its task list."; a custom role reads
// Custom("<id>").
std::string continuation_prompt(std::string_view card_id, const RoleId& role);

rt::Task<void> run_continuation(drain::DrainEnv env, std::string project_id,
                                std::string board_text, std::string card_id, RoleId role);

}  // namespace qb::pipeline
