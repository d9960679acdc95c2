#pragma once
// The front end's pipeline commands: Stop, and the project's blind-UI pause.
//
//   stop_pipeline {projectId} -> number of role turns stopped
//   project_blind_ui_pause {projectId} -> {reason, tier, pausedAt} | null
//   clear_project_blind_ui_pause {projectId} -> whether a pause was removed

#include <cstdint>
#include <optional>
#include <string>

#include "agents/agent_state.h"
#include "core/command/args.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::pipeline {

struct BlindUiPauseView {
  std::string reason;
  std::string tier;
  std::string paused_at;
};
QB_JSON_RECORD(BlindUiPauseView, field("reason", &BlindUiPauseView::reason),
               field("tier", &BlindUiPauseView::tier),
               field("pausedAt", &BlindUiPauseView::paused_at))

// Takes no engine ticket; running turns are cancelled with one retry each.
rt::Task<Result<std::uint64_t>> stop_pipeline_command(cmd::State<agents::AgentState> agents,
                                                      cmd::AppHandle app, std::string project_id);

// Writes nothing; fails only when the durable snapshot cannot be read.
rt::Task<Result<std::optional<BlindUiPauseView>>> project_blind_ui_pause(cmd::AppHandle app,
                                                                         std::string project_id);

// Holds an engine ticket throughout; refused while the engine is off.
// Clearing starts nothing.
rt::Task<Result<bool>> clear_project_blind_ui_pause(cmd::AppHandle app, std::string project_id);

}  // namespace qb::pipeline
