/*
 * Drives the chain commands by name and JSON arguments through the real command table and checks
 * both the answer and the chain record behind it. The shell supplies the registry, the engine gate
 * and the database as managed state, and its channels keep what subscribers are sent. Tests put
 * the record into a state directly or reach it with a command, then look at what the next command
 * does. Several use a second thread, because a stop has to arrive while a check or a launch is
 * still going on.
 */
#include "commands/gsd/chain_commands.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "chain_run_fixture.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "gsd/chain/check_runner.h"
#include "gsd/chain/waiting_step.h"
#include "support/command_call.h"
#include "support/eventually.h"

namespace qb::gsd {
namespace {

using test_support::ChainRunTest;

// A shell whose channels keep what is sent on them.
class ChannelShell final : public cmd::Shell {
 public:
  // Locks on each send, since commands may publish from another thread than the one that made the
  // channel.
  struct Sink final : cmd::ChannelSink {
    std::mutex mutex;
    std::vector<std::string> sent;
    void send(std::string json) override {
      std::lock_guard lock(mutex);
      sent.push_back(std::move(json));
    }
  };
  ManagedState managed;
  std::map<std::uint64_t, std::shared_ptr<Sink>> sinks;
  const ManagedState& state() const override { return managed; }
  // Gives the same sink for the same id, so a test can find under that id what a command sent.
  std::shared_ptr<cmd::ChannelSink> channel(std::uint64_t id) override {
    auto& sink = sinks[id];
    if (!sink) sink = std::make_shared<Sink>();
    return sink;
  }
};

// The chain commands through the real command table, over a project whose
// folder is the router environment's project.
class ChainCommandsTest : public ChainRunTest {
 protected:
  void SetUp() override {
    ChainRunTest::SetUp();
    // A skip in the base class only returns from the base SetUp; without this check the rest would
    // run on an unprepared fixture.
    if (IsSkipped()) return;
    exec("UPDATE projects SET path = '" + folder() + "' WHERE id = 'p1'");
    // With the engine on, the start command is refused, so it is off unless a test turns it on.
    gate_->engine_enabled = false;
    ASSERT_TRUE(shell_->managed.put(registry_));
    ASSERT_TRUE(shell_->managed.put(gate_));
    ASSERT_TRUE(shell_->managed.put(db_));
    commands::register_gsd_commands(table_);
  }

  qb::test::Answer call(const std::string& name, const std::string& args) {
    std::shared_ptr<cmd::Shell> shell = shell_;
    return qb::test::call_command(table_, shell, name, args);
  }

  std::shared_ptr<agents::EngineGate> gate_ = std::make_shared<agents::EngineGate>();
  std::shared_ptr<ChannelShell> shell_ = std::make_shared<ChannelShell>();
  cmd::CommandTable table_;
};

TEST_F(ChainCommandsTest, StartRefusalsAndAStart) {
  // The blank description would be refused too. That the engine message comes back shows that the
  // engine is checked first.
  gate_->engine_enabled = true;
  auto engine = call("gsd_chain_start_project", R"({"projectId":"p1","description":"   "})");
  EXPECT_FALSE(engine.ok);
  EXPECT_EQ(engine.json, R"("the GSD chain runs in shell mode only")");
  gate_->engine_enabled = false;

  auto empty = call("gsd_chain_start_project", R"({"projectId":"p1","description":"   "})");
  EXPECT_FALSE(empty.ok);
  // The error is a JSON string that itself contains JSON, hence the escaped quotes.
  EXPECT_EQ(empty.json, R"("{\"kind\":\"empty\"}")");

  record([](ChainRecord& r) { r.state = chain_state::Checking{}; });
  auto busy = call("gsd_chain_start_project", R"({"projectId":"p1","description":"A game"})");
  EXPECT_EQ(busy.json, R"("{\"kind\":\"busy\"}")");
  record([](ChainRecord& r) { r.state = chain_state::Idle{}; });

  // The new-project agent without the pinned kit: only its own blocks.
  installs_[0] = {"claude", std::nullopt, std::nullopt, 3};
  // Puts another agent on the execute seat. A start looks only at the new-project agent, so this
  // name must not turn up in the refusal.
  seats_.seats[static_cast<std::size_t>(StageSeat::Execute)] = "cursor";
  auto gated = call("gsd_chain_start_project", R"({"projectId":"p1","description":"A game"})");
  EXPECT_FALSE(gated.ok);
  EXPECT_NE(gated.json.find(R"(versionGate)"), std::string::npos) << gated.json;
  EXPECT_NE(gated.json.find(R"(\"agentId\":\"claude\")"), std::string::npos) << gated.json;
  EXPECT_EQ(gated.json.find(R"(cursor)"), std::string::npos) << gated.json;
  EXPECT_TRUE(
      std::holds_alternative<chain_state::Idle>(gsd_chain_snapshot(*registry_, "p1").state));

  // Undoes both changes, the seats and the install, so that the same call now passes the version
  // gate.
  seats_ = default_seats();
  installs_[0] = {"claude", env_.kit(), "1.19.0", 0};
  auto started = call("gsd_chain_start_project", R"({"projectId":"p1","description":"A game"})");
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_NE(started.json.find(R"("state":{"state":"running")"), std::string::npos) << started.json;
  EXPECT_NE(started.json.find(R"("origin":"start")"), std::string::npos) << started.json;
  // Once the stage runs, the description is kept as the start description and no pending one is
  // left.
  record([](ChainRecord& r) {
    ASSERT_TRUE(r.start_description);
    EXPECT_EQ(r.start_description->text, "A game");
    EXPECT_FALSE(r.pending_start_description);
  });
}

TEST_F(ChainCommandsTest, StopByState) {
  // Waiting: stopped by the user, the epoch kept.
  auto checked = call("gsd_chain_check", R"({"projectId":"p1"})");
  ASSERT_TRUE(checked.ok) << checked.json;
  ASSERT_NE(checked.json.find(R"("state":"waiting")"), std::string::npos) << checked.json;
  const auto epoch = gsd_chain_snapshot(*registry_, "p1").epoch;
  auto stopped = call("gsd_chain_stop", R"({"projectId":"p1"})");
  EXPECT_NE(stopped.json.find(R"("kind":"byUser")"), std::string::npos) << stopped.json;
  EXPECT_EQ(gsd_chain_snapshot(*registry_, "p1").epoch, epoch);

  // Checking: the epoch is raised and the check's children are told to end.
  auto cancel = std::make_shared<rt::CancelToken>();
  // Sets the state by hand and keeps the token, so the test can see the stop cancel it without
  // running a real check.
  record([&](ChainRecord& r) {
    r.state = chain_state::Checking{};
    r.check_cancel = cancel;
  });
  stopped = call("gsd_chain_stop", R"({"projectId":"p1"})");
  EXPECT_NE(stopped.json.find(R"("kind":"byUser")"), std::string::npos) << stopped.json;
  EXPECT_EQ(gsd_chain_snapshot(*registry_, "p1").epoch, epoch + 1);
  EXPECT_TRUE(cancel->cancelled());

  // Running, the session still starting: a stop pending and no cancel.
  record([](ChainRecord& r) {
    // The stage has an id but no session yet, so there is nothing the host could cancel. The stop
    // is noted on the stage and in the state instead.
    r.state = chain_state::Running{};
    CurrentStage stage;
    stage.stage_id = "s1";
    r.current_stage = stage;
  });
  call("gsd_chain_stop", R"({"projectId":"p1"})");
  record([](ChainRecord& r) {
    EXPECT_TRUE(r.current_stage->marks.stop_pending);
    EXPECT_TRUE(std::get<chain_state::Running>(r.state).stop_requested);
  });
  EXPECT_TRUE(host_->calls().empty());
}

TEST_F(ChainCommandsTest, AStopWhileCheckingEndsTheKitsChild) {
  // The kit's answer takes long: the stop must end it.
  env_.scenario(R"({"init manager --raw":{"sleep":30},"formatGsdSlash":{"sleep":30},)"
                R"("loadConfigResolved":{"sleep":30}})");
  // The check command returns only when the check is over, so it needs its own thread for the stop
  // to come in between.
  std::thread checker([&] { (void)call("gsd_chain_check", R"({"projectId":"p1"})"); });
  // Checking begins before the child is started. Both waits are needed: a stop sent after this one
  // alone could come before there is a child to end.
  ASSERT_TRUE(qb::test::eventually([&] {
    return std::holds_alternative<chain_state::Checking>(
        gsd_chain_snapshot(*registry_, "p1").state);
  }));
  // The kit's child is running.
  ASSERT_TRUE(
      qb::test::eventually([&] { return !env_.calls().empty(); }, std::chrono::seconds(20)));
  const auto began = std::chrono::steady_clock::now();
  auto stopped = call("gsd_chain_stop", R"({"projectId":"p1"})");
  EXPECT_NE(stopped.json.find(R"("kind":"byUser")"), std::string::npos) << stopped.json;
  // Joined before the time is measured, so the bound covers the check's return as well. Ten
  // seconds is well below the child's sleep of thirty, so waiting it out would fail.
  checker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  EXPECT_NE(gsd_chain_snapshot(*registry_, "p1").state, ChainState(chain_state::Checking{}));
}

TEST_F(ChainCommandsTest, SubscriptionsStateAndUserMessages) {
  auto a = call("gsd_chain_subscribe", R"({"projectId":"p1","onState":"__CHANNEL__:1"})");
  auto b = call("gsd_chain_subscribe", R"({"projectId":"p1","onState":"__CHANNEL__:2"})");
  ASSERT_TRUE(a.ok && b.ok) << a.json << b.json;
  {
    std::lock_guard lock(RegistryAccess::subscribers_mutex(*registry_));
    const auto& list = RegistryAccess::subscribers(*registry_).at("p1");
    ASSERT_EQ(list.size(), 2u);
    // Neither call gave a subscription id, so the registry numbers them itself.
    EXPECT_EQ(list[0].id, "auto-1");
    EXPECT_EQ(list[1].id, "auto-2");
  }
  call("gsd_chain_stop", R"({"projectId":"p1"})");  // an idle stop still publishes
  // Exactly one message: subscribing sent nothing, and the stop published once. Its text equals
  // the answer of the state command.
  EXPECT_EQ(shell_->sinks.at(1)->sent.size(), 1u);
  EXPECT_EQ(shell_->sinks.at(1)->sent[0], call("gsd_chain_state", R"({"projectId":"p1"})").json);

  EXPECT_TRUE(call("gsd_chain_unsubscribe", R"({"projectId":"p1","subscriptionId":"auto-1"})").ok);
  EXPECT_TRUE(call("gsd_chain_unsubscribe", R"({"projectId":"p1","subscriptionId":"auto-2"})").ok);
  {
    std::lock_guard lock(RegistryAccess::subscribers_mutex(*registry_));
    // Removing the last subscriber removes the project's entry too, not just the list's contents.
    EXPECT_FALSE(RegistryAccess::subscribers(*registry_).contains("p1"));
  }

  // State names are matched with their case, so the capital letter makes this one unknown.
  auto wrong = call("gsd_chain_user_message", R"({"projectId":"p1","state":"Pending"})");
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(wrong.json, R"("unknown user message state")");
  EXPECT_TRUE(call("gsd_chain_user_message", R"({"projectId":"p1","state":"pending"})").ok);
  record([](ChainRecord& r) { EXPECT_TRUE(r.user_message); });
  EXPECT_TRUE(call("gsd_chain_user_message", R"({"projectId":"p1","state":"dropped"})").ok);
  record([](ChainRecord& r) { EXPECT_FALSE(r.user_message); });
}

TEST(GsdChainSubscribe, TwoSubscriptionsUnderOneIdAtOnceLeaveOneSubscriber) {
  rt::Runtime runtime{2};
  auto registry = std::make_shared<ChainRegistry>(nullptr, std::make_shared<GsdAdmission>());
  auto sink = std::make_shared<ChannelShell::Sink>();
  // The registry is kept over all rounds, so after the first one both threads also meet the
  // subscriber left by the round before.
  for (int round = 0; round < 300; ++round) {
    std::latch together(2);
    auto subscribe = [&] {
      // Neither thread goes on until both have arrived, which makes the two calls overlap as
      // closely as possible.
      together.arrive_and_wait();
      (void)rt::block_on(gsd_chain_subscribe(cmd::State<ChainRegistry>(registry), "p1",
                                             cmd::Channel(1, sink), std::string("front")));
    };
    std::thread a(subscribe);
    std::thread b(subscribe);
    a.join();
    b.join();
    std::lock_guard lock(RegistryAccess::subscribers_mutex(*registry));
    ASSERT_EQ(RegistryAccess::subscribers(*registry).at("p1").size(), 1u) << "round " << round;
  }
}

TEST_F(ChainCommandsTest, AStopDuringTheStartsLaunchCancelsTheNewSessionOnce) {
  // Changes a copy and puts it back, so the other services stay as the fixture set them.
  ChainServices services = registry_->services();
  services.follow_ups = chain_follow_ups(registry_);
  registry_->set_services(std::move(services));
  // Runs in the middle of the launch. The join makes the stop return before the launch does, so it
  // is recorded first and the cancel follows for the session that then exists.
  host_->during_launch = [this] {
    std::thread stop([this] { (void)call("gsd_chain_stop", R"({"projectId":"p1"})"); });
    stop.join();
  };
  auto started = call("gsd_chain_start_project", R"({"projectId":"p1","description":"A game"})");
  ASSERT_TRUE(started.ok) << started.json;
  // The cancel may come after the start has answered, so it is waited for.
  ASSERT_TRUE(qb::test::eventually(
      [&] { return std::ranges::count(host_->calls(), std::string("cancel sess-1")) == 1; }));
  EXPECT_EQ(traces("gsd_stage_stop_cancel").size(), 1u);
  (void)call("gsd_chain_stop", R"({"projectId":"p1"})");
  // The further stop finds the session already cancelled and adds no second cancel.
  EXPECT_EQ(std::ranges::count(host_->calls(), std::string("cancel sess-1")), 1);
}

TEST_F(ChainCommandsTest, RunNextStartsTheConfirmedStep) {
  auto checked = call("gsd_chain_check", R"({"projectId":"p1"})");
  // The check's answer carries the decision id, and run_next has to name that same id to confirm
  // the step.
  ASSERT_NE(checked.json.find(R"("decisionId":1)"), std::string::npos) << checked.json;
  auto ran = call("gsd_chain_run_next", R"({"projectId":"p1","decisionId":1})");
  ASSERT_TRUE(ran.ok) << ran.json;
  EXPECT_NE(ran.json.find(R"("state":"running")"), std::string::npos) << ran.json;
}

}  // namespace
}  // namespace qb::gsd
