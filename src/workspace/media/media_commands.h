#pragma once
// The media commands of the workspace: the path the web view may load a
// media file by, the waveform peaks cache, and the plan read. Each resolves
// the project, runs the file work on a blocking thread, records one decision
// trace and answers the value or a {reason, sentence} refusal.

#include <cstdint>
#include <expected>
#include <string>

#include "core/command/args.h"
#include "core/command/json_rejection.h"
#include "db/pool_registry.h"
#include "util/json/fwd.h"
#include "util/json/record.h"
#include "util/rt/task.h"
#include "workspace/media/media_access.h"
#include "workspace/media/peaks.h"
#include "workspace/media/plan_read.h"
#include "platform/open_dialog.h"
#include "workspace/media/playtest_import.h"
#include "workspace/media/playtest_sessions.h"
#include "workspace/review/review_commands.h"

namespace qb::workspace {

struct MediaRef {
  std::string path;
  std::string kind;
  std::uint64_t bytes = 0;
};
QB_JSON_RECORD(MediaRef, field("path", &MediaRef::path), field("kind", &MediaRef::kind),
               field("bytes", &MediaRef::bytes))

using MediaRegistry = cmd::State<db::PoolRegistry>;
using MediaPathReply = std::expected<MediaRef, MediaRefusalWire>;
using MediaValueReply = std::expected<json::Value, MediaRefusalWire>;
using PlanArtifactReply = std::expected<json::Value, PlanReadRefusal>;

// Opens the file through the media checks and admits exactly that file to
// the window's local-file scheme (media_grants.h).
rt::Task<MediaPathReply> workspace_media_path(MediaRegistry registry, std::string project_id,
                                              std::string rel);
rt::Task<MediaValueReply> workspace_peaks_read(MediaRegistry registry, std::string project_id,
                                               std::string rel);
rt::Task<MediaValueReply> workspace_peaks_write(MediaRegistry registry, std::string project_id,
                                                std::string sha256, Peaks peaks);
rt::Task<Result<PlanIdsRead>> workspace_plan_ids_read(MediaRegistry registry,
                                                      std::string project_id, std::string phase);
rt::Task<PlanArtifactReply> workspace_read_plan_artifact(MediaRegistry registry,
                                                         std::string project_id, std::string rel,
                                                         std::uint64_t cap_bytes);

using SessionsReply = std::expected<SessionList, StoreRefusalWire>;
rt::Task<SessionsReply> workspace_playtest_sessions_read(MediaRegistry registry,
                                                         std::string project_id);

using ImportReply = std::expected<ImportAnswer, StoreRefusalWire>;
// Asks for a recording with the open dialog and imports it (playtest_import.h),
// reporting progress as "quillbark://workspace-playtest-import".
rt::Task<ImportReply> workspace_playtest_import(MediaRegistry registry,
                                                cmd::State<platform::OpenDialog> dialog,
                                                std::string project_id);
// True when a running import of that id was told to stop.
Result<bool> workspace_playtest_import_cancel(std::string project_id, std::string import_id);

}  // namespace qb::workspace
