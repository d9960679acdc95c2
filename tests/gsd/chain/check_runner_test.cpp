/*
 * Follows a project's chain record from a check to a settled state and on to a started, finished
 * or stopped stage. A check puts the record in Checking under a step generation, and its outcome
 * is applied if the record still stands there, giving Waiting with a decision id or Stopped with a
 * reason. The tests set the record by hand or by a real check, call an entry point, then read the
 * snapshot, the traces and the fake host's calls. Work on timers or the check thread is gated or
 * waited for. The worktree tests read a kit setting through the same router.
 */
#include "gsd/chain/check_runner.h"

#include <gtest/gtest.h>

#include "chain_run_fixture.h"
#include "commands/gsd/chain_commands.h"
#include "gsd/chain/chain_check.h"
#include "gsd/chain/handoff.h"
#include "gsd/chain/kit_router.h"
#include "gsd/chain/stage_turn_end.h"
#include "gsd/chain/waiting_step.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "util/rt/channel.h"

namespace qb::gsd {
namespace {

namespace bj = boost::json;
using test_support::ChainRunTest;

// A step made by hand, so settling can be tested without running the kit.
DecidedStep plan_step() {
  DecidedStep d;
  d.command_line = "plan-phase 3";
  d.agent_command = "/gsd-plan-phase 3";
  d.seat = "plan";
  d.agent_id = "claude";
  d.verb = "plan-phase";
  d.phase = "3";
  return d;
}

TEST_F(ChainRunTest, SettleAppliesOnlyTheCurrentCheckAndCountsDecisions) {
  record([](ChainRecord& r) {
    r.state = chain_state::Checking{};
    r.step_generation = 2;
  });
  // The first check's outcome arrives after a second check began.
  auto s = settle_chain_check(*registry_, "p1", 1, StepOutcome{plan_step(), false});
  EXPECT_TRUE(std::holds_alternative<chain_state::Checking>(s.state));
  // Generation 1 against the record's 2: the outcome is dropped without a trace and the second
  // check goes on.
  EXPECT_TRUE(traces("gsd_chain_settled").empty());

  s = settle_chain_check(*registry_, "p1", 2, StepOutcome{plan_step(), false});
  ASSERT_TRUE(std::holds_alternative<chain_state::Waiting>(s.state));
  // Decision ids count applied decisions, not checks. Generation 2 gives id 1 and generation 3
  // gives id 2, so the dropped outcome used none up.
  EXPECT_EQ(std::get<chain_state::Waiting>(s.state).decision_id, 1u);
  ASSERT_TRUE(s.next_step);
  EXPECT_EQ(s.next_step->verb, "plan-phase");

  record([](ChainRecord& r) {
    r.state = chain_state::Checking{};
    r.step_generation = 3;
  });
  s = settle_chain_check(*registry_, "p1", 3, StepOutcome{plan_step(), false});
  EXPECT_EQ(std::get<chain_state::Waiting>(s.state).decision_id, 2u);

  // Stopped by the user while the check ran: nothing is applied.
  record([](ChainRecord& r) {
    // The generation matches this time, so the state alone, no longer Checking, keeps the outcome
    // out.
    r.state = chain_state::Stopped{stop::ByUser{}};
    r.step_generation = 4;
  });
  s = settle_chain_check(*registry_, "p1", 4, StepOutcome{plan_step(), false});
  EXPECT_EQ(s.state, ChainState(chain_state::Stopped{stop::ByUser{}}));

  auto settled = traces("gsd_chain_settled");
  // Four settle calls leave two traces: neither the stale outcome nor the one after the user's
  // stop is counted.
  ASSERT_EQ(settled.size(), 2u);
  EXPECT_EQ(bj::serialize(settled[0].details),
            R"({"project_id":"p1","state":"waiting","stop_kind":null,"decision_id":1})");
}

TEST_F(ChainRunTest, RecheckRunsWaitingChainsOnTheCheckThreadAndOnlyRaisesIdleEpochs) {
  const std::uint64_t first = wait_for_decision();
  EXPECT_EQ(first, 1u);
  const auto before = gsd_chain_snapshot(*registry_, "p1");
  (void)gsd_chain_snapshot(*registry_, "p2");  // an idle record

  // The check runs on another thread, so p1 has to be waited for. p2 can be read at once, because
  // an idle chain gets a new epoch and no check.
  recheck_known_chains(registry_);
  EXPECT_EQ(gsd_chain_snapshot(*registry_, "p2").epoch, 1u);
  EXPECT_TRUE(
      std::holds_alternative<chain_state::Idle>(gsd_chain_snapshot(*registry_, "p2").state));
  ASSERT_TRUE(qb::test::eventually([&] {
    auto snap = gsd_chain_snapshot(*registry_, "p1");
    auto* w = std::get_if<chain_state::Waiting>(&snap.state);
    // The id is compared because Waiting alone would also match the state from before the recheck.
    return w && w->decision_id == 2;
  }));
  const auto after = gsd_chain_snapshot(*registry_, "p1");
  // The recheck raises the epoch by one in all, although the record passes through Checking and
  // back to Waiting.
  EXPECT_EQ(after.epoch, before.epoch + 1);
  EXPECT_EQ(after.next_step, before.next_step);
  EXPECT_EQ(after.next_step->verb, "new-milestone");
}

TEST_F(ChainRunTest, ChainCheckRefusalsFailuresAndTheHistoryStart) {
  // A stopped step whose turn still runs refuses the check.
  record([](ChainRecord& r) {
    r.state = chain_state::Stopped{stop::NeedsInput{"Which genre?"}};
    CurrentStage stage;
    stage.stage_id = "s1";
    stage.turn_running = true;
    r.current_stage = stage;
  });
  {
    qb::test::LogCapture log;
    auto s = rt::block_on(gsd_chain_check_step(registry_, "p1", folder()));
    // The refusal returns the stop as it was, so the question to the user is not lost.
    EXPECT_EQ(s.state, ChainState(chain_state::Stopped{stop::NeedsInput{"Which genre?"}}));
    EXPECT_EQ(qb::test::LogCapture::count(log.text(),
                                          "gsd check: refused, the stopped step's turn still runs "
                                          "(project_id=p1)"),
              1u);
  }

  // The newest history row of p2 is a finished new-milestone stage.
  auto row = test_support::history_row("p2", "stage-nm", 100);
  // p2 has no step of its own on record, so the check takes the last one from the history. The
  // row's Finished end is what makes that step's turn count as ended.
  row.verb = "new-milestone";
  row.phase = "";
  ASSERT_TRUE(rt::block_on(store_->record_stage_start(row)));
  ASSERT_TRUE(rt::block_on(
      store_->record_stage_end(row, StageHistoryOutcome::Finished, std::nullopt, 200)));
  // From here the seats reader throws in the middle of a check. The exception becomes a
  // RouterFailed stop with a fixed text, and the thrown message does not appear in it.
  throw_in_step_ = true;
  auto s = rt::block_on(gsd_chain_check_step(registry_, "p2", folder()));
  EXPECT_EQ(
      s.state,
      ChainState(chain_state::Stopped{stop::RouterFailed{"the GSD check stopped unexpectedly"}}));
  // The history was taken in although the check failed: the stop carries the row's stage id and
  // the record its command.
  EXPECT_EQ(s.origin_stage_id, std::optional<std::string>("stage-nm"));
  with_chain_record(*registry_, "p2", [](ChainRecord& r) {
    ASSERT_TRUE(r.started_step);
    EXPECT_EQ(r.started_step->command.verb, "new-milestone");
    EXPECT_TRUE(r.started_step->turn_ended);
  });
}

// A clock whose sleeps end only when the test lets them.
struct GatedSleep {
  // One value sent lets one sleep end, whatever length was asked for.
  std::shared_ptr<rt::Channel<int>> gate = std::make_shared<rt::Channel<int>>(16);
  // Time runs as usual and the sleeps alone are gated. The lambda copies the pointer, so the
  // channel lives on for a sleep that outlasts this object.
  ChainClock clock() {
    auto g = gate;
    return ChainClock{[] { return std::chrono::steady_clock::now(); },
                      [g](std::chrono::milliseconds) { return wait(g); }};
  }
  // A static coroutine that takes the pointer by value, so its frame keeps the channel alive while
  // suspended. Captures of a lambda coroutine would not be held in the frame.
  static rt::Task<void> wait(std::shared_ptr<rt::Channel<int>> g) { (void)co_await g->receive(); }
};

TEST_F(ChainRunTest, UsageResetRecheckArmsOnceAndFollowsTheChain) {
  GatedSleep sleep;
  registry_->set_clock(sleep.clock());
  // Time stands still at this second. The unix clock answers in milliseconds, hence the factor
  // 1000, while resets_at is in seconds.
  const std::int64_t now_s = 1'800'000'000;
  registry_->set_unix_clock([now_s] { return now_s * 1000; });
  const auto stop_at_limit = [&](std::string project, std::int64_t resets_at) {
    with_chain_record(*registry_, project, [&](ChainRecord& r) {
      stop::UsageLimit limit;
      limit.account = "me";
      limit.resets_at = resets_at;
      limit.verb = "plan-phase";
      limit.phase = "3";
      r.state = chain_state::Stopped{limit};
      r.check_input = folder();
    });
    // Publishing the stop is what arms the recheck, so the record has to be written first.
    publish_chain_snapshot(*registry_, project);
  };
  const auto outcomes = [&](std::string_view project) {
    std::vector<std::string> out;
    for (const auto& t : traces("gsd_usage_reset_recheck"))
      if (t.details.at("project_id").as_string() == project)
        out.push_back(std::string(t.details.at("outcome").as_string()));
    return out;
  };

  // A recheck is due 5 s after the reset: a reset 6 s ago is 1 s overdue, one 4 s ago still has 1
  // s to go.
  stop_at_limit("p2", now_s - 6);  // due 1 s ago: nothing armed
  EXPECT_TRUE(outcomes("p2").empty());

  stop_at_limit("p1", now_s - 4);  // due in 1 s
  stop_at_limit("p1", now_s - 4);  // the same stop arms once
  EXPECT_EQ(outcomes("p1"), std::vector<std::string>{"armed"});

  // The user stops the chain before the timer fires.
  record([](ChainRecord& r) { r.state = chain_state::Stopped{stop::ByUser{}}; });
  // Lets the armed sleep end. The chain no longer stands at the limit, so the recheck reports
  // moved-on and leaves the user's stop alone.
  ASSERT_TRUE(sleep.gate->try_send(1));
  ASSERT_TRUE(qb::test::eventually([&] { return outcomes("p1").size() == 2; }));
  EXPECT_EQ(outcomes("p1"), (std::vector<std::string>{"armed", "moved-on"}));

  // Still at the limit when the timer fires: the gate passes and the check runs.
  throw_in_step_ = true;
  stop_at_limit("p1", now_s + 60);
  ASSERT_TRUE(sleep.gate->try_send(1));
  ASSERT_TRUE(qb::test::eventually([&] {
    auto s = gsd_chain_snapshot(*registry_, "p1");
    return std::holds_alternative<chain_state::Stopped>(s.state) &&
           std::holds_alternative<stop::RouterFailed>(
               std::get<chain_state::Stopped>(s.state).reason);
  }));
  // Two timers with two entries each. The first had already fired, so it did not keep the second
  // from being armed.
  EXPECT_EQ(outcomes("p1"), (std::vector<std::string>{"armed", "moved-on", "armed", "checked"}));
}

TEST_F(ChainRunTest, AResetTimeFarAheadSleepsNoLongerThanTheTimerCanCount) {
  // Receives the length of each sleep the recheck asks for, so the test can judge it without
  // waiting.
  auto asked = std::make_shared<rt::Channel<std::chrono::milliseconds>>(4);
  registry_->set_clock(ChainClock{[] { return std::chrono::steady_clock::now(); },
                                  [asked](std::chrono::milliseconds d) -> rt::Task<void> {
                                    (void)asked->try_send(d);
                                    // Nothing is sent to this channel, so the sleep does not end
                                    // and no check runs.
                                    return GatedSleep::wait(std::make_shared<rt::Channel<int>>(1));
                                  }});
  registry_->set_unix_clock([] { return std::int64_t{1'800'000'000'000}; });
  // The first reset is an ordinary 60 s ahead. The second fits in 64 bits as milliseconds, 10^17,
  // but not as nanoseconds, 10^23. The largest value overflows as soon as it is multiplied by
  // 1000, so the cap has to come before that.
  for (std::int64_t resets_at : {std::int64_t{1'800'000'060}, std::int64_t{100'000'000'000'000},
                                 std::numeric_limits<std::int64_t>::max()}) {
    with_chain_record(*registry_, "p1", [&](ChainRecord& r) {
      stop::UsageLimit limit;
      limit.resets_at = resets_at;
      r.state = chain_state::Stopped{limit};
    });
    publish_chain_snapshot(*registry_, "p1");
    auto d = rt::block_on(asked->receive());
    ASSERT_TRUE(d) << resets_at;
    // The wait runs past the reset by the 5 s margin, so even the nearest one is longer than the
    // bare 60'000 ms.
    EXPECT_GT(d->count(), 60'000) << resets_at;
    // The sleep becomes a timer of the steady clock, which counts nanoseconds.
    EXPECT_LE(*d, std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::duration::max()))
        << resets_at;
  }
}

TEST_F(ChainRunTest, HandoffStartsTheNextStageOnlyWhenAutonomous) {
  // Begins a check as a finished stage would. Idle is set first because the earlier round left the
  // chain waiting, stopped or running, and the result is dereferenced on the understanding that
  // the check is allowed.
  const auto finished_check = [&] {
    return with_chain_record(*registry_, "p1", [&](ChainRecord& r) {
      r.state = chain_state::Idle{};
      return *begin_chain_check(r, registry_->admission(), "p1", folder());
    });
  };
  // Balanced: the chain waits with the next step.
  rt::block_on(stage_handoff(registry_, finished_check()));
  EXPECT_TRUE(
      std::holds_alternative<chain_state::Waiting>(gsd_chain_snapshot(*registry_, "p1").state));
  // Waiting for the user is not a handoff, so no trace is written for it.
  EXPECT_TRUE(traces("gsd_stage_handoff").empty());
  EXPECT_FALSE(launched());

  // Autonomous, a seat without an intact kit: versionMismatch.
  level_ = agents::PermissionLevel::Autonomous;
  // copilot has no kit installed. The step at hand, new-milestone, belongs to the discuss seat,
  // yet the unfit Verify seat is enough to stop the chain before a launch.
  seats_.seats[static_cast<std::size_t>(StageSeat::Verify)] = "copilot";
  rt::block_on(stage_handoff(registry_, finished_check()));
  auto s = gsd_chain_snapshot(*registry_, "p1");
  ASSERT_TRUE(std::holds_alternative<chain_state::Stopped>(s.state));
  EXPECT_TRUE(std::holds_alternative<stop::VersionMismatch>(
      std::get<chain_state::Stopped>(s.state).reason));
  EXPECT_FALSE(launched());

  // Autonomous with every seat intact: handed off and started.
  seats_ = default_seats();
  rt::block_on(stage_handoff(registry_, finished_check()));
  // One trace after three rounds: neither the waiting nor the refused one counted as a handoff.
  EXPECT_EQ(traces("gsd_stage_handoff").size(), 1u);
  EXPECT_TRUE(launched());
  s = gsd_chain_snapshot(*registry_, "p1");
  EXPECT_TRUE(std::holds_alternative<chain_state::Running>(s.state)) << json::to_string(s.state);
}

// The check that follows a stage's finished turn, as the chain hands it on.
class FinishedStageTest : public ChainRunTest {
 protected:
  // apply_stage_outcome does not run the next check itself. It queues a Handoff that carries the
  // check's request, which is taken from the log and run here. The stage id is read first because
  // the outcome has to name the stage it belongs to.
  void finish_current_stage() {
    const std::string stage = record([](ChainRecord& r) { return r.current_stage->stage_id; });
    const std::size_t before = follow_ups_->taken().size();
    apply_stage_outcome(registry_, "p1", stage, turn_outcome::Finished{});
    auto entries = follow_ups_->taken();
    // taken() keeps earlier entries, so the new one is found by comparing with the count from
    // before.
    ASSERT_EQ(entries.size(), before + 1);
    ASSERT_EQ(entries.back().kind, FollowUpLog::Kind::Handoff);
    rt::block_on(stage_handoff(registry_, *entries.back().request));
  }
  ChainState state() { return gsd_chain_snapshot(*registry_, "p1").state; }
};

TEST_F(FinishedStageTest, NewProjectThatLeftOnlyItsProjectFileWaitsForTheUsersAnswer) {
  StageMeta meta;
  meta.seat = "discuss";
  meta.agent_id = "claude";
  meta.verb = "new-project";
  meta.command = "/gsd-new-project";
  start(StageStartRequest{"p1", folder(), "new-project", meta, std::nullopt, host_});
  // SetUp left PROJECT.md and no roadmap. Those files alone would lead to new-milestone, but the
  // stage's recorded verb, new-project, turns them into a stop.
  finish_current_stage();
  const ChainState want = chain_state::Stopped{
      stop::DidNotMove{"/gsd-new-project", "GSD is waiting for your answer in the chat"}};
  EXPECT_EQ(state(), want) << json::to_string(state());
}

TEST_F(FinishedStageTest, ACompletedMilestoneIsComparedWithTheOneItWasDecidedWith) {
  env_.planning("ROADMAP.md", "# Roadmap\n\n## Phase 1: One\n");
  env_.planning("STATE.md", "# State\n");
  // The kit still reports the milestone it was asked to complete.
  env_.scenario(
      R"({"init manager --raw":{"stdout":"{\"phases\":[{\"number\":\"1\",\"disk_status\":\"complete\",\"plan_count\":1,\"summary_count\":1}],\"recommended_actions\":[],\"all_complete\":true,\"milestone_version\":\"v1.2\"}"}})");
  // Autonomous lets the handoff start the stage by itself, so the milestone in its command can be
  // read from the record.
  level_ = agents::PermissionLevel::Autonomous;
  rt::block_on(stage_handoff(registry_, record([&](ChainRecord& r) {
                               return *begin_chain_check(r, registry_->admission(), "p1", folder());
                             })));
  ASSERT_TRUE(std::holds_alternative<chain_state::Running>(state())) << json::to_string(state());
  EXPECT_EQ(record([](ChainRecord& r) { return r.current_stage->meta.command; }),
            "/gsd-complete-milestone v1.2");

  // Balanced again, so the next decision stays in Waiting where it can be read, instead of being
  // launched.
  level_ = agents::PermissionLevel::Balanced;
  finish_current_stage();
  const ChainSnapshot after = gsd_chain_snapshot(*registry_, "p1");
  ASSERT_TRUE(std::holds_alternative<chain_state::Waiting>(after.state))
      << json::to_string(after.state);
  // The kit still reports v1.2 as all complete, which by itself would lead to complete-milestone
  // once more. The finished stage was started for that same v1.2, so the chain takes it as done
  // and goes on to new-milestone.
  EXPECT_EQ(std::get<chain_state::Waiting>(after.state).command, "/gsd-new-milestone");
}

TEST_F(ChainRunTest, StopCancelSendsOneCancelAndStopNowMarksTheStage) {
  record([](ChainRecord& r) {
    r.state = chain_state::Running{};
    CurrentStage stage;
    stage.stage_id = "s1";
    stage.session_id = "sess-1";
    stage.marks.stop_cancel_armed = true;
    r.current_stage = stage;
  });
  // This call uses up the armed mark. The same call below finds it gone, sends nothing and logs
  // the skip, which is why the capture starts between the two.
  rt::block_on(stage_stop_cancel(registry_, "p1", "s1", "sess-1"));
  qb::test::LogCapture log;
  rt::block_on(stage_stop_cancel(registry_, "p1", "s1", "sess-1"));
  EXPECT_EQ(traces("gsd_stage_stop_cancel").size(), 1u);
  EXPECT_EQ(std::ranges::count(host_->calls(), std::string("cancel sess-1")), 1);
  EXPECT_EQ(qb::test::LogCapture::count(log.text(), "gsd stage: stop cancel skipped"), 1u);

  // Stop now of a stage whose session is still starting: the stop waits for it.
  record([](ChainRecord& r) {
    r.current_stage->stage_id = "s2";
    r.current_stage->session_id.reset();
    r.current_stage->marks = StageMarks{};
  });
  // A stage id that is not the current one is refused and leaves no trace. Asking twice for s2
  // succeeds both times, with the second answered as already stopping.
  EXPECT_FALSE(rt::block_on(gsd_stage_stop_now(registry_, "p1", "other")));
  EXPECT_TRUE(rt::block_on(gsd_stage_stop_now(registry_, "p1", "s2")));
  EXPECT_TRUE(rt::block_on(gsd_stage_stop_now(registry_, "p1", "s2")));
  auto now = traces("gsd_stage_stop_now");
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].details.at("decision").as_string(), "stopping");
  EXPECT_EQ(now[1].details.at("decision").as_string(), "already_stopping");
  record([](ChainRecord& r) {
    // The stop is held in two places: as a mark on the stage, for the launch to pick up, and in
    // the Running state itself.
    EXPECT_TRUE(r.current_stage->marks.stop_pending);
    EXPECT_TRUE(std::get<chain_state::Running>(r.state).stop_requested);
  });
}

TEST_F(ChainRunTest, ALateStopCancelOfAnEarlierStageLeavesTheCurrentStagesCancelArmed) {
  // The current stage's own cancel is armed: a stop arrived while it launched.
  record([](ChainRecord& r) {
    chain_state::Running running;
    running.stop_requested = true;
    r.state = running;
    CurrentStage stage;
    stage.stage_id = "s2";
    stage.session_id = "sess-2";
    stage.marks.stop_cancel_armed = true;
    r.current_stage = stage;
  });
  // The late cancel names s1 while s2 is current. It must neither send a cancel nor use up the
  // mark, and the call after it proves the mark is still armed.
  rt::block_on(stage_stop_cancel(registry_, "p1", "s1", "sess-1"));
  rt::block_on(stage_stop_cancel(registry_, "p1", "s2", "sess-2"));
  EXPECT_EQ(host_->calls(), std::vector<std::string>{"cancel sess-2"});
}

TEST_F(ChainRunTest, RunningTheWaitingStep) {
  const std::uint64_t id = wait_for_decision();
  // A stale decision runs a fresh check.
  auto stale = rt::block_on(run_waiting_step(registry_, "p1", folder(), id + 7));
  ASSERT_TRUE(stale);
  // The fresh check finds the same step but gives it a new id, so from here on the caller has to
  // name id + 1.
  EXPECT_EQ(std::get<chain_state::Waiting>(stale->state).decision_id, id + 1);
  EXPECT_EQ(chain_status_of(*stale),
            ChainStatus(chain_status::Waiting{id + 1, "new-milestone", "", "claude"}));
  EXPECT_FALSE(launched());

  // A send-back holds the project: the step cannot start.
  {
    // The lease lasts to the end of this block. The refused start does not use the decision up, so
    // the same id + 1 is accepted once the lease is gone.
    auto lease = AdmissionMarks::workspace_lease(registry_->admission(), "p1", false);
    auto held = rt::block_on(run_waiting_step(registry_, "p1", folder(), id + 1));
    ASSERT_FALSE(held);
    EXPECT_TRUE(held.error().starts_with("quillbark:send-back-turn:")) << held.error();
  }

  // The same decision and the same step start at once.
  auto started = rt::block_on(run_waiting_step(registry_, "p1", folder(), id + 1));
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(std::holds_alternative<chain_state::Running>(started->state));
  EXPECT_TRUE(launched());
}

TEST(UseWorktreesRead, ValuesAndTheKitsDefault) {
  struct Case {
    // Either the raw output of the kit or the text of its error.
    std::expected<std::string, std::string> read;
    UseWorktrees want;
  };
  // Quotes and a trailing newline around a value are accepted. A missing key gives True, the kit's
  // default, but only if the error names workflow.use_worktrees: the same message about another
  // key gives None, as does a value such as yes.
  const Case cases[] = {
      {std::string("\"true\"\n"), UseWorktrees::True},
      {std::string("false"), UseWorktrees::False},
      {std::string("yes"), UseWorktrees::None},
      {std::unexpected(std::string("GSD stopped: Error: Key not found: workflow.use_worktrees")),
       UseWorktrees::True},
      {std::unexpected(std::string("Error: Key not found: workflow.other")), UseWorktrees::None},
  };
  for (const auto& c : cases) EXPECT_EQ(use_worktrees_from(c.read), c.want);
}

TEST_F(ChainRunTest, UseWorktreesAsTheKitAnswersIt) {
  struct Case {
    std::string config;
    UseWorktrees want;
  };
  const Case cases[] = {
      {R"({"workflow":{}})", UseWorktrees::True},  // the kit's default
      {R"({"workflow":{"use_worktrees":"true"}})", UseWorktrees::True},
      {R"({"workflow":{"use_worktrees":false}})", UseWorktrees::False},
      {R"({"workflow":{"use_worktrees":"sometimes"}})", UseWorktrees::None},
  };
  // The file is rewritten between reads, so an answer kept from an earlier round would show up as
  // a wrong value.
  for (const auto& c : cases) {
    env_.planning("config.json", c.config);
    EXPECT_EQ(rt::block_on(read_use_worktrees(registry_, env_.project(), "p1")), c.want)
        << c.config;
  }

  // No seated program has the kit at the pinned version.
  installs_[0] = {"claude", env_.kit(), "1.18.0", 1};
  installs_[2] = {"cursor", env_.kit(), "1.20.0", 2};
  // cursor is seated so that its kit is looked at too: 1.20.0 misses the pin of 1.19.0 just as
  // 1.18.0 does, so a newer kit is no substitute.
  seats_.seats[static_cast<std::size_t>(StageSeat::Execute)] = "cursor";
  auto router = open_kit_router(*registry_, "p1");
  ASSERT_FALSE(router);
  EXPECT_EQ(router.error(), "no installed GSD is at the version Quillbark needs");
  // A router that cannot be opened gives None, not the True of a missing key, since the kit was
  // not there to answer.
  EXPECT_EQ(rt::block_on(read_use_worktrees(registry_, env_.project(), "p1")), UseWorktrees::None);
}

TEST_F(ChainRunTest, UseWorktreesIsNotAskedDuringACheck) {
  env_.planning("config.json", R"({"workflow":{"use_worktrees":false}})");
  EXPECT_EQ(rt::block_on(read_use_worktrees(registry_, env_.project(), "p1")), UseWorktrees::False);
  // The read above shows that the kit can answer, and its calls are the mark to compare with.
  const auto calls_before = env_.calls();
  record([](ChainRecord& r) { r.state = chain_state::Checking{}; });
  // None here means the kit was not asked, not that the setting is off: the file still says false.
  EXPECT_EQ(rt::block_on(read_use_worktrees(registry_, env_.project(), "p1")), UseWorktrees::None);
  EXPECT_EQ(env_.calls(), calls_before);
}

}  // namespace
}  // namespace qb::gsd
