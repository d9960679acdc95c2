/*
 * Checks the request for a new project, makes its folder and writes its first rows.
 * project_create_blank runs prepare_blank, which does the checks and then the folder, and hands
 * the finished NewProject to register_new_project. Other routes that already have a folder call
 * register_new_project directly and share check_destination and the resolvers. The rows are
 * written by register_on in one transaction on a pooled connection, and the ids are answered only
 * after the commit.
 */
#include "projects/create.h"

#include <fmt/format.h>

#include <system_error>

#include "core/agent_ids/agent_id.h"
#include "core/managed_state.h"
#include "platform/data_dirs.h"
#include "projects/plugins/custom_mcp.h"
#include "projects/project_record.h"
#include "util/json/write.h"
#include "util/text.h"

namespace qb::projects {

namespace {

// Runs one statement of the registration, its error under `prefix`.
template <class Bind>
Result<void> insert(db::Connection& conn, std::string_view sql, std::string_view prefix,
                    Bind bind) {
  // The inner lambda lets the macros return early with a bare error, so that prepare, bind and run
  // failures all pass through the one place that adds the prefix.
  auto run = [&]() -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s, conn.prepare(sql));
    TRY(bind(s));
    return s.run();
  };
  auto done = run();
  if (!done) return std::unexpected(prefixed(prefix, done.error()));
  return done;
}

// All ids are made up front because later rows refer to earlier ones. The message id stays
// internal; only the project and conversation ids are answered.
Result<CreateResult> register_on(db::Connection& conn, const NewProject& p) {
  CreateResult ids{new_project_id(), new_project_id()};
  const std::string message_id = new_project_id();
  const std::string event = welcome_event_json(p.welcome_text, p.agent_id);

  // Each TRY below can leave the function before the commit. Work added to the registration
  // belongs between this line and the commit, on the same connection, or it would survive a
  // failure that drops the rest.
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected(prefixed("begin tx: ", tx.error()));

  // The project row goes first, since the rows after it carry its id. The bind numbers follow the
  // column list, so the two must change together.
  TRY(insert(conn,
             "INSERT INTO projects (id, path, name, default_agent_id, quality_tier, deploy_mode, "
             "auth_mode, project_kind) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
             "INSERT projects: ", [&](db::Statement& s) -> Result<void> {
               TRY(s.bind(1, ids.project_id));
               TRY(s.bind(2, p.path));
               TRY(s.bind(3, p.name));
               TRY(s.bind(4, p.agent_id));
               TRY(s.bind(5, p.quality_tier));
               TRY(s.bind(6, p.deploy_mode));
               TRY(s.bind(7, p.auth_mode));
               return s.bind(8, p.project_kind);
             }));
  // A folder opened before already has a row under its path. The upsert then points that row at
  // the new project and renews its time, where a plain insert would fail on the conflict and end
  // the registration.
  TRY(insert(conn,
             "INSERT INTO recent_paths (path, project_id, opened_at) VALUES (?1, ?2, unixepoch()) "
             "ON CONFLICT(path) DO UPDATE SET project_id = excluded.project_id, "
             "opened_at = excluded.opened_at",
             "INSERT recent_paths: ", [&](db::Statement& s) -> Result<void> {
               TRY(s.bind(1, p.path));
               return s.bind(2, ids.project_id);
             }));
  TRY(insert(conn, "INSERT INTO conversations (id, project_id, agent_id) VALUES (?1, ?2, ?3)",
             "INSERT conversations: ", [&](db::Statement& s) -> Result<void> {
               TRY(s.bind(1, ids.conversation_id));
               TRY(s.bind(2, ids.project_id));
               return s.bind(3, p.agent_id);
             }));
  // The welcome text is stored as a message from the assistant, in the event form built above. The
  // agent's id is written both inside that JSON and in its own column.
  TRY(insert(conn,
             "INSERT INTO messages (id, conversation_id, role, agent_event_json, agent_id) "
             "VALUES (?1, ?2, 'assistant', ?3, ?4)",
             "INSERT messages: ", [&](db::Statement& s) -> Result<void> {
               TRY(s.bind(1, message_id));
               TRY(s.bind(2, ids.conversation_id));
               TRY(s.bind(3, event));
               return s.bind(4, p.agent_id);
             }));
  TRY(insert(conn,
             "INSERT INTO project_state (project_id, workspace_view, mode, model_strategy) "
             "VALUES (?1, 'chat', 'developer', 'smart')",
             "INSERT project_state: ", [&](db::Statement& s) -> Result<void> {
               return s.bind(1, ids.project_id);
             }));
  // Given the same connection, so its writes fall inside this transaction.
  TRY(plugins::attach_defaults_inner(conn, ids.project_id));

  // A commit can still fail, so the ids are not handed out before it has succeeded.
  auto committed = tx->commit();
  if (!committed) return std::unexpected(prefixed("commit tx: ", committed.error()));
  return ids;
}

}  // namespace

// Works on the text alone and makes nothing. The path comes back as spelled, with only a leading
// "~" replaced, and is not normalized.
Result<std::filesystem::path> check_destination(std::string_view destination) {
  if (destination.empty()) return fail(ErrorKind::InvalidInput, "invalid destination: empty");
  std::filesystem::path path{std::string(destination)};
  // "~/games/x" is what people type for a folder in their home; left as it
  // is, it would make a folder literally named "~" wherever the studio runs.
  if (destination == "~" || destination.starts_with("~/")) {
    // A relative home would turn the result into a relative path, so it counts as not found. Only
    // "~" and "~/" get here; "~bob/x" is left alone and fails the absolute-path test below.
    auto home = platform::user_home_dir();
    if (!home || !home->is_absolute())
      return fail(ErrorKind::NotFound,
                  "Your home folder could not be found, so ~ cannot stand for it. Type the "
                  "folder's full path instead. Nothing was created.");
    // Only the "~" is cut, so "~/games/x" leaves "/games/x", and a home of "/home/me" gives
    // "/home/me/games/x". The parts are joined as strings because the path operator / would drop
    // the home when its right side is absolute.
    const std::string_view rest = destination.substr(1);
    path = std::filesystem::path(home->string() + std::string(rest));
  }
  // Whole components are compared, so "/home/me/a..b" passes while "/home/me/../x" is refused.
  // Running after the expansion, the loop covers the home part too.
  for (const auto& component : path)
    if (component == "..")
      return fail(ErrorKind::InvalidInput, "invalid destination: parent-dir component");
  // A relative folder would land wherever the studio happens to run, and the
  // top of the file system is no project's own folder.
  if (!path.is_absolute())
    return fail(ErrorKind::InvalidInput,
                "The project folder must be a full path, such as /home/you/games/my-game or "
                "~/games/my-game. Nothing was created.");
  // Normalizing first catches other spellings of the root: "/." becomes "/", whose relative part
  // is empty. The normal form serves this test only.
  if (path.lexically_normal().relative_path().empty() ||
      path.lexically_normal().relative_path() == ".")
    return fail(ErrorKind::InvalidInput,
                "The project folder cannot be the top of the file system. Nothing was created.");
  return path;
}

Result<std::string> resolve_default_agent_id(const std::optional<std::string>& value) {
  if (!value) return std::string(to_wire(AgentId::Claude));
  // The parsed id only proves that the name is known; the text itself is what gets returned.
  if (!agent_id_from_wire(*value))
    return fail(
        ErrorKind::InvalidInput,
        fmt::format("invalid agent_id '{}': not a known agent (see events::AgentId)", *value));
  return *value;
}

// The literals hold no quotes around the two values, since append_string writes those along with
// the escapes. "Hi" and "claude" give
// {"type":"assistantDelta","data":{"text":"Hi","agentId":"claude"}}.
std::string welcome_event_json(std::string_view text, std::string_view agent_id) {
  std::string out = R"({"type":"assistantDelta","data":{"text":)";
  json::append_string(out, text);
  out += R"(,"agentId":)";
  json::append_string(out, agent_id);
  out += "}}";
  return out;
}

rt::Task<Result<CreateResult>> register_new_project(
    std::shared_ptr<const db::PoolRegistry> registry, NewProject project) {
  // The outer lambda owns the project, and the inner one takes a copy, so the database job does
  // not depend on the outer one staying alive. The registry is passed on by reference, and the
  // shared_ptr parameter keeps it alive until the await ends.
  auto op = [project = std::move(project)](db::PoolHandle pool) {
    return pool.run([project](db::Connection& c) { return register_on(c, project); });
  };
  co_return co_await db::with_app_db_pool(*registry, std::move(op));
}

namespace {

// Every check of the request, in order, then the folder.
Result<NewProject> prepare_blank(CreateBlankRequest& payload) {
  ASSIGN_OR_RETURN(std::filesystem::path folder, check_destination(payload.destination));
  ASSIGN_OR_RETURN(std::string agent, resolve_default_agent_id(payload.default_agent_id));
  NewProject project;
  // The folder as it is made: a typed "~/" stands for the home folder.
  project.path = folder.string();
  project.name = std::move(payload.name);
  project.agent_id = std::move(agent);
  project.welcome_text = std::string(kBlankWelcomeText);
  ASSIGN_OR_RETURN(project.quality_tier, resolve_quality_tier(payload.quality_tier));
  ASSIGN_OR_RETURN(project.deploy_mode, resolve_deploy_mode(payload.deploy_mode));
  ASSIGN_OR_RETURN(project.auth_mode, resolve_auth_mode(payload.auth_mode));
  ASSIGN_OR_RETURN(project.project_kind, resolve_project_kind(payload.project_kind));

  // The folder is made before the rows; an existing one is taken as it is.
  // The text came in as JSON, so it is valid UTF-8 and is stored unchanged.
  // A NUL cannot reach the system: the folder made would end at it while the
  // row kept the whole text.
  if (payload.destination.find('\0') != std::string::npos)
    return fail(ErrorKind::InvalidInput, "create project dir: the path holds a NUL character");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return fail(ErrorKind::Io, fmt::format("create project dir: {}", os_error_text(ec.value())));
  return project;
}

}  // namespace

rt::Task<Result<CreateResult>> project_create_blank(cmd::AppHandle app,
                                                    CreateBlankRequest payload) {
  // The folder exists before the registry is looked up. A database error therefore leaves it in
  // place, and the same request can be sent again because an existing folder is accepted.
  auto project = prepare_blank(payload);
  if (!project) co_return std::unexpected(std::move(project).error());
  CO_ASSIGN_OR_RETURN(auto registry, db::pool_registry(app.state()));
  co_return co_await register_new_project(std::move(registry), std::move(*project));
}

}  // namespace qb::projects
