/*
 * Creates, archives, deletes and links milestones through the connection pool, and gives projects
 * that have a board a default milestone. Operations pack their SQL into jobs for a pooled
 * connection and put the name of the failed step in front of the error. Dependency edits also take
 * a lock per project, because adding an edge reads the graph, checks it and writes in separate
 * jobs. For the default milestone, default_milestone_shape reads title and status from the stored
 * board, and insert_backlog_milestone stores the row; milestone_backfill_sweep repeats this for
 * each project with a board. The stable key makes that repeatable.
 */
#include "board/milestones.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "log/log.h"
#include "util/json/parse.h"
#include "util/rt/keyed_locks.h"
#include "util/text.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::course {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::milestone";

// fn(Connection&) on a connection taken here, so a failed take carries the
// caller's own words.
template <class F>
auto on_connection(db::PoolHandle pool, std::string acquire_prefix, F fn)
    -> rt::Task<std::invoke_result_t<F&, db::Connection&>> {
  using R = std::invoke_result_t<F&, db::Connection&>;
  auto lease = co_await pool.acquire();
  // Both this take and the connection() call in the job can fail, and both get acquire_prefix. An
  // error from fn passes through as it is, so a missing connection can be told from a failed
  // query.
  if (!lease) co_return R(std::unexpected(prefixed(acquire_prefix, lease.error())));
  // The job owns the lease, so the connection stays taken for as long as the blocking work uses
  // it.
  auto job = [held = std::move(*lease), acquire_prefix, fn = std::move(fn)]() mutable -> R {
    auto conn = held.connection();
    if (!conn) return std::unexpected(prefixed(acquire_prefix, conn.error()));
    return fn(**conn);
  };
  co_return co_await rt::run_blocking(std::move(job));
}

// Binds the parameters as text, in list order, starting at ?1. The list holds views, so the
// strings behind them must live until the call returns. A statement with an integer parameter,
// such as the milestone insert, binds its own values.
Result<void> run_statement(db::Connection& c, std::string_view sql,
                           std::initializer_list<std::string_view> params) {
  ASSIGN_OR_RETURN(db::Statement s, c.prepare(sql));
  int i = 1;
  for (auto p : params) TRY(s.bind(i++, p));
  return s.run();
}

Result<void> named(Result<void> r, std::string_view prefix) {
  if (!r) return std::unexpected(prefixed(prefix, r.error()));
  return r;
}

// Dependency changes of one project, one at a time.
std::shared_ptr<rt::AsyncMutex> dependency_lock(const std::string& project_id) {
  static rt::KeyedLocks<std::string> locks;
  return locks.get(project_id);
}

struct RollupPhase {
  std::string state;
  std::optional<std::string> milestone_name;
};

// The board as rollup phases, strictly: one array of objects (or two-element
// arrays), texts where texts belong, no member named twice.
std::optional<std::vector<RollupPhase>> parse_rollup_phases(std::string_view text) {
  auto doc = json::parse(text, json::ParseOptions{.reject_duplicates = true});
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<RollupPhase> out;
  auto read_state = [](const json::Value& v, RollupPhase& p) {
    if (!v.is_string()) return false;
    p.state = std::string(v.get_string());
    return true;
  };
  auto read_name = [](const json::Value& v, RollupPhase& p) {
    // A null name counts as no name, while read_state rejects a null state because it is not a
    // string.
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    p.milestone_name = std::string(v.get_string());
    return true;
  };
  for (const auto& e : doc->get_array()) {
    RollupPhase p;
    if (e.is_object()) {
      const auto& o = e.get_object();
      // A missing state is allowed and stays empty. It then matches neither "done" nor "upcoming",
      // so such a board comes out as active.
      if (const auto* v = o.if_contains("state"); v && !read_state(*v, p)) return std::nullopt;
      if (const auto* v = o.if_contains("milestoneName"); v && !read_name(*v, p))
        return std::nullopt;
    } else if (e.is_array()) {
      // The array form goes by position, state first and name second, as in ["done", null]. Both
      // elements must be there, even when the name is null.
      const auto& a = e.get_array();
      if (a.size() != 2 || !read_state(a[0], p) || !read_name(a[1], p)) return std::nullopt;
    } else {
      // One unreadable element rejects the whole board. Skipping it could make the remaining
      // phases look all done.
      return std::nullopt;
    }
    out.push_back(std::move(p));
  }
  return out;
}

struct ProjectBoard {
  std::string board;
  std::string name;
};

Result<ProjectBoard> select_project_board(db::Connection& c, const std::string& project_id) {
  ASSIGN_OR_RETURN(db::Statement s,
                   c.prepare("SELECT course_phases_json, name FROM projects WHERE id = ?1"));
  TRY(s.bind(1, project_id));
  ASSIGN_OR_RETURN(bool row, s.step());
  // An unknown project is an error and not an empty board, which would otherwise be shaped into a
  // pending milestone.
  if (!row)
    return fail(ErrorKind::NotFound,
                "no rows returned by a query that expected to return at least one row");
  return ProjectBoard{s.column_text(0), s.column_text(1)};
}

}  // namespace

std::string_view milestone_status_text(MilestoneStatus status) {
  switch (status) {
    case MilestoneStatus::Pending:
      return "pending";
    case MilestoneStatus::Active:
      return "active";
    case MilestoneStatus::Done:
      return "done";
    case MilestoneStatus::Archived:
      // Archived shares the return after the switch, which also gives the function a value on
      // every path. These texts are stored in the status column and must stay equal to the ones
      // that milestone_settled and next_startable_milestone compare with.
      break;
  }
  return "archived";
}

rt::Task<Result<std::vector<Milestone>>> load_milestones(db::PoolHandle pool,
                                                         std::string project_id) {
  // Query errors already carry "SELECT milestones: " from select_milestone_rows, so on_connection
  // only has to name a failed take.
  auto read = [project_id](db::Connection& c) { return select_milestone_rows(c, project_id); };
  co_return co_await on_connection(std::move(pool),
                                   "acquire connection for SELECT milestones: ", std::move(read));
}

rt::Task<Result<std::vector<MilestoneDependency>>> load_milestone_dependencies(
    db::PoolHandle pool, std::string project_id) {
  auto read = [project_id](db::Connection& c) {
    return select_milestone_dependencies(c, project_id);
  };
  auto edges = co_await pool.run(std::move(read));
  // A failed query arrives with this prefix, but a failure of the pool itself does not. The test
  // adds it only where it is absent, so it does not appear twice. The writers below use the same
  // pattern with their own prefixes.
  if (!edges && !edges.error().message().starts_with("SELECT milestone_dependencies: "))
    co_return std::unexpected(prefixed("SELECT milestone_dependencies: ", edges.error()));
  co_return edges;
}

rt::Task<Result<Milestone>> insert_backlog_milestone(db::PoolHandle pool, std::string project_id,
                                                     std::string title, MilestoneStatus status,
                                                     std::string stable_key,
                                                     std::optional<std::int64_t> sort_order) {
  auto insert = [project_id, title, status, stable_key,
                 sort_order](db::Connection& c) -> Result<void> {
    // Without a given sort_order the number of rows is used: a project with rows 0, 1 and 2 gets
    // 3, which puts the new one last.
    std::int64_t order = 0;
    if (sort_order) {
      order = *sort_order;
    } else {
      // A failed count puts the row first; the unique key still guards it.
      auto count = [&]() -> Result<std::int64_t> {
        ASSIGN_OR_RETURN(db::Statement s,
                         c.prepare("SELECT COUNT(*) FROM milestones WHERE project_id = ?1"));
        TRY(s.bind(1, project_id));
        ASSIGN_OR_RETURN(bool row, s.step());
        return row ? s.column_int64(0) : 0;
      }();
      order = count.value_or(0);
    }
    // If the project already has this stable_key, the insert succeeds without doing anything, and
    // the stored title, status and sort_order stay. The conflict clause needs a unique index on
    // exactly these two columns, or SQLite rejects the statement.
    auto run = [&]() -> Result<void> {
      ASSIGN_OR_RETURN(
          db::Statement s,
          c.prepare("INSERT INTO milestones (project_id, title, status, sort_order, stable_key) "
                    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (project_id, stable_key) DO NOTHING"));
      TRY(s.bind(1, project_id));
      TRY(s.bind(2, title));
      TRY(s.bind(3, milestone_status_text(status)));
      TRY(s.bind(4, order));
      TRY(s.bind(5, stable_key));
      return s.run();
    };
    return named(run(), "INSERT milestone: ");
  };
  auto inserted = co_await pool.run(std::move(insert));
  if (!inserted) {
    auto e = inserted.error();
    if (!e.message().starts_with("INSERT milestone: ")) e = prefixed("INSERT milestone: ", e);
    co_return std::unexpected(std::move(e));
  }
  // The insert gives back no id and may have been skipped, so the row is looked up by its
  // stable_key. The caller gets what is stored, which can differ from the title and status it
  // passed.
  CO_ASSIGN_OR_RETURN(auto rows, co_await load_milestones(pool, project_id));
  for (auto& row : rows)
    if (row.stable_key == stable_key) co_return std::move(row);
  co_return fail(ErrorKind::Internal, "milestone vanished after insert");
}

rt::Task<Result<void>> delete_milestone(db::PoolHandle pool, std::string project_id,
                                        std::string milestone_id) {
  // The project_id condition keeps an id from another project from matching. A statement that
  // matches no row is not an SQL error, and the row count is not looked at here.
  auto work = [project_id, milestone_id](db::Connection& c) {
    return named(run_statement(c, "DELETE FROM milestones WHERE id = ?1 AND project_id = ?2",
                               {milestone_id, project_id}),
                 "DELETE milestone: ");
  };
  auto done = co_await pool.run(std::move(work));
  if (!done && !done.error().message().starts_with("DELETE milestone: "))
    co_return std::unexpected(prefixed("DELETE milestone: ", done.error()));
  co_return done;
}

rt::Task<Result<void>> archive_milestone(db::PoolHandle pool, std::string project_id,
                                         std::string milestone_id) {
  // The row stays and keeps its stable_key, so a later insert with that key returns the archived
  // row. Archived counts as settled, so milestones that depend on this one are no longer held back
  // by it.
  auto work = [project_id, milestone_id](db::Connection& c) {
    return named(
        run_statement(c,
                      "UPDATE milestones SET status = 'archived' WHERE id = ?1 AND project_id = ?2",
                      {milestone_id, project_id}),
        "ARCHIVE milestone: ");
  };
  auto done = co_await pool.run(std::move(work));
  if (!done && !done.error().message().starts_with("ARCHIVE milestone: "))
    co_return std::unexpected(prefixed("ARCHIVE milestone: ", done.error()));
  co_return done;
}

DefaultMilestoneShape default_milestone_shape(std::string_view board_text) {
  DefaultMilestoneShape shape;
  auto phases = parse_rollup_phases(board_text);
  // A board that cannot be read still gives a usable shape: active, with no title, so the caller
  // falls back to the project's name.
  if (!phases) {
    shape.status = "active";
    return shape;
  }
  for (const auto& p : *phases) {
    // The first name that is not blank wins. Trimming is only for the test; the title keeps its
    // outer spaces.
    if (p.milestone_name && !trim_white_space(*p.milestone_name).empty()) {
      shape.board_title = p.milestone_name;
      break;
    }
  }
  auto all = [&](std::string_view state) {
    return std::ranges::all_of(*phases, [&](const RollupPhase& p) { return p.state == state; });
  };
  // The empty board must be tested first, because all_of is true for an empty list and would
  // report "done". Mixed states such as done and upcoming fall through to active.
  if (phases->empty())
    shape.status = "pending";
  else if (all("done"))
    shape.status = "done";
  else if (all("upcoming"))
    shape.status = "pending";
  else
    shape.status = "active";
  return shape;
}

// Returns the milestone with the default key if there is one, else builds it from the project's
// board and name. Two calls at once may both reach the insert, but the conflict clause keeps one
// row, and both read that one back.
rt::Task<Result<Milestone>> ensure_default_milestone(db::PoolHandle pool, std::string project_id) {
  CO_ASSIGN_OR_RETURN(auto rows, co_await load_milestones(pool, project_id));
  for (auto& row : rows)
    if (row.stable_key == kDefaultStableKey) co_return std::move(row);
  const bool has_rows = !rows.empty();

  auto read = [project_id](db::Connection& c) { return select_project_board(c, project_id); };
  auto project = co_await pool.run(std::move(read));
  if (!project)
    co_return std::unexpected(prefixed("SELECT project for milestone backfill: ", project.error()));

  DefaultMilestoneShape shape = default_milestone_shape(project->board);
  std::string title;
  // The board's title is used only for a project with no milestones at all. Otherwise the title is
  // the trimmed project name, or "Milestone 1" if that is blank.
  if (!has_rows && shape.board_title) {
    title = *shape.board_title;
  } else {
    title = std::string(trim_white_space(project->name));
    if (title.empty()) title = "Milestone 1";
  }
  // The shape carries its status as text, so it is mapped back to the enum here. Texts other than
  // "pending" and "done" become Active, which fits the three values the shape can hold.
  MilestoneStatus status = shape.status == "pending" ? MilestoneStatus::Pending
                           : shape.status == "done"  ? MilestoneStatus::Done
                                                     : MilestoneStatus::Active;
  co_return co_await insert_backlog_milestone(std::move(pool), std::move(project_id),
                                              std::move(title), status,
                                              std::string(kDefaultStableKey), 0);
}

// Goes through the projects one after another and returns no error: a failed project query is
// logged and ends the sweep. Projects that already have the default milestone are found again and
// left as they are, so it can be run repeatedly.
rt::Task<void> milestone_backfill_sweep(db::PoolHandle pool) {
  auto read = [](db::Connection& c) -> Result<std::vector<std::string>> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT id FROM projects WHERE course_phases_json IS NOT NULL AND "
                               "course_phases_json != '[]' AND course_phases_json != ''"));
    std::vector<std::string> ids;
    for (;;) {
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      ids.push_back(s.column_text(0));
    }
    return ids;
  };
  auto ids = co_await pool.run(std::move(read));
  if (!ids) {
    QB_WARN(kTarget,
            fmt::format("milestone backfill sweep failed (fail-soft, will retry next boot): "
                        "SELECT projects for milestone backfill sweep: {}",
                        ids.error().message()));
    co_return;
  }
  std::size_t ensured = 0;
  // A project that fails is left out of the count, and the loop goes on with the next. The count
  // includes projects that had their milestone before.
  for (const auto& id : *ids)
    if (co_await ensure_default_milestone(pool, id)) ++ensured;
  QB_INFO(kTarget,
          fmt::format("milestone backfill: ensured default milestone for {} project(s) (Phase 151 "
                      "GRP-02)",
                      ensured));
}

rt::Task<Result<void>> add_dependency_in_pool(db::PoolHandle pool, std::string project_id,
                                              std::string milestone_id, std::string depends_on_id) {
  // The cycle search below would also stop a self-link, but with the cycle message; this test
  // gives it a text of its own.
  if (milestone_id == depends_on_id)
    co_return fail(ErrorKind::InvalidInput, "a milestone cannot depend on itself");
  // `lock` is declared before `guard` and so destroyed after it, which keeps the shared mutex
  // alive until the guard has let go. The guard covers the reads, the check and the writes, so
  // another edit through this lock cannot add the opposite edge in between.
  auto lock = dependency_lock(project_id);
  auto guard = co_await lock->lock();

  CO_ASSIGN_OR_RETURN(auto rows, co_await load_milestones(pool, project_id));
  auto listed = [&](const std::string& id) {
    return std::ranges::find(rows, id, &Milestone::id) != rows.end();
  };
  if (!listed(milestone_id) || !listed(depends_on_id))
    co_return fail(ErrorKind::InvalidInput,
                   "dependency rejected: both milestones must belong to this project");
  CO_ASSIGN_OR_RETURN(auto edges, co_await load_milestone_dependencies(pool, project_id));

  // Only the new edge can close a cycle: is there a path from D back to M?
  std::vector<std::string> stack{depends_on_id};
  // Without this set, an id reached by two routes would be expanded again each time, and a loop
  // already in the stored edges would never end.
  std::set<std::string> visited;
  // Follows "depends on" links from depends_on_id. If B already depends on A and A is now to
  // depend on B, the stack starts with B, then takes A, which is milestone_id, and the edge is
  // rejected.
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (id == milestone_id)
      co_return fail(ErrorKind::InvalidInput, "dependency rejected: would create a cycle");
    if (!visited.insert(id).second) continue;
    for (const auto& e : edges)
      if (e.milestone_id == id) stack.push_back(e.depends_on_id);
  }

  // The statement counts both milestones in the project again, because the lock covers dependency
  // edits and not deletes. OR IGNORE lets an edge that is already stored pass without an error.
  auto insert = [project_id, milestone_id, depends_on_id](db::Connection& c) {
    return named(run_statement(c,
                               "INSERT OR IGNORE INTO milestone_dependencies (milestone_id, "
                               "depends_on_milestone_id) SELECT ?1, ?2 WHERE (SELECT COUNT(*) "
                               "FROM milestones WHERE id IN (?1, ?2) AND project_id = ?3) = 2",
                               {milestone_id, depends_on_id, project_id}),
                 "INSERT milestone_dependency: ");
  };
  auto inserted = co_await pool.run(std::move(insert));
  if (!inserted) {
    auto e = inserted.error();
    if (!e.message().starts_with("INSERT milestone_dependency: "))
      e = prefixed("INSERT milestone_dependency: ", e);
    co_return std::unexpected(std::move(e));
  }

  // Both lists are read again, so the status test below sees the new edge and the current rows.
  CO_ASSIGN_OR_RETURN(auto fresh_rows, co_await load_milestones(pool, project_id));
  CO_ASSIGN_OR_RETURN(auto fresh_edges, co_await load_milestone_dependencies(pool, project_id));
  auto m = std::ranges::find(fresh_rows, milestone_id, &Milestone::id);
  if (m == fresh_rows.end() || m->status != "active" ||
      milestone_dependencies_satisfied(milestone_id, fresh_edges, fresh_rows))
    co_return Result<void>{};
  // A running milestone that now waits for an unsettled one goes back to pending. If A is active
  // and B pending, adding "A depends on B" demotes A; with B done, A stays active.
  auto demote = [milestone_id](db::Connection& c) {
    return named(run_statement(c, "UPDATE milestones SET status = ?2 WHERE id = ?1",
                               {milestone_id, "pending"}),
                 "UPDATE milestone status: ");
  };
  auto demoted = co_await pool.run(std::move(demote));
  if (!demoted && !demoted.error().message().starts_with("UPDATE milestone status: "))
    co_return std::unexpected(prefixed("UPDATE milestone status: ", demoted.error()));
  co_return demoted;
}

rt::Task<Result<void>> remove_milestone_dependency(db::PoolHandle pool, std::string project_id,
                                                   std::string milestone_id,
                                                   std::string depends_on_id) {
  // Uses the same lock as adding, so an edge cannot disappear while a cycle check is running.
  auto lock = dependency_lock(project_id);
  auto guard = co_await lock->lock();
  // The project is checked through the milestone that has the dependency. Removing an edge changes
  // no status: a milestone demoted earlier stays pending here.
  auto work = [project_id, milestone_id, depends_on_id](db::Connection& c) {
    return named(run_statement(c,
                               "DELETE FROM milestone_dependencies WHERE milestone_id = ?1 AND "
                               "depends_on_milestone_id = ?2 AND milestone_id IN (SELECT id FROM "
                               "milestones WHERE project_id = ?3)",
                               {milestone_id, depends_on_id, project_id}),
                 "DELETE milestone_dependency: ");
  };
  auto done = co_await pool.run(std::move(work));
  if (!done && !done.error().message().starts_with("DELETE milestone_dependency: "))
    co_return std::unexpected(prefixed("DELETE milestone_dependency: ", done.error()));
  co_return done;
}

rt::Task<Result<std::optional<Milestone>>> milestone_next_startable(db::PoolHandle pool,
                                                                    std::string project_id) {
  CO_ASSIGN_OR_RETURN(auto rows, co_await load_milestones(pool, project_id));
  CO_ASSIGN_OR_RETURN(auto edges, co_await load_milestone_dependencies(pool, project_id));
  // `next` points into `rows`, so the milestone is copied into the result before `rows` is
  // destroyed. An empty optional is a success that means nothing can start. A milestone that is
  // already running does not hold the answer back.
  const Milestone* next = next_startable_milestone(rows, edges);
  if (!next) co_return std::optional<Milestone>();
  co_return std::optional<Milestone>(*next);
}

}  // namespace qb::course
