/*
 * Reads the project settings that decide how a session runs: handoff rules, whether a project has
 * a single seat, and the permission level. The fetch functions run the SQL, while
 * request_hop_enabled, solo_seat_of and first_decisive_solo_seat judge values already read and
 * touch no database. Doubt is settled towards the stricter side for the permission level, which
 * falls back to the default unless the project's path matches the session's. Seat lookups instead
 * report their errors as one of the possible answers.
 */
#include "agents/session_settings.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "core/agent_ids/seat_agent.h"
#include "core/permission/permission_level.h"
#include "core/project_files/root_owner.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "platform/credentials/credential_store.h"
#include "util/json/parse.h"

namespace qb::agents {

namespace {

constexpr std::string_view kTarget = "quillbark::agents::settings";

std::string trim_copy(std::string_view s) {
  // The cast to unsigned char is needed because std::isspace has undefined behaviour for negative
  // values, which bytes above 127 can be as plain char.
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

Error not_initialized() {
  return Error(ErrorKind::Unavailable, std::string(db::kAppDbNotInitializedText));
}

}  // namespace

rt::Task<Result<std::string>> fetch_handoff_rules_json(std::shared_ptr<const ManagedState> app,
                                                       std::string project_id) {
  auto app_db = db::app_pool(app);
  auto op = [project_id](db::PoolHandle pool) -> rt::Task<Result<std::string>> {
    auto job = [project_id](db::Connection& c) -> Result<std::string> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("SELECT handoff_rules_json FROM projects WHERE id = ?1"));
      TRY(s.bind(1, project_id));
      ASSIGN_OR_RETURN(bool row, s.step());
      // A missing project and a null column are reported as different kinds, so a caller can tell
      // them apart.
      if (!row) return fail(ErrorKind::NotFound, "no rows returned");
      if (s.column_is_null(0))
        return fail(ErrorKind::InvalidInput, "the value is NULL, not a text");
      return s.column_text(0);
    };
    auto got = co_await pool.run(std::move(job));
    if (!got) {
      Error e = got.error();
      // A timeout passes unchanged, while other errors name the query, as in "SELECT
      // projects.handoff_rules_json: no rows returned".
      if (e.kind() == ErrorKind::Timeout) co_return std::unexpected(std::move(e));
      co_return std::unexpected(
          Error(e.kind(), "SELECT projects.handoff_rules_json: " + std::string(e.message())));
    }
    co_return got;
  };
  co_return co_await db::with_app_db_pool(std::move(app_db), std::move(op));
}

// The hop is on by default, but only if the rules can be read: "{}" gives true, while broken JSON
// or a non-object gives false. Once the key is present it must say yes itself, so
// {"request_hop":{}} and {"request_hop":null} are both false.
bool request_hop_enabled(std::string_view rules_json) {
  auto parsed = json::parse(rules_json);
  if (!parsed || !parsed->is_object()) return false;
  const auto& object = parsed->as_object();
  auto it = object.find("request_hop");
  if (it == object.end()) return true;
  const auto& entry = it->value();
  if (entry.is_bool()) return entry.as_bool();
  if (entry.is_object()) {
    auto enabled = entry.as_object().find("enabled");
    return enabled != entry.as_object().end() && enabled->value().is_bool() &&
           enabled->value().as_bool();
  }
  return false;
}

SoloSeatAnswer solo_seat_of(std::string_view role_order_json, std::string_view role_config_json) {
  auto parsed = json::parse(role_order_json);
  std::string problem;
  if (!parsed) {
    problem = std::string(parsed.error().message());
  } else if (!parsed->is_array()) {
    problem = "expected an array";
  } else {
    for (const auto& item : parsed->as_array())
      if (!item.is_string()) problem = "expected an array of strings";
  }
  // From here on `parsed` is known to be an array of strings, so the unchecked accesses below
  // cannot throw.
  if (!problem.empty())
    return SoloSeatError{"projects.role_order_json is not a JSON array of strings: " + problem};
  const auto& order = parsed->as_array();
  // Both [] and ["a","b"] end here; a single blank name such as [" "] does at the next check.
  if (order.size() != 1) return NotSingleSeat{};
  std::string role(order[0].as_string());
  if (trim_copy(role).empty()) return NotSingleSeat{};
  // Looked up with the name as stored, not trimmed, and before `role` is moved into the answer.
  std::string agent = role_seat_agent_id(role_config_json, role);
  return SingleSeat{std::move(role), std::move(agent)};
}

rt::Task<SoloSeatAnswer> fetch_solo_seat(std::shared_ptr<const ManagedState> app,
                                         std::string project_id) {
  auto app_db = db::app_pool(app);
  using Row = std::optional<std::pair<std::string, std::string>>;
  auto op = [project_id](db::PoolHandle pool) -> rt::Task<Result<Row>> {
    auto job = [project_id](db::Connection& c) -> Result<Row> {
      ASSIGN_OR_RETURN(
          db::Statement s,
          c.prepare("SELECT role_order_json, role_config_json FROM projects WHERE id = ?1"));
      TRY(s.bind(1, project_id));
      ASSIGN_OR_RETURN(bool row, s.step());
      // An empty Row means that the project doesn't exist, which is kept apart from a failed query
      // and later becomes NoProjectRow.
      if (!row) return Row();
      std::string order = s.column_is_null(0) ? std::string() : s.column_text(0);
      std::string config = s.column_is_null(1) ? std::string() : s.column_text(1);
      return Row(std::in_place, std::move(order), std::move(config));
    };
    auto got = co_await pool.run(std::move(job));
    if (!got && got.error().kind() != ErrorKind::Timeout) {
      co_return std::unexpected(
          Error(got.error().kind(), "SELECT projects.role_order_json, role_config_json: " +
                                        std::string(got.error().message())));
    }
    co_return got;
  };
  auto row = co_await db::with_app_db_pool(std::move(app_db), std::move(op));
  if (!row) co_return SoloSeatError{std::string(row.error().message())};
  if (!*row) co_return NoProjectRow{};
  co_return solo_seat_of((*row)->first, (*row)->second);
}

// Only a missing project row lets the search go on. An error or NotSingleSeat is decisive too: for
// NoProjectRow, NotSingleSeat, SingleSeat the second is returned, and the third is not looked at.
std::optional<SoloSeatCandidate> first_decisive_solo_seat(std::vector<SoloSeatCandidate> answers) {
  for (auto& candidate : answers)
    if (!std::holds_alternative<NoProjectRow>(candidate.answer)) return std::move(candidate);
  return std::nullopt;
}

std::string normalize_path_for_compare(std::string_view path, bool fold) {
  std::string out = trim_copy(path);
  if (fold) {
    // Backslashes go first, since the prefix check below expects forward slashes.
    // `\\?\C:\Work\App\` becomes "//?/C:/Work/App/", then "c:/work/app" once the prefix, the
    // capitals and the last slash are gone. Without `fold`, only outer blanks and trailing slashes
    // are removed, and a lone "/" stays.
    std::replace(out.begin(), out.end(), '\\', '/');
    if (out.starts_with("//?/")) out.erase(0, 4);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

rt::Task<std::string> resolve_session_permission_level(
    std::shared_ptr<const ManagedState> app, std::optional<std::string> settings_project_id,
    std::string session_project_path) {
  if (!settings_project_id) co_return std::string(kDefaultPermissionLevel);
  const std::string& id = *settings_project_id;

  // Starts as an error, so without a pool registry the code below takes the path for an unreadable
  // row and ends at the default level.
  Result<std::filesystem::path> root = std::unexpected(not_initialized());
  if (auto registry = app ? app->get<db::PoolRegistry>() : nullptr) {
    auto op = [id](db::PoolHandle pool) -> rt::Task<Result<std::filesystem::path>> {
      auto job = [id](db::Connection& c) { return worktree::root_owner_for_view(c, id); };
      co_return co_await pool.run(std::move(job));
    };
    root = co_await db::acquire_db_conn_with_backoff(registry, id, "session permission level",
                                                     std::move(op));
  }
  std::string level = co_await fetch_permission_level(app, id);

  std::string reason;
  if (!root) {
    if (root.error().kind() == ErrorKind::NotFound)
      reason = "no stored project row for the settings identity, using Careful";
    else
      reason = "the project row could not be read (" + std::string(root.error().message()) +
               "), using Careful";
  } else if (normalize_path_for_compare(root->string(), false) ==
             normalize_path_for_compare(session_project_path, false)) {
    co_return level;
  } else {
    reason =
        "the settings identity names a project whose path differs from the session's own "
        "project path, using Careful";
  }
  QB_WARN(kTarget, "shell session autonomy level: " + reason + " (SEC-1)",
          {"settings_project_id", id});
  co_return std::string(kDefaultPermissionLevel);
}

// Nothing is cached here, so each call asks the credential store again and hands its answer or
// error on unchanged.
Result<std::optional<std::string>> read_vercel_token() {
  return platform::keychain_get("vercel-token");
}

}  // namespace qb::agents
