/*
 * Brings the stored engine choice into force when a project opens, and matches that project's
 * dispatcher text to whichever mode results. An open takes the decision lock, compares the stored
 * choice with the gate's flag, drains the gate and counts live turns if they differ, then
 * reconciles in one pooled transaction. The flag changes only after that commit, and idle sessions
 * are retired after the flag. The text in `projects` and the record in `tweaks` change in the same
 * transaction, each text update being conditional on the exact old text.
 */
#include "agents/engine_mode.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "build_flavour.h"
#include "log/log.h"
#include "util/json/codec.h"
#include "util/json/parse.h"
#include "util/json/write.h"

namespace qb::agents {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::engine_mode";

// One optional text column of the first row.
Result<std::optional<std::string>> select_text(db::Connection& conn, std::string_view sql,
                                               std::string_view key) {
  // No row gives an empty optional, not an error, so callers can tell a missing project or record
  // from a failed query.
  ASSIGN_OR_RETURN(db::Statement s, conn.prepare(sql));
  TRY(s.bind(1, key));
  ASSIGN_OR_RETURN(bool row, s.step());
  if (!row) return std::optional<std::string>{};
  return std::optional<std::string>{s.column_text(0)};
}

// The second parameter is bound only when a value is given, so one helper serves both the DELETE
// with one placeholder and the INSERT with two.
Result<void> run_keyed(db::Connection& conn, std::string_view sql, std::string_view key,
                       std::optional<std::string_view> value = std::nullopt) {
  ASSIGN_OR_RETURN(db::Statement s, conn.prepare(sql));
  TRY(s.bind(1, key));
  if (value) TRY(s.bind(2, *value));
  return s.run();
}

// An unreadable record or an unknown schema counts as success: the transaction still commits and
// the project still opens. The record stays in place, so a later open with the engine on reads it
// again.
Result<void> restore_from_record(db::Connection& conn, std::string_view project_id,
                                 const std::string& key, const std::string& record_text) {
  auto record = json::read<PreShellRecord>(record_text);
  if (!record) {
    QB_WARN(kTarget,
            "engine mode: the pre-shell dispatcher record is unreadable, leaving it and the "
            "dispatcher untouched",
            {"project_id", project_id}, {"error", record.error().message()});
    return {};
  }
  if (record->schema != 1) {
    QB_WARN(kTarget,
            "engine mode: the pre-shell dispatcher record has an unknown schema, leaving it and "
            "the dispatcher untouched",
            {"project_id", project_id}, {"schema", record->schema});
    return {};
  }
  // The swap runs backwards here: `original` is the new text and `written` the expected one. It
  // succeeds only while the column still holds exactly the text that the pause stored.
  ASSIGN_OR_RETURN(bool restored,
                   cas_dispatcher_state(conn, project_id, record->original, record->written));
  if (!restored)
    QB_WARN(kTarget,
            "engine mode: the dispatcher state changed since shell mode paused it, keeping the "
            "current value",
            {"project_id", project_id});
  // The record goes even when the swap was lost. Were it kept, the next reconcile with the engine
  // off would take it as proof of a pause and leave a running dispatcher running.
  auto deleted = run_keyed(conn, "DELETE FROM tweaks WHERE key = ?1", key);
  if (!deleted)
    return std::unexpected(prefixed(fmt::format("DELETE tweaks.{}: ", key), deleted.error()));
  return {};
}

Result<void> pause_for_shell(db::Connection& conn, std::string_view project_id,
                             const std::string& key, const std::string& original) {
  // Text that is not a JSON object with the status "running" is left as it is and gets no record,
  // so turning the engine on later has nothing to restore.
  auto parsed = json::parse(original);
  if (!parsed || !parsed->is_object()) return {};
  auto& object = parsed->as_object();
  const auto* status = object.if_contains("status");
  if (status == nullptr || !status->is_string() || status->as_string() != "running") return {};
  object["status"] = "paused";
  // Keys are sorted, so `written` can differ from `original` in more than the status:
  // {"status":"running","id":1} comes back with "id" first. Both exact texts go into the record,
  // because the restore compares whole strings.
  const std::string written = json::to_text(*parsed, json::KeyOrder::Sorted);

  // Unlike in the restore, a lost swap is an error here: the transaction rolls back and the open
  // fails, so no record is stored for a pause that did not happen.
  ASSIGN_OR_RETURN(bool paused, cas_dispatcher_state(conn, project_id, written, original));
  if (!paused)
    return fail(ErrorKind::Conflict,
                fmt::format("the dispatcher state of project {} changed while it was being "
                            "paused for shell mode",
                            project_id));
  const PreShellRecord record{
      .schema = 1, .pre_shell_status = "running", .original = original, .written = written};
  const std::string record_text = json::to_string(record);
  // Shares the transaction with the swap, so a failed insert also undoes the pause. A paused state
  // without its record could not be restored.
  auto inserted =
      run_keyed(conn, "INSERT INTO tweaks (key, value) VALUES (?1, ?2)", key, record_text);
  if (!inserted)
    return std::unexpected(prefixed(fmt::format("INSERT tweaks.{}: ", key), inserted.error()));
  return {};
}

// Keeps the gate closed while a switch is applied; reopens it when dropped,
// so that no way out of the call (a failure, a cancelled task) leaves it shut.
class SwitchHold {
 public:
  explicit SwitchHold(EngineGate& gate) : gate_(&gate) {}
  SwitchHold(const SwitchHold&) = delete;
  SwitchHold& operator=(const SwitchHold&) = delete;
  ~SwitchHold() { release(); }
  // The exchange empties the pointer first, so a second release, or the destructor after one, does
  // not reopen the gate again.
  void release() {
    if (auto* gate = std::exchange(gate_, nullptr)) reopen_gate(*gate);
  }

 private:
  // Null once released. It does not own the gate, which must outlive the hold; in the project open
  // the `env` parameter keeps it alive.
  EngineGate* gate_;
};

// What one open decided. `effective` is the mode the project is reconciled to; when `deferred` is
// set, either `drain_timed_out` or a non-zero `live_turns` gives the cause.
struct Decision {
  bool effective = false;
  bool deferred = false;
  std::size_t live_turns = 0;
  bool drain_timed_out = false;
  std::vector<std::string> retired{};
};

// Steps 9 to 13: one transaction, rolled back on any failure.
rt::Task<Result<void>> reconcile_in_transaction(db::PoolHandle pool, std::string project_id,
                                                bool engine_on) {
  // Shared, because the job is moved into the pool while this coroutine still reads the flag after
  // the job has ended.
  auto began = std::make_shared<bool>(false);
  auto job = [began, project_id, engine_on](db::Connection& conn) -> Result<void> {
    auto tx = db::Transaction::begin(conn);
    if (!tx)
      return std::unexpected(prefixed("engine mode: begin transaction failed: ", tx.error()));
    *began = true;
    // Leaving here on an error destroys `tx` without a commit, which is what undoes a half-done
    // pause or restore.
    TRY(reconcile_dispatcher_state(conn, project_id, engine_on));
    auto committed = tx->commit();
    if (!committed)
      return std::unexpected(prefixed("engine mode: commit failed: ", committed.error()));
    return {};
  };
  auto result = co_await pool.run(std::move(job));
  if (!result && db::is_pool_timeout(result.error()))
    QB_WARN(db::kPoolLogTarget, db::kPoolSaturationWarning, {"pool_size", pool.size()},
            {"pool_idle", pool.idle()});
  // A connection that could not be taken never reached the transaction.
  if (!result && !*began)
    co_return std::unexpected(prefixed("engine mode: begin transaction failed: ", result.error()));
  co_return result;
}

// The drain limit is not set here, so both commands use the default of 5000 ms.
EngineModeEnv command_env(const cmd::State<EngineGate>& gate, const cmd::AppHandle& app) {
  return EngineModeEnv{.gate = gate.shared(),
                       .registry = app.state().get<db::PoolRegistry>(),
                       .engine_switch = build::kEngineSwitch};
}

}  // namespace

rt::Task<Result<EngineModeOpen>> engine_mode_at_app_start_command(cmd::State<EngineGate> gate,
                                                                  cmd::AppHandle app) {
  // Not a coroutine itself: it passes on the inner task, whose by-value `env` keeps the gate and
  // the pools alive after this call's own parameters are gone.
  return engine_mode_at_app_start(command_env(gate, app));
}

rt::Task<Result<EngineModeOpen>> engine_mode_on_project_open_command(cmd::State<EngineGate> gate,
                                                                     cmd::AppHandle app,
                                                                     std::string project_id) {
  return engine_mode_on_project_open(command_env(gate, app), std::move(project_id));
}

// The new text comes before the expected text, and both have the same type, so swapped arguments
// would compile and simply never match.
Result<bool> cas_dispatcher_state(db::Connection& conn, std::string_view project_id,
                                  std::string_view new_text, std::string_view expected_text) {
  // The lambda gathers every statement failure in one place, so each gets the same prefix once.
  auto run = [&]() -> Result<bool> {
    ASSIGN_OR_RETURN(db::Statement s,
                     conn.prepare("UPDATE projects SET dispatcher_state_json = ?1 WHERE id = ?2 "
                                  "AND dispatcher_state_json = ?3"));
    TRY(s.bind(1, new_text));
    TRY(s.bind(2, project_id));
    TRY(s.bind(3, expected_text));
    TRY(s.run());
    // False is a lost swap, not a failure: the row is missing, its column is NULL (which equals
    // nothing in SQL), or its text differs by at least one byte.
    return conn.changes() == 1;
  };
  auto changed = run();
  if (!changed)
    return std::unexpected(
        prefixed("UPDATE projects.dispatcher_state_json (compare-and-swap): ", changed.error()));
  return changed;
}

// The mode and the record give four cases: on with a record restores, off without one tries to
// pause, and the other two do nothing. Repeating an open in the same mode therefore changes
// nothing more.
Result<void> reconcile_dispatcher_state(db::Connection& conn, std::string_view project_id,
                                        bool engine_on) {
  auto state =
      select_text(conn, "SELECT dispatcher_state_json FROM projects WHERE id = ?1", project_id);
  if (!state)
    return std::unexpected(prefixed("SELECT projects.dispatcher_state_json: ", state.error()));
  if (!*state) return {};

  // One record per project: for the id "p1" the key is "preShellDispatcherState:p1".
  const std::string key = std::string(kPreShellKeyPrefix) + std::string(project_id);
  auto record = select_text(conn, "SELECT value FROM tweaks WHERE key = ?1", key);
  if (!record)
    return std::unexpected(prefixed(fmt::format("SELECT tweaks.{}: ", key), record.error()));

  if (engine_on) {
    if (!*record) return {};
    return restore_from_record(conn, project_id, key, **record);
  }
  // Already paused: the record is the proof.
  if (*record) return {};
  return pause_for_shell(conn, project_id, key, **state);
}

rt::Task<Result<EngineModeOpen>> engine_mode_at_app_start(EngineModeEnv env) {
  auto read = read_engine_enabled(env.registry, env.engine_switch);
  CO_ASSIGN_OR_RETURN(bool persisted, co_await std::move(read));
  // With a stored choice of off and the gate's flag on, the answer is `engine_enabled` true and
  // `deferred` true: the mode in force is reported, not the choice.
  const bool enforcing = env.gate->engine_enabled.load(std::memory_order_acquire);
  QB_INFO(kTarget, "engine mode: app start read", {"persisted", persisted},
          {"enforcing", enforcing});
  co_return EngineModeOpen{
      .engine_enabled = enforcing, .deferred = persisted != enforcing, .retired_session_ids = {}};
}

rt::Task<Result<EngineModeOpen>> engine_mode_on_project_open(EngineModeEnv env,
                                                             std::string project_id) {
  QB_INFO(kTarget, "engine mode: project open requested", {"project_id", project_id});
  auto read = read_engine_enabled(env.registry, env.engine_switch);
  CO_ASSIGN_OR_RETURN(bool persisted, co_await std::move(read));
  if (!env.registry)
    co_return fail(ErrorKind::Unavailable, "engine mode: no database state registered");

  db::AppPool pool = db::app_pool(*env.registry);

  EngineGate& gate = *env.gate;
  Decision d;
  Result<void> outcome;
  if (!pool) {
    // Kept as the outcome instead of returned at once, so that it passes through the common error
    // log at the end.
    outcome = fail(ErrorKind::Unavailable, std::string(db::kAppDbNotInitializedText));
  } else {
    // Held until the flag is set and the sessions are retired, so two opens cannot drain the gate
    // or change the mode at the same time.
    auto decision_guard = co_await gate.decision_lock.lock();
    // Declared after the guard and so destroyed before it: on an early exit the gate reopens while
    // the decision lock is still held.
    std::optional<SwitchHold> hold;
    d.effective = gate.engine_enabled.load(std::memory_order_acquire);
    if (persisted != d.effective) {
      auto drain = drain_gate(env.gate, env.drain_limit);
      const bool drained = co_await std::move(drain);
      // A drain that runs out of time does not fail the open; the project is reconciled to the old
      // mode instead.
      if (!drained) {
        d.deferred = true;
        d.drain_timed_out = true;
      } else {
        // Taken before the next suspension point, so a task cancelled while counting turns still
        // reopens the gate.
        hold.emplace(gate);
        // Stays zero when no session service is set, and the switch then goes ahead.
        std::size_t live = 0;
        if (const auto* sessions = gate.sessions.get(); sessions && *sessions) {
          auto count = (*sessions)->count_live_turns();
          live = co_await std::move(count);
        }
        if (live > 0) {
          d.live_turns = live;
          d.deferred = true;
          // The mode stays as it was, so gated work need not wait for the database step.
          hold.reset();
        } else {
          // Changes only the local decision. The gate's flag keeps the old mode until the
          // transaction has committed.
          d.effective = persisted;
        }
      }
    }

    // Runs even when the mode is unchanged or the switch deferred, since this project may still
    // carry the state of the other mode.
    auto reconcile = reconcile_in_transaction(*pool, project_id, d.effective);
    outcome = co_await std::move(reconcile);

    // A failed reconcile skips this block, so the flag keeps matching the rolled-back database.
    if (outcome && gate.engine_enabled.load(std::memory_order_acquire) != d.effective) {
      gate.engine_enabled.exchange(d.effective, std::memory_order_acq_rel);
      if (const auto* sessions = gate.sessions.get(); sessions && *sessions) {
        // The gate is still held shut here, so the old mode's idle sessions are retired before
        // gated work resumes under the new flag.
        auto retire = (*sessions)->retire_idle(d.effective);
        d.retired = co_await std::move(retire);
      }
      QB_INFO(kTarget, "engine mode: retired idle sessions of the old mode",
              {"engine_enabled", d.effective}, {"retired", d.retired.size()});
    }
    // Reopens the gate before unlocking, so the next open waiting for the lock does not meet a
    // gate this one still holds.
    hold.reset();
    decision_guard.unlock();

    if (outcome)
      QB_INFO(kTarget, "engine mode: project open decided the mode", {"project_id", project_id},
              {"persisted", persisted}, {"effective", d.effective}, {"deferred", d.deferred},
              {"live_turns", d.live_turns}, {"drain_timed_out", d.drain_timed_out},
              {"retired", d.retired.size()});
  }

  if (!outcome) {
    QB_ERROR(kTarget, "engine mode: project open failed, no mode was changed",
             {"project_id", project_id}, {"persisted", persisted},
             {"error", outcome.error().message()});
    co_return std::unexpected(std::move(outcome).error());
  }
  QB_INFO(kTarget, "engine mode: project open answered", {"project_id", project_id},
          {"persisted", persisted}, {"engine_enabled", d.effective}, {"deferred", d.deferred},
          {"retired", d.retired.size()});
  // For example, a stored choice of on, a flag of off and two live turns answer `engine_enabled`
  // false, `deferred` true and no retired ids.
  co_return EngineModeOpen{.engine_enabled = d.effective,
                           .deferred = d.deferred,
                           .retired_session_ids = std::move(d.retired)};
}

}  // namespace qb::agents
