/*
 * Drives the pipeline commands by name through the command table, against a real migrated SQLite
 * file in a temporary directory, and compares the exact JSON or error text they return. A test
 * prepares state directly (SQL, the live entry, the run record), issues a command, then looks at
 * what changed. Pipeline state is kept in three places that the tests tell apart: the live entry
 * in memory, the pipeline_snapshot row, and the coordinator's run record. The second fixture
 * reuses the same wiring and adds a board, live sessions and pending gates, to show when cards may
 * be moved between statuses.
 */
#include "support/pool_sql.h"
#include "pipeline/pipeline_commands.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "commands/areas.h"
#include "core/command/table.h"
#include "core/engine/engine_gate.h"
#include "db/migrate.h"
#include "db/pool_registry.h"
#include "pipeline/card_reconcile.h"
#include "pipeline/operator_acts.h"
#include "pipeline/pipeline_services.h"
#include "pipeline/project_health.h"
#include "pipeline/snapshot_store.h"
#include "pipeline/pipeline_stop.h"
#include "support/command_call.h"
#include "log_lines.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"

namespace qb::pipeline {
namespace {

using test_lines::count_lines;

// Database and services are built anew for each test, so generation numbers can be asserted as
// absolute values: the first run is generation 1 and its Stop is generation 2.
class PipelineCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Migration runs before the first SQL statement because the projects table does not exist
    // until then.
    ASSERT_TRUE(db::migrate_database(path_));
    // Two projects let a test show that acting on p1 leaves p2 alone.
    exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/one'), "
         "('p2', 'Two', '/tmp/two')");
    registry_->install(db::kAppDbKey, pool_);
    // The coordinator has a pool slot of its own beside the registry. Both get the same pool, so a
    // row written by a transition can be read back with text().
    ASSERT_TRUE(coord_->snapshot_pool.set(pool_));
    ASSERT_TRUE(shell_->managed.put(registry_));
    ASSERT_TRUE(shell_->managed.put(agents_));
    ASSERT_TRUE(shell_->managed.put(gate_));
    register_pipeline_services(shell_->managed, services_);
    commands::register_agents_commands(table_);
    // A bad registration is reported here by its first message, rather than later as a puzzling
    // failure of some command.
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }
  void exec(const std::string& sql) { test::pool_exec(pool_, sql); }
  std::string text(const std::string& sql) { return test::pool_text(pool_, sql); }
  // The default arguments address p1; tests that need another project or a malformed id pass their
  // own JSON.
  test::Answer call(const std::string& name, std::string_view args = R"({"projectId":"p1"})") {
    return test::call_command(table_, shell_, name, args);
  }
  // Returns the answer as raw JSON, which is why callers compare counts with "0" and an absent
  // pause with "null". The check is non-fatal, so the test goes on after an unexpected failure.
  std::string ok_of(const std::string& name, std::string_view args = R"({"projectId":"p1"})") {
    test::Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << name << ": " << a.json;
    return a.json;
  }
  // A failed command carries its message as a JSON string, and parsing takes off the quotes and
  // escapes. If the payload is something else, the raw JSON is returned so that the mismatch shows
  // it.
  std::string error_of(const std::string& name, std::string_view args = R"({"projectId":"p1"})") {
    test::Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << name << ": " << a.json;
    auto t = json::parse(a.json);
    return t && t->is_string() ? std::string(t->as_string()) : a.json;
  }
  // A live pipeline with running turns s1.. and one persisted snapshot of it.
  void run_with(std::vector<std::string> sessions, std::optional<BlindUiPause> pause = {}) {
    // The entry is filled inside a transition instead of through with_entry, because a transition
    // also writes the pipeline_snapshot row that the Stop tests expect to see deleted.
    std::function<Result<Unit>(agents::ActivePipeline&)> change =
        [sessions, pause](agents::ActivePipeline& e) -> Result<Unit> {
      for (const auto& id : sessions) {
        agents::RunningRoleTurn turn;
        turn.session_id = id;
        turn.role = RoleId::coder();
        e.turns.push_back(turn);
      }
      // One queued step and a nonzero round count give Stop more to empty than the turns.
      e.queue.push_back({});
      e.rev_rounds = 2;
      // Memory-only per-run state a Stop must empty too.
      e.quick_bound_cards.insert("C-1");
      // With no sessions the id s0 is used, so these sets are non-empty even after run_with({}).
      e.no_continuation_sessions.insert(sessions.empty() ? "s0" : sessions.front());
      e.disposition_bound_sessions.insert(sessions.empty() ? "s0" : sessions.front());
      e.design_check_park.emplace();
      // Of the values set here, this is the one the Stop test expects to survive.
      e.operator_armed = true;
      e.blind_ui_pause = pause;
      return Unit{};
    };
    // A fatal assertion in a helper leaves the helper alone, not the test that called it; the
    // failure is still recorded.
    ASSERT_TRUE(rt::block_on(run_pipeline_transition<Unit>(coord_, services_.live, "p1",
                                                           "test run", std::move(change))));
  }

  // Declaration order matters from here down: path_ is built from dir_ and the pool from path_.
  // Destruction runs in reverse, so the pool goes before the temporary directory.
  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  // Declared ahead of the pool and the services so that it outlives them at teardown.
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<agents::AgentState> agents_ = std::make_shared<agents::AgentState>();
  std::shared_ptr<agents::EngineGate> gate_ = std::make_shared<agents::EngineGate>();
  PipelineServices services_ = make_pipeline_services();
  // This is the coordinator inside services_, not a second one, so what a test seeds through
  // coord_ is what the commands see. It must stay below services_, from which it is initialised.
  std::shared_ptr<PipelineSnapshotCoordinator> coord_ = services_.coordinator;
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  cmd::CommandTable table_;
};

// The command answers with the number of turns it stopped: 0 for an idle project, then 2 for a run
// with s1 and s2.
TEST_F(PipelineCommandsTest, StopEndsTheRunDurablyAndCountsItsTurns) {
  EXPECT_EQ(ok_of("stop_pipeline"), "0");
  // Stopping a project that has no run creates no run record.
  EXPECT_FALSE(coord_->run_record("p1"));
  // acknowledged returns an optional. A value of 0 means the Stop did acknowledge, at a time when
  // no incident had been raised; an empty optional would mean it did not.
  EXPECT_EQ(services_.renderer->acknowledged("p1"), 0u);

  run_with({"s1", "s2"});
  // Registering a session answers with the generation it joined, here the first.
  ASSERT_EQ(register_pipeline_session(*coord_, "p1", "s1").value(), 1u);
  EXPECT_EQ(text("SELECT count(*) FROM pipeline_snapshot"), "1");
  // One raised incident moves the count that Stop acknowledges from 0 to 1, checked below.
  services_.renderer->raise("visible", "t0");
  EXPECT_EQ(ok_of("stop_pipeline"), "2");
  EXPECT_EQ(text("SELECT count(*) FROM pipeline_snapshot"), "0");
  auto entry = services_.live->copy_of("p1");
  ASSERT_TRUE(entry);
  // Comparing the whole entry with a default one plus two flags covers the queue, the rounds and
  // the per-run sets at once. A new field that should outlive a Stop has to be added to this
  // expectation.
  agents::ActivePipeline expected;
  expected.operator_armed = true;
  expected.stop_race_guard = true;
  EXPECT_EQ(*entry, expected);
  auto record = coord_->run_record("p1");
  // The run was generation 1 and the Stop takes the next number. No generation is current
  // afterwards, and the late session s9 is turned away with that number in its message.
  EXPECT_EQ(record->stopped_at_generation, 2u);
  EXPECT_FALSE(record->current_generation);
  EXPECT_TRUE(record->sessions.empty());
  EXPECT_EQ(services_.renderer->acknowledged("p1"), 1u);
  auto late = register_pipeline_session(*coord_, "p1", "s9");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "pipeline session rejected: project p1 stopped at generation 2");
}

// Calls stop_pipeline directly instead of through the command table, so that the test can supply
// its own cancel function.
TEST_F(PipelineCommandsTest, ACancelThatFailsTwiceIsReportedWithTheStopStillCommitted) {
  run_with({"s1", "s2", "s3"});
  std::map<std::string, int> tries;
  CancelTurn cancel = [&tries](std::string id) -> rt::Task<Result<void>> {
    // s2 fails on both attempts and s3 on its first one alone, so the same Stop covers a plain
    // success, a retry that helps and a retry that does not.
    int n = ++tries[id];
    if (id == "s2" || (id == "s3" && n == 1))
      co_return fail(ErrorKind::Io, "pipe closed " + std::to_string(n));
    co_return Result<void>{};
  };
  // Capture starts after the run is set up, so the counts below cover the Stop alone.
  test::LogCapture logs;
  auto stopped = rt::block_on(stop_pipeline(services_, "p1", cancel));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(),
            "stop_pipeline: 1 of 3 role-turn(s) failed cleanup after bounded retries (session s2 "
            "failed to cancel after 2 attempts: pipe closed 2); durable Stop remains committed "
            "(project p1); snapshot deletion remains committed");
  // Five cancels in total, 1 + 2 + 2: a success is not repeated and a failure gets one more try.
  EXPECT_EQ(tries, (std::map<std::string, int>{{"s1", 1}, {"s2", 2}, {"s3", 2}}));
  // The two lines are the first failures of s2 and s3. The second failure of s2 goes into the
  // returned error and logs no further retry.
  EXPECT_EQ(count_lines(logs, "stop_pipeline cleanup attempt failed; retrying once"), 2u);
  EXPECT_EQ(text("SELECT count(*) FROM pipeline_snapshot"), "0");
  // Even the turn that could not be cancelled is gone from the live entry, as the error's "remains
  // committed" says.
  EXPECT_TRUE(services_.live->copy_of("p1")->turns.empty());
}

TEST_F(PipelineCommandsTest, AFailedDeleteLeavesTheLivePipelineAsItWas) {
  run_with({"s1"});
  // Taken before the command so that the restored entry can be compared as a whole, not field by
  // field.
  const auto before = services_.live->copy_of("p1");
  // The trigger makes the real DELETE fail inside SQLite, and its text "kept" comes back at the
  // end of the command's error.
  exec("CREATE TRIGGER keep_snapshots BEFORE DELETE ON pipeline_snapshot BEGIN "
       "SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_EQ(error_of("stop_pipeline"),
            "Stop snapshot delete failed; live pipeline restored: clear pipeline_snapshot: kept");
  EXPECT_EQ(services_.live->copy_of("p1"), before);
  // With the delete failed, neither a stop record nor an acknowledgement is left behind, so the
  // project does not look stopped.
  EXPECT_FALSE(coord_->run_record("p1"));
  EXPECT_FALSE(services_.renderer->acknowledged("p1"));
  // Without a live pipeline (a row left from before a restart) the failed
  // delete is only warned about.
  exec("INSERT INTO pipeline_snapshot (project_id, snapshot_json) VALUES ('p2', '{}')");
  test::LogCapture logs;
  // The trigger is still installed, so this delete fails as well, yet the command succeeds with 0
  // because there was no live pipeline to put back.
  EXPECT_EQ(ok_of("stop_pipeline", R"({"projectId":"p2"})"), "0");
  EXPECT_EQ(count_lines(logs, "Stop with no live pipeline: durable snapshot delete failed"), 1u);
}

TEST_F(PipelineCommandsTest, StopClearsRestoreEvidenceSoANewRunMayStart) {
  run_with({});
  // Marks the run record directly, giving the state in which a snapshot is being kept as evidence.
  coord_->with_run_record("p1",
                          [](PipelineRunRecord& r) { r.restore_marker = RestoreMarker::EvidencePreserved; });
  // While the marker stands, a new snapshot is refused, so the evidence is not overwritten. The
  // same write is repeated after the Stop and must then succeed.
  auto refused = rt::block_on(persist_pipeline_snapshot(coord_, "p1", PipelineSnapshotV1{}));
  ASSERT_FALSE(refused);
  // There is a live entry but it has no turns, hence 0.
  EXPECT_EQ(ok_of("stop_pipeline"), "0");
  EXPECT_TRUE(rt::block_on(persist_pipeline_snapshot(coord_, "p1", PipelineSnapshotV1{})));
}

TEST_F(PipelineCommandsTest, StopClearsRestoreEvidenceEvenWithoutALivePipeline) {
  // A refused resume after a restart: the row kept as evidence, no live entry.
  exec("INSERT INTO pipeline_snapshot (project_id, snapshot_json) VALUES ('p2', '{}')");
  coord_->with_run_record("p2",
                          [](PipelineRunRecord& r) { r.restore_marker = RestoreMarker::EvidencePreserved; });
  // Shows that the marker blocks p2 before the Stop, so that the success at the end can be
  // credited to the Stop.
  ASSERT_FALSE(rt::block_on(persist_pipeline_snapshot(coord_, "p2", PipelineSnapshotV1{})));
  EXPECT_EQ(ok_of("stop_pipeline", R"({"projectId":"p2"})"), "0");
  // Stopping a project without a live entry must not create one.
  EXPECT_FALSE(services_.live->holds("p2"));
  EXPECT_EQ(text("SELECT count(*) FROM pipeline_snapshot WHERE project_id = 'p2'"), "0");
  auto record = coord_->run_record("p2");
  ASSERT_TRUE(record);
  // The marker is reset but no stop generation is recorded, because no live run was ended. That
  // differs from the Stop of a running pipeline, which records its generation.
  EXPECT_EQ(record->restore_marker, RestoreMarker::Neutral);
  EXPECT_FALSE(record->stopped_at_generation);
  EXPECT_TRUE(rt::block_on(persist_pipeline_snapshot(coord_, "p2", PipelineSnapshotV1{})));
}

// A renderer incident belongs to no single project. Each project keeps its own acknowledgement of
// it, and that is what decides whether the incident still reads as a pause there.
TEST_F(PipelineCommandsTest, ThePauseReadsLiveThenDurableThenTheUnacknowledgedIncident) {
  EXPECT_EQ(ok_of("project_blind_ui_pause"), "null");
  // The answer says whether a stored pause was removed. It is false here, yet the call still
  // acknowledges, as the next check shows.
  EXPECT_EQ(ok_of("clear_project_blind_ui_pause"), "false");
  EXPECT_EQ(services_.renderer->acknowledged("p1"), 0u);

  services_.renderer->raise("hidden", "2026-01-01T00:00:00Z");
  const std::string armed =
      R"({"reason":"renderer-unreachable","tier":"hidden","pausedAt":"2026-01-01T00:00:00Z"})";
  EXPECT_EQ(ok_of("project_blind_ui_pause"), armed);
  // The one incident is seen by p2 as well, although nothing was raised for p2 by name.
  EXPECT_EQ(ok_of("project_blind_ui_pause", R"({"projectId":"p2"})"), armed);
  // Nothing is stored in the live entry or in a row, so the answer is false again. The effect is
  // p1's acknowledgement, after which p1 reads null while p2 still sees the pause.
  EXPECT_EQ(ok_of("clear_project_blind_ui_pause"), "false");
  EXPECT_EQ(ok_of("project_blind_ui_pause"), "null");
  EXPECT_EQ(ok_of("project_blind_ui_pause", R"({"projectId":"p2"})"), armed);
  // Acknowledging covers the incidents raised so far; a newer one pauses p1 again.
  services_.renderer->raise("hidden", "later");
  EXPECT_NE(ok_of("project_blind_ui_pause"), "null");
  // Ending the incident lifts the pause without an acknowledgement of it.
  services_.renderer->end();
  EXPECT_EQ(ok_of("project_blind_ui_pause"), "null");
}

TEST_F(PipelineCommandsTest, ADurablePauseSurvivesARestartUntilCleared) {
  // The pause is set within a transition, so it sits in both the live entry and the snapshot row.
  run_with({}, BlindUiPause{"renderer-unreachable", "t", "then"});
  const std::string view = R"({"reason":"renderer-unreachable","tier":"t","pausedAt":"then"})";
  EXPECT_EQ(ok_of("project_blind_ui_pause"), view);
  // A restart: the live entry is gone, the row holds the pause.
  services_.live->drop("p1");
  // The answer has to be the same text as before, now read from the row.
  EXPECT_EQ(ok_of("project_blind_ui_pause"), view);
  EXPECT_EQ(ok_of("clear_project_blind_ui_pause"), "true");
  EXPECT_EQ(text("SELECT json_extract(snapshot_json, '$.blind_ui_pause') FROM pipeline_snapshot"),
            "");
  EXPECT_EQ(ok_of("project_blind_ui_pause"), "null");
  // Live and durable together go in one call.
  run_with({}, BlindUiPause{"r", "t", "now"});
  // One true covers both copies. The last call answers false, which shows that neither copy was
  // left behind.
  EXPECT_EQ(ok_of("clear_project_blind_ui_pause"), "true");
  EXPECT_FALSE(services_.live->copy_of("p1")->blind_ui_pause);
  EXPECT_EQ(ok_of("clear_project_blind_ui_pause"), "false");
}

TEST_F(PipelineCommandsTest, AnUnreadablePauseFailsClosedAndAClearKeepsTheDurableOne) {
  run_with({}, BlindUiPause{"r", "t", "now"});
  // Raises the row's version above the reader's 1, so the row exists but cannot be interpreted.
  exec("UPDATE pipeline_snapshot SET snapshot_version = 2");
  // With the live entry gone, the pause can only be looked up in the unreadable row.
  services_.live->drop("p1");
  EXPECT_EQ(error_of("project_blind_ui_pause"), "pipeline_snapshot version 2 != reader version 1");
  // The direct call shows the two outcomes apart: unreadable is set and pause is empty, so a
  // caller that tests pause alone would take this for "not paused".
  auto read = rt::block_on(sync_blind_ui_pause(services_, "p1"));
  ASSERT_TRUE(read.unreadable);
  EXPECT_FALSE(read.pause);
  EXPECT_EQ(error_of("clear_project_blind_ui_pause"),
            "pipeline_snapshot version 2 != reader version 1");
  // The failed clear must not acknowledge the incident either, or part of the clearing would have
  // taken effect.
  EXPECT_FALSE(services_.renderer->acknowledged("p1"));
}

TEST_F(PipelineCommandsTest, WithTheEngineOffClearingIsRefusedAndReadingStillAnswers) {
  // The gate is shared with the shell, so this switches the engine off for the commands under
  // test.
  gate_->engine_enabled = false;
  EXPECT_EQ(error_of("clear_project_blind_ui_pause"),
            "quillbark:engine-off: the orchestration engine is off (shell mode)");
  EXPECT_EQ(ok_of("project_blind_ui_pause"), "null");
  // The refusal comes before any effect: no acknowledgement was stored.
  EXPECT_FALSE(services_.renderer->acknowledged("p1"));
}

TEST_F(PipelineCommandsTest, OperatorActsArmOnceAndTakeTheLatch) {
  // Clearing a latch on an unknown project answers false and, as the next line checks, creates no
  // live entry.
  EXPECT_FALSE(clear_provider_limit_latch(*services_.live, "p1"));
  EXPECT_FALSE(services_.live->holds("p1"));
  test::LogCapture logs;
  arm_project_for_session(*services_.live, "p1", "user-send");
  // The second act finds the project armed already, so just one arming line is logged, whatever
  // the reason given.
  arm_project_for_session(*services_.live, "p1", "resume");
  EXPECT_EQ(count_lines(logs, kOperatorArmedLine), 1u);
  services_.live->with_entry("p1",
                                  [](agents::ActivePipeline& e) { e.provider_limit_latch = "429"; });
  // Taking the latch answers true once; the repeat finds nothing. Arming is separate and stays on.
  EXPECT_TRUE(clear_provider_limit_latch(*services_.live, "p1"));
  EXPECT_FALSE(clear_provider_limit_latch(*services_.live, "p1"));
  EXPECT_TRUE(services_.live->copy_of("p1")->operator_armed);
}


// One lane row per role in first-seen order, one turn row per running turn.
TEST_F(PipelineCommandsTest, RunningRoleTurnsListsEachRoleOnceAndEveryTurn) {
  EXPECT_EQ(ok_of("list_running_role_turns"), R"({"lanes":[],"turns":[]})");
  // The turns are put straight into the live entry, since this read needs no snapshot row.
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
    const auto turn = [](std::string session, RoleId role, std::optional<std::string> card,
                         std::uint32_t depth) {
      agents::RunningRoleTurn t;
      t.session_id = std::move(session);
      t.role = std::move(role);
      t.card_id = std::move(card);
      t.depth = depth;
      return t;
    };
    // The depth becomes fromHandoff: s1 at depth 1 gives true, the two at depth 0 give false.
    e.turns.push_back(turn("s1", RoleId::coder(), "C-1", 1));
    e.turns.push_back(turn("s2", RoleId::custom("designer"), std::nullopt, 0));
    e.turns.push_back(turn("s3", RoleId::coder(), "C-2", 0));
  });
  // s1 and s3 are both coder turns, so there are two lanes for three turns. The designer turn has
  // no card and its row leaves cardId out instead of giving null.
  EXPECT_EQ(ok_of("list_running_role_turns"),
            R"({"lanes":[{"projectId":"p1","roleId":"coder","status":"running"},)"
            R"({"projectId":"p1","roleId":"designer","status":"running"}],)"
            R"("turns":[{"roleId":"coder","sessionId":"s1","cardId":"C-1","fromHandoff":true},)"
            R"({"roleId":"designer","sessionId":"s2","fromHandoff":false},)"
            R"({"roleId":"coder","sessionId":"s3","cardId":"C-2","fromHandoff":false}]})");
  for (const char* args : {R"({"projectId":""})", R"({"projectId":" p1"})",
                           R"({"projectId":"p1\u00a0"})"})
    EXPECT_EQ(error_of("list_running_role_turns", args),
              "running_role_turn_snapshot: project id is missing or noncanonical")
        << args;
}

// A board of one phase holding these cards (JSON objects without braces).
std::string health_board(const std::vector<std::string>& cards) {
  // Braces and commas are added here: two cards x and y give "cards":[{x},{y}] in a phase with the
  // id ph1.
  std::string out = R"([{"id":"ph1","cards":[)";
  for (std::size_t i = 0; i < cards.size(); ++i)
    out += (i ? ",{" : "{") + cards[i] + "}";
  return out + "]}]";
}

TEST_F(PipelineCommandsTest, ProjectHealthReadsTheBoardAndTheLiveEntryIntoFindingsAndOneAction) {
  const std::string doing = R"("id":"d","status":"doing")";
  const std::string ready = R"("id":"r","status":"up-next")";
  const std::string unverifiable = R"("id":"u","status":"done","completionUnverifiable":true)";
  // This card and the next two are marked unverifiable but must not count: one is merged, one
  // names its working root, and one has a mark made of blanks.
  const std::string merged_unverifiable =
      R"("id":"m","status":"done","completionUnverifiable":true,"integration":{"status":"merged"})";
  const std::string rooted_unverifiable =
      R"("id":"w","status":"done","completionUnverifiable":"yes","authoringWorkingRoot":"/w")";
  const std::string blank_mark = R"("id":"b","status":"done","completionUnverifiable":"  ")";
  const std::string conflict = R"("id":"c","status":"done","integration":{"status":"conflict"})";
  // A card without an id. In the case that adds it to three doing cards, the finding still says 3,
  // not 4.
  const std::string no_id = R"("status":"doing")";
  const std::string stalled3 = "3 card(s) are marked in progress with nothing running.";
  const std::string unverified1 = "1 card(s) finished with no record of where the work was written.";
  const std::string latch = "A provider usage limit paused this run.";
  // What to put in the live entry. With entry false none is created and the other members are not
  // applied.
  struct Live {
    bool entry = false;
    bool armed = false;
    std::size_t running = 0;
    std::size_t queued = 0;
    bool latched = false;
  };
  struct Case {
    const char* name;
    std::vector<std::string> cards;
    Live live;
    std::vector<std::string> findings;
    std::string action;
  };
  // Findings come in a fixed order: conflict, unverified, stalled, queued, latch. One action is
  // chosen for all of them. In the last case heal wins although queued steps and a latch are
  // present, and with two queued steps and a ready card, resume wins over continue.
  const std::vector<Case> cases = {
      {"an empty board and no live entry", {}, {}, {}, "nothing"},
      {"two ready cards", {ready, ready}, {}, {}, "continue"},
      {"three doing with a turn running", {doing, doing, doing}, {true, false, 1}, {}, "nothing"},
      {"three doing with nothing running", {doing, doing, doing, no_id}, {}, {stalled3}, "heal"},
      {"a latched limit", {}, {true, false, 0, 0, true}, {latch}, "resume"},
      {"queued steps before ready cards", {ready}, {true, false, 0, 2},
       {"2 queued step(s) are waiting to start."}, "resume"},
      {"an unverifiable card, armed and quiet", {unverifiable}, {true, true}, {unverified1},
       "nothing"},
      {"an unverifiable card, unarmed", {unverifiable}, {true, false}, {unverified1}, "heal"},
      {"an unverifiable card, armed but latched", {unverifiable}, {true, true, 0, 0, true},
       {unverified1, latch}, "heal"},
      {"marks that do not count", {merged_unverifiable, rooted_unverifiable, blank_mark}, {}, {},
       "nothing"},
      {"every finding in its order",
       {conflict, unverifiable, doing, doing, doing},
       {true, false, 0, 1, true},
       {"1 card(s) cannot land their work because the branch conflicts.", unverified1, stalled3,
        "1 queued step(s) are waiting to start.", latch},
       "heal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what the previous case left in the live entry, so that each case starts from none.
    services_.live->restore("p1", std::nullopt);
    // A case without cards stores an empty column value rather than a board whose phase is empty.
    exec("UPDATE projects SET course_phases_json = '" +
         (c.cards.empty() ? std::string() : health_board(c.cards)) + "' WHERE id = 'p1'");
    if (c.live.entry)
      services_.live->with_entry("p1", [&c](agents::ActivePipeline& e) {
        e.operator_armed = c.live.armed;
        // Default-made turns and queue items are enough, since the read is checked here by their
        // number.
        e.turns.resize(c.live.running);
        e.queue.resize(c.live.queued);
        if (c.live.latched) e.provider_limit_latch = "claude";
      });
    // The expected answer is built as text, so the order of the findings and of the members is
    // checked too.
    std::string expected = R"({"findings":[)";
    for (std::size_t i = 0; i < c.findings.size(); ++i)
      expected += (i ? ",\"" : "\"") + c.findings[i] + "\"";
    expected += R"(],"action":")" + c.action + R"(","armed":)";
    expected += c.live.armed ? "true}" : "false}";
    EXPECT_EQ(ok_of("project_health_read"), expected);
  }
}

// p9 has no row in projects, so its board cannot be read although it does have a live entry.
TEST_F(PipelineCommandsTest, AnUnreadableBoardIsAFindingAndOnlyAnArmedQuietProjectIsLeftAlone) {
  const std::string unreadable =
      R"({"findings":["This project's board could not be read, so what still needs doing is unknown."],)";
  struct Case {
    bool armed;
    bool latched;
    std::size_t running;
    const char* tail;
  };
  // The four cases fix the rule: an armed project without a latch gets no action, nor does an
  // unarmed one with a turn running. Idle and unarmed, or armed but latched, gives "unreadable".
  for (const Case& c : {Case{true, false, 0, R"("action":"nothing","armed":true})"},
                        Case{false, false, 0, R"("action":"unreadable","armed":false})"},
                        Case{true, true, 0, R"("action":"unreadable","armed":true})"},
                        Case{false, false, 1, R"("action":"nothing","armed":false})"}}) {
    services_.live->with_entry("p9", [&c](agents::ActivePipeline& e) {
      e.operator_armed = c.armed;
      e.turns.resize(c.running);
      // The p9 entry is kept from one case to the next, so a latch set earlier has to be cleared
      // first.
      e.provider_limit_latch.reset();
      if (c.latched) e.provider_limit_latch = "claude";
    });
    test::LogCapture logs;
    std::string answer = ok_of("project_health_read", R"({"projectId":"p9"})");
    if (c.latched) {
      // Cutting two characters takes the closing "]," off the prefix so that a second finding can
      // be added before the list is closed again.
      EXPECT_EQ(answer, unreadable.substr(0, unreadable.size() - 2) +
                            R"(,"A provider usage limit paused this run."],)" + c.tail);
    } else {
      EXPECT_EQ(answer, unreadable + c.tail);
    }
    // The runs of spaces are part of the logged message; the search is literal and fails if they
    // are tidied away.
    EXPECT_EQ(count_lines(logs,
                          "project health read: the board could not be read; reporting an "
                          "unreadable              health state with an explicit arming control "
                          "rather than silently              degrading to no findings and no "
                          "action"),
              1u);
    EXPECT_EQ(count_lines(logs, "project health read (INTENT-02): nothing was dispatched and "
                                "nothing was armed"),
              1u);
  }
  EXPECT_EQ(services_.live->copy_of("p9")->turns.size(), 1u);  // read only: nothing dispatched
  // The third id starts with an ideographic space, so the check has to reach beyond ASCII blanks.
  for (const char* args : {R"({"projectId":""})", R"({"projectId":"p1 "})",
                           R"({"projectId":"\u3000p1"})"})
    EXPECT_EQ(error_of("project_health_read", args),
              "project_health_read: project id is missing or noncanonical")
        << args;
}

// The reconcile board: c1..c4 in progress, a1 at a gate, r1 ready.
constexpr std::string_view kReconcileBoard =
    R"([{"id":"ph1","cards":[{"id":"c1","status":"doing"},{"id":"c2","status":"doing"},)"
    R"({"id":"c3","status":"doing"},{"id":"c4","status":"doing"},)"
    R"({"id":"a1","status":"awaiting"},{"id":"r1","status":"up-next"},{"status":"doing"}]}])";

// Adds a board and ways to fake live sessions and gates, the inputs that decide whether a card
// counts as orphaned.
class CardReconcileTest : public PipelineCommandsTest {
 protected:
  void SetUp() override {
    PipelineCommandsTest::SetUp();
    // There is no WHERE clause, so p1 and p2 both get this board.
    exec("UPDATE projects SET course_phases_json = '" + std::string(kReconcileBoard) + "'");
  }
  // Reads the stored board again on each call and joins the matching ids in board order, so
  // "c2,r1" states position as well as membership. Cards without an id do not appear.
  std::string status_ids(std::string_view status, const char* project = "p1") {
    std::string out;
    for (const auto& id : card_ids_with_status(
             text(std::string("SELECT course_phases_json FROM projects WHERE id = '") + project +
                  "'"),
             status))
      out += (out.empty() ? "" : ",") + id;
    return out;
  }
  // A project counts as live when the session registry holds an entry with its id; removing the
  // key ends that.
  void live_session(const std::string& key, const std::string& project) {
    auto entry = std::make_shared<agents::LiveSession>();
    entry->project_id = project;
    agents_->sessions->insert(key, entry);
  }
  struct Logged {
    std::string answer;
    std::string log;
    std::size_t count(std::string_view needle) const {
      std::size_t n = 0;
      for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
      return n;
    }
  };
  // One call with its own log, so each step's lines are read apart.
  Logged logged(const std::string& name, std::string_view args = R"({"projectId":"p1"})") {
    // The capture covers this one call, so a count of 1 cannot include a line from an earlier
    // step.
    test::LogCapture logs;
    std::string answer = ok_of(name, args);
    return {answer, logs.text()};
  }
  // Files the gate under one key in both maps, because a purge has to take it out of both.
  void gate(const std::string& key, const std::string& session) {
    agents::PendingGate g;
    g.tool_use_id = key;
    g.session_id = session;
    agents_->prompts.gates.emplace(key, g);
    agents_->prompts.pending.emplace(key, session);
  }
};

TEST_F(CardReconcileTest, AcceptMarksEveryInProgressCardDoneEvenWithALiveTurn) {
  // Unlike the two reconcile commands below, this explicit action is not held back by a live
  // session.
  live_session("s1", "p1");
  Logged run = logged("accept_wedged_cards");
  // c1 to c4 are counted. The seventh card is in progress too but has no id, so the count is 4,
  // not 5.
  EXPECT_EQ(run.answer, "4");
  EXPECT_EQ(status_ids("doing"), "");
  EXPECT_EQ(status_ids("awaiting"), "a1");
  EXPECT_EQ(run.count("accept_wedged_cards: flipped wedged doing cards to done on explicit human "
                      "action"),
            1u);
  run = logged("accept_wedged_cards");  // nothing in progress: no write, no line
  EXPECT_EQ(run.answer, "0");
  EXPECT_EQ(run.count("flipped wedged doing cards"), 0u);
  // Without a project row the board cannot be read; the command still succeeds, with 0 and a log
  // line.
  run = logged("accept_wedged_cards", R"({"projectId":"p9"})");
  EXPECT_EQ(run.answer, "0");
  EXPECT_EQ(run.count("accept_wedged_cards: read course blob failed -> no-op (0 accepted)"), 1u);
}

TEST_F(CardReconcileTest, ADeadGatesAwaitingCardReturnsToDoingAndOnlyDeadGatesArePurged) {
  // This session belongs to p2, so it keeps g-live valid without making p1 live. The session
  // s-gone is not registered, which makes g-dead dead.
  live_session("s-live", "p2");
  gate("g-dead", "s-gone");
  gate("g-live", "s-live");
  // A hop gate is raised without a session. A purge that looked for the session alone would take
  // it for dead.
  const auto hop = agents::raise_hop_action(agents_->prompts, "p2", "c9", events::AgentEvent{});
  live_session("s-p1", "p1");
  Logged run = logged("course_reconcile_orphaned_awaiting");
  EXPECT_EQ(run.answer, "0");
  EXPECT_EQ(run.count("course_reconcile_orphaned_awaiting: project has a live session -> leaving "
                      "awaiting cards untouched (a live gate must stay 'Needs you')"),
            1u);
  EXPECT_EQ(agents_->prompts.gates.size(), 3u);  // a live project purges nothing
  EXPECT_EQ(status_ids("awaiting"), "a1");

  agents_->sessions->remove("s-p1");
  run = logged("course_reconcile_orphaned_awaiting");
  EXPECT_EQ(run.answer, "1");
  EXPECT_EQ(status_ids("awaiting"), "");
  // a1 comes last because of its place on the board after c4, not because it changed last.
  EXPECT_EQ(status_ids("doing"), "c1,c2,c3,c4,a1");
  EXPECT_EQ(run.count("course_reconcile_orphaned_awaiting: cleared dead-gate awaiting cards -> "
                      "doing (Interrupted/resumable; Run/Resume will re-drive)"),
            1u);
  // A purged gate leaves both maps and is noted as settled.
  EXPECT_FALSE(agents_->prompts.gates.contains("g-dead"));
  EXPECT_FALSE(agents_->prompts.pending.contains("g-dead"));
  EXPECT_TRUE(agents_->prompts.settled.contains("g-dead"));
  EXPECT_TRUE(agents_->prompts.gates.contains("g-live"));
  EXPECT_TRUE(agents_->prompts.pending.contains("g-live"));
  EXPECT_TRUE(agents_->prompts.gates.contains(hop.id));  // a pending hop's gate has no session
  EXPECT_FALSE(agents_->prompts.settled.contains(hop.id));
  EXPECT_EQ(ok_of("course_reconcile_orphaned_awaiting"), "0");  // nothing awaits any more
}

TEST_F(CardReconcileTest, OnlyInProgressCardsNoDurableRecordOwnsReturnToUpNext) {
  // No snapshot and an idle dispatcher: no evidence, nothing guessed.
  Logged run = logged("course_reconcile_orphaned_doing");
  EXPECT_EQ(run.answer, "0");
  EXPECT_EQ(run.count("course_reconcile_orphaned_doing: no durable ownership record (no pipeline "
                      "snapshot, no dispatcher in-flight card) -> no-op; absence of evidence is "
                      "not evidence of absence"),
            1u);
  // An unreadable snapshot is no evidence either, whatever the dispatcher says.
  exec(R"(UPDATE projects SET dispatcher_state_json = '{"status":"running","inFlightCardId":"c1"}')");
  // The dispatcher names c1, which alone would be evidence, but the unreadable row makes the
  // command treat ownership as unknown, so no card moves.
  exec("INSERT INTO pipeline_snapshot (project_id, snapshot_json) VALUES ('p1', 'not json')");
  run = logged("course_reconcile_orphaned_doing");
  EXPECT_EQ(run.answer, "0");
  EXPECT_EQ(run.count("durable_card_ownership: pipeline_snapshot unreadable; treating as NO "
                      "evidence (the orphan reconcile will no-op rather than guess)"),
            1u);
  EXPECT_EQ(status_ids("doing"), "c1,c2,c3,c4");

  exec("DELETE FROM pipeline_snapshot");
  // Builds a readable snapshot in which a turn owns c3 and a lane owns c4. A turn without a card
  // adds no owner.
  PipelineSnapshotV1 snapshot;
  snapshot.running.emplace_back().card_id = "c3";
  snapshot.running.emplace_back();  // a turn with no card
  snapshot.lanes.emplace_back().card_id = "c4";
  ASSERT_TRUE(rt::block_on(persist_pipeline_snapshot(coord_, "p1", snapshot)));
  live_session("s1", "p1");
  run = logged("course_reconcile_orphaned_doing");  // a live session stops it
  EXPECT_EQ(run.answer, "0");
  EXPECT_EQ(run.count("course_reconcile_orphaned_doing: project has a live session"), 1u);
  agents_->sessions->remove("s1");

  run = logged("course_reconcile_orphaned_doing");
  EXPECT_EQ(run.answer, "1");
  EXPECT_EQ(status_ids("doing"), "c1,c3,c4");
  EXPECT_EQ(status_ids("up-next"), "c2,r1");
  EXPECT_EQ(run.count("returned orphaned `doing` cards to `up-next`"), 1u);
  // The owners are c1 from the dispatcher state set earlier, c3 and c4. Of the four cards in
  // progress that leaves c2, hence reclaimed=1.
  EXPECT_EQ(run.count("reclaimed=1 owned=3"), 1u) << run.log;

  // The dispatcher state alone is evidence; shapes that name no card add nothing.
  exec("DELETE FROM pipeline_snapshot");
  // None of these values names a card by text, and the snapshot is gone, so each counts as no
  // evidence and nothing moves.
  for (const char* state : {R"({"status":"idle","inFlightCardId":null})", "not json", "[]",
                            R"({"inFlightCardId":7})"}) {
    exec(std::string("UPDATE projects SET dispatcher_state_json = '") + state + "'");
    EXPECT_EQ(ok_of("course_reconcile_orphaned_doing"), "0") << state;
  }
  exec(R"(UPDATE projects SET dispatcher_state_json = '{"inFlightCardId":"c1"}')");
  // Now c1 alone is owned, so c3 and c4 return to up-next. The state has no status member; the
  // card id is enough.
  EXPECT_EQ(ok_of("course_reconcile_orphaned_doing"), "2");
  EXPECT_EQ(status_ids("doing"), "c1");
}

// A number as id and a status in another case are skipped. The same id in two phases is returned
// twice, since duplicates are not merged.
TEST(CardIdsWithStatus, SelectsExactStatusesWithTextIdsInBoardOrder) {
  const std::string board =
      R"([{"cards":[{"id":"a","status":"doing"},{"id":7,"status":"doing"},)"
      R"({"id":"b","status":"Doing"}]},{"cards":[{"id":"a","status":"doing"}]}])";
  EXPECT_EQ(card_ids_with_status(board, "doing"), (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(card_ids_with_status("not a board", "doing").empty());
}

}  // namespace
}  // namespace qb::pipeline
