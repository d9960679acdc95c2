#include "db/pool_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "log/logging.h"
#include "support/temp_dir.h"

namespace qb::db {
namespace {

using namespace std::chrono_literals;

class PoolRegistryTest : public ::testing::Test {
 protected:
  void install() {
    registry_.install(kAppDbKey,
                      PoolHandle(PoolOptions{.path = dir_ / "quillbark.db", .max_connections = 2}));
  }
  // An operation that fails with `texts[i]` on its i-th call, then succeeds.
  auto scripted(std::vector<std::string> texts) {
    return [this, texts](PoolHandle) -> rt::Task<Result<int>> {
      const std::size_t call = calls_++;
      if (call < texts.size()) co_return fail(ErrorKind::Timeout, texts[call]);
      co_return static_cast<int>(call);
    };
  }
  BackoffSleep recorder() {
    return [this](std::chrono::milliseconds d) -> rt::Task<void> {
      sleeps_.push_back(d);
      co_return;
    };
  }

  test::TempDir dir_;
  rt::Runtime rt_{1};
  PoolRegistry registry_;
  std::atomic<std::size_t> calls_{0};
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(PoolRegistryTest, WithoutTheApplicationEntryNothingRuns) {
  for (bool other_key : {false, true}) {
    if (other_key) registry_.install("sqlite:other.db", PoolHandle(PoolOptions{}));
    auto result = rt::block_on(with_app_db_pool(registry_, scripted({})));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "quillbark.db connection not initialized");
    EXPECT_EQ(calls_, 0u);
  }
}

TEST_F(PoolRegistryTest, RunsOnACopyOfTheApplicationPool) {
  install();
  auto result = rt::block_on(with_app_db_pool(registry_, [](PoolHandle pool) {
    return pool.run([](Connection& c) { return c.query_int64("SELECT 41 + 1"); });
  }));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, 42);
}

TEST_F(PoolRegistryTest, BackoffRetriesOnlyTimedOutTakes) {
  install();
  const std::string timeout(kPoolTimeoutText);
  struct Case {
    std::vector<std::string> failures;
    bool ok;
    std::size_t calls;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  const std::vector<Case> cases = {
      {{}, true, 1, {}},
      {{"database is locked"}, false, 1, {}},
      {{timeout}, true, 2, {200ms}},
      {{timeout, timeout, timeout}, false, 3, {200ms, 400ms}},
      {{timeout, "disk I/O error"}, false, 2, {200ms}},
  };
  for (const auto& c : cases) {
    calls_ = 0;
    sleeps_.clear();
    auto result = rt::block_on(
        acquire_db_conn_with_backoff(registry_, "p1", "resolve", scripted(c.failures), recorder()));
    EXPECT_EQ(result.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(result.error().message(), c.failures[c.calls - 1]);
    }
    EXPECT_EQ(calls_, c.calls);
    EXPECT_EQ(sleeps_, c.sleeps);
  }
}

TEST_F(PoolRegistryTest, ASaturatedPoolReportsItsTimeoutThroughTheAccess) {
  registry_.install(kAppDbKey, PoolHandle(PoolOptions{.path = dir_ / "quillbark.db",
                                                      .max_connections = 1,
                                                      .acquire_timeout = 50ms}));
  PoolHandle pool = *app_db_pool(registry_.pools);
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
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("quillbark.db pool acquire TIMED OUT — saturation telemetry "
                  "(size==max && idle==0 => raise QUILLBARK_DB_MAX_CONNECTIONS) pool_size=1 "
                  "pool_idle=0"),
            3u)
      << log;
  EXPECT_EQ(count("root_owner: pool acquire timed out, retrying with backoff project_id=p1 "
                  "job=resolve attempt=1 max_attempts=3"),
            1u);
  EXPECT_EQ(count("root_owner: pool acquire timed out, retrying with backoff project_id=p1 "
                  "job=resolve attempt=2 max_attempts=3"),
            1u);
}

}  // namespace
}  // namespace qb::db
