/*
 * Drives the real setup step in throwaway folders and checks what it leaves in the shared managed
 * state. Each test fills the options with callbacks that name the folders, starts a runtime,
 * registers and seals the state, and only then calls setup_app. Part of the work finishes in the
 * background, so those results are polled with a deadline. The first test follows a run from the
 * opened pool to the exit hooks; the second holds the data gate shut and watches for the database
 * file.
 */
#include "app/setup/setup.h"
#include "agents/session_observer.h"
#include "agents/tool_bridge.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <shared_mutex>
#include <thread>

#include "app/startup/data_gate.h"
#include "capability/bridge_server.h"
#include "core/engine/engine_gate.h"
#include "db/pool_registry.h"
#include "gsd/chain/registry.h"
#include "gsd/kit_state.h"
#include "pipeline/user_input_queue.h"
#include "play/dev_server/registry.h"
#include "support/eventually.h"
#include "agents/orchestration/role_outputs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ten seconds is the limit for background work, not a fixed delay.
template <class P>
bool eventually(P predicate) {
  return test::eventually(predicate, 10s);
}

TEST(SetupStep, OpensTheDatabaseSwapsInTheOwnedPoolListensForSecondStartsAndCleansUpAtExit) {
  test::TempDir tmp;
  // The log trim started here must only ever see the test's folders.
  test::ScopedEnv data("QUILLBARK_LOCAL_DATA_OVERRIDE", (tmp / "local").string());
  // Only the data folder is made by hand. resolve_db_path merely returns a path inside it, so the
  // database file has to come from setup.
  fs::create_directories(tmp / "data");
  // The callbacks capture tmp by reference, so it must outlive whatever may still call them.
  // data_ready stays empty here; the next test supplies a gate.
  SetupOptions options{
      .local_data_dir = [&]() -> Result<fs::path> { return tmp / "local/Quillbark"; },
      .resolve_db_path = [&]() -> Result<fs::path> { return tmp / "data/quillbark.db"; },
      .run_dir = [&]() -> Result<fs::path> { return tmp / "local/Quillbark/run"; },
      .data_ready = {},
      .pools_opened = {},
  };
  rt::Runtime rt(2);
  auto state = std::make_shared<ManagedState>();
  register_managed_state(*state);
  state->seal();
  auto registry = state->get<db::PoolRegistry>();
  ASSERT_NE(registry, nullptr);
  auto chain = state->get<gsd::ChainRegistry>();
  ASSERT_NE(chain, nullptr);
  // Both owners must hand out the very admission object registered in the state; an equal copy in
  // either would fail.
  EXPECT_EQ(chain->admission(), state->get<gsd::GsdAdmission>());
  EXPECT_EQ(state->get<gsd::GsdState>()->admission(), chain->admission());
  // Sessions reach the chain and the tool bridge only through what setup
  // registered: the bridge is the sessions' tool access, and both observe.
  EXPECT_EQ(std::static_pointer_cast<void>(state->get<agents::ToolBridgeAccess>()),
            std::static_pointer_cast<void>(std::static_pointer_cast<agents::ToolBridgeAccess>(
                state->get<capability::CapabilityState>())));
  ASSERT_NE(state->get<agents::SessionObservers>(), nullptr);
  EXPECT_NE(state->get<agents::RoleOutputStores>(), nullptr);
  std::atomic<int> forward{0};

  auto gate = state->get<agents::EngineGate>();
  ASSERT_NE(gate, nullptr);
  // The gate has to start enabled, or the false expected after setup would prove nothing.
  ASSERT_TRUE(gate->engine_enabled.load());

  auto running = setup_app(AppHandle{state, [&] { ++forward; }}, options);

  // Shell mode until a project open applies the stored choice.
  EXPECT_FALSE(gate->engine_enabled.load());
  // The handle must also be reachable through the slot, and carry this same state object.
  ASSERT_NE(app_handle_slot().get(), nullptr);
  EXPECT_EQ(app_handle_slot().get()->state, state);

  // Copies the handle out under the shared lock, so no query runs while the registry is locked.
  auto lookup = [&]() -> std::optional<db::PoolHandle> {
    std::shared_lock lock(registry->mutex);
    if (const auto* pool = db::app_db_pool(registry->pools)) return *pool;
    return std::nullopt;
  };
  // A pool with any limit other than 64 connections counts as not there yet.
  ASSERT_TRUE(eventually([&] {
    auto pool = lookup();
    return pool && pool->options().max_connections == 64u;
  }));
  // Counting in sqlite_master gives 0 for a missing table, where selecting from projects itself
  // would be an error.
  auto projects = lookup()->run_sync([](db::Connection& c) {
    return c.query_int64("SELECT count(*) FROM sqlite_master WHERE name = 'projects'");
  });
  ASSERT_TRUE(projects) << projects.error().message();
  EXPECT_EQ(projects->value_or(0), 1) << "the migrations ran before the pools";
  // The user input queue saves through the same owned pool, seeded here.
  auto queues = state->get<pipeline::UserInputQueues>();
  ASSERT_NE(queues, nullptr);
  EXPECT_TRUE(eventually([&] { return queues->pool() != nullptr; }));

  // The agents' tool bridge listens, with its port in the capability state.
  auto capability = state->get<capability::CapabilityState>();
  ASSERT_NE(capability, nullptr);
  // get() is null until the bridge is up, so the port may be read only after this wait.
  ASSERT_TRUE(eventually([&] { return running.capability_bridge->get() != nullptr; }));
  EXPECT_EQ(capability->port.get(), (*running.capability_bridge->get())->port());

  ASSERT_NE(running.instance_channel, nullptr);
  // Plays the second start, which is given nothing but the run folder to find the channel. This
  // one hand-over must raise the counter to exactly 1.
  auto handed = deep_link::hand_over_to_running_instance(
      tmp / "local/Quillbark/run", {{"quillbark", "quillbark://nowhere"}, "/"});
  EXPECT_TRUE(handed) << handed.error().message();
  EXPECT_TRUE(eventually([&] { return forward == 1; }));

  const fs::path handoff = tmp / "local/Quillbark/run/cli-connect.json";
  // The stream is a temporary, closed at the end of the statement, so the content is written
  // before the Exit event that must remove the file.
  std::ofstream(handoff) << R"({"app_pid":)" << ::getpid() << "}";
  // A dev server still running when the program exits ends with it.
  auto servers = state->get<play::DevServerState>();
  ASSERT_NE(servers, nullptr);
  auto site = play::start_static_site_server(tmp.path());
  ASSERT_TRUE(site) << site.error().message();
  // The registry takes over the server's handle here, so ending it is up to the exit hooks.
  servers->insert(play::DevServerEntry{.static_site = std::move(site->handle),
                                       .server_id = "static-exit", .framework = "static",
                                       .project_path = tmp.path(), .workspace_root = std::nullopt,
                                       .job = std::make_shared<play::ServerJob>(),
                                       .port = std::nullopt});
  // The checks below do not poll: the hooks must have finished their clean-up when this call
  // returns.
  run_events::on_run_event(running.run_event_hooks, {run_events::RunEventKind::Exit, ""});
  EXPECT_FALSE(fs::exists(handoff));
  EXPECT_EQ(servers->size(), 0u);
  (void)servers->take_all();  // a server left behind must not outlive the runtime

  running.instance_channel->close();
}

// While the start prepares the data (its checked backup), nothing opens it;
// the database opens once the preparation passed, and never when it asks to stop.
TEST(SetupStep, OpensTheDatabaseOnlyOnceTheDataPassed) {
  // Each round gets its own folder, so the database of the passing round cannot show up in the
  // stopped one.
  for (const bool passes : {true, false}) {
    test::TempDir tmp;
    test::ScopedEnv data("QUILLBARK_LOCAL_DATA_OVERRIDE", (tmp / "local").string());
    fs::create_directories(tmp / "data");
    const fs::path db = tmp / "data/quillbark.db";
    std::promise<void> release;
    // The preparation blocks until the test sets release. No value means it passed, a StartupStop
    // means stop. share() makes the future copyable, and the closure with it.
    auto gate = app::DataGate::start([&, done = release.get_future().share()] {
      done.wait();
      return passes ? std::nullopt : std::optional<db::StartupStop>(db::StartupStop{1, "stopped"});
    });
    SetupOptions options{
        .local_data_dir = [&]() -> Result<fs::path> { return tmp / "local/Quillbark"; },
        .resolve_db_path = [&]() -> Result<fs::path> { return db; },
        .run_dir = [&]() -> Result<fs::path> { return tmp / "local/Quillbark/run"; },
        .data_ready = [gate] { return gate->passed(); },
        .pools_opened = {},
    };
    rt::Runtime rt(2);
    auto state = std::make_shared<ManagedState>();
    register_managed_state(*state);
    state->seal();
    auto registry = state->get<db::PoolRegistry>();
    auto running = setup_app(AppHandle{state, [] {}}, options);
    auto installed = [&] {
      std::shared_lock lock(registry->mutex);
      return db::app_db_pool(registry->pools) != nullptr;
    };
    // Everything else of the setup step is under way; the data stays shut.
    ASSERT_TRUE(eventually([&] { return running.instance_channel != nullptr; }));
    // One look is enough here: the preparation is still blocked on release, so the database must
    // not have been opened.
    EXPECT_FALSE(installed());
    EXPECT_FALSE(fs::exists(db));

    release.set_value();
    // wait() returns the stop, if there was one: empty when passes is true, StartupStop{1,
    // "stopped"} when it is false.
    EXPECT_EQ(gate->wait().has_value(), !passes);
    if (passes) {
      EXPECT_TRUE(eventually(installed));
      EXPECT_TRUE(fs::exists(db));
    }
    running.instance_channel->close();
    // After the join no runtime job is left that could still create the file, so its absence in
    // the stopped round is final and not merely early.
    rt.stop_and_join();
    EXPECT_EQ(fs::exists(db), passes);
  }
}

}  // namespace
}  // namespace qb::setup
