/*
 * Holds the three checks a call goes through before the user is asked; each hands back either a
 * finished refusal or nothing, which lets the call go on. pin_bound_project has to come first,
 * because it writes the projectPath that the deploy-mode check later reads from the arguments. The
 * deploy-mode check looks the project up in the database, while the repository check compares two
 * repository names taken from an override or the git tools. The checks share no state beyond the
 * CapabilityState passed in.
 */
#include "capability/gates.h"

#include <boost/json.hpp>

#include <algorithm>
#include <array>

#include "capability/git_tools.h"
#include "db/pool_registry.h"
#include "util/text.h"

namespace qb::capability {

namespace json = boost::json;

namespace {

// Looked up before the prefixes: supabase_list_projects, for one, would otherwise be held back by
// "supabase_".
constexpr std::array<std::string_view, 6> kDeployExempt = {
    "ping",        "supabase_list_projects", "domain_search", "design_list",
    "design_pull", "design_selfcheck"};
// "publish" has no underscore, so it also covers a tool with exactly that name.
constexpr std::array<std::string_view, 4> kCloudPrefixes = {"publish", "supabase_", "domain_",
                                                            "design_"};

CapabilityAnswer gate_refusal(std::string_view code, std::string_view gate) {
  json::object result;
  result["error"] = code;
  result["gate"] = gate;
  return {std::move(result), false};
}

// With a folder, the project registered at exactly that path; without one,
// the most recently opened project.
rt::Task<Result<std::string>> resolve_project_for_path(db::PoolHandle pool,
                                                       std::optional<std::string> folder) {
  // A folder that matches nothing is an error here; there is no falling back to the project opened
  // last. Only the folder query has a placeholder, so the bind below must stay under the same
  // condition as the choice of SQL.
  auto job = [folder](db::Connection& c) -> Result<std::string> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare(folder ? "SELECT id FROM projects WHERE path = ? LIMIT 1"
                                      : "SELECT id FROM projects ORDER BY last_opened_at DESC "
                                        "LIMIT 1"));
    if (folder) TRY(s.bind(1, *folder));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) {
      if (folder) return fail(ErrorKind::NotFound, "no project found for path: " + *folder);
      return fail(ErrorKind::NotFound, "no project context for deploy");
    }
    return s.column_text(0);
  };
  co_return co_await pool.run(std::move(job));
}

// The override decides before anything else is looked at. After that, a missing app handle, pool
// or project and a failed query all give false.
rt::Task<bool> cloud_allowed(boost::json::value args, std::shared_ptr<CapabilityState> state) {
  if (auto forced = state->deploy_mode_override.get()) co_return *forced;
  auto app = state->app_handle.get();
  if (!app) co_return false;
  // Stays empty when projectPath is absent or not a string, and the most recently opened project's
  // mode then decides.
  std::optional<std::string> folder;
  if (const auto* obj = args.if_object())
    if (const auto* path = obj->if_contains("projectPath"); path && path->is_string())
      folder = std::string(path->get_string());
  auto pool = db::app_pool(app);
  if (!pool) co_return false;
  auto project = co_await resolve_project_for_path(*pool, folder);
  if (!project) co_return false;
  auto job = [id = *project](db::Connection& c) -> Result<bool> {
    ASSIGN_OR_RETURN(db::Statement s, c.prepare("SELECT deploy_mode FROM projects WHERE id = ?1"));
    TRY(s.bind(1, id));
    ASSIGN_OR_RETURN(bool row, s.step());
    // No row, a null mode and any text other than exactly "web" count as not allowed; case
    // matters.
    return row && !s.column_is_null(0) && s.column_text(0) == "web";
  };
  auto allowed = co_await pool->run(std::move(job));
  co_return allowed&&* allowed;
}

// GitHub treats owner and repository names without regard to case, so Ann/App and ann/app are one
// repository.
bool same_repo(std::string_view a, std::string_view b) {
  return ascii_lower(a) == ascii_lower(b);
}

}  // namespace

// Changes the caller's arguments in place. Calls that are not external pass through untouched.
std::optional<CapabilityAnswer> pin_bound_project(CapabilityCall& call) {
  if (!call.external()) return std::nullopt;
  if (!call.project_path) return gate_refusal("external_binding_without_project", "bound_project");
  // Arguments of another kind, such as null or an array, are replaced by an empty object, since
  // as_object would throw on them.
  if (!call.args.is_object()) call.args = json::object();
  call.args.as_object()["projectPath"] = *call.project_path;
  return std::nullopt;
}

bool deploy_mode_gated(std::string_view tool) {
  if (std::ranges::find(kDeployExempt, tool) != kDeployExempt.end()) return false;
  return std::ranges::any_of(kCloudPrefixes,
                             [&](std::string_view prefix) { return tool.starts_with(prefix); });
}

rt::Task<std::optional<CapabilityAnswer>> deploy_mode_gate(std::string tool,
                                                           boost::json::value args,
                                                           std::shared_ptr<CapabilityState> state) {
  // Tools that are not gated leave here, before the override or the database is consulted.
  if (!deploy_mode_gated(tool)) co_return std::nullopt;
  const bool allowed = co_await cloud_allowed(std::move(args), std::move(state));
  if (allowed) co_return std::nullopt;
  co_return gate_refusal("deploy_mode_local_cloud_disabled", "deploy_mode");
}

rt::Task<RepositoryGate> repository_binding_gate(std::string tool,
                                                 std::shared_ptr<CapabilityState> state,
                                                 std::optional<std::string> project_id) {
  RepositoryGate gate;
  if (tool != "git_pull" && tool != "git_push") co_return gate;
  // The project's recorded and current repository come from the git
  // subsystem; without it (and without an override) no current repository
  // can be determined, and the git arm answers for itself.
  auto binding = state->git_binding_override.get();
  if (!binding) binding = co_await git_tool_binding(std::move(project_id));
  // Without a current repository the gate comes back empty, with neither refusal nor binding. The
  // dispatcher then goes on, and its prompt names no target.
  if (!binding || !binding->current_repo) co_return gate;
  if (!binding->recorded_repo) {
    json::object result;
    result["error"] = "repoUnbound";
    result["message"] =
        "Quillbark has no GitHub repository on record for this project yet, so it does not pull "
        "or push for an agent. Ask the user to pull or push once from Quillbark. Quillbark then "
        "remembers the repository that the project's Git settings name.";
    result["ok"] = false;
    gate.refusal = CapabilityAnswer{std::move(result), false};
    co_return gate;
  }
  // Both names are known from here on. The refusal carries the two of them, so the agent can see
  // which repository was recorded and which one is there now.
  if (!same_repo(*binding->recorded_repo, *binding->current_repo)) {
    json::object result;
    result["bound"] = *binding->recorded_repo;
    result["current"] = *binding->current_repo;
    result["error"] = "repoChanged";
    result["ok"] = false;
    gate.refusal = CapabilityAnswer{std::move(result), false};
    co_return gate;
  }
  // Reached only when both names are present and agree. The dispatcher shows this binding in the
  // prompt and hands the same one to the git arm, so what was approved is what gets checked.
  gate.binding = std::move(binding);
  co_return gate;
}

}  // namespace qb::capability
