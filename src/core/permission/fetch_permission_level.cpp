/*
 * Settles one project's permission text by falling back in order: the project's own row, then a
 * stored default, then the built-in constant. Both values are read in a single job on one pool
 * connection, and the choice between them is made after that job has ended. An error from either
 * query travels up as a Result to one place, where it is logged and replaced by the constant.
 */
#include "core/permission/fetch_permission_level.h"

#include <optional>
#include <utility>

#include "db/pool_registry.h"
#include "log/log.h"
#include "util/json/parse.h"

namespace qb::agents {

namespace {

// The level and the stored default, each absent when not stored.
struct StoredLevels {
  std::optional<std::string> project;
  std::optional<std::string> fallback;
};

// Gives none both for a missing row and for a NULL column, so callers can't tell the two apart;
// errors are kept for SQL that failed. A null `bind` is for statements without a parameter.
Result<std::optional<std::string>> read_optional_text(db::Connection& c, const char* sql,
                                                      const std::string* bind) {
  ASSIGN_OR_RETURN(db::Statement s, c.prepare(sql));
  if (bind) TRY(s.bind(1, *bind));
  ASSIGN_OR_RETURN(bool row, s.step());
  if (!row || s.column_is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(s.column_text(0));
}

// The stored default is one JSON string; a bare word or anything else is no default.
std::optional<std::string> decode_default(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  auto value = json::parse(*raw);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

}  // namespace

rt::Task<std::string> fetch_permission_level(std::shared_ptr<const ManagedState> app,
                                             std::string project_id) {
  if (!app) co_return std::string(kDefaultPermissionLevel);
  auto registry = app->get<db::PoolRegistry>();
  if (!registry) co_return std::string(kDefaultPermissionLevel);
  auto read = [project_id](db::PoolHandle pool) -> rt::Task<Result<StoredLevels>> {
    // The job holds its own copy of project_id, and the pointer passed for binding points into
    // that copy, so it stays valid while the job runs.
    auto job = [project_id](db::Connection& c) -> Result<StoredLevels> {
      StoredLevels out;
      auto level = read_optional_text(
          c, "SELECT permission_level FROM project_state WHERE project_id = ?1", &project_id);
      if (!level)
        return fail(level.error().kind(), "SELECT project_state.permission_level: " +
                                              std::string(level.error().message()));
      out.project = std::move(*level);
      auto fallback = read_optional_text(
          c, "SELECT value FROM tweaks WHERE key = 'permissionLevelDefault'", nullptr);
      if (!fallback)
        return fail(fallback.error().kind(), "SELECT tweaks.permissionLevelDefault: " +
                                                 std::string(fallback.error().message()));
      out.fallback = decode_default(*fallback);
      return out;
    };
    co_return co_await pool.run(std::move(job));
  };
  auto levels = co_await db::with_app_db_pool(*registry, std::move(read));
  if (!levels) {
    QB_WARN("quillbark::agents::settings", kPermissionReadFailedWarning, {"project_id", project_id},
            {"error", std::string(levels.error().message())});
    co_return std::string(kDefaultPermissionLevel);
  }
  // An empty text counts as not stored: "" for the project with a default of "balanced" gives
  // "balanced".
  if (levels->project && !levels->project->empty()) co_return std::move(*levels->project);
  if (levels->fallback && !levels->fallback->empty()) co_return std::move(*levels->fallback);
  co_return std::string(kDefaultPermissionLevel);
}

}  // namespace qb::agents
