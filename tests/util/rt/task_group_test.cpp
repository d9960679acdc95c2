#include "util/rt/task_group.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/rt/error_hook.h"
#include "util/rt/runtime.h"
#include "util/rt/sleep.h"

namespace qb::rt {
namespace {

using namespace std::chrono_literals;

// The runtime reports through one process-wide hook; the tests read it here.
std::mutex g_reported_mutex;
std::condition_variable g_reported_more;
std::vector<std::string> g_reported;

void collect_report(std::string_view, std::string_view message) noexcept {
  std::lock_guard lock(g_reported_mutex);
  g_reported.emplace_back(message);
  g_reported_more.notify_all();
}

struct ReportedErrors {
  ReportedErrors() {
    std::lock_guard lock(g_reported_mutex);
    g_reported.clear();
    set_error_hook(&collect_report);
  }
  ~ReportedErrors() { set_error_hook(nullptr); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(g_reported_mutex);
    return g_reported;
  }
  bool wait_for_lines(std::size_t count) const {
    std::unique_lock lock(g_reported_mutex);
    return g_reported_more.wait_for(lock, std::chrono::seconds(5),
                                    [&] { return g_reported.size() >= count; });
  }
};

// Holds `token` while it waits an hour; on cancellation it first finishes its
// clean-up (an await of its own), then lets the cancellation end it.
Task<void> wait_an_hour(std::shared_ptr<int> token, std::shared_ptr<std::atomic<int>> cleaned,
                        std::shared_ptr<std::promise<void>> started) {
  started->set_value();
  try {
    co_await sleep_for(1h);
  } catch (const boost::system::system_error&) {
    (void)token;
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await sleep_for(20ms);
  cleaned->fetch_add(1);
  throw boost::system::system_error(asio::error::operation_aborted);
}

TEST(TaskGroup, CancelEndsEveryTaskAndWaitsForItsCleanUp) {
  ReportedErrors reported;
  Runtime rt(2);
  TaskGroup group;
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  auto cleaned = std::make_shared<std::atomic<int>>(0);
  constexpr int kTasks = 8;
  for (int i = 0; i < kTasks; ++i) {
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    ASSERT_TRUE(group.spawn("hour wait", wait_an_hour(token, cleaned, started)));
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  }
  token.reset();
  EXPECT_EQ(group.running(), static_cast<std::size_t>(kTasks));

  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(group.cancel_and_wait(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_EQ(cleaned->load(), kTasks);
  EXPECT_EQ(group.running(), 0u);
  EXPECT_TRUE(watch.expired());
  // The cancellation the group asked for is not a failure.
  EXPECT_TRUE(reported.lines().empty());

  // A closed group starts nothing more, and frees what the task held.
  auto late = std::make_shared<int>(2);
  std::weak_ptr<int> late_watch = late;
  auto unused = std::make_shared<std::promise<void>>();
  EXPECT_FALSE(group.spawn("late", wait_an_hour(std::move(late), cleaned, unused)));
  EXPECT_TRUE(late_watch.expired());
  EXPECT_EQ(cleaned->load(), kTasks);
}

// Ignores the first cancellation and waits on, so only the limit ends the wait.
Task<void> deaf_to_cancel(std::shared_ptr<std::promise<void>> started) {
  started->set_value();
  try {
    co_await sleep_for(1h);
  } catch (const boost::system::system_error&) {
  }
  co_await asio::this_coro::reset_cancellation_state();
  co_await sleep_for(1h);
}

TEST(TaskGroup, TheWaitEndsAtItsLimitWhenATaskDoesNotStop) {
  Runtime rt(1);
  TaskGroup group;
  auto started = std::make_shared<std::promise<void>>();
  auto running = started->get_future();
  ASSERT_TRUE(group.spawn("deaf", deaf_to_cancel(started)));
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(group.cancel_and_wait(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);
  EXPECT_EQ(group.running(), 1u);
}

// After the runtime has stopped its tasks can never end: the wait says so
// at once instead of sitting out its limit.
TEST(TaskGroup, TheWaitOnAStoppedRuntimeEndsAtOnce) {
  Runtime rt(1);
  TaskGroup group;
  auto started = std::make_shared<std::promise<void>>();
  auto running = started->get_future();
  ASSERT_TRUE(group.spawn("deaf", deaf_to_cancel(started)));
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  rt.stop_and_join();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(group.cancel_and_wait(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
}

Task<void> fail_with(std::string what) {
  co_await sleep_for(1ms);
  throw std::runtime_error(what);
}

Task<void> note_done(std::shared_ptr<std::promise<void>> done) {
  co_await sleep_for(1ms);
  done->set_value();
}

TEST(TaskGroup, AFailedNamedTaskIsLoggedWithItsNameAndNothingElseIs) {
  ReportedErrors reported;
  Runtime rt(2);
  spawn_detached("index rebuild", fail_with("disk full"));
  ASSERT_TRUE(reported.wait_for_lines(1));
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  spawn_detached("quiet", note_done(done));
  ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
  // The runtime's own group: shutdown cancels and waits for it.
  ASSERT_TRUE(rt.tasks().cancel_and_wait(5s));
  EXPECT_EQ(reported.lines(), std::vector<std::string>{"index rebuild failed: disk full"});
}

}  // namespace
}  // namespace qb::rt
