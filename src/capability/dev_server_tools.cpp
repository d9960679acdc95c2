/*
 * Answers a dev-server tool call by settling first the project, then its folder, and then either
 * reading the status or passing on a start or stop. Control runs straight down
 * run_dev_server_tool, because each step feeds the next: the app handle gives the pool, the pool
 * the project id, and the id the folder. The first step that fails ends the call with a refusal
 * holding ok=false and a short error. Nothing is kept here between calls; the server state is
 * fetched from the app.
 */
#include "capability/dev_server_tools.h"

// g++ 12 reports Asio's own frame deallocation in this file's coroutines as a
// mismatched new/delete: a false positive of its inliner.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/json/object.hpp>

#include "db/pool_registry.h"
#include "history/root_owner/root_owner.h"
#include "play/dev_server/dev_server.h"
#include "util/text.h"

namespace qb::capability {

namespace json = boost::json;

namespace {

CapabilityAnswer refusal(std::string_view error) {
  json::object answer;
  answer["ok"] = false;
  answer["error"] = error;
  return {std::move(answer), false};
}

// The project bound to the calling agent, else the one registered at the
// call's folder, else the one opened last.
rt::Task<Result<std::string>> calling_project(db::PoolHandle pool, std::optional<std::string> bound,
                                              std::optional<std::string> folder) {
  // A bound id made up of white space counts as unbound. Any other is returned as it stands,
  // without a look in the database.
  if (bound && !trim_white_space(*bound).empty()) co_return *bound;
  // A folder that matches no row is not an error: the job falls through to the project opened
  // last. An empty optional means the table has no projects, which is kept apart from a failed
  // query.
  auto job = [folder](db::Connection& c) -> Result<std::optional<std::string>> {
    if (folder) {
      ASSIGN_OR_RETURN(db::Statement s, c.prepare("SELECT id FROM projects WHERE path = ?1"));
      TRY(s.bind(1, *folder));
      ASSIGN_OR_RETURN(bool row, s.step());
      if (row) return std::optional<std::string>(s.column_text(0));
    }
    // The rowid breaks ties, so two projects with the same last_opened_at always give the same
    // choice.
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT id FROM projects ORDER BY last_opened_at DESC, rowid DESC LIMIT 1"));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) return std::optional<std::string>();
    return std::optional<std::string>(s.column_text(0));
  };
  auto found = co_await pool.run(std::move(job));
  // The outer result is the query's failure; the inner optional is the missing row, which becomes
  // NotFound.
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return fail(ErrorKind::NotFound, "no project is open in Quillbark");
  co_return std::move(**found);
}

}  // namespace

rt::Task<CapabilityAnswer> run_dev_server_tool(CapabilityCall call) {
  auto app = call.state->app_handle.get();
  if (!app) co_return refusal("no_app_handle");
  auto pool = db::app_pool(app);
  if (!pool) co_return refusal(pool_gap_text(pool.error()));
  auto project_id = co_await calling_project(*pool, call.project_id, call.project_path);
  if (!project_id) co_return refusal(project_id.error().message());
  // The status tool may name the folder it asks about; the others work on
  // the calling agent's own.
  std::optional<std::string> explicit_path = call.project_path;
  // A projectPath that is missing or not a string leaves the call's own folder in place. For start
  // and stop the argument is not looked at.
  if (const auto* args = call.args.if_object(); args && call.tool == "dev_server_status")
    if (const auto* path = args->if_contains("projectPath"); path && path->is_string())
      explicit_path = std::string(path->as_string());
  worktree::RootOwnerRequest request{.project_id = *project_id,
                                     .kind = worktree::ViewRootKind::WorkingRoot,
                                     .explicit_path = explicit_path};
  auto folder = co_await worktree::root_owner_for_view(*pool, std::move(request));
  // The refusal is chosen by the start of the error's text, so rewording that message where it is
  // made would turn no_project_path into project_path_query_failed.
  if (!folder)
    co_return refusal(folder.error().message().starts_with("project not found")
                          ? "no_project_path"
                          : "project_path_query_failed");
  auto servers = app->get<play::DevServerState>();
  if (call.tool == "dev_server_status") {
    const play::DevServerStatus status = co_await play::dev_server_status_for(servers, *folder);
    co_return CapabilityAnswer{play::dev_server_status_answer(status), true};
  }
  // Stays false unless the agent sends a real boolean: the string "true" or the number 1 does not
  // turn it on.
  bool install = false;
  if (const auto* args = call.args.if_object())
    if (const auto* flag = args->if_contains("installDependencies"); flag && flag->is_bool())
      install = flag->as_bool();
  // Status has already returned, so every name other than dev_server_start becomes Stop here.
  const auto action =
      call.tool == "dev_server_start" ? play::DevServerAction::Start : play::DevServerAction::Stop;
  json::object answer =
      co_await play::dev_server_tool(servers, action, *project_id, *folder, install);
  // An answer without an "ok" member counts as success. It must be read before the answer is moved
  // away on the next line.
  const bool ok = !answer.contains("ok") || answer.at("ok").as_bool();
  co_return CapabilityAnswer{std::move(answer), ok};
}

}  // namespace qb::capability
