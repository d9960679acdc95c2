/*
 * Exercises the per-project chain records: how they are changed, turned into JSON snapshots,
 * published to subscribers and shut down. Most tests change a record through with_chain_record and
 * then read the result through a snapshot, a publish or the shared admission table. JSON is
 * compared as whole strings, so member names, their order and explicit nulls are all part of what
 * is pinned. The shutdown tests need a live runtime, because they spawn or stop background work.
 */
#include "gsd/chain/registry.h"

#include <gtest/gtest.h>

#include <atomic>

#include "util/json/json.h"
#include "util/rt/notify.h"
#include "util/rt/runtime.h"

namespace qb::gsd {
namespace {

// Each call makes a fresh registry with its own admission table, so records, subscribers and holds
// do not carry over between tests or table rows.
std::shared_ptr<ChainRegistry> make_registry() {
  return std::make_shared<ChainRegistry>(nullptr, std::make_shared<GsdAdmission>());
}

TEST(GsdChainRegistry, ANeverSeenProjectSnapshotsIdle) {
  auto registry = make_registry();
  // No record was created for p1 beforehand. The snapshot still has every member, with zeros,
  // nulls and an empty list, so a reader needs no special case for an unknown project.
  EXPECT_EQ(json::to_string(gsd_chain_snapshot(*registry, "p1")),
            R"({"epoch":0,"state":{"state":"idle"},"currentStage":null,"unackedStages":[],)"
            R"("originStageId":null,"historyRev":0,"boardRev":0,"nextStep":null})");
}

// The pointers are taken by value so the coroutine frame owns them while it is suspended. The
// counter goes up only if the wait completes normally.
rt::Task<void> wait_then_note(std::shared_ptr<rt::AsyncEvent> never,
                              std::shared_ptr<std::atomic<int>> reached) {
  co_await never->wait();
  ++*reached;
}

// Has no suspension point before the increment, so the counter would show it as soon as this task
// ran at all.
rt::Task<void> note(std::shared_ptr<std::atomic<int>> reached) {
  ++*reached;
  co_return;
}

// The owner (the application at exit, a test at teardown) ends the chain's
// background tasks before what they reach goes away.
TEST(GsdChainRegistry, StoppedTasksHaveEndedAndLaterOnesNeverStart) {
  // Declared before the registry, so it is destroyed after it and the tasks have a runtime for as
  // long as the registry exists.
  rt::Runtime runtime(2);
  auto registry = make_registry();
  auto never = std::make_shared<rt::AsyncEvent>();
  auto reached = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(registry->spawn("waits", wait_then_note(never, reached)));
  // The event is still unset here, so the task cannot finish by itself. A true result within the
  // time limit means the stop ended it.
  EXPECT_TRUE(registry->stop_tasks(std::chrono::seconds(10)));
  EXPECT_FALSE(registry->spawn("late", note(reached)));
  // Set after the stop on purpose: a task that was still parked on the event would now wake and
  // raise the counter.
  never->set();
  EXPECT_EQ(reached->load(), 0);
}

// A running check waits on a blocking router run that cancelling its task
// would only abandon: the stop cancels the check's own token too.
TEST(GsdChainRegistry, StoppingCancelsTheRunningChecksOwnRun) {
  rt::Runtime runtime(2);
  auto registry = make_registry();
  auto check = std::make_shared<rt::CancelToken>();
  // The record and the test share one token, so the test can still look at it after the stop.
  with_chain_record(*registry, "p1", [&](ChainRecord& r) { r.check_cancel = check; });
  EXPECT_TRUE(registry->stop_tasks(std::chrono::seconds(10)));
  EXPECT_TRUE(check->cancelled());
}

TEST(GsdChainRegistry, StopReasonsAreTaggedByKindFirstInDeclarationOrder) {
  struct Case {
    StopReason reason;
    std::string_view json;
  };
  // Rows follow the order of the variant's alternatives, which the index check below relies on.
  // Optional members left unset are expected as null and not left out, as with detail and
  // resetsAt.
  const Case cases[] = {
      {stop::NothingNext{}, R"({"kind":"nothingNext"})"},
      {stop::DidNotMove{"plan-phase 3", std::nullopt},
       R"({"kind":"didNotMove","command":"plan-phase 3","detail":null})"},
      {stop::SeatFailed{"plan", "claude", "plan-phase 3", "boom"},
       R"({"kind":"seatFailed","seat":"plan","agentId":"claude","command":"plan-phase 3","error":"boom"})"},
      {stop::VersionMismatch{{VersionBlock{"plan", "cursor", "1.18.0", "1.19.0", true}}},
       R"({"kind":"versionMismatch","blocks":[{"seat":"plan","agentId":"cursor","found":"1.18.0","pinned":"1.19.0","broken":true}]})"},
      {stop::RouterFailed{"no node"}, R"({"kind":"routerFailed","detail":"no node"})"},
      {stop::NoSeat{"debug"}, R"({"kind":"noSeat","verb":"debug"})"},
      {stop::Unsendable{}, R"({"kind":"unsendable"})"},
      {stop::ByUser{}, R"({"kind":"byUser"})"},
      {stop::SeatsInvalid{"empty seat"}, R"({"kind":"seatsInvalid","detail":"empty seat"})"},
      {stop::GsdAutoAdvanceOn{{"workflow.auto_advance"}, {}},
       R"({"kind":"gsdAutoAdvanceOn","settings":["workflow.auto_advance"],"topLevel":[]})"},
      {stop::GsdBusy{}, R"({"kind":"gsdBusy"})"},
      {stop::ReviewScope{"3", "no diff"},
       R"({"kind":"reviewScope","phase":"3","detail":"no diff"})"},
      {stop::StartOffer{}, R"({"kind":"startOffer"})"},
      {stop::NeedsInput{"Pick one"}, R"({"kind":"needsInput","header":"Pick one"})"},
      {stop::UsageLimit{"me", "5h", 100.0, "weekly", std::nullopt, true, "plan-phase", "3"},
       R"({"kind":"usageLimit","account":"me","window":"5h","usedPct":100.0,"rule":"weekly","resetsAt":null,"reached":true,"verb":"plan-phase","phase":"3"})"},
      {stop::PhaseAlreadyBuilt{"3", "4"},
       R"({"kind":"phaseAlreadyBuilt","phase":"3","current":"4"})"},
  };
  // A new stop reason without a row fails here, before the loop, so no alternative can be added
  // without pinning its JSON.
  ASSERT_EQ(std::size(cases), std::variant_size_v<StopReason>);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.json);
    // Ties the row to its alternative by position: row 0 must hold NothingNext, row 1 DidNotMove,
    // and so on.
    EXPECT_EQ(c.reason.index(), i);
    EXPECT_EQ(json::to_string(c.reason), c.json);
    // Reads the text back and compares values, so a member that is written but not read, or read
    // into the wrong place, is caught.
    auto back = json::read<StopReason>(c.json);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.reason);
  }
  // An unknown kind and a missing kind are both read errors; neither falls back to some default
  // reason.
  EXPECT_FALSE(json::read<StopReason>(R"({"kind":"sideways"})"));
  EXPECT_FALSE(json::read<StopReason>(R"({"command":"x"})"));
}

TEST(GsdChainRegistry, StatesAndStagesWriteEveryMemberInOrder) {
  auto registry = make_registry();
  with_chain_record(*registry, "p1", [](ChainRecord& r) {
    r.epoch = 4;
    // The two flags differ, so swapping auto and stopRequested in the writer would change the
    // expected text.
    r.state = chain_state::Running{"plan-phase 3", "plan", "claude", true, false};
    CurrentStage stage;
    stage.stage_id = "s1";
    stage.conversation_id = "c1";
    stage.meta = StageMeta{
        "s1", "plan", "claude", "plan-phase", "3", "Combat", "/gsd-plan-phase 3", false, {"codex"}};
    stage.origin = StageOrigin::Typed;
    stage.turn_running = true;
    stage.last_seq = 7;
    // An outcome is set while turn_running is still true. The snapshot writes both as they stand
    // and does not derive one from the other.
    stage.outcome = outcome::DidNotFinish{"max_turns"};
    stage.background_tasks = 2;
    r.current_stage = stage;
    r.unacked_stages.push_back(
        {StageRef{"s1", "c1", "claude", "/gsd-plan-phase 3", 7, std::nullopt}});
    r.origin_stage_id = "s0";
  });
  // Members not set above, such as sessionId and needsInput, must appear as null. One string
  // comparison covers the record, its nested stage and the unacknowledged list.
  EXPECT_EQ(
      json::to_string(gsd_chain_snapshot(*registry, "p1")),
      R"({"epoch":4,"state":{"state":"running","command":"plan-phase 3","seat":"plan","agentId":"claude","auto":true,"stopRequested":false},)"
      R"("currentStage":{"stageId":"s1","conversationId":"c1","sessionId":null,"meta":{"stageId":"s1","seat":"plan","agentId":"claude","verb":"plan-phase","phase":"3","phaseName":"Combat","command":"/gsd-plan-phase 3","auto":false,"reviewLanes":["codex"]},)"
      R"("origin":"typed","turnRunning":true,"turnStarted":false,"lastSeq":7,"outcome":{"kind":"didNotFinish","subtype":"max_turns"},"needsInput":null,"backgroundTasks":2,"endsWithQuestion":false},)"
      R"("unackedStages":[{"stageId":"s1","conversationId":"c1","agentId":"claude","command":"/gsd-plan-phase 3","lastSeq":7,"ackedThrough":null}],)"
      R"("originStageId":"s0","historyRev":0,"boardRev":0,"nextStep":null})");

  // The values are positional: 3 becomes decisionId, then false and true become auto and retry.
  // The empty list at the end is written as [] and not dropped.
  EXPECT_EQ(
      json::to_string(
          ChainState{chain_state::Waiting{3, "execute-phase 2", "exec", "codex", false, true, {}}}),
      R"({"state":"waiting","decisionId":3,"command":"execute-phase 2","seat":"exec","agentId":"codex","auto":false,"retry":true,"blockedByVersion":[]})");
  EXPECT_EQ(json::to_string(ChainState{chain_state::Stopped{stop::ByUser{}}}),
            R"({"state":"stopped","reason":{"kind":"byUser"}})");
  EXPECT_EQ(json::to_string(ChainState{chain_state::Checking{}}), R"({"state":"checking"})");
}

TEST(GsdChainRegistry, NextStepIsShownOnlyWhileWaitingAndOnlyWhenItParses) {
  struct Case {
    ChainState state;
    std::string command;
    std::string_view next_step;
  };
  // The first command keeps --research-phase and its value 2 as two flags, while --auto is left
  // out. The second does not parse. The third parses, but its state is Checking, so it gives null
  // as well.
  const Case cases[] = {
      {chain_state::Waiting{1, "", "plan", "claude", false, false, {}},
       "plan-phase 3 --auto --research-phase 2",
       R"({"verb":"plan-phase","phase":"3","flags":["--research-phase","2"],"phaseName":"Combat"})"},
      {chain_state::Waiting{1, "", "plan", "claude", false, false, {}}, "plan-phase three!",
       "null"},
      {chain_state::Checking{}, "plan-phase 3", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto registry = make_registry();
    with_chain_record(*registry, "p1", [&](ChainRecord& r) {
      r.state = c.state;
      // The step is stored as raw command text, with the phase name beside it. Parsing happens
      // when the snapshot is made, so text that cannot be parsed may sit in the record.
      r.next_step = NextStep{c.command};
      r.next_step_phase_name = "Combat";
    });
    ChainSnapshot s = gsd_chain_snapshot(*registry, "p1");
    EXPECT_EQ(s.state.index(), c.state.index());
    EXPECT_EQ(json::to_string(s.next_step), c.next_step);
  }
}

TEST(GsdChainRegistry, ASubscriberThatRefusesIsDroppedAfterThatPublish) {
  auto registry = make_registry();
  std::vector<std::string> calls;
  // The callback copies id because the loop variable is gone by the time of a publish, while calls
  // is captured by reference and outlives the publishes.
  for (std::string id : {"a", "b", "c"})
    subscribe_chain(*registry, "p1", ChainSubscriber{id, [&calls, id](const ChainSnapshot&) {
                                                       calls.push_back(id);
                                                       return id != "b";
                                                     }});
  // Listens to another project. Its name is missing from every expected list below, which shows
  // that a publish reaches one project's subscribers.
  subscribe_chain(*registry, "p2", ChainSubscriber{"other", [&calls](const ChainSnapshot&) {
                                                     calls.push_back("other");
                                                     return true;
                                                   }});
  publish_chain_snapshot(*registry, "p1");
  // b refuses during this publish, yet c is still called after it: a refusal must not cut the
  // round short.
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "c"}));
  calls.clear();
  publish_chain_snapshot(*registry, "p1");
  // b is gone from the second round without an unsubscribe call, and the order of the others is
  // unchanged.
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "c"}));
  calls.clear();
  unsubscribe_chain(*registry, "p1", "a");
  publish_chain_snapshot(*registry, "p1");
  EXPECT_EQ(calls, (std::vector<std::string>{"c"}));
  // The subscriptions above brought their own ids and used up no numbers, so the counter still
  // starts at 1.
  EXPECT_EQ(registry->next_subscription_id(), "auto-1");
  EXPECT_EQ(registry->next_subscription_id(), "auto-2");
}

TEST(GsdChainRegistry, AUsageLimitStopRaisesANoticeOnlyWithAResetTime) {
  auto registry = make_registry();
  std::vector<UsageLimitNotice> notices;
  // The listener belongs to the registry, not to one project, so the notice has to carry the
  // project id itself.
  registry->set_usage_limit_listener([&](const UsageLimitNotice& n) { notices.push_back(n); });
  stop::UsageLimit limit{"me", "5h", 97.5, "r", std::nullopt, true, "execute-phase", "2"};
  with_chain_record(*registry, "p1",
                    [&](ChainRecord& r) { r.state = chain_state::Stopped{limit}; });
  publish_chain_snapshot(*registry, "p1");
  // reached is already true here, so the missing reset time alone holds the notice back.
  EXPECT_TRUE(notices.empty());

  // The record holds its own copy of the limit, so changing this variable has no effect until the
  // state is assigned again.
  limit.resets_at = 1'700'000'000;
  with_chain_record(*registry, "p1",
                    [&](ChainRecord& r) { r.state = chain_state::Stopped{limit}; });
  publish_chain_snapshot(*registry, "p1");
  // Exactly one notice from this publish. It takes account, verb, phase and reset time from the
  // stop reason and adds the project id.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], (UsageLimitNotice{"p1", "me", "execute-phase", "2", 1'700'000'000}));
}

TEST(GsdChainRegistry, TheEpilogueDropsAnIdleAdmissionHoldOnly) {
  auto registry = make_registry();
  auto admission = registry->admission();
  // Reads the shared table under its own mutex. It is called between record updates, so it sees
  // what each update left behind.
  auto in_flight = [&] {
    std::lock_guard lock(admission->mutex);
    return admission->table.checks_in_flight.contains("p1");
  };
  with_chain_record(*registry, "p1", [&](ChainRecord& r) {
    // The dereference relies on the admission being granted, which holds because p1 has no entry
    // in this fresh table. The hold then lives in the record.
    r.admission_hold.emplace(*take_check_admission(admission, "p1"));
    r.state = chain_state::Checking{};
  });
  // Checking counts as busy, so the hold survives the end of the update that took it.
  EXPECT_TRUE(in_flight());
  // Leaving Checking is not enough to free the hold: the stage set here has a running turn and no
  // outcome yet.
  with_chain_record(*registry, "p1", [&](ChainRecord& r) {
    r.state = chain_state::Waiting{};
    r.current_stage = CurrentStage{};
    r.current_stage->turn_running = true;
  });
  EXPECT_TRUE(in_flight()) << "a running turn without an outcome keeps the hold";
  // turn_running stays true; adding the outcome is what makes the record idle. No other call
  // follows, so the hold is dropped as part of this update.
  with_chain_record(*registry, "p1",
                    [&](ChainRecord& r) { r.current_stage->outcome = outcome::Finished{}; });
  EXPECT_FALSE(in_flight());
}

}  // namespace
}  // namespace qb::gsd
