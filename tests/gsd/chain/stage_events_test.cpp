/*
 * Feeds lines of event JSON to a stage's tap and checks what comes out on two sides: the payloads
 * the fixture's recording service collected, and the chain record of project p1. A tap is bound to
 * one stage id, so these tests start a stage first and take the id from the returned snapshot. The
 * numbering, the window of kept events and the remembered errors live in the record, not in the
 * tap's caller. The payload test skips the tap and emits straight to an attached sink, to pin the
 * exact JSON.
 */
#include "gsd/chain/stage_events.h"

#include <gtest/gtest.h>

#include "core/events/agent_event.h"
#include "gsd/chain/registry.h"
#include "stage_fixture.h"
#include "support/recording_event_sink.h"

namespace qb::gsd {
namespace {

using test_support::StageFixture;

// The tap takes text, so events are serialized here just as the tests for results and errors do it
// inline.
std::string delta(std::string text) {
  return events::agent_event_to_json(events::AssistantDelta{std::move(text), std::nullopt});
}

class StageEventsTest : public StageFixture {
 protected:
  // The stage id is fixed when the tap is made, so a test can go on calling a tap after another
  // stage has replaced its own.
  std::function<void(std::string_view)> tap_for(const std::string& stage_id) {
    return make_stage_event_tap(registry_, StageTapContext{"p1", stage_id, "claude"});
  }
  // A start emits its own "starting" and "session" payloads; leaving out other kinds makes the
  // counts and sequence numbers begin at the first tapped event.
  std::vector<GsdStageEventPayload> agent_events() {
    std::vector<GsdStageEventPayload> out;
    for (auto& p : payloads())
      if (p.kind == "event") out.push_back(p);
    return out;
  }
};

TEST_F(StageEventsTest, APayloadWritesEveryMemberInOrder) {
  auto sink = std::make_shared<qb::test::RecordingEventSink>();
  // emit_stage_event is given no sink, so the attached one is shared state and has to be detached
  // again.
  events::attach_sink(sink);
  StageMeta meta{.stage_id = "s1",
                 .seat = "plan",
                 .agent_id = "claude",
                 .verb = "plan-phase",
                 .phase = "3",
                 .phase_name = std::nullopt,
                 .command = "/gsd-plan-phase 3",
                 .auto_run = false,
                 .review_lanes = {}};
  emit_stage_event(GsdStageEventPayload{"p1", "s1", 0, "c1", std::nullopt, "claude", "starting",
                                        meta, std::nullopt});
  emit_stage_event(GsdStageEventPayload{"p1", "s1", 4, "c1", "sess", "claude", "event",
                                        std::nullopt, events::AssistantDelta{"hi", std::nullopt}});
  // Detached before the first ASSERT, because a failing ASSERT returns early and would leave the
  // sink attached for later tests.
  events::detach_sink(sink.get());
  auto sent = sink->snapshot();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "quillbark://gsd-stage-event");
  // Empty optionals of the payload and of the stage are written as null, not left out, and
  // auto_run appears under the key "auto".
  EXPECT_EQ(sent[0].second,
            "{\"projectId\":\"p1\",\"stageId\":\"s1\",\"seq\":0,\"conversationId\":\"c1\","
            "\"sessionId\":null,\"agentId\":\"claude\",\"kind\":\"starting\",\"stage\":{"
            "\"stageId\":\"s1\",\"seat\":\"plan\",\"agentId\":\"claude\",\"verb\":\"plan-phase\","
            "\"phase\":\"3\",\"phaseName\":null,\"command\":\"/gsd-plan-phase 3\",\"auto\":false,"
            "\"reviewLanes\":[]},\"event\":null}");
  // Inside the event the rule differs: the delta's empty second member is omitted, so data holds
  // just the text.
  EXPECT_EQ(sent[1].second,
            "{\"projectId\":\"p1\",\"stageId\":\"s1\",\"seq\":4,\"conversationId\":\"c1\","
            "\"sessionId\":\"sess\",\"agentId\":\"claude\",\"kind\":\"event\",\"stage\":null,"
            "\"event\":{\"type\":\"assistantDelta\",\"data\":{\"text\":\"hi\"}}}");
}

TEST_F(StageEventsTest, EventsAreNumberedFromOneAndKeptInAWindowOfTwoThousand) {
  ChainSnapshot s = start(request("claude", "plan-phase 3"));
  const std::string stage_id = s.current_stage->stage_id;
  auto tap = tap_for(stage_id);
  // One more event than the window holds, so exactly one has to fall out of it.
  for (int i = 1; i <= 2001; ++i) tap(delta("line " + std::to_string(i)));
  // Text that does not parse as an event emits nothing and uses up no number: the count stays at
  // 2001.
  tap("not an event");

  auto sent = agent_events();
  ASSERT_EQ(sent.size(), 2001u);
  EXPECT_EQ(sent.front().seq, 1u);
  EXPECT_EQ(sent.front().session_id, "sess-1");
  EXPECT_EQ(sent.back().seq, 2001u);
  // All 2001 events were emitted, but the record keeps 2000 of them: number 1 is gone and the
  // window runs from 2 to 2001. The last number is held both in the unacknowledged entry and in
  // the current stage, and the two must agree.
  record([&](ChainRecord& r) {
    const UnackedStage& entry = r.unacked_stages.back();
    ASSERT_EQ(entry.events.size(), STAGE_EVENT_WINDOW);
    EXPECT_EQ(entry.events.front().seq, 2u);
    EXPECT_EQ(entry.ref.last_seq, 2001u);
    EXPECT_EQ(r.current_stage->last_seq, 2001u);
    EXPECT_TRUE(r.current_stage->turn_started);
  });
}

TEST_F(StageEventsTest, EventsOfAReplacedStageAreDropped) {
  const std::string first = start(request("claude", "plan-phase 3")).current_stage->stage_id;
  auto old_tap = tap_for(first);
  old_tap(delta("before"));
  start(request("claude", "execute-phase 3"));
  // The second start made another stage current, so this tap's stage id no longer matches and
  // "after" is dropped; "before" is the one event left.
  old_tap(delta("after"));
  auto sent = agent_events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].stage_id, first);
}

TEST_F(StageEventsTest, RateLimitsAndErrorsAreRememberedForTheSeatFailure) {
  const std::string stage_id = start(request("claude", "plan-phase 3")).current_stage->stage_id;
  auto tap = tap_for(stage_id);
  // A warning status still lets requests through, so it must leave the usage signal at None even
  // though it carries a reset time.
  tap(R"({"type":"systemEvent","data":{"subtype":"rate_limit_event","raw":{"type":"rate_limit_event","rate_limit_info":{"status":"allowed_warning","resetsAt":1700000000}}}})");
  record([](ChainRecord& r) { EXPECT_EQ(r.usage_signal, UsageSignal::None); });
  tap(R"({"type":"systemEvent","data":{"subtype":"rate_limit_event","raw":{"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1700000000}}}})");
  // The error text is stored with its surrounding blanks trimmed.
  tap(events::agent_event_to_json(events::ErrorEvent{"  overloaded  ", false, std::nullopt}));
  record([](ChainRecord& r) {
    EXPECT_EQ(r.usage_signal, UsageSignal::ReachedWithReset);
    EXPECT_EQ(r.usage_resets_at, 1700000000);
    EXPECT_EQ(r.last_error_text, "overloaded");
  });
  // The turn's failure is then the usage limit the program reported.
  const std::string failed_result =
      R"x({"type":"result","data":{"subtype":{"nonRetryableFailure":{"code":"success",)x"
      R"x("text":"API Error: Request rejected (429)","disposition":"isTheFailure"}},)x"
      R"x("inputTokens":0,"outputTokens":0,"totalCostUsd":0.0,"durationMs":49}})x";
  // The subtype carries the code "success", yet its disposition makes the turn a failure. The
  // stage's outcome keeps the result's own text, while the stop reason is built from the rejected
  // rate limit remembered above, including its reset time.
  tap(failed_result);
  const ChainSnapshot s = gsd_chain_snapshot(*registry_, "p1");
  const auto& stopped = std::get<chain_state::Stopped>(s.state);
  EXPECT_EQ(
      json::to_string(stopped.reason),
      R"({"kind":"usageLimit","account":"claude","window":"unknown","usedPct":100.0,"rule":"reached","resetsAt":1700000000,"reached":true,"verb":"plan-phase","phase":"3"})");
  EXPECT_EQ(s.current_stage->outcome,
            StageOutcome{outcome::Failed{"API Error: Request rejected (429)"}});
}

TEST_F(StageEventsTest, AResultEndsTheTurnAndHandsTheChainToItsCheck) {
  const std::string stage_id = start(request("claude", "execute-phase 3")).current_stage->stage_id;
  auto tap = tap_for(stage_id);
  events::ResultEvent result;
  // A default ResultEvent counts as a success: the stage is Finished, the chain moves to Checking,
  // and one handoff names this stage as its origin.
  tap(events::agent_event_to_json(result));
  ChainSnapshot s = gsd_chain_snapshot(*registry_, "p1");
  EXPECT_EQ(s.state, ChainState{chain_state::Checking{}});
  EXPECT_EQ(s.current_stage->outcome, StageOutcome{outcome::Finished{}});
  auto follow = follow_ups_->taken();
  ASSERT_EQ(follow.size(), 1u);
  EXPECT_EQ(follow[0].kind, FollowUpLog::Kind::Handoff);
  EXPECT_EQ(follow[0].request->origin_stage_id, stage_id);
}

}  // namespace
}  // namespace qb::gsd
