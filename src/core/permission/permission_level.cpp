/*
 * Turns stored permission settings into an answer for two kinds of caller. The blocking reader
 * looks at the project's own column and maps it to the enum, while the coroutine also consults the
 * stored default and returns text. Both use the same project query, and both end at careful when a
 * read fails or nothing is stored. They differ in what they log and in how they treat an empty
 * text.
 */
#include "core/permission/permission_level.h"

#include <utility>

#include "db/pool_registry.h"
#include "log/log.h"
#include "util/json/parse.h"

namespace qb::agents {

namespace {

constexpr std::string_view kBoardTarget = "quillbark_lib::commands::projects::course";

Result<std::optional<std::string>> read_optional_text(db::Connection& c, const char* sql,
                                                      const std::string_view* bind) {
  ASSIGN_OR_RETURN(db::Statement s, c.prepare(sql));
  if (bind) TRY(s.bind(1, *bind));
  ASSIGN_OR_RETURN(bool row, s.step());
  if (!row || s.column_is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(s.column_text(0));
}

Result<std::optional<std::string>> read_project_level(db::Connection& c,
                                                      std::string_view project_id) {
  return read_optional_text(c, "SELECT permission_level FROM project_state WHERE project_id = ?1",
                            &project_id);
}

// The level and the stored default, each absent when not stored.
struct StoredLevels {
  std::optional<std::string> project;
  std::optional<std::string> fallback;
};

// The stored default is one JSON string; a bare word or anything else is no default.
std::optional<std::string> decode_default(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  auto value = json::parse(*raw);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// Stops at the first failed query, so a failed lookup of the default also discards a project level
// already found. The prefix added to the message tells in the log which of the two statements
// failed.
Result<StoredLevels> read_stored_levels(db::Connection& c, std::string_view project_id) {
  StoredLevels out;
  auto level = read_project_level(c, project_id);
  if (!level)
    return fail(level.error().kind(),
                "SELECT project_state.permission_level: " + std::string(level.error().message()));
  out.project = std::move(*level);
  auto fallback = read_optional_text(
      c, "SELECT value FROM tweaks WHERE key = 'permissionLevelDefault'", nullptr);
  if (!fallback)
    return fail(fallback.error().kind(),
                "SELECT tweaks.permissionLevelDefault: " + std::string(fallback.error().message()));
  out.fallback = decode_default(*fallback);
  return out;
}

}  // namespace

std::optional<PermissionLevel> permission_level_from_text(std::string_view text) {
  if (text == "careful") return PermissionLevel::Careful;
  if (text == "balanced") return PermissionLevel::Balanced;
  if (text == "autonomous") return PermissionLevel::Autonomous;
  return std::nullopt;
}

PermissionLevel read_permission_level(const db::PoolHandle& pool, std::string_view project_id) {
  auto text = pool.run_sync([&](db::Connection& c) { return read_project_level(c, project_id); });
  if (!text) {
    QB_WARN(kBoardTarget, "permission_level read failed in pool reader; defaulting INTERACTIVE",
            {"project_id", project_id}, {"error", text.error().message()});
    return PermissionLevel::Careful;
  }
  // A missing row and a NULL column are ordinary cases, so they give careful without a warning.
  if (!*text) return PermissionLevel::Careful;
  // An empty text matches none of the three names, so here it is logged as a bad value;
  // fetch_permission_level takes it as not stored and moves on to the default.
  if (auto level = permission_level_from_text(**text)) return *level;
  QB_WARN(kBoardTarget,
          "permission_level read a non-enum value in pool reader; defaulting INTERACTIVE",
          {"project_id", project_id}, {"value", **text});
  return PermissionLevel::Careful;
}

rt::Task<std::string> fetch_permission_level(std::shared_ptr<const ManagedState> app,
                                             std::string project_id) {
  auto app_db = db::app_pool(app);
  // Without app state the default is returned without a warning; any other gap is handed on inside
  // app_db.
  if (!app_db && app_db.error() == db::AppPoolGap::NoState)
    co_return std::string(kDefaultPermissionLevel);
  auto read = [project_id](db::PoolHandle pool) -> rt::Task<Result<StoredLevels>> {
    // The job keeps its own copy of project_id because read_stored_levels takes a view, which must
    // point at text that lives as long as the job.
    auto job = [project_id](db::Connection& c) { return read_stored_levels(c, project_id); };
    co_return co_await pool.run(std::move(job));
  };
  auto levels = co_await db::with_app_db_pool(std::move(app_db), std::move(read));
  if (!levels) {
    QB_WARN("quillbark::agents::settings", kPermissionReadFailedWarning, {"project_id", project_id},
            {"error", std::string(levels.error().message())});
    co_return std::string(kDefaultPermissionLevel);
  }
  // The text is returned as stored: only emptiness is checked here, not whether it names a level.
  if (levels->project && !levels->project->empty()) co_return std::move(*levels->project);
  if (levels->fallback && !levels->fallback->empty()) co_return std::move(*levels->fallback);
  co_return std::string(kDefaultPermissionLevel);
}

}  // namespace qb::agents
