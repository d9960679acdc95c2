/*
 * Gives the orchestration code its reads of a project's row and its one ledger write. Most
 * functions fetch the pool registry from the application state, then run a job on a pooled
 * connection; the conversation read is handed its pool instead. The column readers share one query
 * helper and differ in what they make of a failure: two pass the error on, one falls back to a
 * default tier, one answers nothing. The ledger write turns its failures into warnings.
 */
#include "agents/orchestration/project_reads.h"

#include "board/ledger/planning_ledger.h"
#include "db/pool_registry.h"
#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

namespace {

constexpr std::string_view kTarget = "quillbark::agents::orchestration";

// One text column of the project's row; a missing row or NULL is an error.
rt::Task<Result<std::string>> read_project_column(std::shared_ptr<const ManagedState> app,
                                                  std::string project_id, std::string column) {
  auto registry = app ? app->get<db::PoolRegistry>() : nullptr;
  if (!registry) co_return fail(ErrorKind::Unavailable, std::string(kNoSqlStateText));
  // This lambda is itself a coroutine, and its captures live in the closure, not in the coroutine
  // frame, so the closure has to stay alive until the task has finished.
  auto op = [project_id, column](db::PoolHandle pool) -> rt::Task<Result<std::string>> {
    auto job = [project_id, column](db::Connection& c) -> Result<std::string> {
      // A bound parameter cannot name a column, so the name is joined into the SQL text. It must
      // stay one of the fixed literals the readers below pass; the project id is bound.
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("SELECT " + column + " FROM projects WHERE id = ?1"));
      TRY(s.bind(1, project_id));
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row)
        return fail(ErrorKind::NotFound,
                    "no rows returned by a query that expected to return at least one row");
      // Checked before the text is read, so that NULL becomes an error of its own and is not
      // mistaken for a column value.
      if (s.column_is_null(0))
        return fail(ErrorKind::InvalidInput, "the value is NULL, not a text");
      return s.column_text(0);
    };
    auto got = co_await pool.run(std::move(job));
    // The prefix tells the callers' errors apart, as in "SELECT projects.role_order_json: ...". A
    // missing registry has already returned above, without this prefix.
    if (!got) co_return std::unexpected(prefixed("SELECT projects." + column + ": ", got.error()));
    co_return got;
  };
  co_return co_await db::with_app_db_pool(*registry, std::move(op));
}

}  // namespace

rt::Task<void> write_orchestration_event(std::shared_ptr<const ManagedState> app,
                                         std::string project_id, std::string actor,
                                         LedgerEventType event_type, std::string payload_json) {
  const std::string type(db::to_string(event_type));
  auto registry = app ? app->get<db::PoolRegistry>() : nullptr;
  if (!registry) {
    QB_WARN(kTarget, kOrchestrationSkipWarning, {"project_id", project_id}, {"event_type", type});
    co_return;
  }
  // Captures copies because project_id and type are needed again for the warning after the append
  // has run.
  auto op = [project_id, type, actor, payload_json](db::PoolHandle pool) {
    return ledger::planning_ledger_append(std::move(pool), project_id, type, actor, payload_json);
  };
  auto row = co_await db::with_app_db_pool(*registry, std::move(op));
  if (!row)
    QB_WARN(kTarget, kOrchestrationFailWarning, {"project_id", project_id}, {"event_type", type},
            {"error", row.error().message()});
}

rt::Task<Result<std::string>> read_role_order(std::shared_ptr<const ManagedState> app,
                                              std::string project_id) {
  return read_project_column(std::move(app), std::move(project_id), "role_order_json");
}

rt::Task<Result<std::string>> fetch_role_config_json(std::shared_ptr<const ManagedState> app,
                                                     std::string project_id) {
  return read_project_column(std::move(app), std::move(project_id), "role_config_json");
}

rt::Task<std::string> read_quality_tier(std::shared_ptr<const ManagedState> app,
                                        std::string project_id) {
  auto tier = co_await read_project_column(std::move(app), std::move(project_id), "quality_tier");
  // A missing registry, a missing row and NULL all end as "standard", which role_flags_for_tier
  // treats like any tier other than draft: the flags stay as they were.
  co_return tier ? std::move(*tier) : std::string("standard");
}

rt::Task<std::optional<std::string>> read_project_kind(std::shared_ptr<const ManagedState> app,
                                                       std::string project_id) {
  auto kind = co_await read_project_column(std::move(app), std::move(project_id), "project_kind");
  // The error is dropped here, so a caller cannot tell a NULL kind from a failed read.
  if (!kind) co_return std::nullopt;
  co_return std::move(*kind);
}

rt::Task<Result<std::optional<std::string>>> fetch_latest_conversation_id(db::PoolHandle pool,
                                                                          std::string project_id) {
  auto job = [project_id](db::Connection& c) -> Result<std::optional<std::string>> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT id FROM conversations WHERE project_id = ?1 AND "
                               "archived_at IS NULL ORDER BY created_at DESC LIMIT 1"));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool row, s.step());
    // No open conversation is a normal answer here, a success holding an empty optional, whereas
    // read_project_column reports a missing row as NotFound.
    if (!row) return std::optional<std::string>();
    return std::optional<std::string>(s.column_text(0));
  };
  auto got = co_await pool.run(std::move(job));
  if (!got) co_return std::unexpected(prefixed("SELECT active conversation: ", got.error()));
  co_return got;
}

prompts::RoleFlags role_flags_for_tier(prompts::RoleFlags flags, std::string_view quality_tier) {
  if (quality_tier != "draft") return flags;
  // Flags are cleared and never set, so a check the caller had already switched off stays off in
  // every tier.
  flags.plan_self_evaluation = false;
  flags.goal_self_evaluation = false;
  flags.phase_verification = false;
  return flags;
}

}  // namespace qb::agents
