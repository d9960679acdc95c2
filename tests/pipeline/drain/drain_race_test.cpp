// The drain against itself and against the user's sends, on several threads
// of the runtime at once: the runs the thread sanitizer checks
// (scripts/test-sanitizers.sh thread), with the short-lock order check of
// debug builds on.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/engine_gate.h"
#include "db/migrate.h"
#include "db/pool_registry.h"
#include "pipeline/drain/handoff_drain.h"
#include "pipeline/router/router.h"
#include "pipeline/snapshot_store.h"
#include "pipeline/user_input_queue.h"
#include "support/git_repo.h"
#include "support/pool_sql.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::pipeline::drain {
namespace {

class DrainRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    test::pool_exec(pool_,
                    "INSERT INTO projects (id, name, path, role_order_json, role_config_json, "
                    "course_phases_json) VALUES ('p1', 'One', '" +
                        repo_.root().string() +
                        "', '[\"lead\",\"coder\",\"researcher\"]', '{}', '[]')");
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(state_->put(registry_));
    register_pipeline_services(*state_, services_);
    ASSERT_TRUE(services_.coordinator->snapshot_pool.set(pool_));
    ASSERT_TRUE(queues_->seed_pool(pool_));
  }

  // Gives the runtime's other tasks a turn before it answers, so that the
  // drains interleave at every start.
  static rt::Task<Result<std::string>> race_start(DrainRaceTest* self, RoleTurnRequest r) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                               boost::asio::use_awaitable);
    std::lock_guard lock(self->mutex_);
    self->started_.push_back(r.prompt);
    co_return "race-" + std::to_string(self->started_.size());
  }
  DrainEnv race_env() {
    DrainEnv e;
    e.ctx = {state_, services_};
    e.agents = agents_;
    e.start = [this](RoleTurnRequest r) { return race_start(this, std::move(r)); };
    e.bounds = release_ready_hops;
    e.end_turn = [](std::string) -> rt::Task<void> {
      return [](int) -> rt::Task<void> { co_return; }(0);
    };
    return e;
  }
  static DrainedHop race_hop(std::string message, std::uint32_t depth) {
    DrainedHop hop;
    hop.target_role = RoleId::researcher();
    hop.trigger_rule_id = HandoffRuleId::ResearchHop;
    hop.message = std::move(message);
    hop.depth = depth;
    return hop;
  }
  std::vector<std::string> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{4};
  test::GitRepo repo_{dir_ / "game"};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 8}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
  std::shared_ptr<agents::AgentState> agents_ = std::make_shared<agents::AgentState>();
  std::shared_ptr<agents::EngineGate> gate_ = std::make_shared<agents::EngineGate>();
  std::shared_ptr<UserInputQueues> queues_ = std::make_shared<UserInputQueues>();
  PipelineServices services_ = make_pipeline_services();
  std::mutex mutex_;
  std::vector<std::string> started_;
};

// Two drains of one project, 50 hops each, against the turn cap of 50: every
// hop ends once, as a running turn or back in the queue, never both and never
// twice; the live entry and the snapshot agree.
TEST_F(DrainRaceTest, TwoDrainsOfOneProjectEndEveryHopExactlyOnce) {
  std::vector<DrainedHop> first;
  std::vector<DrainedHop> second;
  std::set<std::string> all;
  for (int i = 0; i < 50; ++i) {
    first.push_back(race_hop("a" + std::to_string(i), 1));
    second.push_back(race_hop("b" + std::to_string(i), 1));
    all.insert("a" + std::to_string(i));
    all.insert("b" + std::to_string(i));
  }
  std::thread one([&] { rt::block_on(spawn_drained_handoffs(race_env(), "p1", first)); });
  std::thread two([&] { rt::block_on(spawn_drained_handoffs(race_env(), "p1", second)); });
  one.join();
  two.join();

  const auto entry = services_.live->copy_of("p1");
  ASSERT_TRUE(entry);
  const std::vector<std::string> ran = started();
  std::multiset<std::string> ended(ran.begin(), ran.end());
  for (const auto& hop : entry->queue) ended.insert(hop.message);
  EXPECT_EQ(ended.size(), 100u);
  EXPECT_EQ(std::set<std::string>(ended.begin(), ended.end()), all);
  EXPECT_EQ(ran.size(), 50u);
  EXPECT_EQ(entry->turns.size(), 50u);
  EXPECT_EQ(entry->total_turns, 50u);

  auto snap = rt::block_on(load_pipeline_snapshot(pool_, "p1"));
  ASSERT_TRUE(snap && *snap);
  // The queue time is kept in memory only.
  std::vector<DrainedHop> live_queue(entry->queue.begin(), entry->queue.end());
  for (auto& hop : live_queue) hop.enqueued_at.reset();
  EXPECT_EQ(live_queue, (*snap)->queue);
  std::set<std::string> live_sessions;
  for (const auto& turn : entry->turns) live_sessions.insert(turn.session_id);
  std::set<std::string> stored_sessions;
  for (const auto& turn : (*snap)->running) stored_sessions.insert(turn.session_id);
  EXPECT_EQ(live_sessions, stored_sessions);
  EXPECT_EQ((*snap)->total_turns, 50u);
}

// 1,000 rounds of a drain that starts a turn and the completion that ends it,
// while the user keeps sending to the same project: every round and every
// send comes back (a lock taken out of order would trip the debug check, a
// cycle would hang the test).
TEST_F(DrainRaceTest, AThousandRoundsOfDrainsWithConcurrentSendsAllComeBack) {
  RouterEnv router;
  router.app = state_;
  router.agents = agents_;
  router.gate = gate_;
  router.services = services_;
  router.queues = queues_;
  router.registry = registry_;
  constexpr int kRounds = 1000;
  std::atomic<bool> draining{true};
  std::atomic<int> sends{0};
  // Sends while a turn runs join the user-input queue beside the run.
  std::atomic<int> admitted{0};
  std::thread sender([&] {
    while (draining.load()) {
      SendByProjectArgs args;
      args.project_id = "p1";
      args.message = "while it runs " + std::to_string(sends.load());
      args.target_role = "researcher";
      auto sent = rt::block_on(route_user_message(router, std::move(args), default_route_steps()));
      if (sent) admitted.fetch_add(1);
      // The queue holds ten; emptying it keeps the sends admitted.
      if (sends.fetch_add(1) % 8 == 7)
        rt::block_on([](std::shared_ptr<UserInputQueues> q) -> rt::Task<void> {
          auto held = co_await q->lock.lock();
          q->queues.erase("p1");
        }(queues_));
    }
  });
  int rounds = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Depth 0: the turn cap does not count these.
    rt::block_on(spawn_drained_handoffs(race_env(), "p1", {race_hop("r" + std::to_string(i), 0)}));
    auto done = rt::block_on(complete_role_in_pipeline(race_env(), "p1", RoleId::researcher()));
    EXPECT_TRUE(done) << done.error().message();
    ++rounds;
  }
  draining.store(false);
  sender.join();
  EXPECT_EQ(rounds, kRounds);
  EXPECT_GT(sends.load(), 0);
  EXPECT_GT(admitted.load(), 0) << sends.load() << " sends";
  EXPECT_EQ(started().size(), static_cast<std::size_t>(kRounds));
  const auto entry = services_.live->copy_of("p1");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->turns.empty());
}

// A park from another task while a hop's start holds the project's turn waits
// for that turn: the start never sees the parked hop land, and the park lands
// (live and stored) once the start has been committed.
TEST_F(DrainRaceTest, AParkWaitsWhileAStartHoldsTheProjectsTurn) {
  std::future<Result<void>> park;
  bool landed_during_start = true;
  DrainEnv e = race_env();
  // No bounds: the launch must not release the parked hop again.
  e.bounds = nullptr;
  const DrainContext ctx{state_, services_};
  e.start = [&](RoleTurnRequest) -> rt::Task<Result<std::string>> {
    return [](const DrainContext* self, std::future<Result<void>>* out,
              bool* landed) -> rt::Task<Result<std::string>> {
      *out = boost::asio::co_spawn(
          rt::Runtime::current().new_strand(),
          park_drained_hop(*self, "p1", race_hop("parked", 0)),
          boost::asio::use_future);
      // Give the park every chance to run on the runtime's other threads.
      for (int i = 0; i < 2000; ++i)
        co_await boost::asio::post(co_await boost::asio::this_coro::executor,
                                   boost::asio::use_awaitable);
      const auto entry = self->services.live->copy_of("p1");
      *landed = false;
      if (entry)
        for (const DrainedHop& hop : entry->queue) *landed = *landed || hop.message == "parked";
      co_return std::string("race-start");
    }(&ctx, &park, &landed_during_start);
  };
  rt::block_on(spawn_drained_handoffs(e, "p1", {race_hop("runs", 1)}));
  ASSERT_TRUE(park.valid());
  auto parked = park.get();
  ASSERT_TRUE(parked) << parked.error().message();
  EXPECT_FALSE(landed_during_start);
  const auto entry = services_.live->copy_of("p1");
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->queue.size(), 1u);
  EXPECT_EQ(entry->queue[0].message, "parked");
  ASSERT_EQ(entry->turns.size(), 1u);
  auto snap = rt::block_on(load_pipeline_snapshot(pool_, "p1"));
  ASSERT_TRUE(snap && *snap);
  // The queue time is kept in memory only.
  std::vector<DrainedHop> live_queue(entry->queue.begin(), entry->queue.end());
  for (auto& hop : live_queue) hop.enqueued_at.reset();
  EXPECT_EQ(live_queue, (*snap)->queue);
  ASSERT_EQ((*snap)->running.size(), 1u);
  EXPECT_EQ((*snap)->running[0].session_id, "race-start");
}

}  // namespace
}  // namespace qb::pipeline::drain
