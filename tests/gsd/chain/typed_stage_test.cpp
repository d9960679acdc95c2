/*
 * Follows a typed GSD command from chat text to a stage of the project's chain. The parser reads
 * the first line, record_typed_stage makes the command the current stage with its delivery
 * unconfirmed, and settle_typed_delivery then either confirms it, which lets the session's events
 * reach the stage, or withdraws it. register_typed_stage and admit_gsd_typed_stage sit on top and
 * add the folder, conversation and lease checks. The tests share the fixture's registry, admission
 * table and test clock, so a test that sets up several refusals has to undo one before it tries
 * the next.
 */
#include "gsd/chain/typed_stage.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "agents/stage_request.h"
#include "gsd/chain/registry.h"
#include "gsd/router/command_line.h"
#include "stage_fixture.h"
#include "support/log_capture.h"
#include "workspace/gsd_marks.h"

namespace qb::gsd {
namespace {

using namespace std::chrono_literals;
using test_support::StageFixture;

// Turns "no command" into a visible text, so one string column in the table covers both accepted
// and refused input.
std::string parsed_text(std::string_view text) {
  auto command = gsd_parse_typed_command(text);
  return command ? command_text(*command) : "<none>";
}

TEST(TypedCommandTest, RecognisesOnlyATypedStageCommandOnTheFirstLine) {
  struct Case {
    std::string text, expected;
  };
  // The prefix matches in any case, but the command name must be lower case. Flags are read up to
  // the first word that is none: in "3 --gaps later --research-phase 2" the word "later" ends
  // them, leaving "--gaps". --auto and --chain refuse the whole command even after such a word.
  // --research-phase needs a value that does not start with a dash, otherwise the flag is dropped
  // and the command stays. plan-phase needs a phase and complete-milestone a version, while
  // new-project drops its free text.
  const Case cases[] = {
      {"/gsd:plan-phase 3 --gaps", "plan-phase 3 --gaps"},
      {"$gsd-plan-phase 3 --gaps", "plan-phase 3 --gaps"},
      {"gsd-plan-phase 3", "plan-phase 3"},
      {"/GSD:plan-phase 3", "plan-phase 3"},
      {"  /gsd:execute-phase\t2  \r\nand then some", "execute-phase 2"},
      {"/gsd plan-phase 3", "<none>"},
      {"/gsd:Plan-Phase 3", "<none>"},
      {"/gsd:plan-phase 3 --auto", "<none>"},
      {"/gsd:plan-phase 3 --gaps later --chain", "<none>"},
      {"/gsd:plan-phase 3 --gaps later --research-phase 2", "plan-phase 3 --gaps"},
      {"/gsd:plan-phase 3 --research-phase 2 --gaps", "plan-phase 3 --research-phase 2 --gaps"},
      {"/gsd:plan-phase 3 --research-phase -x", "plan-phase 3"},
      {"/gsd:plan-phase 3 --research-phase", "plan-phase 3"},
      {"/gsd:plan-phase", "<none>"},
      {"/gsd:plan-phase 3!", "<none>"},
      {"/gsd:complete-milestone", "<none>"},
      {"/gsd:complete-milestone 1.2 and more", "complete-milestone 1.2"},
      {"/gsd:complete-milestone v1.2", "complete-milestone v1.2"},
      {"/gsd:complete-milestone next", "<none>"},
      {"/gsd:new-project a small platformer about frogs", "new-project"},
      {"/gsd:debug 3", "<none>"},
      {"please run\n/gsd:plan-phase 3", "<none>"},
      {"", "<none>"},
      {"   ", "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed_text(c.text), c.expected) << c.text;
}

// Outer blanks and trailing slashes are removed, so " /work/game// " equals "/work/game/", and
// "//" still equals the root. Letter case and backslashes are left alone and keep folders apart.
// An absent stored folder does not match even an empty path.
TEST(TypedCommandTest, FoldersCompareAfterNormalising) {
  EXPECT_TRUE(same_project_folder(std::string("/work/game/"), " /work/game// "));
  EXPECT_FALSE(same_project_folder(std::string("/work/Game"), "/work/game"));
  EXPECT_FALSE(same_project_folder(std::string("/work\\game"), "/work/game"));
  EXPECT_TRUE(same_project_folder(std::string("/"), "//"));
  EXPECT_FALSE(same_project_folder(std::string("/work/game"), "/work/game2"));
  EXPECT_FALSE(same_project_folder(std::nullopt, ""));
}

TEST(TypedCommandTest, AStageStartCarriesItsPromptAlone) {
  const agents::GsdStageRequest stage{"p1", "s1", std::string("/gsd-plan-phase 3")};
  const agents::GsdStageRequest bare{"p1", "s1", std::nullopt};
  const std::optional<std::string> first = std::string("hello");
  // The first argument is not handed back in any of these calls: without a stage, or with a stage
  // that has no prompt, the result is a success that holds nothing. Only two prompts at once are
  // an error.
  EXPECT_EQ(agents::stage_start_prompt(first, std::nullopt).value(), std::nullopt);
  EXPECT_EQ(agents::stage_start_prompt(std::nullopt, stage).value(), stage.prompt);
  EXPECT_EQ(agents::stage_start_prompt(first, bare).value(), std::nullopt);
  auto refused = agents::stage_start_prompt(first, stage);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a GSD stage start carries no other prompt");
}

class TypedStageTest : public StageFixture {
 protected:
  // The project, session and conversation set here are the values that the assertions and the
  // event feeds below look for; change them together.
  TypedStageInput input(GsdCommand command) {
    return TypedStageInput{.project_id = "p1",
                           .project_folder = (dir_ / "one").string(),
                           .session_id = "chat-1",
                           .conversation_id = "conv-9",
                           .agent_id = "claude",
                           .command = std::move(command),
                           .start = true};
  }
  // Waits for a barrier sent through the history channel, so that rows queued before it are in the
  // database when a test counts them.
  void drain_history() {
    auto barrier = send_history_barrier(*registry_);
    rt::block_on(barrier.wait());
  }
};

TEST_F(TypedStageTest, ARegistrationMakesTheCommandTheRunningStageAndAWithdrawalUndoesIt) {
  auto id = record_typed_stage(registry_, input({"plan-phase", "3", {"--research-phase", "2"}}));
  ASSERT_TRUE(id) << id.error();

  ChainSnapshot s = gsd_chain_snapshot(*registry_, "p1");
  ASSERT_TRUE(s.current_stage);
  const CurrentStage& stage = *s.current_stage;
  EXPECT_EQ(stage.stage_id, *id);
  EXPECT_EQ(stage.origin, StageOrigin::Typed);
  EXPECT_EQ(stage.session_id, "chat-1");
  EXPECT_EQ(stage.conversation_id, "conv-9");
  // The seat depends on the flags as well as on the command: plan-phase with --research-phase sits
  // in "research", not in "plan".
  EXPECT_EQ(stage.meta.seat, "research");
  EXPECT_EQ(stage.meta.command, "/gsd-plan-phase 3 --research-phase 2");
  // The turn counts as started from the moment of registration, before anyone knows that the text
  // arrived. The delivery_unconfirmed mark is what tells this state from a turn that is really
  // under way.
  EXPECT_TRUE(stage.turn_running && stage.turn_started);
  EXPECT_TRUE(stage.marks.delivery_unconfirmed);
  EXPECT_EQ(s.state, (ChainState{chain_state::Running{"/gsd-plan-phase 3 --research-phase 2",
                                                      "research", "claude"}}));
  EXPECT_EQ(s.epoch, 1u);
  // Registration also takes the project's check admission. The hold on the record and the entry in
  // checks_in_flight belong together and have to appear and vanish as a pair.
  record([](ChainRecord& r) {
    EXPECT_TRUE(r.admission_hold);
    ASSERT_TRUE(r.output_obligation);
    EXPECT_EQ(r.output_obligation->verb, "plan-phase");
    ASSERT_TRUE(r.started_step);
    // A flag and its value are two separate entries of the list, in typed order.
    EXPECT_EQ(r.started_step->command.flags, (std::vector<std::string>{"--research-phase", "2"}));
  });
  {
    // The admission table is read under its mutex. The inner block ends the lock before the
    // withdrawal, which has to change the same table.
    std::lock_guard lock(admission_->mutex);
    EXPECT_TRUE(admission_->table.checks_in_flight.contains("p1"));
  }

  withdraw_typed_stage(registry_, "p1", *id);
  s = gsd_chain_snapshot(*registry_, "p1");
  EXPECT_FALSE(s.current_stage);
  EXPECT_EQ(s.state, (ChainState{chain_state::Idle{}}));
  // The withdrawal restores the state but not the counter: the epoch stays at the 1 that the
  // registration gave it, so the record is not the same as before.
  EXPECT_EQ(s.epoch, 1u);
  record([](ChainRecord& r) {
    EXPECT_FALSE(r.output_obligation);
    EXPECT_FALSE(r.started_step);
    EXPECT_FALSE(r.saved_chain);
    // An idle chain gives its admission back.
    EXPECT_FALSE(r.admission_hold);
  });
  {
    std::lock_guard lock(admission_->mutex);
    EXPECT_FALSE(admission_->table.checks_in_flight.contains("p1"));
  }
  drain_history();
  // Although the chain looks untouched again, the withdrawn stage leaves one history row, stopped
  // with the reason "unsendable".
  EXPECT_EQ(count("SELECT COUNT(*) FROM gsd_stage_history WHERE stage_id = '" + *id +
                  "' AND origin = 'typed' AND outcome = 'stopped' AND seat = 'research' AND "
                  "stop_reason_json = '{\"kind\":\"unsendable\"}'"),
            1);
}

TEST_F(TypedStageTest, AWithdrawalGivesBackTheWaitingStepAndIgnoresAStageThatEnded) {
  // The chain starts out waiting on decision 7 with a step lined up. Registration has to set that
  // step aside, and the withdrawal has to bring back the state, the step and its phase name
  // together.
  record([](ChainRecord& r) {
    chain_state::Waiting waiting;
    waiting.decision_id = 7;
    waiting.command = "/gsd-execute-phase 3";
    r.state = waiting;
    r.next_step = NextStep{"execute-phase 3"};
    r.next_step_phase_name = "Frogs";
  });
  auto id = record_typed_stage(registry_, input({"verify-work", "2", {}}));
  ASSERT_TRUE(id);
  record([](ChainRecord& r) {
    EXPECT_FALSE(r.next_step);
    EXPECT_EQ(r.current_stage->meta.seat, "verify");
  });
  withdraw_typed_stage(registry_, "p1", *id);
  record([](ChainRecord& r) {
    const auto* waiting = std::get_if<chain_state::Waiting>(&r.state);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->decision_id, 7u);
    ASSERT_TRUE(r.next_step);
    EXPECT_EQ(r.next_step->command, "execute-phase 3");
    EXPECT_EQ(r.next_step_phase_name, "Frogs");
    // Both counters keep their new value after the withdrawal, as only the waiting chain is given
    // back.
    EXPECT_EQ(r.epoch, 1u);
    EXPECT_EQ(r.step_generation, 1u);
  });

  // A stage whose turn already has an outcome stays.
  auto second = record_typed_stage(registry_, input({"execute-phase", "3", {}}));
  ASSERT_TRUE(second);
  // Setting the outcome by hand stands for a turn that has ended, without feeding any events.
  record([](ChainRecord& r) { r.current_stage->outcome = outcome::Finished{}; });
  const ChainSnapshot before = gsd_chain_snapshot(*registry_, "p1");
  withdraw_typed_stage(registry_, "p1", *second);
  // An id that is not the current stage's is ignored too. Comparing whole snapshots also catches a
  // change in a field that nobody thought to check.
  withdraw_typed_stage(registry_, "p1", "another-stage");
  EXPECT_EQ(gsd_chain_snapshot(*registry_, "p1"), before);
}

TEST_F(TypedStageTest, RefusalsLeaveTheRecordAsItWas) {
  qb::test::LogCapture log;
  // The state alone is enough to refuse: the record is Running here but has no current stage.
  record([](ChainRecord& r) { r.state = chain_state::Running{"/gsd-plan-phase 3", "plan", "x"}; });
  auto running = record_typed_stage(registry_, input({"plan-phase", "4", {}}));
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error(), "a chain step is already running");
  record([](ChainRecord& r) {
    EXPECT_FALSE(r.current_stage);
    EXPECT_EQ(r.epoch, 0u);
    // Back to Idle, so that the next refusal is caused by the engine mode and not by a running
    // chain.
    r.state = chain_state::Idle{};
  });

  engine_on_ = true;
  auto engine = record_typed_stage(registry_, input({"plan-phase", "4", {}}));
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error(), "the GSD chain runs in shell mode only");
  engine_on_ = false;

  // A kit change under way refuses with its own sentence.
  auto change = begin_kit_change(admission_);
  ASSERT_TRUE(change);
  auto kit = record_typed_stage(registry_, input({"plan-phase", "4", {}}));
  ASSERT_FALSE(kit);
  EXPECT_EQ(kit.error(), "GSD is being changed");
  // The kit change has to be released before the next case, which would otherwise not show the
  // refusal of a busy check.
  change->release();

  // A check of the project in flight elsewhere refuses too.
  auto hold = take_check_admission(admission_, "p1");
  ASSERT_TRUE(hold);
  auto busy = record_typed_stage(registry_, input({"plan-phase", "4", {}}));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "a chain step is already running");
  EXPECT_FALSE(gsd_chain_snapshot(*registry_, "p1").current_stage);

  const std::string text = log.text();
  // Two of the four refusals carry this sentence: the running chain and the busy check.
  EXPECT_EQ(qb::test::LogCapture::count(text,
                                    "gsd typed stage: not registered (project_id=p1, "
                                    "agent_id=claude, reason=a chain step is already "
                                    "running)"),
            2u);
  // The shell mode refusal does not appear as a plain "reason=" text, only inside a structured
  // record. All four refusals write such a record, with the outcome "skipped" and an empty stage
  // id because no stage was made.
  EXPECT_EQ(qb::test::LogCapture::count(text, "reason=the GSD chain runs in shell mode only"), 0u);
  EXPECT_EQ(qb::test::LogCapture::count(text, R"("outcome":"skipped")"), 4u);
  EXPECT_EQ(qb::test::LogCapture::count(text, R"("reason":"the GSD chain runs in shell mode only")"),
            1u);
  EXPECT_EQ(qb::test::LogCapture::count(text, R"("stage_id":"")"), 4u);
}

// The chat's reader reports the session's events: those before the delivery
// was confirmed belong to the turn before; the result ends the stage's turn.
TEST_F(TypedStageTest, AChatSessionsTurnIsTheTypedStagesOnceItsDeliveryIsConfirmed) {
  auto id = record_typed_stage(registry_, input({"execute-phase", "3", {}}));
  ASSERT_TRUE(id) << id.error();
  const events::AgentEvent tasks = events::SystemEvent{
      "background_tasks_changed", boost::json::parse(R"({"tasks":[{"id":"a"},{"id":"b"}]})")};
  // The delivery is still unconfirmed here, so two reported tasks leave the count at 0. The same
  // event is fed again after the confirmation and then gives 2.
  feed_typed_stage_event(registry_, "chat-1", tasks);
  EXPECT_EQ(gsd_chain_snapshot(*registry_, "p1").current_stage->background_tasks, 0u);

  settle_typed_delivery(registry_, "p1", *id, true);
  // Events are matched by session id: another chat's report does not touch the stage, even though
  // its delivery is now confirmed.
  feed_typed_stage_event(registry_, "another-chat", tasks);
  EXPECT_EQ(gsd_chain_snapshot(*registry_, "p1").current_stage->background_tasks, 0u);
  feed_typed_stage_event(registry_, "chat-1", tasks);
  EXPECT_EQ(gsd_chain_snapshot(*registry_, "p1").current_stage->background_tasks, 2u);
  // The tasks are emptied before the result, so the move to Checking below is shown for a turn
  // that has no background work left.
  feed_typed_stage_event(
      registry_, "chat-1",
      events::SystemEvent{"background_tasks_changed", boost::json::parse(R"({"tasks":[]})")});

  feed_typed_stage_event(registry_, "chat-1", events::AgentEvent{events::ResultEvent{}});
  const ChainSnapshot s = gsd_chain_snapshot(*registry_, "p1");
  EXPECT_EQ(s.state, ChainState{chain_state::Checking{}});
  EXPECT_EQ(s.current_stage->outcome, StageOutcome{outcome::Finished{}});
  // The end of the session comes after the result and must not replace the Finished outcome with a
  // failure.
  end_typed_stage_session(registry_, "chat-1", false);
  EXPECT_EQ(gsd_chain_snapshot(*registry_, "p1").current_stage->outcome,
            StageOutcome{outcome::Finished{}});
}

// A chat that ends without a result leaves the chain its failure, not a
// stage running for the rest of the run.
TEST_F(TypedStageTest, AChatSessionThatEndsWithoutAResultEndsTheTypedStage) {
  auto id = record_typed_stage(registry_, input({"execute-phase", "3", {}}));
  ASSERT_TRUE(id) << id.error();
  settle_typed_delivery(registry_, "p1", *id, true);
  end_typed_stage_session(registry_, "chat-1", false);
  const ChainSnapshot s = gsd_chain_snapshot(*registry_, "p1");
  ASSERT_TRUE(s.current_stage);
  // Only the presence of an outcome is checked, together with the chain having left Running. Which
  // outcome it is stays open here.
  EXPECT_TRUE(s.current_stage->outcome.has_value());
  EXPECT_FALSE(std::holds_alternative<chain_state::Running>(s.state));
}

// A chat's turn that ends while the typed command is still on its way is
// the turn before: the stage stays, and a failed delivery withdraws it.
TEST_F(TypedStageTest, TheEndOfTheTurnBeforeTheDeliveryIsNotTheTypedStagesEnd) {
  auto id = record_typed_stage(registry_, input({"execute-phase", "3", {}}));
  ASSERT_TRUE(id) << id.error();
  // The same call ends the stage in the test above. The only difference is that
  // settle_typed_delivery has not run yet.
  end_typed_stage_session(registry_, "chat-1", false);
  ChainSnapshot s = gsd_chain_snapshot(*registry_, "p1");
  ASSERT_TRUE(s.current_stage);
  EXPECT_FALSE(s.current_stage->outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<chain_state::Running>(s.state));

  // Settling with false leads to the same end as withdraw_typed_stage: no current stage and an
  // Idle chain.
  settle_typed_delivery(registry_, "p1", *id, false);
  s = gsd_chain_snapshot(*registry_, "p1");
  EXPECT_FALSE(s.current_stage);
  EXPECT_EQ(s.state, (ChainState{chain_state::Idle{}}));
}

TEST_F(TypedStageTest, TheCheckWaitEndsWhenTheCheckSettlesOrAtItsLimit) {
  qb::test::LogCapture log;
  // With no check under way the wait returns at once, without a single sleep.
  EXPECT_EQ(rt::block_on(wait_check_settled(registry_, "p1", kCheckSettleLimit)), 0ms);
  EXPECT_EQ(clock_->sleep_count(), 0u);

  record([](ChainRecord& r) { r.state = chain_state::Checking{}; });
  // The state changes at 600 ms, yet the wait reports 750 ms because it sleeps in steps and sees
  // the change only when it next looks. Steps of 250 ms give 250, 500 and then 750.
  clock_->at(600ms, [this] { record([](ChainRecord& r) { r.state = chain_state::Idle{}; }); });
  EXPECT_EQ(rt::block_on(wait_check_settled(registry_, "p1", kCheckSettleLimit)), 750ms);

  with_chain_record(*registry_, "p2", [](ChainRecord& r) { r.state = chain_state::Checking{}; });
  // Nothing ever settles p2, so the wait gives up at its limit. The 10000 ms are counted from the
  // start of this wait, not from the start of the clock, which has already advanced by 750 ms.
  EXPECT_EQ(rt::block_on(wait_check_settled(registry_, "p2", kCheckSettleLimit)), 10000ms);

  const std::string text = log.text();
  // Two records for three waits: the one that had nothing to wait for writes none.
  EXPECT_EQ(qb::test::LogCapture::count(text, "gsd_check_wait"), 2u);
  EXPECT_EQ(qb::test::LogCapture::count(text, R"("project_id":"p1","settled":true,)"), 1u);
  EXPECT_EQ(qb::test::LogCapture::count(text, R"("project_id":"p2","settled":false,)"), 1u);
  EXPECT_EQ(qb::test::LogCapture::count(text, R"("waited_ms":750})"), 1u);
  EXPECT_EQ(qb::test::LogCapture::count(text, R"("waited_ms":10000})"), 1u);
}

TEST_F(TypedStageTest, TheCancelButtonMarksOnlyAStageWaitingForItsTurn) {
  struct Case {
    StageOrigin origin;
    bool turn_started, has_outcome, unconfirmed, marked;
  };
  // The first two rows can be marked. Each of the other four changes one field of the first row:
  // the turn has started, an outcome exists, the origin is Typed, or the delivery is unconfirmed.
  // Any one of these is enough to refuse the mark.
  const Case cases[] = {
      {StageOrigin::Chain, false, false, false, true},
      {StageOrigin::Start, false, false, false, true},
      {StageOrigin::Chain, true, false, false, false},
      {StageOrigin::Chain, false, true, false, false},
      {StageOrigin::Typed, false, false, false, false},
      {StageOrigin::Chain, false, false, true, false},
  };
  for (const auto& c : cases) {
    record([&](ChainRecord& r) {
      // A fresh stage replaces the old one in each round, so a stop_pending mark from an earlier
      // row cannot leak into the next.
      CurrentStage stage;
      stage.stage_id = "s1";
      stage.session_id = "sess-7";
      stage.origin = c.origin;
      stage.turn_started = c.turn_started;
      if (c.has_outcome) stage.outcome = outcome::Finished{};
      stage.marks.delivery_unconfirmed = c.unconfirmed;
      r.current_stage = stage;
    });
    // The wrong session is tried first, while a mark is still possible, to show that the session
    // id has to match.
    EXPECT_FALSE(mark_stage_stop_cancel(*registry_, "sess-8"));
    EXPECT_EQ(mark_stage_stop_cancel(*registry_, "sess-7"), c.marked);
    record([&](ChainRecord& r) { EXPECT_EQ(r.current_stage->marks.stop_pending, c.marked); });
  }
}

// The registration as the chat paths call it: the managed state holds the
// registry and the database with project p1 at dir_/one.
class TypedRegistrationTest : public TypedStageTest {
 protected:
  void SetUp() override {
    TypedStageTest::SetUp();
    // register_typed_stage receives only app_, so the registry and the database have to be put
    // there before a test sends anything.
    app_->put(registry_);
    app_->put(db_);
    // Three chats of p1, created at 100, 200 and 300. The newest, "gone", is archived below, which
    // makes "new" the newest one still open. Picking by creation time alone would choose the wrong
    // chat.
    exec(
        "INSERT INTO conversations (id, project_id, agent_id, created_at) VALUES "
        "('old', 'p1', 'claude', 100), ('new', 'p1', 'claude', 200), "
        "('gone', 'p1', 'claude', 300)");
    exec("UPDATE conversations SET archived_at = 400 WHERE id = 'gone'");
  }

  // The agent is "codex" while the stored chats say "claude", so a test can tell which of the two
  // ends up on the stage.
  TypedStageResult send(std::string folder, std::optional<std::string> project = "p1") {
    TypedStageRequest request{.command = {"execute-phase", "3", {}},
                              .session_folder = std::move(folder),
                              .session_id = "chat-1",
                              .agent_id = "codex",
                              .project_id = std::move(project)};
    return rt::block_on(register_typed_stage(app_, std::move(request)));
  }

  std::shared_ptr<ManagedState> app_ = std::make_shared<ManagedState>();
};

TEST_F(TypedRegistrationTest, ATypedCommandIsRegisteredOnTheNewestOpenChat) {
  // The added slash makes the folder differ from the stored text, so the registration succeeds
  // only if the paths are normalised before they are compared.
  const std::string folder = (dir_ / "one").string() + "/";
  auto result = send(folder);
  auto* registered = std::get_if<typed_stage::Registered>(&result);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->project_id, "p1");
  {
    // The lease belongs to the result and is in the table for as long as that result lives.
    std::lock_guard lock(admission_->mutex);
    EXPECT_TRUE(admission_->table.leases.contains("p1"));
  }
  ChainSnapshot s = gsd_chain_snapshot(*registry_, "p1");
  ASSERT_TRUE(s.current_stage);
  EXPECT_EQ(s.current_stage->stage_id, registered->stage_id);
  EXPECT_EQ(s.current_stage->conversation_id, "new");
  EXPECT_EQ(s.current_stage->meta.agent_id, "codex");
  // The host is called once, for the chosen chat and not for the older one.
  EXPECT_EQ(host_->calls(), (std::vector<std::string>{"mark new"}));

  settle_typed_delivery(registry_, "p1", registered->stage_id, true);
  EXPECT_FALSE(gsd_chain_snapshot(*registry_, "p1").current_stage->marks.delivery_unconfirmed);
  // Assigning a new value destroys the Registered one, and its lease leaves the table with it. The
  // pointer "registered" looks into the old value and must not be used from here on.
  result = typed_stage::PassThrough{};
  std::lock_guard lock(admission_->mutex);
  EXPECT_FALSE(admission_->table.leases.contains("p1"));
}

TEST_F(TypedRegistrationTest, AnUnqualifiedSendPassesThroughUnregistered) {
  qb::test::LogCapture log;
  EXPECT_TRUE(std::holds_alternative<typed_stage::PassThrough>(send("/somewhere/else")));
  EXPECT_TRUE(std::holds_alternative<typed_stage::PassThrough>(send("", std::nullopt)));
  EXPECT_FALSE(gsd_chain_snapshot(*registry_, "p1").current_stage);

  // A chain that is running already lets the message through as it is.
  record([](ChainRecord& r) { r.state = chain_state::Running{"/gsd-plan-phase 3", "plan", "x"}; });
  auto passed = send((dir_ / "one").string());
  ASSERT_TRUE(std::holds_alternative<typed_stage::PassThrough>(passed));
  // No stage was registered, yet the result carries a lease. Code that handles a pass-through has
  // to expect that it may own one.
  EXPECT_TRUE(std::get<typed_stage::PassThrough>(passed).lease);

  // A session that runs a chain-started stage takes the text as a message.
  record([](ChainRecord& r) {
    // The chain is set back to Idle so that the session's own stage is the reason for passing
    // through, not a running chain.
    r.state = chain_state::Idle{};
    CurrentStage stage;
    stage.stage_id = "chain-stage";
    stage.session_id = "chat-1";
    r.current_stage = stage;
  });
  EXPECT_TRUE(std::holds_alternative<typed_stage::PassThrough>(send((dir_ / "one").string())));
  EXPECT_EQ(gsd_chain_snapshot(*registry_, "p1").current_stage->stage_id, "chain-stage");

  const std::string text = log.text();
  // A refusal for a known project is logged under its project id. The send without a project has
  // none to name and is logged under the session id instead.
  EXPECT_EQ(qb::test::LogCapture::count(text,
                                    "gsd typed stage: not registered (project_id=p1, "
                                    "reason=the stored project path differs from the "
                                    "session path, SEC-1)"),
            1u);
  EXPECT_EQ(qb::test::LogCapture::count(text,
                                    "gsd typed stage: not registered (session_id=chat-1, "
                                    "reason=no settings identity)"),
            1u);
}

TEST_F(TypedRegistrationTest, NoOpenChatMeansNoRegistration) {
  qb::test::LogCapture log;
  // Archives every chat, including "new", so the project and folder still match and only the
  // conversation is lacking.
  exec("UPDATE conversations SET archived_at = 1");
  EXPECT_TRUE(std::holds_alternative<typed_stage::PassThrough>(send((dir_ / "one").string())));
  EXPECT_EQ(log.count("gsd typed stage: not registered (project_id=p1, reason=no active "
                      "conversation)"),
            1u);
}

TEST_F(TypedRegistrationTest, AWorkspaceEffectThatDoesNotEndRefusesTheSend) {
  qb::test::LogCapture log;
  // The mark stays until it is released, so the send waits in vain: it gives up after 5000 ms on
  // the test clock and is refused instead of being passed through.
  auto effect = workspace::mark_effect_running(admission_, "p1");
  auto result = send((dir_ / "one").string());
  auto* refused = std::get_if<typed_stage::Refused>(&result);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message,
            "Quillbark is finishing a decision on this project. Send this again in a moment.");
  EXPECT_EQ(clock_->elapsed(), 5000ms);
  // Released first, so that the second refusal can only come from the background lease, which has
  // a message of its own.
  effect.release();

  auto background = workspace::hold_background_lease(admission_, "p1");
  result = send((dir_ / "one").string());
  // The assignment to result ended the value that "refused" pointed into, so the pointer has to be
  // fetched again.
  refused = std::get_if<typed_stage::Refused>(&result);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message,
            "A Claude Code chat on this project still runs background tasks that it started. "
            "Stop them in that chat, or close the chat, then try again.");
  EXPECT_FALSE(gsd_chain_snapshot(*registry_, "p1").current_stage);
  EXPECT_EQ(log.count(R"("decision":"refused-send")"), 2u);
}

TEST_F(TypedRegistrationTest, ASessionStartAdmissionWithdrawsTheStageUnlessDelivered) {
  const std::string folder = (dir_ / "one").string();
  auto admitted = rt::block_on(
      admit_gsd_typed_stage(app_, {"plan-phase", "3", {}}, folder, "chat-1", "gemini", "p1"));
  ASSERT_TRUE(admitted);
  // Moving the admission into "dropped" hands over the duty to withdraw. Its destructor runs at
  // the end of the block, and as delivered() was not called, the stage goes.
  ASSERT_TRUE(admitted->stage_id());
  { TypedStageAdmission dropped = std::move(*admitted); }
  EXPECT_FALSE(gsd_chain_snapshot(*registry_, "p1").current_stage);

  admitted = rt::block_on(
      admit_gsd_typed_stage(app_, {"plan-phase", "3", {}}, folder, "chat-2", "gemini", "p1"));
  ASSERT_TRUE(admitted);
  // After delivered() the admission no longer owns the withdrawal: overwriting it with an empty
  // one leaves the stage in place, with its delivery confirmed.
  admitted->delivered();
  *admitted = TypedStageAdmission();
  auto s = gsd_chain_snapshot(*registry_, "p1");
  ASSERT_TRUE(s.current_stage);
  EXPECT_EQ(s.current_stage->session_id, "chat-2");
  EXPECT_FALSE(s.current_stage->marks.delivery_unconfirmed);

  // A running flush refuses a session start with the same sentence that a running effect gives a
  // send. The variable keeps the mark alive during the call.
  auto effect = workspace::mark_flush_running(admission_, "p2");
  auto refused = rt::block_on(
      admit_gsd_typed_stage(app_, {"plan-phase", "3", {}}, "/tmp/two", "chat-3", "gemini", "p2"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Quillbark is finishing a decision on this project. Send this again in a moment.");
}

}  // namespace
}  // namespace qb::gsd
