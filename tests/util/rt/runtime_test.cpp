#include "util/rt/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace qb::rt {
namespace {

using namespace std::chrono_literals;

Task<std::optional<Result<int>>> abandon_slow_job(std::shared_ptr<std::promise<void>> finished) {
  auto job = [finished] {
    std::this_thread::sleep_for(400ms);
    finished->set_value();
    return 1;
  };
  co_return co_await with_timeout(run_blocking(std::move(job)), 50ms);
}

TEST(Runtime, RunBlockingReturnsValuesAndTurnsExceptionsIntoErrors) {
  Runtime rt(2);
  auto value = block_on(
      []() -> Task<Result<int>> { co_return co_await run_blocking([] { return 41 + 1; }); }());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);

  auto thrown = block_on([]() -> Task<Result<int>> {
    co_return co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  }());
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(thrown.error().context(), "disk on fire");

  auto flat = block_on([]() -> Task<Result<int>> {
    co_return co_await run_blocking(
        []() -> Result<int> { return fail(ErrorKind::NotFound, "No such thing."); });
  }());
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().kind(), ErrorKind::NotFound);

  auto done = block_on([]() -> Task<Result<void>> { co_return co_await run_blocking([] {}); }());
  EXPECT_TRUE(done);
}

TEST(Runtime, CancellingTheWaiterAbandonsTheWaitWhileTheJobRunsToItsEnd) {
  Runtime rt(1);
  auto finished = std::make_shared<std::promise<void>>();
  auto job_done = finished->get_future();
  auto started = std::chrono::steady_clock::now();
  auto result = block_on(abandon_slow_job(finished));
  EXPECT_FALSE(result.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(job_done.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace qb::rt
