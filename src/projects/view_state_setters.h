#pragma once
// The view state's setters: one column of project_state (and updated_at) per
// command, each value checked or converted first. None creates the row or
// reads it; a project without one changes nothing and is not refused.
//
//   co_await project_state_set_conversation_width(db, id, 5000);   // stores 900

#include <cstdint>
#include <optional>
#include <string>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/runtime.h"

namespace qb::projects {

using StateDb = cmd::State<db::PoolRegistry>;

rt::Task<Result<void>> project_state_set_workspace_view(StateDb db, std::string project_id,
                                                        std::string view);
// Clamped to 320..900.
rt::Task<Result<void>> project_state_set_conversation_width(StateDb db, std::string project_id,
                                                            std::int64_t width);
rt::Task<Result<void>> project_state_set_device_frame(StateDb db, std::string project_id,
                                                      std::string frame);
rt::Task<Result<void>> project_state_set_inspect_enabled(StateDb db, std::string project_id,
                                                         bool enabled);
rt::Task<Result<void>> project_state_set_auto_start_preview(StateDb db, std::string project_id,
                                                            bool enabled);
// The confirmation marker alone; the permission level is not touched.
rt::Task<Result<void>> project_state_set_autonomous_confirmed(StateDb db, std::string project_id,
                                                              bool confirmed);
// Any text outside the known strategies is stored as "max".
rt::Task<Result<void>> project_state_set_model_strategy(StateDb db, std::string project_id,
                                                        std::string strategy);
// A JSON object text is stored byte for byte; anything else as "{}".
rt::Task<Result<void>> project_state_set_model_tier_prefs(StateDb db, std::string project_id,
                                                          std::string prefs_json);
rt::Task<Result<void>> project_state_set_terminal_expanded(StateDb db, std::string project_id,
                                                           bool expanded);
rt::Task<Result<void>> project_state_set_time_machine_expanded(StateDb db, std::string project_id,
                                                               bool expanded);
// Absent or null clears it; whether it names a piece is not looked at.
rt::Task<Result<void>> project_state_set_selected_piece_id(StateDb db, std::string project_id,
                                                           std::optional<std::string> piece_id);
rt::Task<Result<void>> project_state_set_mode(StateDb db, std::string project_id,
                                              std::string mode);

}  // namespace qb::projects
