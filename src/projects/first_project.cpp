/*
 * Registers a user's first project in the app database and returns its id and name. The request is
 * checked against fixed lists, a path is derived from it, and one job on a pooled connection does
 * the rest. If the path is already registered the job only refreshes its recent entry; otherwise
 * it inserts all the rows in one transaction, so a project never appears half set up.
 */
#include "projects/first_project.h"

#include <fmt/format.h>

#include <array>

#include "db/connection.h"
#include "projects/clone.h"
#include "projects/create.h"
#include "projects/plugins/custom_mcp.h"
#include "projects/project_record.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::projects {

namespace {

// chosen_path compares against two of these spellings, so a renamed entry must be changed there
// too; otherwise it silently falls back to the default name.
constexpr std::array<std::string_view, 4> kStartingPoints = {"template", "open-folder",
                                                             "github-clone", "scratch"};

// Exact, case-sensitive match. The template size lets one function serve lists of different
// lengths, and the error text is built from the list itself, so it cannot drift from what is
// accepted.
template <std::size_t N>
Result<void> member(std::string_view column, const std::array<std::string_view, N>& set,
                    std::string_view value) {
  for (std::string_view m : set)
    if (m == value) return {};
  std::string allowed;
  for (std::string_view m : set) {
    if (!allowed.empty()) allowed += ", ";
    allowed += fmt::format("\"{}\"", m);
  }
  return fail(ErrorKind::InvalidInput,
              fmt::format("invalid {} '{}': must be one of [{}]", column, value, allowed));
}

// The value stored in projects.path and used to recognise a repeat request. It need not be a file
// path: for "github-clone" it is the repository URL as given.
std::string chosen_path(const FirstProjectRequest& r) {
  if (r.starting_point == "open-folder" && r.folder_path) return *r.folder_path;
  if (r.starting_point == "github-clone" && r.repo_url) return *r.repo_url;
  // Reached for "template" and "scratch", and also when the optional field for the other two is
  // absent. Such requests share the path "my-first-app", so the second one reopens the project of
  // the first.
  return std::string(kFirstProjectName);
}

template <class Bind>
Result<void> step(db::Connection& c, std::string_view sql, std::string_view prefix, Bind bind) {
  // TRY returns from this lambda and not from step, so a failure to prepare, bind or run passes
  // through the one place that adds the prefix.
  auto run = [&]() -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s, c.prepare(sql));
    TRY(bind(s));
    return s.run();
  };
  if (auto done = run(); !done) return std::unexpected(prefixed(prefix, done.error()));
  return {};
}

// The ids are made before any SQL runs, because later rows refer to earlier ones: the message
// names the conversation, and the conversation names the project.
struct Fresh {
  std::string project_id = new_project_id();
  std::string conversation_id = new_project_id();
  std::string message_id = new_project_id();
  std::string activity_id = new_project_id();
};

Result<FirstProjectResponse> first_on(db::Connection& c, const FirstProjectRequest& r,
                                      const std::string& path) {
  const Fresh ids;
  // Doubled braces are fmt's escape for single ones. The agent id goes in without JSON escaping,
  // which relies on the caller having matched it against kValidAgentIds.
  const std::string role_config =
      fmt::format(R"({{"coder":{{"agent":"{}","plugins":[]}}}})", r.agent_id);
  const std::string event = welcome_event_json(kFirstProjectWelcome, r.agent_id);

  // Looks for the path before anything is inserted. An empty optional means no such project, which
  // keeps that case apart from a failed query.
  auto found = [&]() -> Result<std::optional<FirstProjectResponse>> {
    ASSIGN_OR_RETURN(db::Statement s, c.prepare("SELECT id, name FROM projects WHERE path = ?1"));
    TRY(s.bind(1, path));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) return std::optional<FirstProjectResponse>{};
    return std::optional<FirstProjectResponse>(
        FirstProjectResponse{.project_id = s.column_text(0), .project_name = s.column_text(1)});
  }();
  if (!found) return std::unexpected(prefixed("SELECT projects WHERE path: ", found.error()));
  if (*found) {
    // Only the time changes here; the agent and user of the new request are not used, and the name
    // returned is the stored one.
    TRY(step(c, "UPDATE recent_paths SET opened_at = unixepoch() WHERE path = ?1",
             "UPDATE recent_paths opened_at: ",
             [&](db::Statement& s) { return s.bind(1, path); }));
    return std::move(**found);
  }

  // Each TRY from here to the commit leaves before tx->commit(), so no failing step can commit the
  // rows inserted before it.
  auto tx = db::Transaction::begin(c);
  if (!tx) return std::unexpected(prefixed("begin tx: ", tx.error()));
  TRY(step(c,
           "INSERT INTO projects (id, path, name, default_agent_id, course_phases_json, "
           "course_collapsed_done, role_config_json, role_order_json, handoff_rules_json, preset) "
           "VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, '[\"coder\"]', '{}', 'solo')",
           "INSERT projects: ", [&](db::Statement& s) -> Result<void> {
             TRY(s.bind(1, ids.project_id));
             TRY(s.bind(2, path));
             TRY(s.bind(3, kFirstProjectName));
             TRY(s.bind(4, r.agent_id));
             TRY(s.bind(5, kFirstProjectCourse));
             return s.bind(6, role_config);
           }));
  // The path may already be listed although no project has it; the conflict clause then points the
  // old entry at the new project.
  TRY(step(c,
           "INSERT INTO recent_paths (path, project_id, opened_at) VALUES (?1, ?2, unixepoch()) "
           "ON CONFLICT(path) DO UPDATE SET project_id = excluded.project_id, "
           "opened_at = excluded.opened_at",
           "INSERT recent_paths: ", [&](db::Statement& s) -> Result<void> {
             TRY(s.bind(1, path));
             return s.bind(2, ids.project_id);
           }));
  TRY(step(c, "INSERT INTO conversations (id, project_id, agent_id) VALUES (?1, ?2, ?3)",
           "INSERT conversations: ", [&](db::Statement& s) -> Result<void> {
             TRY(s.bind(1, ids.conversation_id));
             TRY(s.bind(2, ids.project_id));
             return s.bind(3, r.agent_id);
           }));
  TRY(step(c,
           "INSERT INTO messages (id, conversation_id, role, agent_event_json, agent_id) "
           "VALUES (?1, ?2, 'assistant', ?3, ?4)",
           "INSERT messages: ", [&](db::Statement& s) -> Result<void> {
             TRY(s.bind(1, ids.message_id));
             TRY(s.bind(2, ids.conversation_id));
             TRY(s.bind(3, event));
             return s.bind(4, r.agent_id);
           }));
  TRY(step(c,
           "INSERT INTO project_state (project_id, workspace_view, mode, model_strategy) "
           "VALUES (?1, 'chat', 'developer', 'smart')",
           "INSERT project_state: ",
           [&](db::Statement& s) -> Result<void> { return s.bind(1, ids.project_id); }));
  TRY(step(c,
           "INSERT INTO activity_event (id, user_id, project_id, kind, severity, agent, title, "
           "sub) VALUES (?1, ?2, ?3, 'agent_done', 'success', ?4, 'Welcome to Quillbark', "
           "'Your first project is ready')",
           "INSERT activity_event: ", [&](db::Statement& s) -> Result<void> {
             TRY(s.bind(1, ids.activity_id));
             TRY(s.bind(2, r.user_id));
             TRY(s.bind(3, ids.project_id));
             return s.bind(4, r.agent_id);
           }));
  // Runs on the same connection before the commit, so the default plugins belong to the same
  // transaction as the project.
  TRY(plugins::attach_defaults_inner(c, ids.project_id));
  auto committed = tx->commit();
  if (!committed) return std::unexpected(prefixed("commit tx: ", committed.error()));
  return FirstProjectResponse{.project_id = ids.project_id,
                              .project_name = std::string(kFirstProjectName)};
}

}  // namespace

rt::Task<Result<FirstProjectResponse>> account_create_first_project(
    cmd::State<db::PoolRegistry> db, FirstProjectRequest payload) {
  if (auto ok = member("agent_id", kValidAgentIds, payload.agent_id); !ok)
    co_return std::unexpected(std::move(ok).error());
  if (auto ok = member("starting_point", kStartingPoints, payload.starting_point); !ok)
    co_return std::unexpected(std::move(ok).error());
  // Must come before the lambda below, which moves payload away.
  std::string path = chosen_path(payload);
  // Both lambdas own their data, so the database job does not depend on this coroutine's locals.
  auto op = [request = std::move(payload), path = std::move(path)](db::PoolHandle pool) {
    return pool.run([request, path](db::Connection& c) { return first_on(c, request, path); });
  };
  co_return co_await db::with_app_db_pool(*db, std::move(op));
}

}  // namespace qb::projects
