/*
 * Declares the flat record in which a project's stored state travels from the database to JSON,
 * with the calls that seed, read and archive. A read seeds first, so callers need not call
 * project_state_seed_defaults before project_state_get. The database calls are coroutines
 * returning a Result, so failures arrive as errors in the awaited value.
 */
#pragma once
// The project's view state row (seeded on first read) and the archive flag.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/runtime.h"

namespace qb::projects {

// The numeric members start at 0 and the texts empty, but read_row overwrites them from the row,
// so these are not a new project's defaults: auto_start_preview begins as 0 here and is seeded as
// 1.
struct ProjectStateRow {
  std::string project_id;
  // Holds a name from the known views after a read, since the stored text passes through
  // normalize_workspace_view on the way in.
  std::string workspace_view;
  std::string device;
  std::string runtime;
  std::string mode;
  std::int64_t time_machine_expanded = 0;
  std::int64_t terminal_expanded = 0;
  std::int64_t conversation_width = 0;
  std::string device_frame;
  std::int64_t inspect_enabled = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> selected_piece_id;
  std::int64_t auto_start_preview = 0;
  std::string permission_level;
  std::int64_t autonomous_confirmed = 0;
  std::string model_strategy;
  // JSON kept as text and not parsed when read; the setter stores an object or "{}".
  std::string model_tier_prefs_json;
  std::int64_t night_mode = 0;
};
QB_JSON_RECORD(ProjectStateRow, field("projectId", &ProjectStateRow::project_id),
               field("workspaceView", &ProjectStateRow::workspace_view),
               field("device", &ProjectStateRow::device),
               field("runtime", &ProjectStateRow::runtime), field("mode", &ProjectStateRow::mode),
               field("timeMachineExpanded", &ProjectStateRow::time_machine_expanded),
               field("terminalExpanded", &ProjectStateRow::terminal_expanded),
               field("conversationWidth", &ProjectStateRow::conversation_width),
               field("deviceFrame", &ProjectStateRow::device_frame),
               field("inspectEnabled", &ProjectStateRow::inspect_enabled),
               field("createdAt", &ProjectStateRow::created_at),
               field("updatedAt", &ProjectStateRow::updated_at),
               field("selectedPieceId", &ProjectStateRow::selected_piece_id),
               field("autoStartPreview", &ProjectStateRow::auto_start_preview),
               field("permissionLevel", &ProjectStateRow::permission_level),
               field("autonomousConfirmed", &ProjectStateRow::autonomous_confirmed),
               field("modelStrategy", &ProjectStateRow::model_strategy),
               field("modelTierPrefsJson", &ProjectStateRow::model_tier_prefs_json),
               field("nightMode", &ProjectStateRow::night_mode))

// The workspace views, in order; a stored text outside them reads as "chat".
std::string_view normalize_workspace_view(std::string_view stored);

// Can be repeated: a project that already has a row keeps it as it is.
rt::Task<Result<void>> project_state_seed_defaults(cmd::State<db::PoolRegistry> db,
                                                   std::string project_id);
rt::Task<Result<ProjectStateRow>> project_state_get(cmd::State<db::PoolRegistry> db,
                                                    std::string project_id);
// Errors: "UPDATE projects.archived: {e}", "project not found: {id}".
rt::Task<Result<void>> project_set_archived(cmd::State<db::PoolRegistry> db, std::string project_id,
                                            bool archived);

}  // namespace qb::projects
