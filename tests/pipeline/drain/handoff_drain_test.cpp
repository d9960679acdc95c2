/*
 * Runs whole drains of spawn_drained_handoffs against a migrated database and a git repository,
 * while starting and ending a turn are replaced by doubles that note their arguments. A test seeds
 * the live entry, lines up refusals for the fake start, drains a few hops and then compares the
 * live queue, the stored queue, the announced states and the prompts that reached the start. A hop
 * that is held should be found in both queues. The design-check tests move a manual clock and wait
 * on a channel for the timer's end. A derived fixture repeats the setup with parallel lanes on.
 */
#include "pipeline/drain/handoff_drain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <string>
#include <vector>

#include "core/engine/engine_gate.h"
#include "core/events/emit.h"
#include "db/migrate.h"
#include "db/pool_registry.h"
#include "history/worktree/lane_leases.h"
#include "pipeline/drain/design_check_timer.h"
#include "pipeline/pipeline_stop.h"
#include "pipeline/snapshot_store.h"
#include "support/scoped_env.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/pool_sql.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"
#include "util/json/parse.h"
#include "util/rt/channel.h"
#include "util/rt/runtime.h"

namespace qb::pipeline::drain {
namespace {

using namespace std::chrono_literals;

// The rule is CoderHop whatever the role, so a test about another rule has to set it. Depth 1
// counts against the turn cap. The queue time is left unset, which lets the tests tell a time
// stamped by the drain from one that was carried along.
DrainedHop drained(RoleId role, std::string message, std::optional<std::string> card = std::nullopt,
                   std::uint32_t depth = 1) {
  DrainedHop hop;
  hop.target_role = role;
  hop.trigger_rule_id = HandoffRuleId::CoderHop;
  hop.message = std::move(message);
  hop.card_id = std::move(card);
  hop.depth = depth;
  return hop;
}

class HandoffDrainTest : public ::testing::Test {
 protected:
  // The project row, the registered pool and the coordinator's pool all have to be in place before
  // a drain, which loads and stores through them. The roster lists a second coder seat, but just
  // the bare coder has a configuration. The sink comes last, so the setup adds nothing to the
  // recorded events.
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
  // The sink is attached outside the fixture, so it has to be taken off again or it would go on
  // recording during the next test.
  void TearDown() override { events::detach_sink(sink_.get()); }

  // Both cards belong to the coder and to one phase. The tests lean on these ids, and the Lead
  // prompt test on the phase's name and key as well.
  static constexpr std::string_view kBoard =
      R"([{"id":"ph1","name":"Core","stableKey":"core","cards":[)"
      R"({"id":"C-1","title":"Build","role":"coder","status":"doing"},)"
      R"({"id":"C-2","title":"Review","role":"coder","status":"up-next"}]}])";

  void exec(const std::string& sql) { test::pool_exec(pool_, sql); }
  // Snapshot writes whose text holds `marker` fail.
  void fail_writes_holding(const std::string& marker) {
    // Storing a snapshot is an upsert, which can end as an insert or as an update, so each gets
    // its trigger. The trigger names are fixed, so a second call in the same test would fail. The
    // marker goes into a LIKE pattern as it is, where % and _ would act as wildcards.
    for (const char* when : {"INSERT", "UPDATE"})
      exec(fmt::format("CREATE TRIGGER fail_{0} BEFORE {0} ON pipeline_snapshot WHEN "
                       "NEW.snapshot_json LIKE '%{1}%' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                       when, marker));
  }

  // The role and prompt are noted before the outcome is chosen, so failed attempts show up in
  // prompts_ and roles_ too. Queued errors go first, one per start in order; then an error set for
  // the role, which stays in force; then success. As a static coroutine it keeps its arguments in
  // its own frame, whereas a coroutine lambda's captures would die with the lambda.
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
    // The default number counts attempts, failed ones included, so a success after one failure is
    // sess-2. A preset name is used up by the exchange and names one turn.
    co_return self->next_session_.empty() ? "sess-" + std::to_string(self->prompts_.size())
                                          : std::exchange(self->next_session_, "");
  }
  DrainEnv env() {
    DrainEnv e;
    e.ctx = {state_, services_};
    e.agents = agents_;
    e.start = [this](RoleTurnRequest r) { return fake_start(this, std::move(r)); };
    e.bounds = release_ready_hops;
    // The trigger is noted when the callback is called, not when its task is awaited. The returned
    // task comes from a lambda without captures, so it does not depend on this callback object
    // still being there when it runs.
    e.flush = [this](std::string, std::string trigger) -> rt::Task<void> {
      flushes_.push_back(std::move(trigger));
      return [](std::vector<std::string>*) -> rt::Task<void> { co_return; }(nullptr);
    };
    e.end_turn = [this](std::string session) -> rt::Task<void> {
      ended_.push_back(std::move(session));
      return [](std::vector<std::string>*) -> rt::Task<void> { co_return; }(nullptr);
    };
    e.clock = clock_;
    // The channel is captured by shared pointer and not through the fixture, so the callback keeps
    // it alive for as long as the timer holds the callback.
    e.timer_done = [ends = timer_ends_](const DesignCheckTimerOutcome& o) { ends->try_send(o); };
    return e;
  }
  // The next design-check fallback timer to finish, after the drain it ran.
  DesignCheckTimerOutcome timer_end() {
    // Waits with no time limit, so the clock has to have passed a timer's deadline first, or the
    // test hangs here.
    auto end = rt::block_on(timer_ends_->receive());
    return end.value_or(DesignCheckTimerOutcome{});
  }
  void drain(std::vector<DrainedHop> hops) { drain_with(env(), std::move(hops)); }
  void drain_with(DrainEnv e, std::vector<DrainedHop> hops) {
    rt::block_on(spawn_drained_handoffs(std::move(e), "p1", std::move(hops)));
  }
  // Gives "role:reason" in the order of the events, or "-" where the event has no reason. A hop
  // announced several times appears several times, which is how the tests count repeated attempts.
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
    // A failed load gives an empty list as well, so comparing the result with a live queue that
    // holds hops is what shows that the write happened.
    if (snap && *snap)
      for (auto& hop : (*snap)->queue) out.push_back(hop.message);
    return out;
  }

  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  // The runtime is built before the pool and outlives it, since members are destroyed in reverse
  // order. The directory, declared first, is removed last, after the pool on its database file is
  // gone.
  rt::Runtime runtime_{2};
  test::GitRepo repo_{dir_ / "game"};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
  std::shared_ptr<agents::AgentState> agents_ = std::make_shared<agents::AgentState>();
  PipelineServices services_ = make_pipeline_services();
  std::shared_ptr<test::RecordingEventSink> sink_ = std::make_shared<test::RecordingEventSink>();
  std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
  std::shared_ptr<rt::Channel<DesignCheckTimerOutcome>> timer_ends_ =
      std::make_shared<rt::Channel<DesignCheckTimerOutcome>>(
          rt::Channel<DesignCheckTimerOutcome>::kUnbounded);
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
  // Taken before the drain as the lower bound for newly stamped hops. The requeued hop lies four
  // minutes earlier, so a drain that stamped it again would be noticed.
  const auto before = std::chrono::system_clock::now();
  // A hop parked again keeps the time it first joined the queue.
  DrainedHop requeued = drained(RoleId::lead(), "two");
  requeued.enqueued_at = before - std::chrono::minutes(4);
  drain({drained(RoleId::coder(), "one"), requeued, drained(RoleId::coder(), "three")});
  const auto entry = services_.live->copy_of("p1");
  ASSERT_TRUE(entry);
  for (const DrainedHop& hop : entry->queue) {
    ASSERT_TRUE(hop.enqueued_at) << hop.message;
    if (hop.message == "two")
      EXPECT_EQ(hop.enqueued_at, requeued.enqueued_at);
    else
      EXPECT_GE(*hop.enqueued_at, before) << hop.message;
  }
  // One announcement per hop and not per role: the coder has two hops and is announced twice, in
  // queue order.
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
  // A hop's message is part of the snapshot text, so just the write that parks this hop is
  // refused. It has to be taken out of the live queue again, or the write for "three" would carry
  // the marker too and fail as well.
  fail_writes_holding("FAILME");
  test::LogCapture logs;
  drain({drained(RoleId::coder(), "one"), drained(RoleId::coder(), "FAILME"),
         drained(RoleId::coder(), "three")});
  const std::string text = logs.text();
  EXPECT_EQ(live_queue(), (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(durable_queue(), live_queue());
  // Three announcements for two parked hops: the hop whose park failed is announced as blocked all
  // the same.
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
  // From 49 the first hop takes the count to 50 and starts. The second finds 50, is refused its
  // permit and is parked, and the refusal must not move the counter to 51.
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
    e.total_turns = 49;
    e.active_run_id = "run-1";
  });
  // The permit error is expected on standard error, not in the log, so the capture has to begin
  // before the drain and be collected right after it.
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
    // Belongs to an earlier session of the same role. The failed start completes the role as a
    // whole, so this turn has to go too.
    e.turns.push_back({"old-coder", RoleId::coder(), {RoleId::coder()}, "C-1", 1, true, "/lane"});
    e.queue.push_back(drained(RoleId::lead(), "dependent"));
  });
  // Set for the role and not queued once, so a second coder start would fail as well; roles_ below
  // shows that there was no second attempt.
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

// The role is completed before the failed hop goes back to the queue: the
// completion's release hands back the dependents, never the hop that just
// failed, so a failing start is not retried within the call.
TEST_F(HandoffDrainTest, AFailedStartIsNotRetriedByItsOwnCompletion) {
  // One error is queued, so a retry within the call would succeed and leave a second entry in
  // roles_.
  start_errors_.push_back(Error(ErrorKind::Internal, "spawn failed: ENOENT"));
  drain({drained(RoleId::coder(), "solo")});
  EXPECT_EQ(roles_, (std::vector<RoleId>{RoleId::coder()}));
  EXPECT_EQ(states("failed"), (std::vector<std::string>{"coder:spawn-error"}));
  EXPECT_EQ(live_queue(), (std::vector<std::string>{"solo"}));
  EXPECT_EQ(durable_queue(), live_queue());
}

TEST_F(HandoffDrainTest, GateRefusalsOfTheStartHoldTheHopAndLeaveTheLiveWriterAlone) {
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
    // Has the same role as the refused hops. A refusal at a gate is not a failure of the role, so
    // the role must not be completed, which would remove this running turn.
    e.turns.push_back({"live-writer", RoleId::coder(), {RoleId::coder()}, "C-1", 1, true, "/lane"});
  });
  // The first two refusals carry a gate marker in their text and the third an error code. They are
  // used up in order, one per hop, and all three have to hold the hop without failing the role.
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

// The refusals that hold the hop: blocked with the refusal as its reason,
// parked, nothing failed; a missing seat also blocks the hop's card.
TEST_F(HandoffDrainTest, ASeatOrBlindUiRefusalOfTheStartHoldsTheHop) {
  // One refusal per hop, in the order a, b, c, d. They have different kinds and texts, and each
  // has to end in a parked hop.
  start_errors_ = {
      Error(ErrorKind::Conflict, "quillbark:blind-ui-gate:renderer-unreachable"),
      Error(ErrorKind::NotFound, "No seat for this role (coder)"),
      Error(ErrorKind::InvalidInput,
            "A read-only role cannot run on GitHub Copilot yet, because Copilot does not let "
            "Quillbark stop it from editing your files."),
      Error(ErrorKind::InvalidInput,
            "A read-only role can only be seated on an agent Quillbark recognizes.")};
  drain({drained(RoleId::coder(), "a"), drained(RoleId::coder(), "b", "C-1"),
         drained(RoleId::coder(), "c"), drained(RoleId::coder(), "d")});
  EXPECT_TRUE(states("failed").empty());
  const auto blocked = states("blocked");
  ASSERT_EQ(blocked.size(), 4u);
  // The gate marker is cut from the announced reason, while the missing-seat text below is passed
  // on whole.
  EXPECT_EQ(blocked[0], "coder:renderer-unreachable");
  EXPECT_EQ(blocked[1], "coder:No seat for this role (coder)");
  EXPECT_EQ(live_queue(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(durable_queue(), live_queue());
  EXPECT_EQ(services_.live->copy_of("p1")->total_turns, 0u);
  // Hop b is the one that names a card, so the roster block found in the stored board comes from
  // its missing seat.
  const std::string board = test::pool_text(pool_, "SELECT course_phases_json FROM projects");
  EXPECT_NE(board.find(R"("blockedSource":"roster")"), std::string::npos) << board;
}

// Until lanes and the view repair exist: a held verification view and a hop
// that needs its card's own lane both wait in the queue, unlaunched. The lane
// hop keeps its need through every park: the liveness re-drain hands it back
// twice and it is refused each time, never run on the shared tree.
TEST_F(HandoffDrainTest, AHeldViewAndAHopNeedingItsLaneAreParked) {
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
    e.verification_held.insert("C-1");
  });
  DrainedHop own_lane = drained(RoleId::coder(), "in its lane", "C-2");
  own_lane.requires_card_lane = true;
  own_lane.phase_verify_claim = SnapshotPhaseVerifyClaim{"ph1", "Core", "Coder"};
  drain({drained(RoleId::reviewer(), "review", "C-1"), own_lane});
  EXPECT_TRUE(roles_.empty());
  // The reviewer is announced once and the coder three times: its first attempt and the two
  // re-drains.
  EXPECT_EQ(states("blocked"), (std::vector<std::string>{"reviewer:verification-view-unreadable",
                                                          "coder:lane-required",
                                                          "coder:lane-required",
                                                          "coder:lane-required"}));
  EXPECT_EQ(live_queue(), (std::vector<std::string>{"review", "in its lane"}));
  EXPECT_EQ(durable_queue(), live_queue());
  const auto entry = services_.live->copy_of("p1");
  // Kept whole, with the time it joined the queue (memory only).
  DrainedHop live_hop = entry->queue.back();
  EXPECT_TRUE(live_hop.enqueued_at);
  // The comparison covers the queue time, which own_lane does not have, so it is cleared first.
  // The stored hop below needs no such step, as that time is not written; the lane need and the
  // phase claim have to survive storage.
  live_hop.enqueued_at.reset();
  EXPECT_EQ(live_hop, own_lane);
  auto snap = rt::block_on(load_pipeline_snapshot(pool_, "p1"));
  EXPECT_EQ((*snap)->queue.back(), own_lane);
}

// A card the QUICK rule binds gives its started turn no continuation and a
// disposition bound; the role's completion forgets both marks.
TEST_F(HandoffDrainTest, AQuickBoundCardsTurnQueuesNoContinuationAndIsDispositionBound) {
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
    // Binds C-2 alone. The first hop carries that card and becomes sess-1; the researcher's hop
    // has no card, so its session must be in neither set.
    e.quick_bound_cards.insert("C-2");
  });
  test::LogCapture logs;
  drain({drained(RoleId::coder(), "quick fix", "C-2"), drained(RoleId::researcher(), "look")});
  ASSERT_EQ(prompts_, (std::vector<std::string>{"quick fix", "look"}));
  auto entry = services_.live->copy_of("p1");
  EXPECT_EQ(entry->no_continuation_sessions, (std::set<std::string>{"sess-1"}));
  EXPECT_EQ(entry->disposition_bound_sessions, (std::set<std::string>{"sess-1"}));
  EXPECT_EQ(logs.count("applied the QUICK spawn bound to the card-driven continuation turn"), 1u);
  ASSERT_TRUE(rt::block_on(complete_role_in_pipeline(env(), "p1", RoleId::coder())));
  entry = services_.live->copy_of("p1");
  EXPECT_TRUE(entry->no_continuation_sessions.empty());
  EXPECT_TRUE(entry->disposition_bound_sessions.empty());
}

// Only a failed start of a phase gate's fix request falls back to the gate's
// pause, and only once the permit has given its turn back.
TEST_F(HandoffDrainTest, AFixRequestsFailedLeadStartFallsBackToThePhasePause) {
  // The fallback is expected for one combination, a source of phase-verify with a failed start.
  // The other rows change the source or the outcome one at a time.
  struct Case {
    std::optional<RoleId> source;
    bool start_fails;
    std::vector<std::string> fallbacks;
  };
  const std::vector<Case> cases = {
      {RoleId::custom("phase-verify"), true, {"the Lead turn failed to spawn at 0 turns"}},
      {RoleId::coder(), true, {}},
      {std::nullopt, true, {}},
      {RoleId::custom("phase-verify"), false, {}},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so the entry is dropped to begin each of them with no turns, no
    // queue and a count of zero.
    services_.live->drop("p1");
    start_errors_.clear();
    if (c.start_fails) start_errors_.push_back(Error(ErrorKind::Internal, "spawn failed: ENOENT"));
    std::vector<std::string> fallbacks;
    DrainEnv e = env();
    e.fix_request_fallback = [&](std::string project, std::string reason) -> rt::Task<void> {
      // Reads the count at the moment of the call. The hop has depth 1, so a fallback that ran
      // before the permit was rolled back would report 1 turn and not 0.
      const auto entry = services_.live->copy_of(project);
      fallbacks.push_back(reason + " at " +
                          std::to_string(entry ? entry->total_turns : 0u) + " turns");
      return [](int) -> rt::Task<void> { co_return; }(0);
    };
    DrainedHop fix = drained(RoleId::lead(), "Fix the phase.");
    fix.trigger_rule_id = HandoffRuleId::RequestHop;
    fix.source_role = c.source;
    drain_with(e, {fix});
    EXPECT_EQ(fallbacks, c.fallbacks) << (c.source ? c.source->text() : "no source");
  }
}

// A refused view whose held bound confirms a repair has the settle step drive
// the repair drain once, with the card; no confirmed repair, no drive.
TEST_F(HandoffDrainTest, AConfirmedRepairIsDrivenAtSettle) {
  for (const bool confirms : {true, false}) {
    // Both passes use the same project, so what the first left in the live entry and in flushes_
    // has to be cleared before the second.
    services_.live->drop("p1");
    services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
      e.verification_held.insert("C-1");
    });
    std::vector<std::string> asked;
    std::vector<std::vector<std::string>> driven;
    DrainEnv e = env();
    e.held_bound = [&, confirms](std::string, std::string card) -> rt::Task<bool> {
      asked.push_back(card);
      // The answer is handed over as a parameter, which the coroutine frame keeps; the task does
      // not reach back into the lambda that made it.
      return [](bool answer) -> rt::Task<bool> { co_return answer; }(confirms);
    };
    // The repair starts the writer's turn, so the run is no longer idle.
    e.repair = [&](std::string, std::vector<std::string> cards) -> rt::Task<void> {
      driven.push_back(std::move(cards));
      // Adding a turn to the live entry is what makes the run count as busy; a repair that just
      // noted its cards would leave the idle check free to flush.
      services_.live->with_entry("p1", [](agents::ActivePipeline& entry) {
        agents::RunningRoleTurn turn;
        turn.session_id = "sess-repair";
        turn.role = RoleId::coder();
        entry.turns.push_back(turn);
      });
      return [](int) -> rt::Task<void> { co_return; }(0);
    };
    flushes_.clear();
    drain_with(e, {drained(RoleId::reviewer(), "review", "C-1")});
    EXPECT_EQ(asked, (std::vector<std::string>{"C-1"}));
    EXPECT_EQ(driven, confirms ? std::vector<std::vector<std::string>>{{"C-1"}}
                               : std::vector<std::vector<std::string>>{});
    // The repair runs before the idle check: a drain whose repair started a
    // turn does not flush the lanes as if nothing had started.
    EXPECT_EQ(flushes_, confirms ? std::vector<std::string>{}
                                 : std::vector<std::string>{"drain-spawned-nothing"});
  }
}

TEST_F(HandoffDrainTest, AFailedRegistrationEndsTheSessionAndParksTheHop) {
  next_session_ = "sess-REGFAIL";
  // The session id enters the snapshot when the turn is registered. That write is refused, while
  // the later write that parks the hop does not hold the id and goes through.
  fail_writes_holding("sess-REGFAIL");
  drain({drained(RoleId::coder(), "work")});
  // The agent was already started when registering failed, so its session has to be ended, or it
  // would run on without an entry that tracks it.
  EXPECT_EQ(ended_, (std::vector<std::string>{"sess-REGFAIL"}));
  EXPECT_EQ(states("failed"), (std::vector<std::string>{"coder:running-registration-error"}));
  EXPECT_EQ(live_queue(), (std::vector<std::string>{"work"}));
  // The turn taken by the permit is given back, although the start itself had succeeded.
  EXPECT_EQ(services_.live->copy_of("p1")->total_turns, 0u);
  EXPECT_EQ(flushes_, (std::vector<std::string>{"drain-spawned-nothing"}));
}

TEST_F(HandoffDrainTest, TheLeadPromptCarriesThePhaseKeysAndTheRoster) {
  drain({drained(RoleId::lead(), "Plan the game.")});
  ASSERT_EQ(prompts_.size(), 1u);
  const std::string& p = prompts_[0];
  // A match of rfind at position 0 means the prompt begins with this text. The phases stand before
  // the message, so the Lead sees the existing keys first.
  EXPECT_EQ(p.rfind("EXISTING BOARD PHASES:\n- Core (key: core)", 0), 0u) << p;
  // The roster is given by role and not by seat: lead, coder and coder:2 are listed as lead,
  // coder.
  EXPECT_NE(p.find("TEAM ROSTER: this project's team is exactly: lead, coder. Tag tasks ONLY with "
                   "'(role: ...)' values from this roster. NOT on this team: reviewer, researcher, "
                   "designer, tester."),
            std::string::npos)
      << p;
  EXPECT_NE(p.find("Plan the game.\n\nPLAN FORMAT: Structure your plan as numbered phases."),
            std::string::npos);
  // An empty team gives no roster text at all, and a team with all the built-in roles and the
  // designer leaves out the sentence about who is missing.
  EXPECT_EQ(team_roster_text("[]"), std::nullopt);
  EXPECT_EQ(team_roster_text(
                R"(["lead","coder","reviewer","researcher","tester","designer"])")
                ->find("NOT on this team"),
            std::string::npos);
}

TEST_F(HandoffDrainTest, AVerdictHopWithoutGitIsDroppedAndANonCanonicalCardIsQuarantined) {
  // Without a repository there is nothing to review, so the reviewer's hop is dropped and not
  // parked: waiting in the queue would not help it. The tester's hop meets the same lack of git,
  // but its card id with a leading space decides first.
  std::filesystem::remove_all(repo_.root() / ".git");
  drain({drained(RoleId::reviewer(), "review", "C-1"), drained(RoleId::tester(), "test", " C-1")});
  EXPECT_EQ(states("dropped"), (std::vector<std::string>{"reviewer:check-skipped-no-git-repo"}));
  EXPECT_EQ(states("blocked"), (std::vector<std::string>{"tester:verification-card-unbound"}));
  EXPECT_TRUE(prompts_.empty());
  EXPECT_TRUE(live_queue().empty());
  auto entry = services_.live->copy_of("p1");
  // A quarantined hop is in neither the queue nor the turns, so this list is the place where it
  // can still be found.
  ASSERT_EQ(entry->cardless_verdict_holds.size(), 1u);
  EXPECT_EQ(entry->cardless_verdict_holds[0].handoff.message, "test");
}

TEST_F(HandoffDrainTest, AResearchReturnLeavesItsFindingsWithTheNoticeAndIsLaunched) {
  DrainedHop back = drained(RoleId::lead(), "  The physics library fits.  ");
  back.trigger_rule_id = HandoffRuleId::ResearchReturnHop;
  drain({back});
  std::ifstream in(repo_.root() / ".quillbark" / "research.md");
  const std::string notes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Begins with the heading, so the file held nothing before. The message was padded with spaces,
  // and the text checked below shows it trimmed.
  EXPECT_EQ(notes.rfind("## Research findings ", 0), 0u) << notes;
  EXPECT_NE(notes.find("+00:00\n\nThe physics library fits.\n\n[NOTE FROM QUILLBARK: the unclipped "
                       "copy of this research turn could not be resolved"),
            std::string::npos)
      << notes;
  EXPECT_NE(notes.find("logs/sessions/.]\n\n"), std::string::npos) << notes;
  // Writing the notes does not use up the hop: it is still launched in the same drain.
  EXPECT_EQ(prompts_.size(), 1u);
  EXPECT_TRUE(services_.live->copy_of("p1")->research_ready);
  // The hop names no source: the research return's own source is announced.
  std::string handoff_event;
  for (auto& [name, payload] : sink_->snapshot())
    if (name == "quillbark://role-turn-event" && payload.find(R"("type":"handoff")") != std::string::npos)
      handoff_event = payload;
  EXPECT_NE(handoff_event.find(R"("fromRoleId":"researcher")"), std::string::npos)
      << handoff_event;
}

// The rule is what makes the drain hold this hop for a capture and announce it as due, where other
// hops would be launched at once.
DrainedHop design_check(std::string message) {
  DrainedHop check = drained(RoleId::custom("designer"), std::move(message), "C-1");
  check.trigger_rule_id = HandoffRuleId::DesignCheckHop;
  return check;
}

TEST_F(HandoffDrainTest, TheDesignCheckFallsBackToTextOnceAtFifteenSeconds) {
  test::LogCapture logs;
  drain({design_check("check the UI")});
  EXPECT_EQ(sink_->count("quillbark://design-check-due"), 1u);
  EXPECT_TRUE(prompts_.empty());
  EXPECT_TRUE(services_.live->copy_of("p1")->design_check_park);
  // The two steps add up to the 15 seconds of the deadline, which is the 15000ms named in the log
  // line.
  clock_->advance(14s);
  clock_->advance(1s);
  // The outcome is sent after the drain the timer ran, so waiting for it here makes the checks
  // below see the finished launch.
  const DesignCheckTimerOutcome end = timer_end();
  EXPECT_TRUE(end.fell_back);
  EXPECT_EQ(end.generation, 1u);
  EXPECT_EQ(prompts_, (std::vector<std::string>{"check the UI"}));
  // Still one: the fallback launches the check as a text turn and does not hold and announce it a
  // second time.
  EXPECT_EQ(sink_->count("quillbark://design-check-due"), 1u);
  EXPECT_FALSE(services_.live->copy_of("p1")->design_check_park);
  const std::string text = logs.text();
  EXPECT_EQ(test::LogCapture::occurrences(text, "no renderer capture arrived within 15000ms"), 1u);
  EXPECT_EQ(test::LogCapture::occurrences(text, "design_check_text_fallback"), 1u);
}

TEST_F(HandoffDrainTest, ACaptureBeforeTheFallbackLeavesTheTimerIdle) {
  test::LogCapture logs;
  drain({design_check("check the UI")});
  clock_->advance(10s);
  // Takes the park out of the live entry five seconds before the deadline, so the timer finds
  // nothing left to launch.
  EXPECT_TRUE(take_design_check_park(*services_.live, "p1"));
  clock_->advance(5s);
  // The timer is not cancelled when the park goes. It runs to its deadline, finds the park cleared
  // and reports that it did not fall back.
  EXPECT_FALSE(timer_end().fell_back);
  EXPECT_EQ(logs.count("park already cleared"), 1u);
  EXPECT_TRUE(prompts_.empty());
}

TEST_F(HandoffDrainTest, AStopBeforeTheFallbackLeavesTheTimerIdle) {
  test::LogCapture logs;
  drain({design_check("check the UI")});
  // The stop clears the park as well, so the timer that is still running must not launch a turn in
  // a stopped project.
  ASSERT_TRUE(rt::block_on(stop_transition(services_, "p1")));
  clock_->advance(15s);
  EXPECT_FALSE(timer_end().fell_back);
  EXPECT_EQ(logs.count("park already cleared"), 1u);
  EXPECT_TRUE(prompts_.empty());
}

// A newer hold supersedes the older timer: only the newer one falls back.
TEST_F(HandoffDrainTest, ANewerDesignCheckHoldOutlivesTheOlderTimer) {
  test::LogCapture logs;
  drain({design_check("check the UI")});
  // The first hold is due at 15 s. The second is made at 10 s and is due at 25 s, so the two
  // deadlines can be reached one at a time.
  clock_->advance(10s);
  drain({design_check("check the UI again")});
  clock_->advance(5s);  // the first timer's deadline
  const DesignCheckTimerOutcome first = timer_end();
  EXPECT_EQ(first.generation, 1u);
  // A park does exist at this point, but it belongs to generation 2, so the first timer has to
  // leave it alone.
  EXPECT_FALSE(first.fell_back);
  EXPECT_TRUE(prompts_.empty());
  // Moved after the first outcome has been received, so the two outcomes cannot arrive in the
  // wrong order.
  clock_->advance(10s);
  const DesignCheckTimerOutcome second = timer_end();
  EXPECT_EQ(second.generation, 2u);
  EXPECT_TRUE(second.fell_back);
  EXPECT_EQ(prompts_, (std::vector<std::string>{"check the UI again"}));
  EXPECT_EQ(logs.count("park already cleared"), 1u);
}


// With parallel lanes on, writers that may meet each other get lanes of
// their own; a writer for a card whose lane is busy is refused its tree.
class ParallelLaneDrainTest : public HandoffDrainTest {
 protected:
  void SetUp() override {
    HandoffDrainTest::SetUp();
    // A worktree is checked out from a commit, so the repository gets one before a lane can be
    // made.
    repo_.write("a.txt", "one\n");
    repo_.commit_all("first");
    ASSERT_TRUE(state_->put(std::make_shared<worktree::WorktreeMgr>()));
    ASSERT_TRUE(state_->put(lanes_));
    // Three lanes are more than the two cards need, so a writer that has to wait in these tests
    // does not wait for lack of a lane.
    services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
      e.parallel_enabled = true;
      e.max_lanes = 3;
    });
  }
  // Points the local data directory into the temporary one. It is set after the base fixture has
  // made that directory and ends before it is removed.
  test::ScopedEnv data_override_{"QUILLBARK_LOCAL_DATA_OVERRIDE", (dir_ / "data").string()};
  std::shared_ptr<worktree::ParallelLaneRegistry> lanes_ =
      std::make_shared<worktree::ParallelLaneRegistry>();
};

TEST_F(ParallelLaneDrainTest, TwoReadyCoderCardsGetTwoLanesAndAThirdWriterFindsItsTreeBusy) {
  drain({drained(RoleId::coder(), "one", "C-1"), drained(RoleId::coder(), "two", "C-2")});
  ASSERT_EQ(roles_.size(), 2u);
  const auto entry = services_.live->copy_of("p1");
  ASSERT_EQ(entry->turns.size(), 2u);
  std::set<std::string> trees;
  for (const auto& turn : entry->turns) {
    EXPECT_TRUE(turn.isolated) << turn.card_id.value_or("");
    EXPECT_TRUE(std::filesystem::is_directory(turn.working_dir)) << turn.working_dir;
    // An isolated turn must not run in the project's own tree, and the set below shows that the
    // two turns do not share a lane either.
    EXPECT_NE(turn.working_dir, repo_.root().string());
    trees.insert(turn.working_dir);
  }
  EXPECT_EQ(trees.size(), 2u);
  // Both leases are still held because both turns are still running, which is what the next drain
  // runs into.
  EXPECT_EQ(worktree::project_lane_leases(*lanes_, "p1").size(), 2u);

  // Parked, re-drained by the liveness pass and parked again until it stops.
  drain({drained(RoleId::coder(), "again", "C-1")});
  // The writer for C-1 is still on that card's lane. A third lane would be allowed, but the hop
  // waits for its card's own tree and is not given another one.
  EXPECT_EQ(roles_.size(), 2u);
  EXPECT_EQ(states("blocked"), (std::vector<std::string>(3, "coder:writer-tree-busy")));
  EXPECT_EQ(live_queue(), (std::vector<std::string>{"again"}));
}

// Without the parallel setting every writer runs on the main tree, one at a time.
TEST_F(ParallelLaneDrainTest, WithParallelOffTheSecondWriterWaitsForTheMainTree) {
  // Turns off what SetUp has just turned on, while the worktree manager and the lane registry stay
  // available, so the setting alone makes the difference.
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) { e.parallel_enabled = false; });
  drain({drained(RoleId::coder(), "one", "C-1"), drained(RoleId::coder(), "two", "C-2")});
  EXPECT_EQ(roles_.size(), 1u);
  // The first writer holds the main tree. The second is refused when first offered and again on
  // the two re-drains, and no lane is leased for either of them.
  EXPECT_EQ(states("blocked"), (std::vector<std::string>(3, "coder:writer-tree-busy")));
  EXPECT_TRUE(worktree::project_lane_leases(*lanes_, "p1").empty());
}

}  // namespace
}  // namespace qb::pipeline::drain
