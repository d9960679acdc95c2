/*
 * Ends the turns of started stages in different ways and checks whether the chain hands over,
 * holds the result, sends more text or stops. Tests enter at several depths: with a ready outcome,
 * with a result event, or through the end of the process or session. Conditions such as background
 * tasks, a user message or a start description are written into the chain record after the start
 * and before the outcome, which is when they are looked at. Texts, expired holds and cancels come
 * from chain tasks and are waited for with eventually, while direct state changes are read at
 * once.
 */
#include "gsd/chain/stage_turn_end.h"

#include <gtest/gtest.h>

#include "agents/session_observer.h"
#include "core/managed_state.h"
#include "gsd/chain/chain_session_observer.h"
#include "gsd/chain/registry.h"
#include "gsd/chain/typed_stage.h"
#include "stage_fixture.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace qb::gsd {
namespace {

using test_support::StageFixture;

class StageTurnEndTest : public StageFixture {
 protected:
  // Reads the current stage without a check, so it suits only starts that get as far as recording
  // one.
  std::string start_stage(std::string step_line) {
    return start(request("claude", std::move(step_line))).current_stage->stage_id;
  }
  ChainSnapshot snapshot() { return gsd_chain_snapshot(*registry_, "p1"); }
  // Enters below the tap and the event JSON, with the outcome already decided.
  void apply(const std::string& stage, StageTurnOutcome outcome) {
    apply_stage_outcome(registry_, "p1", stage, std::move(outcome));
  }
  // Counts over the whole test and not since the last call: a test with two handoffs sees 1 and
  // later 2.
  std::size_t handoffs() {
    return std::ranges::count_if(follow_ups_->taken(), [](const FollowUpLog::Entry& e) {
      return e.kind == FollowUpLog::Kind::Handoff;
    });
  }
  // The fallback is not JSON, so it cannot match an expected reason by accident.
  static std::string stopped_json(const ChainSnapshot& s) {
    const auto* stopped = std::get_if<chain_state::Stopped>(&s.state);
    return stopped ? json::to_string(stopped->reason) : "not stopped";
  }
};

TEST_F(StageTurnEndTest, AResultWaitingOnBackgroundTasksIsAppliedWhenTheProcessEnds) {
  qb::test::LogCapture log;
  const std::string stage = start_stage("execute-phase 3");
  // With two background tasks open, a finished turn is held: the chain stays Running and nothing
  // is handed off.
  record([](ChainRecord& r) { r.current_stage->background_tasks = 2; });
  apply(stage, turn_outcome::Finished{});
  EXPECT_TRUE(std::holds_alternative<chain_state::Running>(snapshot().state));
  EXPECT_EQ(handoffs(), 0u);

  // The process ends with no result of its own. The held Finished is used, where a stage without a
  // held result would become a seat failure, and the task count goes back to 0.
  end_stage_turn(registry_, "p1", stage, std::nullopt, false);
  ChainSnapshot s = snapshot();
  EXPECT_EQ(s.state, ChainState{chain_state::Checking{}});
  EXPECT_EQ(s.current_stage->outcome, StageOutcome{outcome::Finished{}});
  EXPECT_EQ(s.current_stage->background_tasks, 0u);
  EXPECT_EQ(handoffs(), 1u);
  const std::string text = log.text();
  EXPECT_EQ(qb::test::LogCapture::count(text, "\"background_tasks\":2,\"outcome\":\"held\""), 1u);
  EXPECT_EQ(qb::test::LogCapture::count(text, "\"outcome\":\"applied_on_process_end\""), 1u);
}

TEST_F(StageTurnEndTest, AFinishedDiscussionWithAnEmptyBibleIsNudgedOnce) {
  qb::test::LogCapture log;
  const std::string stage = start_stage("discuss-phase 3");
  const Error in_flight(ErrorKind::InvalidInput, ErrorCode::TurnInFlight,
                        "a turn is still running");
  // Two refusals for a turn in flight, then the host's default success: three texts in all, of
  // which the third gets through.
  host_->text_answers = {std::unexpected(in_flight), std::unexpected(in_flight)};
  apply(stage, turn_outcome::Finished{});
  ASSERT_TRUE(qb::test::eventually([&] { return host_->texts().size() == 3; }));
  EXPECT_EQ(host_->texts()[2], kDesignNudgeText);
  // Pins the length of the nudge, so a change to its wording has to change this number too.
  EXPECT_EQ(kDesignNudgeText.size(), 411u);
  // The host notes a text before the chain has dealt with the answer, so the count of texts alone
  // does not show that the send was completed.
  ASSERT_TRUE(qb::test::eventually([&] { return log.count_so_far("\"outcome\":\"sent\"") == 1; }));
  EXPECT_TRUE(std::holds_alternative<chain_state::Running>(snapshot().state));

  // The first result was spent on the nudge and left the stage running. The second one ends the
  // stage although nothing else has changed, and no fourth text follows.
  apply(stage, turn_outcome::Finished{});
  EXPECT_EQ(snapshot().state, ChainState{chain_state::Checking{}});
  EXPECT_EQ(handoffs(), 1u);
  EXPECT_EQ(host_->texts().size(), 3u);
}

TEST_F(StageTurnEndTest, AResultHeldForTheUsersMessageIsAppliedWhenTheHoldExpires) {
  qb::test::LogCapture log;
  const std::string stage = start_stage("execute-phase 3");
  // A user message in the record makes the chain hold the result instead of handing off at once.
  record([](ChainRecord& r) { r.user_message = true; });
  apply(stage, turn_outcome::Finished{});
  ASSERT_TRUE(qb::test::eventually([&] { return handoffs() == 1; }));
  // The handoff must not come before the hold has run out on the fixture's clock; afterwards both
  // the message flag and the held stage id are cleared.
  EXPECT_GE(clock_->elapsed(), kUserHold);
  record([](ChainRecord& r) {
    EXPECT_FALSE(r.user_message);
    EXPECT_FALSE(r.held_stage_id);
  });
  const std::string text = log.text();
  EXPECT_EQ(qb::test::LogCapture::count(text, "\"outcome\":\"held_for_user_message\""), 1u);
  EXPECT_EQ(qb::test::LogCapture::count(text, "\"outcome\":\"user_hold_expired\""), 1u);
}

TEST_F(StageTurnEndTest, UnfinishedAndFailedTurnsStopTheChain) {
  // The same interrupted turn has two readings: with a stop requested it is the user's stop,
  // without one the command did not move. A failed turn keeps its own error text.
  struct Case {
    StageTurnOutcome outcome;
    bool stop_requested;
    std::string expected;
  };
  const Case cases[] = {
      {turn_outcome::DidNotFinish{"interrupted"}, true, R"({"kind":"byUser"})"},
      {turn_outcome::DidNotFinish{"interrupted"}, false,
       R"({"kind":"didNotMove","command":"/gsd-execute-phase 3","detail":"interrupted"})"},
      {turn_outcome::Failed{"The step ended with an error."}, false,
       R"({"kind":"seatFailed","seat":"plan","agentId":"claude","command":"/gsd-execute-phase 3","error":"The step ended with an error."})"},
  };
  for (const Case& c : cases) {
    // Each case starts a stage on the chain the case before it stopped, so this also relies on a
    // stopped chain accepting a new start.
    const std::string stage = start_stage("execute-phase 3");
    if (c.stop_requested)
      record([](ChainRecord& r) {
        // std::get throws unless the chain is Running, which the start just above has made it.
        std::get<chain_state::Running>(r.state).stop_requested = true;
        r.current_stage->marks.stop_cancel_armed = true;
      });
    apply(stage, c.outcome);
    ChainSnapshot s = snapshot();
    EXPECT_EQ(stopped_json(s), c.expected);
    EXPECT_FALSE(s.current_stage->turn_running);
  }
  // The chain still shows the last case here, the failed turn.
  EXPECT_EQ(snapshot().current_stage->outcome,
            StageOutcome{outcome::Failed{"The step ended with an error."}});
}

TEST_F(StageTurnEndTest, AProcessEndWithoutAResultIsASeatFailure) {
  const std::string stage = start_stage("execute-phase 3");
  // Neither a result nor an error was seen for this stage, so the failure gets the general
  // sentence.
  end_stage_turn(registry_, "p1", stage, std::nullopt, false);
  EXPECT_EQ(
      stopped_json(snapshot()),
      R"({"kind":"seatFailed","seat":"plan","agentId":"claude","command":"/gsd-execute-phase 3","error":"The step ended without a result."})");

  const std::string second = start_stage("execute-phase 3");
  // A remembered error text takes the place of the general sentence and is trimmed: "  API Error:
  // overloaded " becomes "API Error: overloaded".
  record([](ChainRecord& r) { r.last_error_text = "  API Error: overloaded "; });
  end_stage_turn(registry_, "p1", second, std::nullopt, false);
  const ChainSnapshot after = snapshot();
  const auto& failed =
      std::get<stop::SeatFailed>(std::get<chain_state::Stopped>(after.state).reason);
  EXPECT_EQ(failed.error, "API Error: overloaded");

  // A result after the stage's end changes nothing.
  apply(second, turn_outcome::Finished{});
  EXPECT_EQ(handoffs(), 0u);
}

TEST_F(StageTurnEndTest, AWaiterTakesTheResultInsteadOfTheChain) {
  const std::string stage = start_stage("execute-phase 3");
  // The waiter is registered under the stage's id, and the map is guarded by its own mutex, apart
  // from the chain record.
  auto [sender, receiver] = rt::OneShot<std::optional<std::string>>::make();
  {
    std::lock_guard lock(registry_->result_waiters_mutex);
    registry_->result_waiters.emplace(stage, std::move(sender));
  }
  // Without a waiter this outcome would stop the chain as a command that did not move. Here its
  // detail goes to the waiter and the chain stays Running.
  apply(stage, turn_outcome::DidNotFinish{"requiresAction"});
  auto got = rt::block_on(receiver.wait());
  // The outer optional tells whether anything was delivered, the inner one whether that was a
  // text; both must be set before the double dereference.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "requiresAction");
  EXPECT_TRUE(std::holds_alternative<chain_state::Running>(snapshot().state));
}

TEST_F(StageTurnEndTest, TheStartDescriptionIsSentIntoTheFirstStageOrFailsIt) {
  qb::test::LogCapture log;
  const std::string stage = start_stage("execute-phase 3");
  // The description names the stage it belongs to, so it has to be set after the start has given
  // out the id. Its 12 characters are the 12 bytes expected in the log.
  record([&](ChainRecord& r) { r.start_description = StartDescription{stage, "a snake game"}; });
  apply(stage, turn_outcome::Finished{});
  ASSERT_TRUE(qb::test::eventually([&] { return host_->texts().size() == 1; }));
  EXPECT_EQ(host_->texts()[0], "a snake game");
  ASSERT_TRUE(
      qb::test::eventually([&] { return log.count_so_far("\"bytes\":12,\"outcome\":\"sent\"") == 1; }));

  const std::string never = start_stage("execute-phase 3");
  record([&](ChainRecord& r) {
    // With no session id there is nowhere to send the text. The host is not at fault here, and the
    // failure says that the chat was not ready.
    r.current_stage->session_id.reset();
    r.start_description = StartDescription{never, "a snake game"};
  });
  apply(never, turn_outcome::Finished{});
  ASSERT_TRUE(qb::test::eventually(
      [&] { return std::holds_alternative<chain_state::Stopped>(snapshot().state); }));
  EXPECT_EQ(
      std::get<stop::SeatFailed>(std::get<chain_state::Stopped>(snapshot().state).reason).error,
      "your description could not be sent to GSD: the chat never became ready");
}

// Only a refusal coded as a turn in flight is tried again, however its
// sentence reads; the user sees the last refusal as the command line shows it.
TEST_F(StageTurnEndTest, OnlyARefusalCodedAsATurnInFlightIsTriedAgain) {
  const Error in_flight(ErrorKind::InvalidInput, ErrorCode::TurnInFlight,
                        "a turn is still running on this session, retry when it finishes");
  // tries is the number of texts the host must see, and an empty error marks the case where the
  // text gets through in the end.
  struct Case {
    std::string name;
    std::deque<HostSent> answers;
    std::size_t tries;
    std::string error;
  };
  // The first case refuses as often as the chain tries, so the last refusal is the one reported. A
  // coded error is shown with its code in front of the message, which is why the uncoded one can
  // read just like it and must still be tried once.
  const Case cases[] = {
      {"in flight until the tries run out",
       std::deque<HostSent>(kSendTries, std::unexpected(in_flight)), kSendTries,
       "your description could not be sent to GSD: quillbark:turn-in-flight: a turn is still "
       "running on this session, retry when it finishes"},
      {"in flight, then sent", {std::unexpected(in_flight), HostSent{}}, 2, ""},
      {"the code's words without the code",
       {std::unexpected(Error(ErrorKind::InvalidInput, "quillbark:turn-in-flight: typed by hand"))},
       1,
       "your description could not be sent to GSD: quillbark:turn-in-flight: typed by hand"},
      {"another code",
       {std::unexpected(Error(ErrorKind::InvalidInput, ErrorCode::SessionEnded, "it ended"))},
       1,
       "your description could not be sent to GSD: quillbark:session-ended: it ended"},
  };
  qb::test::LogCapture log;
  constexpr std::string_view kSent = "\"bytes\":12,\"outcome\":\"sent\"";
  for (const Case& c : cases) {
    // The host collects texts over all cases, so each case counts from where the last one ended:
    // with 2 tries the total grows by 2.
    const std::size_t before = host_->texts().size();
    host_->text_answers = c.answers;
    const std::string stage = start_stage("execute-phase 3");
    record([&](ChainRecord& r) { r.start_description = StartDescription{stage, "a snake game"}; });
    apply(stage, turn_outcome::Finished{});
    ASSERT_TRUE(qb::test::eventually([&] { return host_->texts().size() == before + c.tries; }))
        << c.name;
    if (c.error.empty()) {
      // The log also runs over all cases. Waiting for exactly 1 works because a single case sends
      // its text; a second one would need a count relative to its start.
      ASSERT_TRUE(qb::test::eventually([&] { return log.count_so_far(kSent) == 1; })) << c.name;
      EXPECT_TRUE(std::holds_alternative<chain_state::Running>(snapshot().state)) << c.name;
      // The sent description left the stage running, so another result finishes it before the next
      // case starts its stage.
      apply(stage, turn_outcome::Finished{});
      continue;
    }
    ASSERT_TRUE(qb::test::eventually([&] {
      return std::holds_alternative<chain_state::Stopped>(snapshot().state);
    })) << c.name;
    EXPECT_EQ(
        std::get<stop::SeatFailed>(std::get<chain_state::Stopped>(snapshot().state).reason).error,
        c.error)
        << c.name;
    // Counted again after the stop, to show that no further try was made once the chain had given
    // up.
    EXPECT_EQ(host_->texts().size(), before + c.tries) << c.name;
  }
}

// The session reader asks after each result whether the chain keeps the
// session for a next turn; a kept session that gets nothing more is ended.
TEST_F(StageTurnEndTest, AStageSessionIsKeptForWhatTheChainSendsAfterItsResult) {
  // The fake host gives each launch the session id "sess-1", so both helpers cover every stage of
  // this test and the cancels add up from 0 to 2.
  const auto kept = [&] { return stage_session_kept(registry_, "sess-1"); };
  const auto cancels = [&] { return std::ranges::count(host_->calls(), "cancel sess-1"); };
  const events::ResultEvent success{};

  // The start description goes in and the session's next result ends the stage.
  std::string stage = start_stage("execute-phase 3");
  record([&](ChainRecord& r) { r.start_description = StartDescription{stage, "a snake game"}; });
  // This result triggers the description, so the session has to stay open for another turn. The
  // next result finds nothing left to send and ends the stage, and no cancel is needed.
  stage_turn_outcome_of(registry_, "p1", stage, success);
  EXPECT_TRUE(kept());
  ASSERT_TRUE(qb::test::eventually([&] { return host_->texts().size() == 1; }));
  EXPECT_TRUE(kept());
  stage_turn_outcome_of(registry_, "p1", stage, success);
  EXPECT_FALSE(kept());
  EXPECT_EQ(handoffs(), 1u);
  EXPECT_EQ(cancels(), 0);

  // A description that cannot be sent ends the kept session with the chain.
  stage = start_stage("execute-phase 3");
  // The refusal does not carry the turn-in-flight code, so one try decides it.
  host_->text_answers = {std::unexpected(Error(ErrorKind::Unavailable, "the session has ended"))};
  record([&](ChainRecord& r) { r.start_description = StartDescription{stage, "a snake game"}; });
  stage_turn_outcome_of(registry_, "p1", stage, success);
  // The reads after this wait do not wait themselves: the chain must be stopped and the session no
  // longer kept by the time the cancel reaches the host.
  ASSERT_TRUE(qb::test::eventually([&] { return cancels() == 1; }));
  EXPECT_FALSE(kept());
  EXPECT_EQ(
      stopped_json(snapshot()),
      R"({"kind":"seatFailed","seat":"plan","agentId":"claude","command":"/gsd-execute-phase 3","error":"your description could not be sent to GSD: the session has ended"})");

  // A result held for the user's message keeps the session until the hold ends.
  stage = start_stage("execute-phase 3");
  record([](ChainRecord& r) { r.user_message = true; });
  stage_turn_outcome_of(registry_, "p1", stage, success);
  // One handoff came from the first part of this test, so the expired hold brings the count to 2.
  ASSERT_TRUE(qb::test::eventually([&] { return handoffs() == 2; }));
  EXPECT_FALSE(kept());
  // Waited for on its own, since the cancel may reach the host later than the handoff is recorded.
  ASSERT_TRUE(qb::test::eventually([&] { return cancels() == 2; }));
}

// The session's teardown reports the stage's end: a session kept for more
// text that goes without a result (it died, or was stopped) ends the stage;
// one that ended at its result hands the stage to the session its text
// starts.
TEST_F(StageTurnEndTest, AKeptSessionThatGoesWithoutItsResultEndsItsStage) {
  ManagedState state;
  // The observers are looked up from the state, so the registry has to be registered there first
  // for a stage end to reach this chain.
  ASSERT_TRUE(register_chain_registry(state, registry_));
  const auto observers = agents::session_observers_of(state);
  const auto kept_stage = [&] {
    const std::string stage = start_stage("execute-phase 3");
    // The mark is set by hand, so the tests need no description or held message to get a kept
    // session.
    record([](ChainRecord& r) { r.current_stage->marks.session_kept = true; });
    return stage;
  };
  // Whether the session was stopped or died makes no difference to the reason: both give the
  // failure for a step without a result.
  for (const bool cancelled : {false, true}) {
    const std::string stage = kept_stage();
    observers->stage_end(
        agents::StageEnd{"p1", stage, "sess-1", cancelled, true, std::nullopt, false});
    EXPECT_EQ(
        stopped_json(snapshot()),
        R"({"kind":"seatFailed","seat":"plan","agentId":"claude","command":"/gsd-execute-phase 3","error":"The step ended without a result."})")
        << cancelled;
  }
  const std::string stage = kept_stage();
  // Apart from the stage id this differs from the first pass of the loop just in the last flag,
  // which is set when the session ended at its result. The chain is then left as it was, ready for
  // the session that the text starts.
  observers->stage_end(agents::StageEnd{"p1", stage, "sess-1", false, true, std::nullopt, true});
  EXPECT_EQ(stopped_json(snapshot()), "not stopped");
}

}  // namespace
}  // namespace qb::gsd
