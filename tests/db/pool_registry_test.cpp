/*
 * Checks how the application pool is found in a registry, how work runs on it and how timed-out
 * takes are retried. The fixture supplies an operation that counts its calls and a sleep that only
 * notes its delays, so the retry rules can be read from calls_ and sleeps_ without real pauses.
 * Tasks are made first and run later by block_on, which lets a test empty or replace a registry or
 * handle in between. The last test uses a pool that is really full and reads the log files back.
 */
#include "db/pool_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>

#include "core/managed_state.h"
#include "log/logging.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::db {
namespace {

using namespace std::chrono_literals;

class PoolRegistryTest : public ::testing::Test {
 protected:
  PoolHandle app_pool() {
    return PoolHandle(PoolOptions{.path = dir_ / "quillbark.db", .max_connections = 2});
  }
  void install() { registry_->install(kAppDbKey, app_pool()); }
  // An operation that fails with `errors[i]` on its i-th call, then succeeds.
  auto scripted(std::vector<Error> errors) {
    // The call index comes from the fixture's calls_, so a test that runs several scripts must
    // reset it before each. On success the value is that index: after one scripted error the
    // second call returns 1. The closure has to outlive the running task, because a coroutine
    // lambda reads its captures through the closure object.
    return [this, errors](PoolHandle) -> rt::Task<Result<int>> {
      const std::size_t call = calls_++;
      if (call < errors.size()) co_return std::unexpected(errors[call]);
      co_return static_cast<int>(call);
    };
  }
  // Returns at once after noting the delay, so a backoff of 200 ms and 400 ms adds no time to the
  // test.
  BackoffSleep recorder() {
    return [this](std::chrono::milliseconds d) -> rt::Task<void> {
      sleeps_.push_back(d);
      co_return;
    };
  }

  test::TempDir dir_;
  rt::Runtime rt_{1};
  std::shared_ptr<PoolRegistry> registry_ = std::make_shared<PoolRegistry>();
  std::atomic<std::size_t> calls_{0};
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(PoolRegistryTest, WithoutTheApplicationEntryNothingRuns) {
  // The first pass has an empty registry, the second a pool under another key. Both must fail
  // alike, which shows that the lookup goes by the application key and does not settle for
  // whatever pool is there.
  for (bool other_key : {false, true}) {
    if (other_key) registry_->install("sqlite:other.db", PoolHandle(PoolOptions{}));
    auto result = rt::block_on(with_app_db_pool(*registry_, scripted({})));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "quillbark.db connection not initialized");
    EXPECT_EQ(calls_, 0u);
  }
}

TEST_F(PoolRegistryTest, TheAppPoolThroughTheStateSaysWhichPartIsMissing) {
  // The db:: is needed because the fixture's own app_pool() member hides the free function inside
  // a test body.
  EXPECT_EQ(db::app_pool(std::shared_ptr<const ManagedState>()).error(), AppPoolGap::NoState);
  auto state = std::make_shared<ManagedState>();
  EXPECT_EQ(db::app_pool(*state).error(), AppPoolGap::NoState);
  EXPECT_EQ(app_pool_error(AppPoolGap::NoState).message(), "no database state registered");
  // The state now shares the fixture's registry, which is still empty, so the gap moves from
  // NoState to NoPool. The later install() fills the same registry and needs no second put.
  ASSERT_TRUE(state->put(registry_));
  EXPECT_EQ(db::app_pool(state).error(), AppPoolGap::NoPool);
  EXPECT_EQ(app_pool_error(AppPoolGap::NoPool).message(),
            "quillbark.db connection not initialized");
  // The lookup result, error included, is handed straight on; the operation must not be called
  // when it holds a gap.
  auto without = rt::block_on(with_app_db_pool(db::app_pool(*state), scripted({})));
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message(), "quillbark.db connection not initialized");
  EXPECT_EQ(calls_, 0u);

  install();
  auto found = db::app_pool(*state);
  ASSERT_TRUE(found);
  auto result = rt::block_on(with_app_db_pool(found, [](PoolHandle pool) {
    return pool.run([](Connection& c) { return c.query_int64("SELECT 41 + 1"); });
  }));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, 42);
}

TEST_F(PoolRegistryTest, RunsOnACopyOfTheApplicationPool) {
  install();
  auto result = rt::block_on(with_app_db_pool(*registry_, [](PoolHandle pool) {
    return pool.run([](Connection& c) { return c.query_int64("SELECT 41 + 1"); });
  }));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, 42);
}

// The tasks are awaited later than they are made: what they use must be
// theirs, not the caller's registry or handle.
TEST_F(PoolRegistryTest, TasksOwnWhatTheyUse) {
  auto answer = [](PoolHandle pool) {
    return pool.run([](Connection& c) { return c.query_int64("SELECT 41 + 1"); });
  };

  // The registry is emptied before the access runs, as if it were gone: the
  // access already holds its copy of the handle.
  PoolRegistry registry;
  registry.install(kAppDbKey, app_pool());
  auto access = with_app_db_pool(registry, answer);
  {
    // The map is changed directly here, so the registry's own mutex is held around it. The scope
    // ends the lock before the task is run.
    std::unique_lock lock(registry.mutex);
    registry.pools.clear();
  }
  auto result = rt::block_on(std::move(access));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, 42);

  // The same for a pool handle whose place gets a closed pool.
  std::optional<PoolHandle> handle(app_pool());
  auto run = handle->run([](Connection& c) { return c.query_int64("SELECT 41 + 1"); });
  // The new handle takes the same storage inside the optional. A task that had kept a pointer to
  // the old handle would now meet a closed pool and fail, instead of passing by luck.
  handle.reset();
  handle.emplace(PoolOptions{.path = dir_ / "other.db"});
  handle->close_blocking();
  auto ran = rt::block_on(std::move(run));
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(*ran, 42);

  // The retried access keeps the registry it was given.
  install();
  std::weak_ptr<PoolRegistry> weak = registry_;
  // The exchange leaves registry_ null, so the task holds the only owning pointer. That the weak
  // pointer has not expired shows that the task keeps the registry alive by itself.
  auto retried = acquire_db_conn_with_backoff(std::exchange(registry_, nullptr), "p1", "resolve",
                                              answer, recorder());
  EXPECT_FALSE(weak.expired());
  auto value = rt::block_on(std::move(retried));
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(*value, 42);
}

TEST_F(PoolRegistryTest, BackoffRetriesOnlyTimedOutTakes) {
  install();
  const Error timeout(ErrorKind::Timeout, std::string(kPoolTimeoutText));
  // A step's own words before the pool's sentence keep it a pool time-out; a
  // text that merely mentions one is not.
  const Error prefixed_timeout = prefixed("SELECT projects.path: ", timeout);
  const Error mentions_timeout(ErrorKind::Internal, "a note about a pool timed out yesterday");
  const Error locked(ErrorKind::Io, "database is locked");
  const Error disk(ErrorKind::Io, "disk I/O error");
  // The script's errors come first, then the expected outcome. `calls` counts runs of the
  // operation, and `sleeps` lists the pauses between them.
  struct Case {
    std::vector<Error> failures;
    bool ok;
    std::size_t calls;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  // There are at most three attempts, with 200 ms and then 400 ms between them and no pause after
  // the last. Another kind of error ends the loop at once: a time-out followed by the disk error
  // stops at call 2 with one pause.
  const std::vector<Case> cases = {
      {{}, true, 1, {}},
      {{locked}, false, 1, {}},
      {{mentions_timeout}, false, 1, {}},
      {{timeout}, true, 2, {200ms}},
      {{prefixed_timeout}, true, 2, {200ms}},
      {{timeout, timeout, timeout}, false, 3, {200ms, 400ms}},
      {{timeout, disk}, false, 2, {200ms}},
  };
  for (const auto& c : cases) {
    // Without this reset, scripted() would index past the next case's errors and succeed at once.
    calls_ = 0;
    sleeps_.clear();
    auto result = rt::block_on(
        acquire_db_conn_with_backoff(registry_, "p1", "resolve", scripted(c.failures), recorder()));
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      // The caller gets the last error unchanged: after 3 calls that is failures[2], after 2 calls
      // failures[1].
      EXPECT_EQ(result.error(), c.failures[c.calls - 1]);
    }
    EXPECT_EQ(calls_, c.calls);
    EXPECT_EQ(sleeps_, c.sleeps);
  }
}

TEST_F(PoolRegistryTest, ASaturatedPoolReportsItsTimeoutThroughTheAccess) {
  // The test holds the only connection, so every attempt waits out its 50 ms and fails. Three
  // attempts take about 150 ms, as the backoff itself is only recorded.
  registry_->install(kAppDbKey, PoolHandle(PoolOptions{.path = dir_ / "quillbark.db",
                                                       .max_connections = 1,
                                                       .acquire_timeout = 50ms}));
  // Copies of a handle share one pool, so a lease taken through this copy also blocks takes made
  // through the registry's entry.
  PoolHandle pool = *app_db_pool(registry_->pools);
  auto held = pool.acquire_blocking();
  ASSERT_TRUE(held);
  log::PipelineOptions options;
  options.logs_dir = dir_ / "logs";
  auto guards = log::init_logging_with(std::move(options));
  ASSERT_TRUE(guards) << guards.error().message();
  auto result = rt::block_on(acquire_db_conn_with_backoff(
      registry_, "p1", "resolve", [](PoolHandle p) { return p.run([](Connection&) { return 1; }); },
      recorder()));
  guards = fail(ErrorKind::Internal, "flushed");  // drops the pipeline, writing every line
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), kPoolTimeoutText);
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{200ms, 400ms}));
  // The failed takes opened no connection beyond the limit, and the held one is not counted as
  // idle.
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.idle(), 0u);

  // Every timed-out attempt reports the saturation of the pool it used; each
  // retry says which attempt failed.
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "logs")) {
    std::ifstream in(entry.path());
    log.append(std::istreambuf_iterator<char>(in), {});
  }
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    // Moving on by one character rather than by the needle's length is enough here, since these
    // sentences do not overlap themselves.
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("quillbark.db pool acquire TIMED OUT — saturation telemetry "
                  "(size==max && idle==0 => raise QUILLBARK_DB_MAX_CONNECTIONS) pool_size=1 "
                  "pool_idle=0"),
            3u)
      << log;
  // Three attempts leave two retries, so these lines carry attempts 1 and 2, while the saturation
  // line above appears once for each of the three attempts.
  EXPECT_EQ(count("root_owner: pool acquire timed out, retrying with backoff project_id=p1 "
                  "job=resolve attempt=1 max_attempts=3"),
            1u);
  EXPECT_EQ(count("root_owner: pool acquire timed out, retrying with backoff project_id=p1 "
                  "job=resolve attempt=2 max_attempts=3"),
            1u);
}

}  // namespace
}  // namespace qb::db
