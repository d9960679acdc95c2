#include "pipeline/drain/handoff_drain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/engine/engine_gate.h"
#include "core/events/emit.h"
#include "db/migrate.h"
#include "db/pool_registry.h"
#include "pipeline/drain/design_check_timer.h"
#include "pipeline/snapshot_store.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/pool_sql.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"

namespace qb::pipeline::drain {
namespace {

using namespace std::chrono_literals;

DrainedHop drained(RoleId role, std::string message, std::optional<std::string> card = std::nullopt,
                   std::uint32_t depth = 1) {
  DrainedHop hop;
  hop.handoff.target_role = role;
  hop.handoff.trigger_rule_id = HandoffRuleId::CoderHop;
  hop.handoff.message = std::move(message);
  hop.handoff.card_id = std::move(card);
  hop.handoff.depth = depth;
  return hop;
}

class HandoffDrainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    exec("INSERT INTO projects (id, name, path, role_order_json, role_config_json, "
         "course_phases_json) VALUES ('p1', 'One', '" +
         repo_.root().string() +
         "', '[\"lead\",\"coder\",\"coder:2\"]', '{\"coder\":{\"agent\":\"claude\"}}', '" +
         std::string(kBoard) + "')");
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(state_->put(registry_));
    register_pipeline_services(*state_, services_);
    ASSERT_TRUE(services_.coordinator->snapshot_pool.set(pool_));
    events::attach_sink(sink_);
  }
  void TearDown() override { events::detach_sink(sink_.get()); }

  static constexpr std::string_view kBoard =
      R"([{"id":"ph1","name":"Core","stableKey":"core","cards":[)"
      R"({"id":"C-1","title":"Build","role":"coder","status":"doing"},)"
      R"({"id":"C-2","title":"Review","role":"coder","status":"up-next"}]}])";

  void exec(const std::string& sql) { test::pool_exec(pool_, sql); }
  // Snapshot writes whose text holds `marker` fail.
  void fail_writes_holding(const std::string& marker) {
    for (const char* when : {"INSERT", "UPDATE"})
      exec(fmt::format("CREATE TRIGGER fail_{0} BEFORE {0} ON pipeline_snapshot WHEN "
                       "NEW.snapshot_json LIKE '%{1}%' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                       when, marker));
  }

  static rt::Task<Result<std::string>> fake_start(HandoffDrainTest* self, RoleTurnRequest r) {
    self->prompts_.push_back(r.prompt);
    self->roles_.push_back(r.role);
    if (!self->start_errors_.empty()) {
      Error e = self->start_errors_.front();
      self->start_errors_.erase(self->start_errors_.begin());
      co_return std::unexpected(std::move(e));
    }
    if (auto it = self->role_errors_.find(r.role); it != self->role_errors_.end())
      co_return std::unexpected(it->second);
    co_return self->next_session_.empty() ? "sess-" + std::to_string(self->prompts_.size())
                                          : std::exchange(self->next_session_, "");
  }
  DrainEnv env() {
    DrainEnv e;
    e.ctx = {state_, services_};
    e.agents = agents_;
    e.start = [this](RoleTurnRequest r) { return fake_start(this, std::move(r)); };
    e.bounds = release_ready_hops;
    e.flush = [this](std::string, std::string trigger) -> rt::Task<void> {
      flushes_.push_back(std::move(trigger));
      return [](std::vector<std::string>*) -> rt::Task<void> { co_return; }(nullptr);
    };
    e.end_turn = [this](std::string session) -> rt::Task<void> {
      ended_.push_back(std::move(session));
      return [](std::vector<std::string>*) -> rt::Task<void> { co_return; }(nullptr);
    };
    e.clock = clock_;
    return e;
  }
  void drain(std::vector<DrainedHop> hops) {
    rt::block_on(spawn_drained_handoffs(env(), "p1", std::move(hops)));
  }
  std::vector<std::string> states(std::string_view status) {
    std::vector<std::string> out;
    for (auto& [name, payload] : sink_->snapshot()) {
      if (name != "quillbark://orchestration-state") continue;
      auto v = json::parse(payload);
      if (v->at("status").as_string() == status)
        out.push_back(std::string(v->at("roleId").as_string()) + ":" +
                      (v->as_object().contains("reason") ? std::string(v->at("reason").as_string())
                                                         : std::string("-")));
    }
    return out;
  }
  std::vector<std::string> live_queue() {
    std::vector<std::string> out;
    if (auto e = services_.live->copy_of("p1"))
      for (auto& hop : e->queue) out.push_back(hop.message);
    return out;
  }
  std::vector<std::string> durable_queue() {
    std::vector<std::string> out;
    auto snap = rt::block_on(load_pipeline_snapshot(pool_, "p1"));
    if (snap && *snap)
      for (auto& hop : (*snap)->queue) out.push_back(hop.message);
    return out;
  }

  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{2};
  test::GitRepo repo_{dir_ / "game"};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
  std::shared_ptr<agents::AgentState> agents_ = std::make_shared<agents::AgentState>();
  PipelineServices services_ = make_pipeline_services();
  std::shared_ptr<test::RecordingEventSink> sink_ = std::make_shared<test::RecordingEventSink>();
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::vector<std::string> prompts_;
  std::vector<RoleId> roles_;
  std::vector<Error> start_errors_;
  std::map<RoleId, Error> role_errors_;
  std::string next_session_;
  std::vector<std::string> flushes_;
  std::vector<std::string> ended_;
};

TEST_F(HandoffDrainTest, AProviderLimitLatchAnnouncesAndDurablyParksEveryHop) {
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
    e.provider_limit_latch = "anthropic";
  });
  drain({drained(RoleId::coder(), "one"), drained(RoleId::lead(), "two"),
         drained(RoleId::coder(), "three")});
  EXPECT_EQ(states("blocked"), (std::vector<std::string>{"coder:provider-limit",
                                                          "lead:provider-limit",
                                                          "coder:provider-limit"}));
  EXPECT_EQ(live_queue(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(durable_queue(), live_queue());
  EXPECT_TRUE(prompts_.empty());
  EXPECT_TRUE(flushes_.empty());  // the gate ended the call before any work
}

TEST_F(HandoffDrainTest, AnArmedPauseParksEachHopAndAFailedParkLosesOnlyItsOwn) {
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
    e.blind_ui_pause = BlindUiPause{"renderer-unreachable", "hard", "2026-01-01T00:00:00+00:00"};
  });
  fail_writes_holding("FAILME");
  test::LogCapture logs;
  drain({drained(RoleId::coder(), "one"), drained(RoleId::coder(), "FAILME"),
         drained(RoleId::coder(), "three")});
  const std::string text = logs.text();
  EXPECT_EQ(live_queue(), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(durable_queue(), live_queue());
  EXPECT_EQ(states("blocked").size(), 3u);
  EXPECT_EQ(test::LogCapture::occurrences(text, "blind-UI refusal: drained handoff was not durably "
                                                "parked"),
            1u);
  EXPECT_NE(text.find("park card-blocked handoff snapshot write failed; live pipeline restored: "
                      "upsert pipeline_snapshot: refused"),
            std::string::npos)
      << text;
  EXPECT_TRUE(prompts_.empty());
}

TEST_F(HandoffDrainTest, TheFiftiethTurnStartsAndTheNextHopIsParkedWithTheCounterUnchanged) {
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
    e.total_turns = 49;
    e.active_run_id = "run-1";
  });
  testing::internal::CaptureStderr();
  drain({drained(RoleId::coder(), "first"), drained(RoleId::researcher(), "second")});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(prompts_, (std::vector<std::string>{"first"}));
  auto entry = services_.live->copy_of("p1");
  EXPECT_EQ(entry->total_turns, 50u);
  ASSERT_EQ(entry->turns.size(), 1u);
  EXPECT_EQ(entry->turns[0].session_id, "sess-1");
  EXPECT_EQ(live_queue(), (std::vector<std::string>{"second"}));
  EXPECT_EQ(durable_queue(), live_queue());
  auto snap = rt::block_on(load_pipeline_snapshot(pool_, "p1"));
  EXPECT_EQ((*snap)->total_turns, 50u);
  EXPECT_NE(err.find("runtime-lane-proof-debug: autonomous permit error: TotalTurnsExceeded { "
                     "current: 50, cap: 50 }"),
            std::string::npos)
      << err;
  EXPECT_EQ(states("running"), (std::vector<std::string>{"coder:-"}));
  // A turn started: no flush.
  EXPECT_TRUE(flushes_.empty());
}

TEST_F(HandoffDrainTest, ASpawnFailureFailsTheRoleAndItsDependentsJoinTheSameCall) {
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
    e.turns.push_back({"old-coder", RoleId::coder(), {RoleId::coder()}, "C-1", 1, true, "/lane"});
    e.queue.push_back(drained(RoleId::lead(), "dependent").handoff);
  });
  role_errors_.emplace(RoleId::coder(), Error(ErrorKind::Internal, "spawn failed: ENOENT"));
  drain({drained(RoleId::coder(), "build it", "C-1")});
  EXPECT_EQ(states("failed"), (std::vector<std::string>{"coder:spawn-error"}));
  std::string error_event;
  for (auto& [name, payload] : sink_->snapshot())
    if (name == "quillbark://role-turn-event" && payload.find("\"error\"") != std::string::npos)
      error_event = payload;
  EXPECT_NE(error_event.find("The coder role could not start: the agent subprocess failed to "
                             "spawn. spawn failed: ENOENT"),
            std::string::npos)
      << error_event;
  // The coder's turns are gone; the released dependent was started in this
  // call. The failed hop, released again after the Lead started, waits: the
  // Lead now writes on the shared tree; the liveness re-drain offers it twice
  // more and stops once a pass makes no progress.
  EXPECT_EQ(roles_, (std::vector<RoleId>{RoleId::coder(), RoleId::lead()}));
  EXPECT_EQ(states("blocked"), std::vector<std::string>(3, "coder:writer-tree-busy"));
  auto entry = services_.live->copy_of("p1");
  ASSERT_EQ(entry->turns.size(), 1u);
  EXPECT_EQ(entry->turns[0].role, RoleId::lead());
  // The failed hop waits in the queue for its role to be seated again.
  EXPECT_EQ(live_queue(), (std::vector<std::string>{"build it"}));
  EXPECT_EQ(durable_queue(), live_queue());
}

TEST_F(HandoffDrainTest, GateRefusalsOfTheStartHoldTheHopAndLeaveTheLiveWriterAlone) {
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
    e.turns.push_back({"live-writer", RoleId::coder(), {RoleId::coder()}, "C-1", 1, true, "/lane"});
  });
  for (std::string text : {"quillbark:writer-tree-gate:a writer is already using this tree",
                           "quillbark:design-gate: the design comes first"})
    start_errors_.push_back(Error(ErrorKind::Conflict, text));
  start_errors_.push_back(Error(ErrorKind::Unavailable, ErrorCode::EngineOff, "engine is off"));
  drain({drained(RoleId::coder(), "a"), drained(RoleId::coder(), "b"),
         drained(RoleId::coder(), "c")});
  EXPECT_TRUE(states("failed").empty());
  EXPECT_EQ(states("blocked").size(), 3u);
  auto entry = services_.live->copy_of("p1");
  ASSERT_EQ(entry->turns.size(), 1u);
  EXPECT_EQ(entry->turns[0].session_id, "live-writer");
  EXPECT_EQ(live_queue(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(entry->total_turns, 0u);  // every permit was rolled back
  // Nothing was launched although there was work, and the project is not idle: no flush.
  EXPECT_TRUE(flushes_.empty());
}

TEST_F(HandoffDrainTest, AFailedRegistrationEndsTheSessionAndParksTheHop) {
  next_session_ = "sess-REGFAIL";
  fail_writes_holding("sess-REGFAIL");
  drain({drained(RoleId::coder(), "work")});
  EXPECT_EQ(ended_, (std::vector<std::string>{"sess-REGFAIL"}));
  EXPECT_EQ(states("failed"), (std::vector<std::string>{"coder:running-registration-error"}));
  EXPECT_EQ(live_queue(), (std::vector<std::string>{"work"}));
  EXPECT_EQ(services_.live->copy_of("p1")->total_turns, 0u);
  EXPECT_EQ(flushes_, (std::vector<std::string>{"drain-spawned-nothing"}));
}

TEST_F(HandoffDrainTest, TheLeadPromptCarriesThePhaseKeysAndTheRoster) {
  drain({drained(RoleId::lead(), "Plan the game.")});
  ASSERT_EQ(prompts_.size(), 1u);
  const std::string& p = prompts_[0];
  EXPECT_EQ(p.rfind("EXISTING BOARD PHASES:\n- Core (key: core)", 0), 0u) << p;
  EXPECT_NE(p.find("TEAM ROSTER: this project's team is exactly: lead, coder. Tag tasks ONLY with "
                   "'(role: ...)' values from this roster. NOT on this team: reviewer, researcher, "
                   "designer, tester."),
            std::string::npos)
      << p;
  EXPECT_NE(p.find("Plan the game.\n\nPLAN FORMAT: Structure your plan as numbered phases."),
            std::string::npos);
  EXPECT_EQ(team_roster_text("[]"), std::nullopt);
  EXPECT_EQ(team_roster_text(
                R"(["lead","coder","reviewer","researcher","tester","designer"])")
                ->find("NOT on this team"),
            std::string::npos);
}

TEST_F(HandoffDrainTest, AVerdictHopWithoutGitIsDroppedAndANonCanonicalCardIsQuarantined) {
  std::filesystem::remove_all(repo_.root() / ".git");
  drain({drained(RoleId::reviewer(), "review", "C-1"), drained(RoleId::tester(), "test", " C-1")});
  EXPECT_EQ(states("dropped"), (std::vector<std::string>{"reviewer:check-skipped-no-git-repo"}));
  EXPECT_EQ(states("blocked"), (std::vector<std::string>{"tester:verification-card-unbound"}));
  EXPECT_TRUE(prompts_.empty());
  EXPECT_TRUE(live_queue().empty());
  auto entry = services_.live->copy_of("p1");
  ASSERT_EQ(entry->cardless_verdict_holds.size(), 1u);
  EXPECT_EQ(entry->cardless_verdict_holds[0].handoff.message, "test");
}

TEST_F(HandoffDrainTest, AResearchReturnLeavesItsFindingsWithTheNoticeAndIsLaunched) {
  DrainedHop back = drained(RoleId::lead(), "  The physics library fits.  ");
  back.handoff.trigger_rule_id = HandoffRuleId::ResearchReturnHop;
  drain({back});
  std::ifstream in(repo_.root() / ".quillbark" / "research.md");
  const std::string notes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(notes.rfind("## Research findings ", 0), 0u) << notes;
  EXPECT_NE(notes.find("+00:00\n\nThe physics library fits.\n\n[NOTE FROM QUILLBARK: the unclipped "
                       "copy of this research turn could not be resolved"),
            std::string::npos)
      << notes;
  EXPECT_NE(notes.find("logs/sessions/.]\n\n"), std::string::npos) << notes;
  EXPECT_EQ(prompts_.size(), 1u);
  EXPECT_TRUE(services_.live->copy_of("p1")->research_ready);
}

// Waits until the timer task sleeps on the clock.
bool timer_asleep(const rt::ManualClock& clock) {
  for (int i = 0; i < 5000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  return clock.sleepers() == 1;
}

TEST_F(HandoffDrainTest, TheDesignCheckFallsBackToTextOnceAtFifteenSeconds) {
  DrainedHop check = drained(RoleId::custom("designer"), "check the UI", "C-1");
  check.handoff.trigger_rule_id = HandoffRuleId::DesignCheckHop;
  drain({check});
  EXPECT_EQ(sink_->count("quillbark://design-check-due"), 1u);
  EXPECT_TRUE(prompts_.empty());
  ASSERT_TRUE(timer_asleep(*clock_));
  clock_->advance(14s);
  ASSERT_TRUE(timer_asleep(*clock_));
  EXPECT_TRUE(prompts_.empty());
  clock_->advance(1s);
  for (int i = 0; i < 5000 && services_.live->copy_of("p1")->turns.empty(); ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(prompts_, (std::vector<std::string>{"check the UI"}));
  EXPECT_EQ(sink_->count("quillbark://design-check-due"), 1u);
  EXPECT_FALSE(services_.live->copy_of("p1")->design_check_park);
}

TEST_F(HandoffDrainTest, ACaptureBeforeTheFallbackLeavesTheTimerIdle) {
  DrainedHop check = drained(RoleId::custom("designer"), "check the UI", "C-1");
  check.handoff.trigger_rule_id = HandoffRuleId::DesignCheckHop;
  test::LogCapture logs;
  drain({check});
  ASSERT_TRUE(timer_asleep(*clock_));
  clock_->advance(10s);
  ASSERT_TRUE(timer_asleep(*clock_));
  EXPECT_TRUE(take_design_check_park(*services_.live, "p1"));
  clock_->advance(5s);
  for (int i = 0; i < 5000 && logs.count_so_far("park already cleared") == 0; ++i)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(logs.count_so_far("park already cleared"), 1u);
  EXPECT_TRUE(prompts_.empty());
}

}  // namespace
}  // namespace qb::pipeline::drain
