/*
 * Drives the switch between engine mode and shell mode against a migrated database, a real gate
 * and an in-memory session table. A fixture test stores a choice in the tweaks table, seeds
 * dispatcher state or sessions, opens project p1, then checks the answer, the gate's flags and the
 * rows left behind. The gate is the shared state: a ticket taken from it holds the switch back,
 * and the sessions set on it decide whether the switch is deferred and which ids retire. SetUp
 * therefore installs the pool in the registry and the sessions on the gate before any open.
 */
#include "agents/engine_mode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "build_flavour.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "db/migrate.h"
#include "support/command_call.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

using namespace std::chrono_literals;

// The keys are out of order on purpose, status first and b before a. A restore that parsed and
// rewrote the object would sort them and fail the comparison, so this text shows that the original
// comes back byte for byte.
constexpr std::string_view kRunning =
    R"({"status":"running","inFlightCardId":"c1","lane":{"b":1,"a":2}})";
// What a pause writes for kRunning: the same object with a new status and with its keys sorted on
// both levels.
constexpr std::string_view kPausedText =
    R"({"inFlightCardId":"c1","lane":{"a":2,"b":1},"status":"paused"})";

// The live-session map as the agent state keeps it, reduced to what the
// switch reads.
class SessionTable final : public GateSessions {
 public:
  void add(GateSession s) {
    std::lock_guard lock(mutex_);
    sessions_.push_back(std::move(s));
  }
  void exempt(std::string id) {
    std::lock_guard lock(mutex_);
    exempt_.push_back(std::move(id));
  }
  std::vector<std::string> ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& s : sessions_) out.push_back(s.id);
    return out;
  }
  rt::Task<std::size_t> count_live_turns() override {
    // The lock may span this coroutine's body because nothing in it suspends. With a co_await
    // inside, the body could resume on another thread and unlock a mutex that thread never locked.
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& s : sessions_)
      if (!is_exempt(s.id) && has_live_turn(s)) ++n;
    co_return n;
  }
  rt::Task<std::vector<std::string>> retire_idle(bool engine_on) override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> retired;
    // One pass under one lock both removes and reports, so the answer names exactly the sessions
    // that left, in the order they were added. The id is copied before erase_if moves later
    // elements over the removed one.
    std::erase_if(sessions_, [&](const GateSession& s) {
      if (is_exempt(s.id) || !retires_on_switch(s, engine_on)) return false;
      retired.push_back(s.id);
      return true;
    });
    co_return retired;
  }

 private:
  // The caller must hold mutex_. This method does not lock it, since std::mutex is not recursive
  // and both callers have it already.
  bool is_exempt(const std::string& id) const {
    return std::find(exempt_.begin(), exempt_.end(), id) != exempt_.end();
  }
  // Guards both vectors; the public methods each take it themselves, because the switch may run on
  // another thread than the test.
  mutable std::mutex mutex_;
  std::vector<GateSession> sessions_;
  std::vector<std::string> exempt_;
};

class EngineModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The schema has to exist before the insert below and before the tests touch tweaks.
    ASSERT_TRUE(db::migrate_database(path_));
    registry_->install(db::kAppDbKey, pool_);
    exec("INSERT INTO projects (id, path, name) VALUES ('p1', '/w/p1', 'One')");
    // The gate knows only the table set here. A test that replaces sessions_ or gate_ has to call
    // set again.
    gate_->sessions.set(sessions_);
  }
  void exec(const std::string& sql) {
    // A failed ASSERT returns from this helper only; the calling test is marked failed but runs
    // on.
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) { return c.exec(sql); }));
  }
  void bind_exec(const std::string& sql, const std::vector<std::string>& values) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(auto s, c.prepare(sql));
      // SQL parameters count from 1, so values[0] goes to ?1. Binding also spares the JSON texts
      // any quoting.
      for (std::size_t i = 0; i < values.size(); ++i)
        TRY(s.bind(static_cast<int>(i + 1), values[i]));
      return s.run();
    }));
  }
  void store_choice(std::optional<std::string> value) {
    // Deleting first lets a test call this repeatedly with a new value; nullopt then leaves no
    // stored choice at all.
    exec("DELETE FROM tweaks WHERE key = 'engineEnabled'");
    if (value) bind_exec("INSERT INTO tweaks (key, value) VALUES ('engineEnabled', ?1)", {*value});
  }
  void set_dispatcher(std::string_view text) {
    bind_exec("UPDATE projects SET dispatcher_state_json = ?1 WHERE id = 'p1'",
              {std::string(text)});
  }
  std::string dispatcher() {
    return pool_
        .run_sync([](db::Connection& c) -> Result<std::string> {
          ASSIGN_OR_RETURN(auto s,
                           c.prepare("SELECT dispatcher_state_json FROM projects WHERE id = 'p1'"));
          TRY(s.step());
          return s.column_text(0);
        })
        .value();
  }
  // Answers nullopt when there is no row, which lets a test tell a deleted record from an empty
  // one.
  std::optional<std::string> record() {
    return pool_
        .run_sync([](db::Connection& c) -> Result<std::optional<std::string>> {
          ASSIGN_OR_RETURN(auto s, c.prepare("SELECT value FROM tweaks WHERE key = "
                                             "'preShellDispatcherState:p1'"));
          ASSIGN_OR_RETURN(bool row, s.step());
          if (!row) return std::optional<std::string>{};
          return std::optional<std::string>{s.column_text(0)};
        })
        .value();
  }
  // Built anew for each call, so a gate_ or drain_limit_ that a test has reassigned takes effect
  // at its next open.
  EngineModeEnv env(bool engine_switch = false) {
    return EngineModeEnv{.gate = gate_,
                         .registry = registry_,
                         .engine_switch = engine_switch,
                         .drain_limit = drain_limit_};
  }
  // Blocks the calling thread until the whole open is done. A test that must act while a switch is
  // waiting has to call it from another thread.
  Result<EngineModeOpen> open(bool engine_switch = false) {
    return rt::block_on(engine_mode_on_project_open(env(engine_switch), "p1"));
  }

  // The order of these members matters. path_ is built from dir_ and pool_ from path_, and
  // destruction runs backwards, so the registry and the pool go before the runtime and the folder.
  qb::test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<EngineGate> gate_ = std::make_shared<EngineGate>();
  std::shared_ptr<SessionTable> sessions_ = std::make_shared<SessionTable>();
  // Long enough for held work to leave in the ordinary tests; the timeout test shortens it.
  std::chrono::milliseconds drain_limit_{5000};
};

TEST_F(EngineModeTest, TheCommandsAnswerTheModeInForceAndWhetherTheStoredChoiceDiffers) {
  cmd::CommandTable table;
  commands::register_agents_commands(table);
  auto shell = std::make_shared<qb::test::TestShell>();
  // The command calls carry nothing but JSON, so the gate and the registry have to be in the
  // shell's managed state before the first call.
  ASSERT_TRUE(shell->managed.put(gate_));
  ASSERT_TRUE(shell->managed.put(registry_));
  store_choice("true");

  // This build's switch decides what a stored true means.
  const bool persisted = !build::kEngineSwitch;
  // The read at app start switches nothing. It answers the mode in force, still true, and sets
  // deferred when the stored choice means something else: with the build switch on, persisted is
  // false and deferred is true. Only the open that follows moves the gate.
  auto at_start = qb::test::call_command(table, shell, "engine_mode_at_app_start", "{}");
  ASSERT_TRUE(at_start.ok) << at_start.json;
  EXPECT_EQ(
      at_start.json,
      fmt::format(R"({{"engineEnabled":true,"deferred":{},"retiredSessionIds":[]}})", !persisted));

  auto opened =
      qb::test::call_command(table, shell, "engine_mode_on_project_open", R"({"projectId":"p1"})");
  ASSERT_TRUE(opened.ok) << opened.json;
  EXPECT_EQ(
      opened.json,
      fmt::format(R"({{"engineEnabled":{},"deferred":false,"retiredSessionIds":[]}})", persisted));
  EXPECT_EQ(gate_->engine_enabled.load(), persisted);

  // Both build settings, through the same operation.
  for (bool engine_switch : {false, true}) {
    SCOPED_TRACE(engine_switch);
    // Each round has to start in engine mode. With the build switch on, the open above has already
    // turned the gate off, and the read would answer false.
    gate_->engine_enabled = true;
    auto read = rt::block_on(engine_mode_at_app_start(env(engine_switch)));
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->engine_enabled);
    // With the switch on, a stored true counts as off and differs from the running mode, so the
    // read reports it as deferred; with the switch off, the two agree.
    EXPECT_EQ(read->deferred, engine_switch);
    auto switched = open(engine_switch);
    ASSERT_TRUE(switched);
    EXPECT_EQ(switched->engine_enabled, !engine_switch);
    EXPECT_EQ(gate_->engine_enabled.load(), !engine_switch);
  }
}

TEST_F(EngineModeTest, ShellModePausesARunningDispatcherAndTheEngineRestoresIt) {
  set_dispatcher(kRunning);
  store_choice("false");
  auto off = open();
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_FALSE(off->engine_enabled);
  EXPECT_FALSE(off->deferred);
  EXPECT_EQ(dispatcher(), kPausedText);
  // The record holds both texts as JSON strings, not as nested objects, so their exact bytes
  // survive. The original is what a restore writes back; the written text is what the state is
  // compared with to see whether it changed in between.
  const std::string expected_record =
      std::string(R"({"schema":1,"preShellStatus":"running","original":)") +
      json::to_string(std::string(kRunning)) + R"(,"written":)" +
      json::to_string(std::string(kPausedText)) + "}";
  EXPECT_EQ(record(), expected_record);

  // A second open in shell mode leaves the paused project alone.
  ASSERT_TRUE(open());
  // Had the second open made a new record, its original would be the paused text, and the restore
  // below would bring back the pause instead of the running state.
  EXPECT_EQ(dispatcher(), kPausedText);

  store_choice("true");
  auto on = open();
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->engine_enabled);
  EXPECT_EQ(dispatcher(), kRunning);
  // The restore uses the record up, so a later open in engine mode has nothing left to apply.
  EXPECT_EQ(record(), std::nullopt);
}

TEST_F(EngineModeTest, ReconcilingLeavesWhatItCannotReadAlone) {
  // A record of nullopt means no row in tweaks, and a null warning means the log is not checked
  // for that case.
  struct Case {
    const char* name;
    bool engine_on;
    std::string dispatcher;
    std::optional<std::string> record;
    std::string dispatcher_after;
    std::optional<std::string> record_after;
    const char* warning;
  };
  const std::string written = R"({"status":"paused"})";
  // Its written field decodes to exactly the text in written above, which is the condition for a
  // restore.
  const std::string good =
      R"({"schema":1,"preShellStatus":"running","original":"{\"status\":\"running\"}","written":"{\"status\":\"paused\"}"})";
  // In the changed case the state is idle while the record says paused was written, so the newer
  // state stays and the stale record is dropped. The array form carries the same four fields by
  // position and restores as the object does. A record with an unknown schema or broken JSON is
  // kept untouched, and so is the dispatcher state.
  const std::vector<Case> cases = {
      {"not json", false, "status running", std::nullopt, "status running", std::nullopt, nullptr},
      {"idle", false, R"({"status":"idle"})", std::nullopt, R"({"status":"idle"})", std::nullopt,
       nullptr},
      {"no status", false, R"({"x":1})", std::nullopt, R"({"x":1})", std::nullopt, nullptr},
      {"changed since the pause", true, R"({"status":"idle"})", good, R"({"status":"idle"})",
       std::nullopt, "the dispatcher state changed since shell mode paused it"},
      {"array form", true, written,
       R"([1,"running","{\"status\":\"running\"}","{\"status\":\"paused\"}"])",
       R"({"status":"running"})", std::nullopt, nullptr},
      {"schema 2", true, written,
       R"({"schema":2,"preShellStatus":"running","original":"a","written":"b"})", written,
       R"({"schema":2,"preShellStatus":"running","original":"a","written":"b"})",
       "the pre-shell dispatcher record has an unknown schema"},
      {"unreadable", true, written, "{", written, "{",
       "the pre-shell dispatcher record is unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_dispatcher(c.dispatcher);
    // Clears the previous case's choice and any record it kept, so it has to come before both
    // inserts.
    exec("DELETE FROM tweaks");
    if (c.record)
      bind_exec("INSERT INTO tweaks (key, value) VALUES ('preShellDispatcherState:p1', ?1)",
                {*c.record});
    store_choice(c.engine_on ? "true" : "false");
    // The gate already stands where the stored choice points, so the open has no switch to make
    // and only the reconciling is under test.
    gate_->engine_enabled = c.engine_on;
    // A new capture for each case, so a warning from an earlier case cannot satisfy this one.
    qb::test::LogCapture logs;
    auto answer = open();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(dispatcher(), c.dispatcher_after);
    EXPECT_EQ(record(), c.record_after);
    if (c.warning) {
      EXPECT_NE(logs.text().find(c.warning), std::string::npos) << logs.text();
    }
  }

  // A project without a row has nothing to reconcile.
  auto unknown = rt::block_on(engine_mode_on_project_open(env(), "nope"));
  ASSERT_TRUE(unknown);
}

TEST_F(EngineModeTest, ASwitchWaitsForGatedWorkToLeaveAndDefersNewAdmissionsWithoutLosingThem) {
  store_choice("false");
  // Held by pointer so that the test can release the ticket at a chosen moment.
  auto held = std::make_unique<EngineTicket>(rt::block_on(engine_gate_lock(gate_)));

  // The open cannot return while the ticket is held, so it runs on its own thread. The test waits
  // for switch_pending before it starts any admissions; otherwise some could enter ahead of the
  // switch and see the old mode.
  auto opening = std::async(std::launch::async, [this] { return open(); });
  ASSERT_TRUE(qb::test::eventually([&] { return gate_->switch_pending.load(); }, 10s));

  // Admissions that arrive while the switch is pending wait; none is lost.
  constexpr int kAdmissions = 6;
  std::atomic<int> admitted{0};
  std::atomic<int> saw_off{0};
  std::vector<std::future<void>> admissions;
  for (int i = 0; i < kAdmissions; ++i)
    admissions.push_back(std::async(std::launch::async, [&] {
      // The ticket lives to the end of the task, so the mode is read while the gate still counts
      // this work as in flight.
      EngineTicket t = rt::block_on(engine_gate_lock(gate_));
      if (engine_off_reason(t.gate())) ++saw_off;
      ++admitted;
    }));
  // The pause gives the admissions time to reach the gate while the ticket is still held; neither
  // they nor the open may get through.
  EXPECT_EQ(opening.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(admitted.load(), 0);

  // Comes well within the 5000 ms drain limit, so the open finishes as a switch and not as a
  // deferral.
  held.reset();
  ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
  auto answer = opening.get();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_FALSE(answer->engine_enabled);
  EXPECT_FALSE(answer->deferred);
  for (auto& a : admissions) ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(admitted.load(), kAdmissions);
  // Everyone admitted after the switch saw the new mode.
  EXPECT_EQ(saw_off.load(), kAdmissions);
  EXPECT_FALSE(gate_->switch_pending.load());
  // The tickets were locals of the tasks, so they were gone before the futures became ready.
  EXPECT_EQ(gate_->in_flight.load(), 0u);
}

TEST_F(EngineModeTest, WorkThatOutstaysTheLimitDefersTheSwitchAndReopensTheGate) {
  // Must be set before open(), which copies the limit into its environment.
  drain_limit_ = 150ms;
  set_dispatcher(kRunning);
  store_choice("false");
  // Kept until the test ends, so the drain can finish only by running out of time.
  EngineTicket held = rt::block_on(engine_gate_lock(gate_));
  qb::test::LogCapture logs;

  auto answer = open();
  ASSERT_TRUE(answer) << answer.error().message();
  // Running out of time is not an error: the open succeeds, answers the old mode and marks the
  // switch as deferred.
  EXPECT_TRUE(answer->engine_enabled);
  EXPECT_TRUE(answer->deferred);
  EXPECT_TRUE(gate_->engine_enabled.load());
  EXPECT_FALSE(gate_->switch_pending.load());
  // Reconciled to the mode still in force: nothing paused.
  EXPECT_EQ(dispatcher(), kRunning);
  EXPECT_NE(logs.text().find("drain_timed_out=true"), std::string::npos) << logs.text();
  // The gate admits again at once.
  EngineTicket next = rt::block_on(engine_gate_lock(gate_));
  // The count is two because the first ticket is still held beside the new one.
  EXPECT_EQ(gate_->in_flight.load(), 2u);
}

TEST_F(EngineModeTest, LiveTurnsDeferTheSwitchAndIdleSessionsOfTheOldModeRetire) {
  store_choice("false");
  // Only role-live counts as a live turn: it has a role and its turn has not ended. exempt-busy
  // would count too but is exempt, which is why the log must say one and not two.
  sessions_->add({.id = "role-live", .has_role = true});
  sessions_->add({.id = "chat-idle"});
  sessions_->add({.id = "exempt-busy", .busy = true});
  sessions_->exempt("exempt-busy");
  qb::test::LogCapture logs;
  auto deferred = open();
  ASSERT_TRUE(deferred);
  EXPECT_TRUE(deferred->deferred);
  EXPECT_TRUE(deferred->engine_enabled);
  // chat-idle would retire in a switch to shell mode, but a deferred switch retires nobody.
  EXPECT_TRUE(deferred->retired_session_ids.empty());
  EXPECT_NE(logs.text().find("live_turns=1"), std::string::npos) << logs.text();
  EXPECT_FALSE(gate_->switch_pending.load());

  // Once the role turn ended, the switch goes through: the roleless chat of
  // engine mode retires, the ended role session does not (its shell mark
  // already matches).
  sessions_ = std::make_shared<SessionTable>();
  gate_ = std::make_shared<EngineGate>();
  // The new gate starts in engine mode and knows no sessions, so the new table has to be set on
  // it.
  gate_->sessions.set(sessions_);
  sessions_->add({.id = "role-ended", .has_role = true, .turn_ended = true});
  sessions_->add({.id = "chat-idle"});
  auto off = open();
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->engine_enabled);
  EXPECT_EQ(off->retired_session_ids, std::vector<std::string>({"chat-idle"}));

  // A session with the shell mark is the one that no longer fits once the engine is back.
  // chat-idle left in the first switch and role-ended fits both modes, so only role-ended remains
  // at the end.
  sessions_->add({.id = "shell-idle", .shell_mark = true});
  store_choice("true");
  auto on = open();
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->engine_enabled);
  EXPECT_EQ(on->retired_session_ids, std::vector<std::string>({"shell-idle"}));
  EXPECT_EQ(sessions_->ids(), std::vector<std::string>({"role-ended"}));
}

TEST_F(EngineModeTest, AFailedOpenChangesNoModeAndLeavesTheGateOpen) {
  set_dispatcher(kRunning);
  store_choice("false");
  // Created after store_choice, which inserts into tweaks itself. From here on the first insert is
  // the pause record, so the open fails halfway through pausing.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON tweaks BEGIN SELECT RAISE(ABORT, 'refused'); END");
  qb::test::LogCapture logs;
  auto failed = open();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "INSERT tweaks.preShellDispatcherState:p1: refused");
  EXPECT_TRUE(gate_->engine_enabled.load());
  EXPECT_FALSE(gate_->switch_pending.load());
  EXPECT_EQ(dispatcher(), kRunning);  // rolled back
  EXPECT_NE(logs.text().find("engine mode: project open failed, no mode was changed"),
            std::string::npos);

  // SQLite drops the trigger along with its table. Now the stored choice itself cannot be read, so
  // both operations fail at their SELECT, before any write.
  exec("DROP TABLE tweaks");
  EXPECT_EQ(open().error().message(), "SELECT tweaks.engineEnabled: no such table: tweaks");
  EXPECT_EQ(rt::block_on(engine_mode_at_app_start(env())).error().message(),
            "SELECT tweaks.engineEnabled: no such table: tweaks");
}

TEST(EngineGateSessions, LiveTurnsAndRetirementFollowTheMarks) {
  struct Case {
    GateSession s;
    bool live;
    bool retires_to_off;
    bool retires_to_on;
  };
  // A roleless session is live while it is busy, a role session until its turn has ended. An ended
  // turn outweighs busy, so the last case is not live, yet being busy still keeps it from
  // retiring. Roleless idle sessions retire only when the new mode does not match their shell
  // mark.
  const std::vector<Case> cases = {
      {{.id = "roleless chat"}, false, true, false},
      {{.id = "busy chat", .busy = true}, true, false, false},
      {{.id = "shell chat", .shell_mark = true}, false, false, true},
      {{.id = "role turn", .has_role = true}, true, false, false},
      {{.id = "role ended", .has_role = true, .turn_ended = true}, false, false, false},
      {{.id = "busy ended", .turn_ended = true, .busy = true}, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s.id);
    EXPECT_EQ(has_live_turn(c.s), c.live);
    EXPECT_EQ(retires_on_switch(c.s, false), c.retires_to_off);
    EXPECT_EQ(retires_on_switch(c.s, true), c.retires_to_on);
  }
}

}  // namespace
}  // namespace qb::agents
