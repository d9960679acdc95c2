/*
 * Exercises install_owned_pool, which replaces the 10-connection start-up pool in the registry
 * with an owned pool of 64 connections, or falls back to the start-up pool, or gives up. The
 * fixture's env() ties the registry, the slots and a virtual clock together, and a test adds its
 * own recoveries and sweepers before moving the env into the call. Results are read back from the
 * registry, the slots, the event sink and the clock. The two pool sizes tell which pool a piece of
 * code was given.
 */
#include "app/owned_pool/owned_pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "app/owned_pool/virtual_clock.h"
#include "board/ledger_queues.h"
#include "core/events/emit.h"
#include "db/migrate.h"
#include "support/eventually.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::owned_pool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using RecordingSink = test::RecordingEventSink;

// Failure to prepare, a failed step and an empty result give the same marker text, so a comparison
// with an expected value fails visibly instead of dereferencing an error.
std::string text_of(db::Connection& c, const char* sql) {
  auto stmt = c.prepare(sql);
  if (!stmt || !stmt->step().value_or(false)) return "<failed>";
  return stmt->column_text(0);
}

using test::eventually;

class OwnedPool : public ::testing::Test {
 protected:
  void SetUp() override { events::attach_sink(sink); }
  void TearDown() override { events::detach_sink(sink.get()); }

  // The limit of 10 differs from the owned pool's 64 on purpose: the tests identify a pool by its
  // max_connections.
  db::PoolHandle startup_pool() {
    return db::PoolHandle(db::PoolOptions{.path = db_path, .max_connections = 10});
  }

  // The env holds a plain pointer to the fixture's slots, so it must not outlive the fixture. The
  // path is captured by value. Periodic tasks are off because their loops would keep sleeping on
  // the virtual clock and push its time past what the tests measure.
  OwnedPoolEnv env() {
    OwnedPoolEnv e;
    e.registry = registry;
    e.resolve_db_path = [path = db_path]() -> Result<fs::path> { return path; };
    e.clock = clock;
    e.start_periodic_tasks = false;
    e.slots = &slots;
    return e;
  }

  // Copies the handle out while the lock is held, so the caller can use it after the map has
  // changed.
  std::optional<db::PoolHandle> registered() const {
    std::shared_lock lock(registry->mutex);
    if (const auto* pool = db::app_db_pool(registry->pools)) return *pool;
    return std::nullopt;
  }

  test::TempDir dir;
  fs::path db_path = dir / "quillbark.db";
  std::shared_ptr<test::VirtualClock> clock = std::make_shared<test::VirtualClock>();
  std::shared_ptr<db::PoolRegistry> registry = std::make_shared<db::PoolRegistry>();
  OwnedPoolSlots slots;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  // Declared last and so destroyed first, before the slots, registry and clock that coroutines on
  // it may still be using.
  rt::Runtime rt{2};
};

TEST_F(OwnedPool, SwapsAtTheFirstAttemptAndEveryConnectionCarriesTheSettings) {
  auto startup = startup_pool();
  registry->install(db::kAppDbKey, startup);

  auto result = rt::block_on(install_owned_pool(env()));

  ASSERT_EQ(result.outcome, InstallOutcome::Owned);
  EXPECT_EQ(clock->elapsed(), rt::Clock::duration::zero()) << "no wait when the pool is there";
  auto now_registered = registered();
  ASSERT_TRUE(now_registered);
  EXPECT_EQ(now_registered->options().max_connections, 64u);
  EXPECT_EQ(now_registered->options().acquire_timeout, 10s);
  EXPECT_TRUE(startup.is_closed());
  ASSERT_TRUE(slots.snapshot_pool.get() && slots.snapshot_durability_pool.get());
  EXPECT_EQ(slots.snapshot_pool.get()->options().max_connections, 64u);
  EXPECT_EQ(slots.degraded_notice.get(), nullptr);
  EXPECT_EQ(sink->count("quillbark://database-degraded"), 0u);
  EXPECT_TRUE(course::lifecycle_queue().started());
  EXPECT_TRUE(course::graduate_queue().started());

  // Connections opened later carry the settings without any statement run on them.
  std::vector<db::Lease> leases;
  // The three leases are held together, so the pool has to supply three different connections
  // rather than hand the same one out again.
  for (int i = 0; i < 3; ++i) {
    auto lease = now_registered->acquire_blocking();
    ASSERT_TRUE(lease) << lease.error().message();
    leases.push_back(std::move(*lease));
  }
  for (auto& lease : leases) {
    auto conn = lease.connection();
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ(text_of(**conn, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(text_of(**conn, "PRAGMA busy_timeout"), "15000");
    EXPECT_EQ(text_of(**conn, "PRAGMA synchronous"), "1");  // NORMAL
  }
}

TEST_F(OwnedPool, AStartUpPoolRegisteredLateIsPickedUpByALaterAttempt) {
  auto startup = startup_pool();
  std::atomic<bool> installed{false};
  // One wait is 599 * 50 ms + 2 s = 31.95 s, so 45 s falls in the second wait, which ends at 63.9
  // s. The exchange makes the install happen once, although the hook runs on every later move as
  // well.
  clock->on_move([&](rt::Clock::duration at) {
    if (at >= 45s && !installed.exchange(true)) registry->install(db::kAppDbKey, startup);
  });

  auto result = rt::block_on(install_owned_pool(env()));

  EXPECT_EQ(result.outcome, InstallOutcome::Owned);
  EXPECT_GE(clock->elapsed(), 45s);
  EXPECT_LT(clock->elapsed(), 64s) << "found during the second wait";
  EXPECT_TRUE(startup.is_closed());
}

TEST_F(OwnedPool, GivesUpAfterTwentyWaitsAndTellsTheUser) {
  std::atomic<int> recoveries{0};
  auto e = env();
  e.launch_recoveries.push_back({"count", [&](db::PoolHandle) -> rt::Task<void> {
                                   ++recoveries;
                                   co_return;
                                 }});

  auto result = rt::block_on(install_owned_pool(std::move(e)));

  EXPECT_EQ(result.outcome, InstallOutcome::GaveUp);
  // Twenty waits of 31.95 s make 639 s of virtual time.
  EXPECT_EQ(clock->elapsed(), 20 * (599 * 50ms + 2s));
  // With no pool to hand over, recoveries are not run and the snapshot slot stays unset. This is
  // what sets giving up apart from the degraded outcome, where both happen on the start-up pool.
  EXPECT_EQ(recoveries, 0);
  EXPECT_FALSE(slots.snapshot_pool.is_set());
  ASSERT_NE(slots.degraded_notice.get(), nullptr);
  EXPECT_EQ(sink->count("quillbark://database-degraded"), 1u);
}

TEST_F(OwnedPool, DegradedBootKeepsTheStartUpPoolServingAndSaysSo) {
  // A directory at the database path makes the open fail even though the path itself resolves,
  // which reaches the second way into the degraded outcome.
  fs::create_directories(dir / "a-folder.db");
  struct Case {
    const char* what;
    std::function<Result<fs::path>()> resolve;
  };
  const Case cases[] = {
      {"data folder unresolvable",
       [] { return Result<fs::path>(fail(ErrorKind::Io, "cannot resolve user dirs")); }},
      {"owned pool cannot open", [this] { return Result<fs::path>(dir / "a-folder.db"); }},
  };
  for (const auto& c : cases) {
    // A fresh registry and fresh slots keep one case from seeing the pools of the one before. The
    // registry must be replaced before env() is called, since env() copies the pointer.
    registry = std::make_shared<db::PoolRegistry>();
    OwnedPoolSlots case_slots;
    auto startup = startup_pool();
    registry->install(db::kAppDbKey, startup);
    std::vector<std::uint32_t> recovered_on;
    std::atomic<int> sweepers{0};
    auto e = env();
    e.slots = &case_slots;
    e.resolve_db_path = c.resolve;
    e.launch_recoveries.push_back({"record", [&](db::PoolHandle pool) -> rt::Task<void> {
                                     recovered_on.push_back(pool.options().max_connections);
                                     co_return;
                                   }});
    e.boot_sweepers.push_back({"count", [&](db::PoolHandle) -> rt::Task<void> {
                                 ++sweepers;
                                 co_return;
                               }});
    // The sink is shared by both cases, so the count is compared with its value before the
    // install.
    const auto events_before = sink->count("quillbark://database-degraded");

    auto result = rt::block_on(install_owned_pool(std::move(e)));

    EXPECT_EQ(result.outcome, InstallOutcome::Degraded) << c.what;
    EXPECT_FALSE(startup.is_closed()) << c.what;
    EXPECT_EQ(registered()->options().max_connections, 10u) << c.what;
    EXPECT_EQ(recovered_on, std::vector<std::uint32_t>{10}) << c.what;
    // Recoveries run on the fallback pool, but boot sweepers are held back in the degraded
    // outcome.
    EXPECT_EQ(sweepers, 0) << c.what;
    ASSERT_TRUE(case_slots.snapshot_pool.is_set()) << c.what << ": pipeline changes need a pool";
    EXPECT_EQ(case_slots.snapshot_durability_pool.get()->options().max_connections, 10u);
    EXPECT_NE(case_slots.degraded_notice.get(), nullptr) << c.what;
    EXPECT_EQ(sink->count("quillbark://database-degraded"), events_before + 1) << c.what;
    auto mode =
        startup.run_sync([](db::Connection& conn) { return text_of(conn, "PRAGMA journal_mode"); });
    EXPECT_EQ(mode.value_or(""), "wal") << c.what << ": the statements ran on the start-up pool";
    EXPECT_TRUE(course::lifecycle_queue().started()) << c.what;
    EXPECT_TRUE(course::graduate_queue().started()) << c.what;
  }
}

TEST_F(OwnedPool, TheSwapWaitsForConnectionsStillHeldOnTheStartUpPool) {
  auto startup = startup_pool();
  registry->install(db::kAppDbKey, startup);
  auto held = startup.acquire_blocking();
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->connection());
  std::atomic<bool> recovered{false};
  auto e = env();
  e.launch_recoveries.push_back({"flag", [&](db::PoolHandle) -> rt::Task<void> {
                                   recovered = true;
                                   co_return;
                                 }});

  // Spawned with a future instead of block_on, because this thread has to stay free to release the
  // lease that the install is waiting for.
  auto done = boost::asio::co_spawn(rt.new_strand(), install_owned_pool(std::move(e)),
                                    boost::asio::use_future);
  // The registry already offers the new pool while the old one is still draining, so new callers
  // are not held up by the lease. The recoveries wait until the drain is over.
  ASSERT_TRUE(eventually([&] { return registered()->options().max_connections == 64u; }));
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(recovered);

  *held = db::Lease();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get().outcome, InstallOutcome::Owned);
  EXPECT_TRUE(recovered);
  EXPECT_TRUE(startup.is_closed());
}

TEST_F(OwnedPool, RecoveriesRunInOrderAndBootSweepersStartOncePerProcess) {
  registry->install(db::kAppDbKey, startup_pool());
  std::mutex order_mutex;
  std::vector<std::string> order;
  std::atomic<int> sweepers{0};
  // An env is moved into the install and used up, so both runs build their own. The counters and
  // the order list are shared between them.
  auto build = [&] {
    auto e = env();
    for (const char* name : {"steer", "fails", "queue", "effects"})
      e.launch_recoveries.push_back({name, [&, name](db::PoolHandle) -> rt::Task<void> {
                                       {
                                         std::lock_guard lock(order_mutex);
                                         order.emplace_back(name);
                                       }
                                       // The exception is thrown after the name is recorded. The
                                       // later names in the expected list show that one broken
                                       // recovery does not stop those behind it.
                                       if (std::string_view(name) == "fails")
                                         throw std::runtime_error("recovery broke");
                                       co_return;
                                     }});
    e.boot_sweepers.push_back({"count", [&](db::PoolHandle) -> rt::Task<void> {
                                 ++sweepers;
                                 co_return;
                               }});
    return e;
  };

  auto first = rt::block_on(install_owned_pool(build()));
  ASSERT_EQ(first.outcome, InstallOutcome::Owned);
  EXPECT_EQ(order, (std::vector<std::string>{"steer", "fails", "queue", "effects"}));
  // Sweepers run in the background and may still be pending when the install returns, hence the
  // polling.
  ASSERT_TRUE(eventually([&] { return sweepers == 1; }));
  // A copy of the handle refers to the same pool, so its closing can be observed through it after
  // the second install.
  const auto seeded = *slots.snapshot_pool.get();

  auto second = rt::block_on(install_owned_pool(build()));
  EXPECT_EQ(second.outcome, InstallOutcome::Owned);
  // Gives a wrongly started second sweeper time to show up in the count.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sweepers, 1);
  EXPECT_TRUE(seeded.is_closed()) << "the first owned pool was replaced by the second";
  // Equal addresses of the options object mean the same pool, not merely one with equal settings.
  EXPECT_EQ(&slots.snapshot_pool.get()->options(), &seeded.options())
      << "a seeded cell keeps its pool";
}

TEST_F(OwnedPool, TheDefaultMilestoneSweepRunsOnceInTheBackgroundAfterTheInstall) {
  // The tables have to exist before the project is inserted and before the sweep looks for
  // milestones.
  ASSERT_TRUE(db::migrate_database(db_path));
  auto pool = startup_pool();
  ASSERT_TRUE(pool.run_sync([](db::Connection& c) {
    return c.exec(
        "INSERT INTO projects (id, name, path, course_phases_json) VALUES ('p1', 'One', "
        "'/tmp/one', '[{\"state\":\"done\",\"cards\":[]}]')");
  }));
  registry->install(db::kAppDbKey, pool);
  // Gives -1 when no pool is registered, the query fails or it yields no value. The first value_or
  // turns a failure into an empty optional, the second turns that into -1, so an error cannot pass
  // for a count of 0 or 1.
  auto defaults = [&] {
    auto owned = registered();
    if (!owned) return std::int64_t{-1};
    return owned
        ->run_sync([](db::Connection& c) {
          return c.query_int64("SELECT COUNT(*) FROM milestones WHERE stable_key = 'default'");
        })
        .value_or(std::nullopt)
        .value_or(-1);
  };
  ASSERT_EQ(rt::block_on(install_owned_pool(env())).outcome, InstallOutcome::Owned);
  ASSERT_TRUE(eventually([&] { return defaults() == 1; }));
  ASSERT_TRUE(slots.milestone_backfill_started.load());
}

}  // namespace
}  // namespace qb::owned_pool
