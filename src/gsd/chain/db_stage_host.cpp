/*
 * Carries out the stage host's operations on the application's database and its live agent
 * sessions. The DbStageHost methods hand their arguments to free functions in the anonymous
 * namespace, which do the work. open_chat and undo_chat are a pair: the first archives the
 * project's active conversations and remembers their ids in the shared Archived map, the second
 * takes them from there to bring them back. launch_session picks the model and starts a session
 * whose output flows through StageEventSink into the chain registry. Database work gets its pool
 * from ready_pools and runs through with_app_db_pool, so each helper handles both a missing
 * registry and a failing statement.
 */
#include "gsd/chain/db_stage_host.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "agents/agent_state.h"
#include "agents/input/send_message.h"
#include "agents/orchestration/subagent_watch.h"
#include "agents/session_end.h"
#include "agents/session_handoff.h"
#include "agents/session_settings.h"
#include "agents/session_start.h"
#include "core/command/invocation.h"
#include "core/command/refusal.h"
#include "core/decision_trace/decision_trace.h"
#include "core/engine/engine_gate.h"
#include "db/connection.h"
#include "db/pool_registry.h"
#include "gsd/chain/registry.h"
#include "gsd/chain/stage_events.h"
#include "gsd/chain/stage_turn_end.h"
#include "log/log.h"
#include "util/text.h"
#include "util/uuid.h"

namespace qb::gsd {

namespace {

constexpr std::string_view kTarget = "gsd";

using StepResult = std::expected<void, std::string>;

std::string step_text(std::string_view prefix, const Error& e) {
  return std::string(prefix) + e.message();
}

// The application's pool as far as it is there, or the text for a database
// whose registry is not there yet.
std::expected<db::AppPool, std::string> ready_pools(
    const std::shared_ptr<const ManagedState>& app) {
  auto pool = db::app_pool(app);
  // Only a missing state becomes a text here. Any other gap travels on inside the AppPool, so a
  // success does not promise a usable database and callers still have to handle the error of
  // with_app_db_pool.
  if (!pool && pool.error() == db::AppPoolGap::NoState)
    return std::unexpected(std::string(kDbNotReadyText));
  return pool;
}

// The stage session's output enters the chain through the tap; the end of
// the stage's process reaches the chain from the session's teardown.
class StageEventSink final : public cmd::ChannelSink {
 public:
  // The tap gets a weak reference, so a session that is still sending does not keep the registry
  // alive.
  StageEventSink(std::weak_ptr<ChainRegistry> registry, StageTapContext context)
      : tap_(make_stage_event_tap(std::move(registry), context)) {}
  void send(std::string json) override { tap_(json); }

 private:
  std::function<void(std::string_view)> tap_;
};

// Shared by all launches of the process, so each stage channel gets a listener id of its own,
// starting at 1.
std::atomic<std::uint64_t> g_listener_ids{1};

// The defaults describe a stage that sends no model. The decision stays "cli-default" both without
// a pin and after a failed read; `reason` tells the two apart.
struct ModelChoice {
  std::string decision = "cli-default";
  std::optional<std::string> model;
  std::optional<std::string_view> effective_tier;
  std::string strategy = "max";
  std::string reason;
};

// Has three results: an error text when the pin could not be read, an empty optional when there is
// none, or the trimmed pin. A missing project row, a null column and a value of blanks all count
// as no pin.
rt::Task<std::expected<std::optional<std::string>, std::string>> read_model_pin(
    std::shared_ptr<const ManagedState> app, std::string project_id) {
  auto pools = ready_pools(app);
  if (!pools) co_return std::unexpected(std::string("DbInstances state not registered"));
  auto work = [project_id](db::Connection& c) -> Result<std::optional<std::string>> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT preferred_model FROM projects WHERE id = ?1"));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row || s.column_is_null(0)) return std::optional<std::string>();
    std::string pin(trim_white_space(s.column_text(0)));
    if (pin.empty()) return std::optional<std::string>();
    return std::optional(std::move(pin));
  };
  auto op = [work](db::PoolHandle pool) { return pool.run(work); };
  auto pin = co_await db::with_app_db_pool(std::move(*pools), std::move(op));
  if (!pin) {
    // An uninitialized database is reported without the prefix, because the query that the prefix
    // names never ran.
    if (pin.error().message() == db::kAppDbNotInitializedText)
      co_return std::unexpected(pin.error().message());
    co_return std::unexpected(step_text("SELECT projects.preferred_model: ", pin.error()));
  }
  co_return *pin;
}

// The project's pin is sent unchanged; without one the program's own default
// model runs.
rt::Task<ModelChoice> stage_model_choice(std::shared_ptr<const ManagedState> app,
                                         std::string project_id, std::string seat,
                                         std::string agent_id) {
  ModelChoice choice;
  auto pin = co_await read_model_pin(app, project_id);
  // A pin that cannot be read does not stop the stage: the choice keeps its defaults and the cause
  // goes to the log and the trace.
  if (!pin) {
    QB_WARN(kTarget, "gsd stage: could not read the project model pin; the stage sends no model",
            {"error", pin.error()});
    choice.reason = "read-failed";
  } else if (*pin) {
    choice.decision = "pin";
    // The first star opens the expected, the second the optional; both were tested in the branches
    // above.
    choice.model = **pin;
    choice.effective_tier = seat_model_tier(seat);
    choice.reason = "project pin";
  } else {
    choice.reason = "no pin";
  }
  boost::json::object detail;
  auto text_or_null = [](const std::optional<std::string_view>& v) {
    return v ? boost::json::value(*v) : boost::json::value();
  };
  detail["seat"] = seat;
  // The seat's own tier is traced in each case, the effective one only with a pin. Seat "plan"
  // without a pin gives tier "top" and effective_tier null.
  detail["tier"] = text_or_null(seat_model_tier(seat));
  detail["effective_tier"] = text_or_null(choice.effective_tier);
  detail["model"] = choice.model ? boost::json::value(*choice.model) : boost::json::value();
  detail["agent"] = agent_id;
  detail["strategy"] = choice.strategy;
  detail["rejected"] = boost::json::value();
  detail["reason"] = choice.reason;
  boost::json::object trace;
  trace["project_id"] = project_id;
  trace["decision"] = choice.decision;
  trace["detail"] = std::move(detail);
  decision_trace::record_decision_trace("stage-model-choice", std::move(trace));
  co_return choice;
}

// The user's text into a live session, as the chat delivers it; a refusal
// comes back with the delivery's code and sentence.
rt::Task<HostSent> deliver_user_text(std::shared_ptr<const ManagedState> app,
                                     std::string session_id, std::string text) {
  auto delivered =
      co_await agents::gsd_host_send_text(std::move(app), std::move(session_id), std::move(text));
  if (!delivered)
    co_return std::unexpected(
        Error(ErrorKind::InvalidInput, delivered.error().code, std::move(delivered.error().text)));
  co_return HostSent{};
}

// Makes the new stage conversation the project's one unarchived conversation. Reading the active
// ids, archiving them and inserting the new row share one transaction, so a failure in between
// does not commit a project with everything archived and no new chat. The answer is the new
// conversation's id, which is also the key undo_chat needs.
rt::Task<HostText> open_chat(std::shared_ptr<const ManagedState> app,
                             std::shared_ptr<DbStageHost::Archived> archived,
                             std::string project_id, StageMeta meta) {
  auto pools = ready_pools(app);
  if (!pools) co_return std::unexpected(pools.error());
  const std::string meta_json = json::to_string(meta);
  std::string id = new_uuid_v4();
  struct Opened {
    std::vector<std::string> archived;
  };
  auto work = [project_id, meta_json, id,
               agent = meta.agent_id](db::Connection& c) -> std::expected<Opened, std::string> {
    // Immediate takes SQLite's write lock at the start, so no other writer can add or archive a
    // conversation between the SELECT and the UPDATE, and the remembered ids are exactly those
    // archived here.
    auto tx = db::Transaction::begin(c, db::TransactionKind::Immediate);
    if (!tx) return std::unexpected(step_text("begin stage conversation: ", tx.error()));
    Opened opened;
    // The macros return from the function they stand in. A lambda around each statement catches
    // that return, so the caller can put the name of the failed step in front of the message.
    auto read = [&]() -> Result<void> {
      ASSIGN_OR_RETURN(
          db::Statement s,
          c.prepare("SELECT id FROM conversations WHERE project_id = ?1 AND archived_at IS NULL"));
      TRY(s.bind(1, project_id));
      for (;;) {
        ASSIGN_OR_RETURN(bool row, s.step());
        if (!row) return {};
        opened.archived.push_back(s.column_text(0));
      }
    };
    if (auto r = read(); !r)
      return std::unexpected(step_text("read the active conversations: ", r.error()));
    auto archive = [&]() -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("UPDATE conversations SET archived_at = unixepoch() WHERE "
                                 "project_id = ?1 AND archived_at IS NULL"));
      TRY(s.bind(1, project_id));
      return s.run();
    };
    if (auto r = archive(); !r)
      return std::unexpected(step_text("archive the active conversation: ", r.error()));
    auto create = [&]() -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("INSERT INTO conversations (id, project_id, agent_id, "
                                 "cli_session_ids, gsd_stage_json) VALUES (?1, ?2, ?3, '{}', ?4)"));
      TRY(s.bind(1, id));
      TRY(s.bind(2, project_id));
      TRY(s.bind(3, agent));
      TRY(s.bind(4, meta_json));
      return s.run();
    };
    if (auto r = create(); !r)
      return std::unexpected(step_text("create the stage conversation: ", r.error()));
    if (auto r = tx->commit(); !r)
      return std::unexpected(step_text("commit the stage conversation: ", r.error()));
    return opened;
  };
  auto op = [work](db::PoolHandle pool) -> rt::Task<Result<std::expected<Opened, std::string>>> {
    // pool.run works with a Result, so the step's own outcome travels as the value inside it: the
    // outer error comes from the pool, the inner one from a named step of the transaction.
    auto wrapped = [work](db::Connection& c) -> Result<std::expected<Opened, std::string>> {
      return work(c);
    };
    co_return co_await pool.run(wrapped);
  };
  auto done = co_await db::with_app_db_pool(std::move(*pools), std::move(op));
  // The outer error has to be ruled out first, since the inner expected exists only when the pool
  // ran the work.
  if (!done) co_return std::unexpected(done.error().message());
  if (!*done) co_return std::unexpected(done->error());
  {
    std::lock_guard lock(archived->mutex);
    // Written only after the commit, so the map holds no chat that was never created. A project
    // without active conversations gets an empty list.
    archived->by_chat[id] = std::move((*done)->archived);
  }
  co_return id;
}

// Takes back an open_chat whose conversation was not used: deletes the row if it is still empty,
// then reopens what was archived for it. The caller gets no result; a failed step ends up in the
// log.
rt::Task<void> undo_chat(std::shared_ptr<const ManagedState> app,
                         std::shared_ptr<DbStageHost::Archived> archived, std::string project_id,
                         std::string conversation_id) {
  std::vector<std::string> restore;
  {
    std::lock_guard lock(archived->mutex);
    // The ids are moved out and the entry erased, so a second undo of the same chat has nothing to
    // restore. An id that is not in the map still goes on to the delete, with an empty list.
    if (auto it = archived->by_chat.find(conversation_id); it != archived->by_chat.end()) {
      restore = std::move(it->second);
      archived->by_chat.erase(it);
    }
  }
  auto pools = ready_pools(app);
  if (!pools) co_return;
  auto work = [project_id, conversation_id, restore](db::Connection& c) -> StepResult {
    // Delete, count and restore must see the same state, so they share one transaction that holds
    // the write lock from its start.
    auto tx = db::Transaction::begin(c, db::TransactionKind::Immediate);
    if (!tx)
      return std::unexpected(step_text("begin undo of the stage conversation: ", tx.error()));
    auto remove = [&]() -> Result<void> {
      // The conditions protect a chat that has come into use: a row with a message, without stage
      // data or of another project is left alone.
      ASSIGN_OR_RETURN(
          db::Statement s,
          c.prepare("DELETE FROM conversations WHERE id = ?1 AND project_id = ?2 AND "
                    "gsd_stage_json IS NOT NULL AND NOT EXISTS (SELECT 1 FROM messages WHERE "
                    "conversation_id = ?1)"));
      TRY(s.bind(1, conversation_id));
      TRY(s.bind(2, project_id));
      return s.run();
    };
    if (auto r = remove(); !r)
      return std::unexpected(step_text("remove the empty stage conversation: ", r.error()));
    auto count = [&]() -> Result<std::int64_t> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("SELECT COUNT(*) FROM conversations WHERE project_id = ?1 AND "
                                 "archived_at IS NULL"));
      TRY(s.bind(1, project_id));
      // COUNT(*) yields exactly one row, even when nothing matches, so the row flag needs no test.
      TRY(s.step());
      return s.column_int64(0);
    };
    auto open = count();
    if (!open) return std::unexpected(step_text("count the active conversations: ", open.error()));
    // Restores only when nothing is active. If the stage chat was kept for its messages, or
    // another conversation was opened in the meantime, the count is at least 1 and the old ones
    // stay archived; at 0, each id that open_chat archived comes back.
    if (*open == 0)
      for (const std::string& id : restore) {
        auto back = [&]() -> Result<void> {
          ASSIGN_OR_RETURN(db::Statement s,
                           c.prepare("UPDATE conversations SET archived_at = NULL WHERE id = ?1 "
                                     "AND project_id = ?2"));
          TRY(s.bind(1, id));
          TRY(s.bind(2, project_id));
          return s.run();
        };
        if (auto r = back(); !r)
          return std::unexpected(step_text("restore the previous conversation: ", r.error()));
      }
    if (auto r = tx->commit(); !r)
      return std::unexpected(step_text("commit the undo of the stage conversation: ", r.error()));
    return {};
  };
  auto op = [work](db::PoolHandle pool) -> rt::Task<Result<StepResult>> {
    auto wrapped = [work](db::Connection& c) -> Result<StepResult> { return work(c); };
    co_return co_await pool.run(wrapped);
  };
  auto done = co_await db::with_app_db_pool(std::move(*pools), std::move(op));
  // Joins the pool's error and the step's error into one text for the warning.
  std::optional<std::string> failure;
  if (!done)
    failure = done.error().message();
  else if (!*done)
    failure = done->error();
  if (failure)
    QB_WARN(kTarget, "gsd stage: could not undo an unused stage conversation", {"error", *failure});
}

// Writes the stage data into a conversation that already exists, replacing any it had. The row is
// chosen by conversation_id alone; the project is not compared.
rt::Task<HostDone> mark_chat(std::shared_ptr<const ManagedState> app, std::string conversation_id,
                             StageMeta meta) {
  auto pools = ready_pools(app);
  if (!pools) co_return std::unexpected(pools.error());
  const std::string meta_json = json::to_string(meta);
  auto work = [conversation_id, meta_json](db::Connection& c) -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("UPDATE conversations SET gsd_stage_json = ?1 WHERE id = ?2"));
    TRY(s.bind(1, meta_json));
    TRY(s.bind(2, conversation_id));
    return s.run();
  };
  auto op = [work](db::PoolHandle pool) { return pool.run(work); };
  auto done = co_await db::with_app_db_pool(std::move(*pools), std::move(op));
  if (!done) {
    if (done.error().message() == db::kAppDbNotInitializedText)
      co_return std::unexpected(done.error().message());
    co_return std::unexpected(step_text("mark the typed stage conversation: ", done.error()));
  }
  co_return HostDone{};
}

// Collects the ids of the project's live shell sessions and ends none of them. A missing pool,
// agent state, project row or path gives an empty list rather than an error, so the caller cannot
// tell these from a project without sessions.
rt::Task<std::vector<std::string>> rotate_sessions(std::shared_ptr<const ManagedState> app,
                                                   std::string project_id,
                                                   std::vector<std::string> keep) {
  std::vector<std::string> ids;
  auto pools = ready_pools(app);
  auto agents = app ? app->get<agents::AgentState>() : nullptr;
  if (!pools || !agents) co_return ids;
  auto work = [project_id](db::Connection& c) -> Result<std::optional<std::string>> {
    ASSIGN_OR_RETURN(db::Statement s, c.prepare("SELECT path FROM projects WHERE id = ?1"));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row || s.column_is_null(0)) return std::optional<std::string>();
    return std::optional(s.column_text(0));
  };
  auto op = [work](db::PoolHandle pool) { return pool.run(work); };
  auto root = co_await db::with_app_db_pool(std::move(*pools), std::move(op));
  if (!root || !*root) co_return ids;
  // Both sides of the comparison go through the same normalization, so two spellings that it maps
  // to one form count as the same folder.
  const std::string folder = agents::normalize_path_for_compare(**root, false);
  agents->sessions->for_each([&](const std::string& id, const agents::LiveSession& s) {
    // A session is listed only if it passes all three tests: a shell of this project, running in
    // the project's present folder, and not named in `keep`. One that was started in a folder the
    // project no longer uses is passed over.
    if (!s.shell || s.shell_project_id != project_id) return;
    if (agents::normalize_path_for_compare(s.project_path, false) != folder) return;
    if (std::ranges::find(keep, id) != keep.end()) return;
    ids.push_back(id);
  });
  co_return ids;
}

// The session code: 0 unknown, 2 live, 1 an ended session cleared now. A
// session lives for one turn, so one that has not ended is still at work.
std::uint8_t settle_stage_session(agents::AgentState& agents, const std::string& session_id) {
  // The cleared answer is given once: an ended session yields 1 and is removed, and asking again
  // for the same id yields 0.
  auto entry = agents.sessions->find(session_id);
  if (!entry) return kSessionUnknown;
  if (!entry->turn_ended.load()) return kSessionBusy;
  agents.sessions->remove(session_id);
  return kSessionClearedNow;
}

// Starts a fresh session for a stage and answers its id, or a text saying why it did not start.
// The engine gate's ticket is held from before the model choice until the start has returned.
rt::Task<HostText> launch_session(std::shared_ptr<const ManagedState> app, StageLaunch launch,
                                  StageSessionTag tag) {
  auto gate = app ? app->get<agents::EngineGate>() : nullptr;
  auto agents = app ? app->get<agents::AgentState>() : nullptr;
  // Stage sessions start only while the engine is off. A missing gate or agent state gives the
  // same refusal, and a null app ends here too, which is why app is used without a test further
  // down.
  if (!gate || !agents || gate->engine_enabled.load(std::memory_order_acquire))
    co_return std::unexpected(std::string(kShellModeOnlyText));
  auto ticket = co_await agents::engine_gate_lock(gate);
  ModelChoice choice =
      co_await stage_model_choice(app, launch.project_id, launch.seat, launch.agent_id);

  // May be null; the sink keeps it weakly in any case.
  auto registry = app->get<ChainRegistry>();
  auto sink = std::make_shared<StageEventSink>(
      registry, StageTapContext{launch.project_id, launch.stage_id, launch.agent_id});
  // The tap reads agent events; the session's end reaches the chain through
  // its observer instead.
  cmd::Channel channel(g_listener_ids.fetch_add(1), agents::without_session_end(std::move(sink)));
  QB_INFO(kTarget,
          fmt::format("gsd stage: start (project_id={}, stage_id={}, agent_id={}, "
                      "conversation_id={}, fresh=true, resume_id_present=false)",
                      launch.project_id, launch.stage_id, launch.agent_id, launch.conversation_id));
  agents::SessionOpts opts;
  opts.args.project_path = launch.project_folder;
  // Empty without a pin, so the choice of the model is left to the agent program.
  opts.args.model = choice.model;
  opts.args.project_id = launch.project_id;
  // Ties the session to its project and stage, together with the first command from the tag.
  opts.gsd_stage = agents::GsdStageRequest{launch.project_id, launch.stage_id, tag.first_command};
  agents::SessionStartEnv env{.app = app, .agent_state = agents};
  auto started = co_await agents::start_agent_session_inner(env, launch.agent_id, std::move(opts),
                                                            true, std::nullopt, std::move(channel));
  // Released before the result is looked at, so a refused start gives the gate back just as a
  // successful one does.
  ticket.release();
  if (!started) co_return std::unexpected(cmd::refusal_text(started.error()));
  co_return started->session_id;
}

rt::Task<void> cancel_session(std::shared_ptr<const ManagedState> app, std::string session_id) {
  auto agents = app ? app->get<agents::AgentState>() : nullptr;
  // Without an agent state the && skips the call, so false in the log means either that there was
  // no state or that the cancel ended nothing.
  const bool terminated = agents && co_await agents::cancel_role_turn(agents, session_id);
  QB_INFO(kTarget, fmt::format("gsd stage: stop cancelled the session of the step (terminated={})",
                               terminated));
}

}  // namespace

// The returned views point at string literals, so ModelChoice can keep one without owning the
// text. A seat that is not listed has no tier and appears as null in the trace.
std::optional<std::string_view> seat_model_tier(std::string_view seat) {
  if (seat == "discuss" || seat == "research" || seat == "plan") return "top";
  if (seat == "ui-spec" || seat == "execute" || seat == "code-review" || seat == "verify")
    return "mid";
  return std::nullopt;
}

DbStageHost::DbStageHost(std::shared_ptr<const ManagedState> app) : app_(std::move(app)) {}

// More than a question: a session whose turn has ended is removed by it. Unlike the forwarding
// methods below, this one is itself a coroutine and reads app_ through `this`, so the host has to
// outlive the task.
rt::Task<std::uint8_t> DbStageHost::is_session_busy(std::string session_id) {
  auto agents = app_ ? app_->get<agents::AgentState>() : nullptr;
  std::uint8_t code = agents ? settle_stage_session(*agents, session_id) : kSessionUnknown;
  co_return code;
}

// Not a coroutine itself: the shared pointers are copied into open_chat's frame, so the returned
// task does not need this host to stay alive.
rt::Task<HostText> DbStageHost::open_stage_chat(std::string project_id, StageMeta meta) {
  return open_chat(app_, archived_, std::move(project_id), std::move(meta));
}

// Passes the same archived_ map that open_stage_chat filled; a different one would leave the
// earlier conversations archived.
rt::Task<void> DbStageHost::undo_stage_chat(std::string project_id, std::string conversation_id) {
  return undo_chat(app_, archived_, std::move(project_id), std::move(conversation_id));
}

rt::Task<HostText> DbStageHost::launch_stage_session(StageLaunch launch, StageSessionTag tag) {
  return launch_session(app_, std::move(launch), std::move(tag));
}

rt::Task<void> DbStageHost::cancel_stage_session(std::string session_id) {
  return cancel_session(app_, std::move(session_id));
}

// A command takes the same way as a text from send_text_to_session: it is delivered as if the user
// had typed it in the chat.
rt::Task<HostSent> DbStageHost::send_to_session(std::string session_id, std::string command) {
  return deliver_user_text(app_, std::move(session_id), std::move(command));
}

rt::Task<HostDone> DbStageHost::mark_typed_stage_chat(std::string conversation_id, StageMeta meta) {
  return mark_chat(app_, std::move(conversation_id), std::move(meta));
}

rt::Task<std::vector<std::string>> DbStageHost::rotate_project_sessions(
    std::string project_id, std::vector<std::string> keep) {
  return rotate_sessions(app_, std::move(project_id), std::move(keep));
}

rt::Task<HostSent> DbStageHost::send_text_to_session(std::string session_id, std::string text) {
  return deliver_user_text(app_, std::move(session_id), std::move(text));
}

}  // namespace qb::gsd
