/*
 * Pins what start_gsd_stage leaves behind when a start succeeds, is refused, is blocked by an
 * earlier stage or is overtaken. Each test prepares the host's answers or the chain record, runs
 * the start to its end and compares the returned snapshot with the host's calls. A refusal comes
 * back as a Stopped state in the snapshot, not as an error of the call. How far a start got is
 * therefore read from the call list, which runs from rotate over open and launch to send.
 */
#include "gsd/chain/stage_start.h"

#include <gtest/gtest.h>

#include "gsd/chain/registry.h"
#include "stage_fixture.h"
#include "support/log_capture.h"

namespace qb::gsd {
namespace {

using test_support::StageFixture;

class StageStartTest : public StageFixture {};

// Null both when the chain is not stopped and when it stopped for another reason. The pointer
// refers into the snapshot, so the snapshot has to outlive it.
const stop::SeatFailed* seat_failure(const ChainSnapshot& s) {
  const auto* stopped = std::get_if<chain_state::Stopped>(&s.state);
  return stopped ? std::get_if<stop::SeatFailed>(&stopped->reason) : nullptr;
}

TEST_F(StageStartTest, AStartRecordsTheStageLaunchesItAndAnnouncesIt) {
  qb::test::LogCapture log;
  ChainSnapshot s = start(request("claude", "plan-phase 3"));

  ASSERT_TRUE(s.current_stage);
  const CurrentStage& stage = *s.current_stage;
  EXPECT_EQ(stage.conversation_id, "conv-1");
  EXPECT_EQ(stage.session_id, "sess-1");
  EXPECT_TRUE(stage.turn_running);
  EXPECT_EQ(stage.origin, StageOrigin::Chain);
  EXPECT_EQ(s.epoch, 1u);
  EXPECT_EQ(s.state, (ChainState{chain_state::Running{"/gsd-plan-phase 3", "plan", "claude"}}));
  // Claude starts bare and is sent the command as the user's text.
  EXPECT_EQ(host_->calls(),
            (std::vector<std::string>{"rotate p1", "open p1 " + stage.stage_id, "launch claude",
                                      "send sess-1 /gsd-plan-phase 3"}));

  auto sent = payloads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].kind, "starting");
  // The start's own announcement carries 0, which leaves the numbers from 1 on to the events of
  // the running stage.
  EXPECT_EQ(sent[0].seq, 0u);
  ASSERT_TRUE(sent[0].stage);
  EXPECT_EQ(sent[0].stage->stage_id, stage.stage_id);
  EXPECT_EQ(sent[1].kind, "session");
  EXPECT_EQ(sent[1].session_id, "sess-1");
  EXPECT_EQ(log.count("\"run_serial\":0,\"stage_id\":\"" + stage.stage_id), 1u);

  // The history row may still be on its way when the start returns; the barrier is waited for so
  // that the count sees it.
  auto barrier = send_history_barrier(*registry_);
  rt::block_on(barrier.wait());
  EXPECT_EQ(count("SELECT COUNT(*) FROM gsd_stage_history WHERE command = '/gsd-plan-phase 3' AND "
                  "outcome = 'running'"),
            1);
}

TEST_F(StageStartTest, ProgramsThatTakeTheCommandAtLaunchAreGivenIt) {
  for (std::string agent : {"copilot", "cursor", "codex"}) {
    // A new host for each program, so the last call and the count of sends belong to this start
    // alone.
    host_ = std::make_shared<test_support::FakeStageHost>();
    start(request(agent, "execute-phase 3"));
    auto calls = host_->calls();
    EXPECT_EQ(calls.back(), "launch " + agent + " /gsd-execute-phase 3");
    EXPECT_EQ(std::ranges::count_if(calls, [](auto& c) { return c.starts_with("send"); }), 0);
  }
}

TEST_F(StageStartTest, AProgramThatCannotTakeAStageStopsTheChainAfterRecordingIt) {
  ChainSnapshot s = start(request("gemini", "plan-phase 3"));
  ASSERT_TRUE(s.current_stage);
  // The stage is recorded but has no turn, because the refusal comes before any launch.
  EXPECT_FALSE(s.current_stage->turn_running);
  const auto* failed = seat_failure(s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, "this CLI cannot take a GSD stage command");
  EXPECT_EQ(failed->agent_id, "gemini");
  for (const auto& call : host_->calls()) EXPECT_FALSE(call.starts_with("launch")) << call;
}

TEST_F(StageStartTest, RefusalsEndInAChainStateWithoutAChat) {
  engine_on_ = true;
  ChainSnapshot engine = start(request("claude", "plan-phase 3"));
  EXPECT_EQ(engine.state, ChainState{chain_state::Stopped{
                              stop::RouterFailed{"the GSD chain runs in shell mode only"}}});
  // The engine check runs at each start, so it has to be off again or the next two cases would
  // stop for the same reason as the first.
  engine_on_ = false;

  StageStartRequest bad = request("claude", "plan-phase 3");
  // The line break would put a second command behind the first; such a command is refused as a
  // whole, not cut at the break.
  bad.meta.command = "/gsd-plan-phase 3\n/gsd-execute-phase 3";
  EXPECT_EQ(start(std::move(bad)).state, ChainState{chain_state::Stopped{stop::Unsendable{}}});

  // The host's error text becomes the failure's text unchanged, and a failed open must not be
  // followed by a launch.
  host_->open_answer = std::unexpected(std::string("create the stage conversation: disk full"));
  ChainSnapshot s = start(request("claude", "plan-phase 3"));
  const auto* failed = seat_failure(s);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, "create the stage conversation: disk full");
  for (const auto& call : host_->calls()) EXPECT_FALSE(call.starts_with("launch")) << call;
}

TEST_F(StageStartTest, APreviousStageBusyForFiveSecondsStopsTheChainBeforeAnyChat) {
  // The earlier stage is written into the record by hand. It needs a session id for the host to be
  // asked about, and its command is the one the stop reason names.
  record([](ChainRecord& r) {
    r.current_stage = CurrentStage{};
    r.current_stage->stage_id = "old";
    r.current_stage->session_id = "old-session";
    r.current_stage->meta.command = "/gsd-discuss-phase 3";
  });
  host_->busy = [](const std::string&) { return kSessionBusy; };
  ChainSnapshot s = start(request("claude", "plan-phase 3"));
  const ChainState expected = chain_state::Stopped{
      stop::DidNotMove{"/gsd-discuss-phase 3", "the previous stage is still running"}};
  EXPECT_EQ(s.state, expected);
  // The wait has to last the full five seconds and may overrun by less than 200 ms, so a longer
  // pause between checks could break the upper bound.
  EXPECT_GE(clock_->elapsed(), std::chrono::milliseconds(5000));
  EXPECT_LT(clock_->elapsed(), std::chrono::milliseconds(5200));
  for (const auto& call : host_->calls()) EXPECT_FALSE(call.starts_with("open")) << call;
}

TEST_F(StageStartTest, AStartOvertakenWhileItsChatOpensRemovesTheChatAndChangesNothing) {
  // The token below carries generation 4 and epoch 2, which match this record when the start
  // begins.
  record([](ChainRecord& r) {
    r.state = chain_state::Checking{};
    r.step_generation = 4;
    r.epoch = 2;
  });
  // Moving the generation to 5 while the chat opens makes the token stale by the time the host
  // answers.
  host_->during_open = [this] { record([](ChainRecord& r) { r.step_generation = 5; }); };
  ChainSnapshot s = start(request("claude", "plan-phase 3", StartToken{4, 2, false}));
  EXPECT_FALSE(s.current_stage);
  EXPECT_EQ(s.epoch, 2u);
  EXPECT_EQ(s.state, ChainState{chain_state::Checking{}});
  // The chat already exists at that point, so it is undone by the id the host gave. Nothing was
  // announced before the token was checked again, hence no payloads.
  EXPECT_EQ(host_->calls().back(), "undo p1 conv-1");
  EXPECT_TRUE(payloads().empty());
  EXPECT_TRUE(follow_ups_->taken().empty());
}

TEST_F(StageStartTest, UnacknowledgedStagesKeepFourWindowsAndSixteenTombstones) {
  qb::test::LogCapture log;
  auto tombstones = [](const ChainRecord& r) {
    return std::ranges::count_if(r.unacked_stages,
                                 [](const UnackedStage& u) { return u.tombstone; });
  };
  // Six stages with nothing acknowledged: four keep their events and 6 - 4 = 2 are reduced to
  // tombstones.
  for (int i = 0; i < 6; ++i) start(request("claude", "plan-phase 3"));
  record([&](ChainRecord& r) {
    EXPECT_EQ(r.unacked_stages.size(), 6u);
    EXPECT_EQ(tombstones(r), 2);
  });
  // With 21 stages in all, 4 windows and 16 tombstones make 20 entries, so one tombstone is
  // dropped and logged once. The newest entry still has its window.
  for (int i = 6; i < 21; ++i) start(request("claude", "plan-phase 3"));
  record([&](ChainRecord& r) {
    EXPECT_EQ(r.unacked_stages.size(), 20u);
    EXPECT_EQ(tombstones(r), 16);
    EXPECT_FALSE(r.unacked_stages.back().tombstone);
  });
  EXPECT_EQ(log.count("gsd stage: a tombstone was dropped unacknowledged"), 1u);
}

}  // namespace
}  // namespace qb::gsd
