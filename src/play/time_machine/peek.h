#pragma once
// Peek: a keyframe opened read-only in a detached worktree of its own under
// the peek root, served by a dev server on a free loopback port. The project's
// own folder, branches and index are never touched. It lives here, above the
// history layer, because it starts the dev server through play's adapters.

#include <cstdint>
#include <string>

#include "core/command/args.h"
#include "history/time_machine/inspect.h"
#include "history/time_machine/peek_state.h"
#include "util/json/record.h"

namespace qb::play {

struct PeekPayload {
  std::string keyframe_id{};
  std::string project_id{};
  std::string project_path{};
  std::string framework{};
};
QB_JSON_RECORD(PeekPayload, field("keyframe_id", &PeekPayload::keyframe_id),
               field("project_id", &PeekPayload::project_id),
               field("project_path", &PeekPayload::project_path),
               field("framework", &PeekPayload::framework))

struct PeekResult {
  std::string keyframe_id{};
  std::uint16_t peek_port = 0;
};
QB_JSON_RECORD(PeekResult, field("keyframe_id", &PeekResult::keyframe_id),
               field("peek_port", &PeekResult::peek_port))

using TimeMachine = cmd::State<time_machine::TimeMachineState>;

rt::Task<Result<PeekResult>> time_machine_peek_keyframe(time_machine::Registry db,
                                                        TimeMachine state, PeekPayload payload,
                                                        cmd::Channel events);

}  // namespace qb::play
