// agent_send_message_by_project and the queue commands through the real
// command table and database: the engine gate, the argument checks, the
// single-agent branch, the one-running-project belt, the markers, the
// live-run gate with its queue, the lane choice and the lanes not built yet.

#include "pipeline/router/router.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "commands/areas.h"
#include "core/command/table.h"
#include "core/engine/engine_gate.h"
#include "core/events/emit.h"
#include "db/migrate.h"
#include "agents/input/send_message.h"
#include "db/pool_registry.h"
#include "pipeline/pipeline_services.h"
#include "pipeline/router/open_question.h"
#include "pipeline/user_input_queue.h"
#include "support/command_call.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/pool_sql.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"

namespace qb::pipeline {
namespace {

// Exactly one card is in flight here, so tests that need a running card can expect the id c1.
constexpr std::string_view kDoingBoard =
    R"([{"id":"ph-1","name":"Core","cards":[{"id":"c1","status":"doing","role":"coder","title":"Make the hero jump"}]}])";

// Builds a complete backend for each test: a migrated database file in a temporary directory, the
// shared services in a test shell, and the agents commands in a real table. Tests send JSON
// through the table, then read the result from three places: rows in the database, the live entry
// of the project, and the events caught by the recording sink.
class RouterTest : public ::testing::Test {
 protected:
  // The migration comes first because the inserts need the tables. The path of p1 lies inside the
  // temporary directory, but that folder is not created here; tests that write project files
  // create root_ themselves.
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '" + root_.string() +
         "'), ('p2', 'Two', '/tmp/two')");
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(services_.coordinator->snapshot_pool.set(pool_));
    // Skipped by the start-up fixture at the end, whose test seeds the pool while a send is
    // already waiting for it.
    if (seed_queue_pool_) {
      ASSERT_TRUE(queues_->seed_pool(pool_));
    }
    ASSERT_TRUE(shell_->managed.put(registry_));
    ASSERT_TRUE(shell_->managed.put(agents_));
    ASSERT_TRUE(shell_->managed.put(gate_));
    ASSERT_TRUE(shell_->managed.put(queues_));
    register_pipeline_services(shell_->managed, services_);
    commands::register_agents_commands(table_);
    // Registration errors are collected in the table rather than thrown, so they are checked here.
    // The message after << is evaluated only on failure, which keeps front() from running on an
    // empty list.
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
    events::attach_sink(sink_);
  }
  // The sink is attached outside the fixture's own objects, so it has to be taken off again before
  // the next test attaches its own.
  void TearDown() override { events::detach_sink(sink_.get()); }

  void exec(const std::string& sql) { test::pool_exec(pool_, sql); }
  std::string text(const std::string& sql) { return test::pool_text(pool_, sql); }
  // Replaces the board of p1 only. The JSON is pasted between single quotes in the SQL, so it must
  // not contain a single quote itself.
  void board(std::string_view json) {
    exec("UPDATE projects SET course_phases_json = '" + std::string(json) + "' WHERE id = 'p1'");
  }
  test::Answer send(std::string_view args) {
    return test::call_command(table_, shell_, "agent_send_message_by_project", args);
  }
  // The error text, or "ok".
  std::string outcome(std::string_view args) {
    // An error arrives as a JSON string; decoding it lets tests compare plain text without a
    // second layer of escapes. An error of another shape is returned as raw JSON so that the
    // failed comparison shows it.
    test::Answer a = send(args);
    if (a.ok) return "ok";
    auto t = json::parse(a.json);
    return t && t->is_string() ? std::string(t->as_string()) : a.json;
  }
  // Payloads come back in the order they were sent and pile up over the whole test, which is why
  // later checks use back() or an index that counts earlier sends.
  std::vector<std::string> events_named(std::string_view name) {
    std::vector<std::string> out;
    for (auto& [event, payload] : sink_->snapshot())
      if (event == name) out.push_back(payload);
    return out;
  }
  // Only records a turn; no session stands behind the id. The project's own live-run gate takes
  // such a record as a running turn, while the belt, looking at other projects, treats it as
  // stale.
  void running_turn(const std::string& project, const std::string& session) {
    services_.live->with_entry(project, [&](agents::ActivePipeline& e) {
      agents::RunningRoleTurn turn;
      turn.session_id = session;
      turn.role = RoleId::coder();
      e.turns.push_back(turn);
    });
  }
  // One default-constructed handoff is enough to make a project count as active for the belt, with
  // no turn recorded. The project needs no row in the database.
  void queued_handoff(const std::string& project) {
    services_.live->with_entry(project, [](agents::ActivePipeline& e) { e.queue.push_back({}); });
  }

  // Read in SetUp, so a derived fixture has to change it in its constructor.
  bool seed_queue_pool_ = true;
  // Declaration order matters from here on: path_ and root_ are built from dir_, and pool_ opens
  // path_. Destruction runs the other way, so the pool and its holders go before the directory
  // does.
  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  std::filesystem::path root_ = dir_ / "game";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<agents::AgentState> agents_ = std::make_shared<agents::AgentState>();
  std::shared_ptr<agents::EngineGate> gate_ = std::make_shared<agents::EngineGate>();
  std::shared_ptr<UserInputQueues> queues_ = std::make_shared<UserInputQueues>();
  PipelineServices services_ = make_pipeline_services();
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  std::shared_ptr<test::RecordingEventSink> sink_ = std::make_shared<test::RecordingEventSink>();
  cmd::CommandTable table_;
};

TEST_F(RouterTest, TheEngineGateRefusesBeforeAnythingIsTouched) {
  gate_->engine_enabled.store(false);
  const std::string off = "quillbark:engine-off: the orchestration engine is off (shell mode)";
  EXPECT_EQ(outcome(R"({"projectId":"p1","message":"hi","targetRole":"coder"})"), off);
  EXPECT_EQ(outcome(R"({"projectId":"p1","message":"hi","drainItemId":"q1"})"), off);
  // Neither refused send left a live entry behind, so the gate is consulted before the router
  // records anything for the project.
  EXPECT_FALSE(services_.live->holds("p1"));
  // Commands that change the queue are refused with the same prefix. Listing is still answered
  // while the engine is off, as the last check shows.
  for (std::string_view command :
       {"agent_queue_restore", "agent_queue_confirm_restored", "agent_queue_clear_architecture_park",
        "agent_queue_drop_architecture_parked_item"}) {
    test::Answer a = test::call_command(table_, shell_, std::string(command), R"({"projectId":"p1"})");
    EXPECT_FALSE(a.ok) << command;
    EXPECT_NE(a.json.find("quillbark:engine-off:"), std::string::npos) << command << a.json;
  }
  EXPECT_TRUE(test::call_command(table_, shell_, "agent_queue_list", R"({"projectId":"p1"})").ok);
}

TEST_F(RouterTest, ArgumentChecksRefuseAfterTheOperatorActsTookEffect) {
  struct Case {
    std::string args;
    std::string error;
  } cases[] = {
      {R"("forcedLane":"QUICK")",
       R"(unhandled forced_lane "QUICK": a forced-lane send requires a role-routed target)"},
      {R"("targetRole":"coder","laneFloor":"above_fast")",
       R"(unknown lane_floor "above_fast": expected ABOVE_FAST)"},
      {R"("laneFloor":"ABOVE_FAST")",
       "unhandled lane_floor: a floored send requires a role-routed target"},
      {R"("targetRole":"coder","bounceFrom":"SIDEWAYS\"x")",
       R"(unknown bounce_from "SIDEWAYS\"x": not a member of the lane catalog)"},
      {R"("targetRole":"coder","forcedLane":"QUICK!")",
       R"(unknown forced_lane "QUICK!": not a member of the lane catalog)"},
  };
  // Each round starts with a limit latch set and the operator not armed. The send then fails on
  // its arguments, yet the entry must come out armed and unlatched: those two effects come before
  // validation. The cases also show that lane_floor is matched exactly, so "above_fast" fails
  // although forced lanes accept lower case, and that a quote inside a bad value is escaped in the
  // error.
  for (const auto& c : cases) {
    services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
      e.provider_limit_latch = "limit";
      e.operator_armed = false;
    });
    EXPECT_EQ(outcome(R"({"projectId":"p1","message":"hi",)" + c.args + "}"), c.error) << c.args;
    auto entry = services_.live->copy_of("p1");
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->operator_armed) << c.args;
    EXPECT_FALSE(entry->provider_limit_latch) << c.args;
  }
  // A forwarded drain clears the latch but never arms.
  services_.live->with_entry("p2", [](agents::ActivePipeline& e) { e.provider_limit_latch = "x"; });
  // The drainItemId is what marks this send as a forwarded drain. Its outcome is ignored; only the
  // state of the entry is under test.
  outcome(R"({"projectId":"p2","message":"hi","drainItemId":"q1","laneFloor":"ABOVE_FAST"})");
  EXPECT_FALSE(services_.live->copy_of("p2")->operator_armed);
  EXPECT_FALSE(services_.live->copy_of("p2")->provider_limit_latch);
}

TEST_F(RouterTest, TheSingleAgentBranchAnswersFromThePool) {
  // The three sends stop one stage later each time: no pool member, a member without a session,
  // and a member whose session id is unknown. None names a target role, so all of them take the
  // single-agent branch.
  EXPECT_EQ(outcome(R"({"projectId":"p1","message":"[Capture] idea"})"),
            "project not in pool: p1");
  agents_->pool.members.push_back({"p1", std::nullopt, {}, false});
  EXPECT_EQ(outcome(R"({"projectId":"p1","message":"hi"})"), "project has no active session: p1");
  // No session with this id was ever started, so reaching the session-ended text proves that the
  // send got as far as delivery.
  agents_->pool.members.back().active_session_id = "gone-session";
  // The delivery ran with the router's ticket and found the session ended.
  const std::string ended = outcome(R"({"projectId":"p1","message":"[Capture] idea"})");
  EXPECT_NE(ended.find(agents::kSessionEndedText), std::string::npos) << ended;
  // Nothing was captured: a send without a target role is plain text.
  EXPECT_EQ(text("SELECT count(*) FROM state_digest"), "0");
}

TEST_F(RouterTest, TheDeliveryUsesTheTicketItIsGivenEvenWhileASwitchIsPending) {
  auto app = std::make_shared<ManagedState>();
  ASSERT_TRUE(app->put(gate_));
  // Taken before switch_pending is set. While a switch is pending a new ticket has to wait, so
  // with the order reversed the test itself would block here.
  auto ticket = rt::block_on(agents::engine_gate_lock(gate_));
  gate_->switch_pending.store(true);
  agents::UserTextInput input;
  input.text = "hi";
  // The timeout turns a hang into a failure. If the delivery ignored the ticket passed to it and
  // asked for another, it would wait on the pending switch, which nothing clears until after this
  // call.
  auto delivered = rt::block_on(rt::with_timeout(
      agents::deliver_session_input_traced({app, agents_},
                                           "gone-session", {std::move(input)}, std::nullopt,
                                           &ticket),
      std::chrono::seconds(5)));
  gate_->switch_pending.store(false);
  // Two layers: the outer value is empty when the timeout struck, the inner one is the delivery's
  // own result. The inner one is expected to fail, since "gone-session" does not exist.
  ASSERT_TRUE(delivered) << "a second ticket was waited for";
  EXPECT_FALSE(*delivered);
}

// A step run after the router took its ticket: an engine switch is asked for.
rt::Task<Result<StepResult>> ask_for_an_engine_switch(const RouterEnv* env, RouteState* state) {
  (void)state;
  // Returning Next lets the route carry on, so the later steps run with the switch already
  // pending.
  env->gate->switch_pending.store(true);
  co_return StepResult::Next;
}

TEST_F(RouterTest, TheSingleAgentBranchDeliversUnderTheRoutersOwnTicket) {
  agents_->pool.members.push_back({"p1", std::string("gone-session"), {}, false});
  // This shared pointer points at the managed member but shares ownership of the whole shell, so
  // the shell stays alive as long as the router's environment does.
  auto env = router_env(std::shared_ptr<const ManagedState>(shell_, &shell_->managed), agents_);
  ASSERT_TRUE(env) << env.error().message();
  auto steps = default_route_steps();
  // Position 1 puts the extra step right behind the first one, where the ticket is taken. If the
  // default steps are reordered, this index must still fall after that step; ahead of it, the
  // router would wait for its own ticket and the test would time out.
  steps.insert(steps.begin() + 1, RouteStep{"switch asked", RouteStepFn(ask_for_an_engine_switch)});
  SendByProjectArgs args;
  args.project_id = "p1";
  args.message = "hi";
  auto routed = rt::block_on(rt::with_timeout(
      route_user_message(std::move(*env), std::move(args), std::move(steps)),
      std::chrono::seconds(5)));
  // Reset ahead of the assertions, because a failing ASSERT leaves the test at once and would skip
  // it.
  gate_->switch_pending.store(false);
  ASSERT_TRUE(routed) << "the delivery waited for a second ticket";
  // The route finished in time and returned an error, namely that the session has ended. As above,
  // the outer value tells of the timeout and the inner one of the route.
  ASSERT_FALSE(*routed);
  EXPECT_NE(routed->error().message().find(agents::kSessionEndedText), std::string::npos)
      << routed->error().message();
}

TEST_F(RouterTest, TheBeltKeepsToOneRunningProject) {
  test::LogCapture logs;
  // p2: two recorded turns whose sessions are gone, nothing queued: stale, ignored.
  running_turn("p2", "dead-1");
  running_turn("p2", "dead-2");
  // Left without its closing brace so that each send can append further fields.
  const std::string typed = R"({"projectId":"p1","message":"hello there","targetRole":"coder")";
  EXPECT_EQ(outcome(typed + "}"), "ok");
  // p-b and p-a have queued handoffs: active; the smallest id is named.
  queued_handoff("p-b");
  // Added after p-b on purpose: the refusal naming p-a shows that the choice goes by id and not by
  // insertion order.
  queued_handoff("p-a");
  EXPECT_EQ(outcome(typed + "}"), "quillbark:concurrency-gate:p-a");
  EXPECT_EQ(outcome(typed + R"(,"stopOthers":true})"), "ok");
  // Once per send that consulted the belt (stopOthers skips it).
  EXPECT_EQ(logs.count("WS1 belt IGNORED a recorded running marker"), 2u);
}

TEST_F(RouterTest, MarkersRunNowCaptureAndFold) {
  board(kDoingBoard);
  // The capture also writes a digest file under the project's path, which SetUp does not create.
  std::filesystem::create_directories(root_);
  // Leading blanks are skipped and both markers are taken off in turn: [Run now] claims the
  // interjection slot for the card in flight, and [Capture] stores what is left, "idea", as a
  // bullet under open questions.
  EXPECT_EQ(outcome(R"({"projectId":"p1","message":"  [Run now] [Capture] idea","targetRole":"coder"})"),
            "ok");
  auto slot = services_.live->copy_of("p1")->interjection;
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->card_id, "c1");
  EXPECT_TRUE(slot->one_off_running);
  EXPECT_EQ(text("SELECT body_md FROM state_digest WHERE section_key = 'open_questions'"),
            "- idea");
  ASSERT_EQ(events_named("quillbark://route-answer").size(), 1u);
  EXPECT_EQ(events_named("quillbark://route-answer")[0],
            R"({"projectId":"p1","lane":"CAPTURE","answer":"Noted. I saved that to the project's open questions."})");
  // The slot from the first send is still marked as running, so a second [Run now] is refused
  // instead of replacing it.
  EXPECT_EQ(outcome(R"({"projectId":"p1","message":"[Run now] again","targetRole":"coder"})"),
            "quillbark:interjection-already-running");

  // A fold into a card whose title is longer than 80 bytes, sent at the wrong seat.
  const std::string title(100, 't');
  // A card in review counts as in flight just as one in doing does. The send names the lead, and
  // the fold goes to the card all the same.
  board(R"([{"id":"ph-1","cards":[{"id":"c9","status":"review","title":")" + title + R"("}]}])");
  EXPECT_EQ(outcome(R"({"projectId":"p1","message":"[Fix in the card in flight] it breaks","targetRole":"lead"})"),
            "ok");
  auto answers = events_named("quillbark://route-answer");
  ASSERT_GE(answers.size(), 2u);
  // Index 1, because the capture gave answer 0 and the refused [Run now] gave none. The 100-byte
  // title is cut to 80 and followed by an ellipsis, written here as its three UTF-8 bytes.
  EXPECT_EQ(answers[1], R"({"projectId":"p1","lane":"PIPELINE","answer":"Folded into \")" +
                            std::string(80, 't') +
                            "\xE2\x80\xA6" R"(\". No new card was created."})");

  // No card in flight: the fold waits in the queue; a needs-user park is cleared on the way.
  board("[]");
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
    e.pending_ask = agents::PendingAsk{"which one?", agents::PendingAskKind::NeedsUser};
  });
  EXPECT_EQ(outcome(R"({"projectId":"p1","message":"[Fix in the card in flight] later","targetRole":"coder"})"),
            "ok");
  // The marker is stripped before the message is queued, so the stored body is the plain text.
  EXPECT_EQ(text("SELECT body FROM user_input_queue"), "later");
  EXPECT_EQ(events_named("quillbark://route-answer").back(),
            R"({"projectId":"p1","lane":"PIPELINE","answer":"No card was in flight, so this is queued for the next settle point instead."})");
  // The queued fold leaves the pending question in place; it is the plain send after it that
  // clears it.
  EXPECT_TRUE(services_.live->copy_of("p1")->pending_ask);
  EXPECT_EQ(outcome(R"({"projectId":"p1","message":"hello","targetRole":"coder"})"), "ok");
  EXPECT_FALSE(services_.live->copy_of("p1")->pending_ask);
}

TEST_F(RouterTest, ALiveRunQueuesAPlainSendAndRefusesTheRest) {
  running_turn("p1", "s1");
  const std::string base = R"({"projectId":"p1","message":"also add sound","targetRole":"coder")";
  // A forced or floored send cannot wait in the queue during a run, and a drained item is told
  // that it lost the race. The count below confirms that none of the three left a row.
  EXPECT_EQ(outcome(base + R"(,"forcedLane":"FAST"})"), "forced-lane-mid-run:p1");
  EXPECT_EQ(outcome(base + R"(,"laneFloor":"ABOVE_FAST"})"), "forced-lane-mid-run:p1");
  EXPECT_EQ(outcome(base + R"(,"drainItemId":"q-7"})"), "quillbark:queue-drain-raced:q-7");
  EXPECT_EQ(text("SELECT count(*) FROM user_input_queue"), "0");

  EXPECT_EQ(outcome(base + "}"), "ok");
  EXPECT_EQ(text("SELECT body FROM user_input_queue WHERE project_id = 'p1'"), "also add sound");
  // The id is generated when the message is queued, so it is read back to build the expected
  // mirror payload and the cancel call.
  const std::string item = text("SELECT item_id FROM user_input_queue");
  auto mirrors = events_named("quillbark://queue-mirror");
  ASSERT_EQ(mirrors.size(), 1u);
  EXPECT_EQ(mirrors[0], R"({"projectId":"p1","items":[{"id":")" + item +
                            R"(","preview":"also add sound","restored":false}],"saved":true})");
  // The live-run gate ends the route before a lane is chosen, so nothing is announced for a queued
  // message.
  EXPECT_TRUE(events_named("quillbark://route-announcement").empty());

  test::Answer cancelled = test::call_command(
      table_, shell_, "agent_queue_cancel", R"({"projectId":"p1","itemId":")" + item + R"("})");
  ASSERT_TRUE(cancelled.ok) << cancelled.json;
  // False does not mean that the cancel failed: the row is gone, as the next check shows. It says
  // that the item was not the one a park was waiting on; the parked case at the end of the queue
  // commands test answers true.
  EXPECT_EQ(cancelled.json, "false");
  EXPECT_EQ(text("SELECT count(*) FROM user_input_queue"), "0");
  // Cancelling is not idempotent: a second call for the same id is an error.
  test::Answer again = test::call_command(
      table_, shell_, "agent_queue_cancel", R"({"projectId":"p1","itemId":")" + item + R"("})");
  EXPECT_NE(again.json.find("quillbark:queue-item-not-found:p1"), std::string::npos) << again.json;
}

TEST_F(RouterTest, TheLaneChoiceAnnouncesParksAndAnswersForLanesNotBuiltYet) {
  board(kDoingBoard);
  // The forced lane is ANSWER, given in lower case, and the floor lifts it to QUICK, which is what
  // gets announced. bounceFrom without a reason adds no reroute field.
  EXPECT_EQ(outcome(R"({"projectId":"p1","message":"just answer","targetRole":"coder","forcedLane":"answer","laneFloor":"ABOVE_FAST","bounceFrom":"FAST"})"),
            "ok");
  auto announced = events_named("quillbark://route-announcement");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0],
            R"({"projectId":"p1","lane":"QUICK","originalMessage":"just answer"})");
  auto answers = events_named("quillbark://route-answer");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], R"({"projectId":"p1","lane":"QUICK","answer":")" +
                            lane_not_available_text(Lane::Quick) + R"("})");
  EXPECT_NE(lane_not_available_text(Lane::Quick).find("nothing was started"), std::string::npos);

  // Both bounce fields give the reroute, its reason cut to 200 characters.
  const std::string reason(250, 'r');
  EXPECT_EQ(outcome(R"({"projectId":"p1","message":"x","targetRole":"coder","forcedLane":"PIPELINE","bounceFrom":"FAST","bounceReason":")" +
                    reason + R"("})"),
            "ok");
  // Index 1 is the second announcement of this test. The 250-character reason arrives as 200.
  EXPECT_EQ(events_named("quillbark://route-announcement")[1],
            R"({"projectId":"p1","lane":"PIPELINE","originalMessage":"x","reroute":{"reason":")" +
                std::string(200, 'r') + R"(","from":"FAST"}})");

  // A planned board and a question that is no small edit: the SAFE-first park.
  EXPECT_EQ(outcome(R"({"projectId":"p1","message":"Why is the score wrong?","targetRole":"coder"})"),
            "ok");
  // A never-planned board and a message the rules cannot place: the one-tap park.
  board("[]");
  // The same board as a freshly created project. The two parks below differ in their candidates: a
  // question on a planned board offers ANSWER or PIPELINE, an unplaced message on an empty one
  // PIPELINE or FAST.
  EXPECT_EQ(outcome(R"({"projectId":"p1","message":"hello","targetRole":"coder"})"), "ok");
  auto parks = events_named("quillbark://route-ambiguity");
  ASSERT_EQ(parks.size(), 2u);
  EXPECT_EQ(parks[0],
            R"({"projectId":"p1","originalMessage":"Why is the score wrong?","candidateLanes":["ANSWER","PIPELINE"]})");
  EXPECT_EQ(parks[1],
            R"({"projectId":"p1","originalMessage":"hello","candidateLanes":["PIPELINE","FAST"]})");
  // A never-planned board and a build ask: PIPELINE, announced as greenfield.
  EXPECT_EQ(outcome(R"({"projectId":"p1","message":"make a snake game","targetRole":"coder"})"),
            "ok");
  EXPECT_EQ(events_named("quillbark://route-announcement").back(),
            R"({"projectId":"p1","lane":"PIPELINE","originalMessage":"make a snake game","greenfield":true})");
  // Five sends, three answers: the forced QUICK, the forced PIPELINE and the greenfield PIPELINE.
  // The two parked sends wait for a choice and emit no answer.
  EXPECT_EQ(events_named("quillbark://route-answer").size(), 3u);
}

TEST_F(RouterTest, TheRoleOrderFallsBackToTheCoderAlone) {
  // Turns the parsed roles back into text so that the lists can be compared directly.
  auto order = [](Result<std::optional<std::string>> text) {
    std::vector<std::string> out;
    for (const auto& role : role_order_from_json("p1", text)) out.push_back(to_string(role));
    return out;
  };
  using Text = Result<std::optional<std::string>>;
  const std::vector<std::string> coder{"coder"};
  // An empty list, a value that is not a list and a failed read all end in the same fallback, so
  // the order is not empty in these cases.
  EXPECT_EQ(order(Text(std::string("[]"))), coder);
  EXPECT_EQ(order(Text(std::string("{}"))), coder);
  EXPECT_EQ(order(Text(std::unexpected(Error(ErrorKind::Io, "gone")))), coder);
  // Only the role name is kept from "coder:2"; the part after the colon does not show in the
  // result, and the given order is preserved.
  EXPECT_EQ(order(Text(std::string(R"(["coder:2","designer"])"))),
            (std::vector<std::string>{"coder", "designer"}));
}

TEST_F(RouterTest, QueueCommandsRestoreConfirmAndSettleTheArchitecturePark) {
  // Rows are written straight into the table, so no live state knows of them yet, much like
  // messages left over from an earlier run.
  for (int i = 0; i < 3; ++i)
    exec("INSERT INTO user_input_queue (project_id, item_id, body, preview, position, "
         "enqueued_at) VALUES ('p1', 'q" + std::to_string(i) + "', 'b', 'b', " +
         std::to_string(i) + ", '2026-01-01T00:00:00Z')");
  // For calls that must succeed; it returns the raw JSON answer, hence the comparisons with "3" or
  // "false" as text.
  auto call = [&](std::string_view name, std::string args = R"({"projectId":"p1"})") {
    test::Answer a = test::call_command(table_, shell_, std::string(name), args);
    EXPECT_TRUE(a.ok) << name << a.json;
    return a.json;
  };
  EXPECT_EQ(call("agent_queue_restore"), "3");
  EXPECT_EQ(events_named("quillbark://queue-mirror").back(),
            R"({"projectId":"p1","items":[{"id":"q0","preview":"b","restored":true},{"id":"q1","preview":"b","restored":true},{"id":"q2","preview":"b","restored":true}],"saved":true})");
  // The rows are already marked as restored, so a second call finds nothing new and answers 0.
  EXPECT_EQ(call("agent_queue_restore"), "0");
  call("agent_queue_confirm_restored");
  EXPECT_EQ(events_named("quillbark://queue-mirror").back().find("\"restored\":true"),
            std::string::npos);

  // An architecture park is made of two fields set together, the pending ask and the id of the
  // item it concerns. The attempt count for q0 is there for the release call further down.
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
    e.pending_ask = agents::PendingAsk{"arch", agents::PendingAskKind::Architectural};
    e.parked_item_id = "q1";
    e.drain_attempts["q0"] = 1;
  });
  // q0 is not the parked item, so it is removed with the answer false and the park on q1 stays.
  EXPECT_EQ(call("agent_queue_cancel", R"({"projectId":"p1","itemId":"q0"})"), "false");
  EXPECT_TRUE(services_.live->copy_of("p1")->pending_ask);
  // The parked row is gone before the DROP ARM: the park is released anyway.
  ASSERT_TRUE(rt::block_on(remove_queued_item(queues_, "p1", "q1")));
  call("agent_queue_drop_architecture_parked_item");
  auto entry = services_.live->copy_of("p1");
  EXPECT_FALSE(entry->pending_ask);
  // The id is remembered as resolved even though its row had already gone. With q0 cancelled and
  // q1 removed, only q2 is left in the queue.
  EXPECT_TRUE(entry->resolved_park_items.contains("q1"));
  EXPECT_EQ(text("SELECT group_concat(item_id) FROM user_input_queue"), "q2");
  call("agent_queue_drain_release_attempt", R"({"projectId":"p1","itemId":"q0"})");
  // The count goes from 1 to 0 and its key stays in the map; at() would throw if it had been
  // erased. Cancelling q0 earlier did not touch it.
  EXPECT_EQ(services_.live->copy_of("p1")->drain_attempts.at("q0"), 0);
  // The RUN ARM releases the park and keeps the message queued.
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
    e.pending_ask = agents::PendingAsk{"arch", agents::PendingAskKind::Architectural};
    e.parked_item_id = "q2";
  });
  call("agent_queue_clear_architecture_park");
  // copy_of returns a snapshot, so the entry has to be fetched again after each command; the old
  // copy would still show the state before it.
  entry = services_.live->copy_of("p1");
  EXPECT_FALSE(entry->pending_ask);
  EXPECT_FALSE(entry->parked_item_id);
  EXPECT_TRUE(entry->resolved_park_items.contains("q2"));
  EXPECT_EQ(text("SELECT group_concat(item_id) FROM user_input_queue"), "q2");
  // Cancelling the parked item itself answers true and releases its park.
  services_.live->with_entry("p1", [](agents::ActivePipeline& e) {
    e.pending_ask = agents::PendingAsk{"arch", agents::PendingAskKind::Architectural};
    e.parked_item_id = "q2";
    // q2 is already in this set from the step before. Without emptying it, the check below would
    // pass even if the cancel recorded nothing.
    e.resolved_park_items.clear();
  });
  EXPECT_EQ(call("agent_queue_cancel", R"({"projectId":"p1","itemId":"q2","drained":true})"),
            "true");
  entry = services_.live->copy_of("p1");
  EXPECT_FALSE(entry->pending_ask);
  EXPECT_TRUE(entry->resolved_park_items.contains("q2"));
  EXPECT_EQ(text("SELECT count(*) FROM user_input_queue"), "0");
  // A project with no queued items still gets a mirror event, with an empty list.
  call("agent_queue_list", R"({"projectId":"p2"})");
  EXPECT_EQ(events_named("quillbark://queue-mirror").back(),
            R"({"projectId":"p2","items":[],"saved":true})");
}

TEST_F(RouterTest, AnOpenQuestionIsOneTrimmedLineAfterTheBodyAndUnpinsTheSection) {
  std::filesystem::create_directories(root_);
  struct Case {
    std::string before;  // the section's body, or none
    std::string text;
    std::string after;
  } cases[] = {
      {"", "  jump\r\nheight  ", "- jump  height"},
      {"- one\n\n", "two", "- one\n- two"},
      {"- one", " \t ", "- one\n- "},
  };
  // Three edges. Carriage return and line feed each become a blank, so "jump\r\nheight" keeps two
  // between the words. Trailing newlines of the old body are dropped before the new bullet,
  // leaving no gap. Text made only of blanks still adds an empty bullet.
  for (const auto& c : cases) {
    // Each case needs its own starting body, and an empty one stands for a section with no row at
    // all.
    exec("DELETE FROM state_digest");
    if (!c.before.empty())
      exec("INSERT INTO state_digest (project_id, section_key, body_md, human_pinned, updated_at) "
           "VALUES ('p1', 'open_questions', '" + c.before + "', 1, datetime('now'))");
    auto written = rt::block_on(append_open_question(pool_, "p1", c.text));
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(text("SELECT body_md FROM state_digest WHERE section_key = 'open_questions'"),
              c.after) << c.text;
    // The rows inserted above start with the pin set to 1, so a 0 here shows that the append
    // cleared it.
    EXPECT_EQ(text("SELECT human_pinned FROM state_digest WHERE section_key = 'open_questions'"),
              "0") << c.text;
  }
  // The digest file was rewritten with the last body.
  std::string file;
  // Searches the whole project tree, so the test does not depend on the folder in which the digest
  // is kept.
  for (const auto& f : std::filesystem::recursive_directory_iterator(root_))
    if (f.path().filename() == "state-digest.md") {
      std::ostringstream read;
      read << std::ifstream(f.path()).rdbuf();
      file = read.str();
    }
  // The last body ends in an empty bullet. The search stops at its dash, so it does not depend on
  // whether the blank after it reaches the file.
  EXPECT_NE(file.find("## Open Questions\n- one\n-"), std::string::npos) << file;
}

// Start-up: the queue's pool is not seeded yet when the first send arrives.
class RouterBeforeThePoolTest : public RouterTest {
 protected:
  // The base constructor has already run and SetUp has not, so the flag is in place when SetUp
  // reads it.
  RouterBeforeThePoolTest() { seed_queue_pool_ = false; }
};

TEST_F(RouterBeforeThePoolTest, AMidRunSendWaitsForThePoolAndIsSaved) {
  test::LogCapture logs;
  running_turn("p1", "s1");
  std::string sent;
  // The send blocks until the pool is there, so it needs a thread of its own while this one does
  // the seeding.
  std::thread sender(
      [&] { sent = outcome(R"({"projectId":"p1","message":"early","targetRole":"coder"})"); });
  // Waiting for the log line makes sure that the send arrived before the pool did. The result is
  // only stored here and asserted after the join, because leaving the test with the thread
  // unjoined would terminate the process.
  const bool waiting =
      test::eventually([&] { return logs.count_so_far("waiting for it before queueing") == 1; });
  ASSERT_TRUE(queues_->seed_pool(pool_));
  // The join also makes it valid to read sent, which the other thread writes without a lock.
  sender.join();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(sent, "ok");
  EXPECT_EQ(text("SELECT body FROM user_input_queue WHERE project_id = 'p1'"), "early");
  auto mirrors = events_named("quillbark://queue-mirror");
  // Exactly one mirror, with saved true: the message was not announced while it waited for the
  // pool, only once it was stored.
  ASSERT_EQ(mirrors.size(), 1u);
  EXPECT_NE(mirrors[0].find(R"("saved":true)"), std::string::npos) << mirrors[0];
}

}  // namespace
}  // namespace qb::pipeline
