/*
 * Seeds, reads and archives a project's stored state through the application database pool.
 * Reading first runs the seeding insert, so a project without a row gets one, then fills a
 * ProjectStateRow with three separate queries on a connection borrowed for that read. The work
 * runs in callbacks handed to with_app_db_pool, and SQL errors come back prefixed with the
 * statement that failed. Archiving touches the projects table instead and reports an id that
 * matches no row.
 */
#include "projects/state.h"

#include <array>

namespace qb::projects {

namespace {

constexpr std::array<std::string_view, 9> kWorkspaceViews = {
    "chat", "course", "preview", "pieces", "memory", "health", "design", "bible", "art"};

// OR IGNORE leaves an existing row untouched, so seeding can run before each read without
// resetting the user's choices. Columns not named here take their schema defaults.
Result<void> seed(db::Connection& conn, const std::string& project_id) {
  // The steps run in a lambda so that a failure in prepare, bind or run leaves through one place,
  // where the prefix is added.
  auto run = [&]() -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s,
                     conn.prepare("INSERT OR IGNORE INTO project_state (project_id, mode, "
                                  "auto_start_preview, model_strategy) VALUES (?1, 'developer', "
                                  "1, 'smart')"));
    TRY(s.bind(1, project_id));
    return s.run();
  };
  auto done = run();
  if (!done) return std::unexpected(prefixed("INSERT OR IGNORE project_state: ", done.error()));
  return done;
}

constexpr std::string_view kNoRowText =
    "no rows returned by a query that expected to return at least one row";

// The first query decides whether the project has a row and fails with NotFound if not; the later
// two only fill in columns it did not select.
Result<ProjectStateRow> read_row(db::Connection& conn, const std::string& project_id) {
  ProjectStateRow row;
  auto main = [&]() -> Result<void> {
    ASSIGN_OR_RETURN(
        db::Statement s,
        conn.prepare("SELECT project_id, workspace_view, device, runtime, mode, "
                     "time_machine_expanded, terminal_expanded, conversation_width, device_frame, "
                     "inspect_enabled, created_at, updated_at, selected_piece_id, "
                     "auto_start_preview, permission_level, autonomous_confirmed FROM "
                     "project_state WHERE project_id = ?1"));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool found, s.step());
    if (!found) return fail(ErrorKind::NotFound, std::string(kNoRowText));
    row.project_id = s.column_text(0);
    row.workspace_view = std::string(normalize_workspace_view(s.column_text(1)));
    row.device = s.column_text(2);
    row.runtime = s.column_text(3);
    row.mode = s.column_text(4);
    row.time_machine_expanded = s.column_int64(5);
    row.terminal_expanded = s.column_int64(6);
    row.conversation_width = s.column_int64(7);
    row.device_frame = s.column_text(8);
    row.inspect_enabled = s.column_int64(9);
    row.created_at = s.column_text(10);
    row.updated_at = s.column_text(11);
    // NULL stays an empty optional, so no selection is distinct from an empty id.
    if (!s.column_is_null(12)) row.selected_piece_id = s.column_text(12);
    row.auto_start_preview = s.column_int64(13);
    row.permission_level = s.column_text(14);
    row.autonomous_confirmed = s.column_int64(15);
    return {};
  };
  if (auto r = main(); !r) return std::unexpected(prefixed("SELECT project_state: ", r.error()));

  auto strategy = [&]() -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s,
                     conn.prepare("SELECT model_strategy, model_tier_prefs_json FROM "
                                  "project_state WHERE project_id = ?1"));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool found, s.step());
    // The first query has already found the row, so these fallbacks apply only if it is deleted
    // between the two statements. The strategy then reads "max", not the "smart" that seeding
    // stores.
    row.model_strategy = found ? s.column_text(0) : "max";
    row.model_tier_prefs_json = found ? s.column_text(1) : "{}";
    return {};
  };
  if (auto r = strategy(); !r)
    return std::unexpected(prefixed("SELECT project_state.model_strategy: ", r.error()));

  auto night = [&]() -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s,
                     conn.prepare("SELECT night_mode FROM project_state WHERE project_id = ?1"));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool found, s.step());
    row.night_mode = found ? s.column_int64(0) : 0;
    return {};
  };
  if (auto r = night(); !r)
    return std::unexpected(prefixed("SELECT project_state.night_mode: ", r.error()));
  return row;
}

}  // namespace

// Returns a view into the constant table rather than into the argument, so the result stays valid
// after the stored text is gone. The match is exact: "Course" is not "course" and gives "chat".
std::string_view normalize_workspace_view(std::string_view stored) {
  for (std::string_view view : kWorkspaceViews)
    if (view == stored) return view;
  return kWorkspaceViews[0];
}

rt::Task<Result<void>> project_state_seed_defaults(cmd::State<db::PoolRegistry> db,
                                                   std::string project_id) {
  auto op = [project_id = std::move(project_id)](db::PoolHandle pool) {
    return pool.run([project_id](db::Connection& c) { return seed(c, project_id); });
  };
  co_return co_await db::with_app_db_pool(*db, std::move(op));
}

rt::Task<Result<ProjectStateRow>> project_state_get(cmd::State<db::PoolRegistry> db,
                                                    std::string project_id) {
  // The id is copied here because the read below still needs it. A failed seed ends the call
  // before any read.
  auto seeded = co_await project_state_seed_defaults(db, project_id);
  if (!seeded) co_return std::unexpected(std::move(seeded).error());
  // The reads take a connection of their own: a setter landing between the
  // statements shows in the later ones only.
  auto op = [project_id = std::move(project_id)](db::PoolHandle pool) {
    return pool.run([project_id](db::Connection& c) { return read_row(c, project_id); });
  };
  co_return co_await db::with_app_db_pool(*db, std::move(op));
}

rt::Task<Result<void>> project_set_archived(cmd::State<db::PoolRegistry> db, std::string project_id,
                                            bool archived) {
  auto op = [project_id = std::move(project_id), archived](db::PoolHandle pool) {
    return pool.run([project_id, archived](db::Connection& c) -> Result<void> {
      auto run = [&]() -> Result<int> {
        ASSIGN_OR_RETURN(db::Statement s,
                         c.prepare("UPDATE projects SET archived = ?1 WHERE id = ?2"));
        TRY(s.bind(1, std::int64_t{archived ? 1 : 0}));
        TRY(s.bind(2, project_id));
        TRY(s.run());
        // SQLite counts the rows matched by the WHERE clause even if the value stays the same, so
        // archiving an archived project gives 1, and 0 means the id is unknown.
        return c.changes();
      };
      auto changed = run();
      if (!changed) return std::unexpected(prefixed("UPDATE projects.archived: ", changed.error()));
      if (*changed == 0) return fail(ErrorKind::NotFound, "project not found: " + project_id);
      return {};
    });
  };
  co_return co_await db::with_app_db_pool(*db, std::move(op));
}

}  // namespace qb::projects
