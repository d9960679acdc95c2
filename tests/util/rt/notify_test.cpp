/*
 * Checks wake-ups between tasks: a repeatable signal, an event that stays set, and a slot that
 * keeps its first value. The main concern is timing, such as a signal that comes before the wait,
 * meets a cancellation, or wakes a task that frees the event at once. Waits that might never end
 * are wrapped in with_timeout, where a true result means woken and a false one means the limit
 * passed.
 */
#include "util/rt/notify.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "test_util.h"
#include "util/rt/runtime.h"
#include "util/rt/set_once.h"

namespace qb::rt {
namespace {

using namespace std::chrono_literals;
using test::after;
using test::run_within;

TEST(Notify, ASignalBetweenRegisteringAndWaitingIsNotLost) {
  Runtime rt(2);
  Notify changed;
  auto ticket = changed.ticket();
  changed.notify_all();  // arrives after the ticket, before the wait
  EXPECT_TRUE(run_within(rt, with_timeout(changed.wait(ticket), 1s)));
  // A fresh ticket waits for the next signal.
  EXPECT_FALSE(run_within(rt, with_timeout(changed.wait(), 20ms)));
}

TEST(Notify, NotifyAllWakesEveryWaiter) {
  Runtime rt(4);
  Notify changed;
  std::atomic<int> woken{0};
  std::vector<std::future<void>> done;
  // One ticket taken before any task starts covers all 20, so a task that reaches its wait only
  // after notify_all still goes on. The sleep below merely gives them time to park first.
  auto ticket = changed.ticket();
  for (int i = 0; i < 20; ++i) {
    done.push_back(asio::co_spawn(
        rt.new_strand(),
        [&]() -> Task<void> {
          co_await changed.wait(ticket);
          ++woken;
        },
        asio::use_future));
  }
  std::this_thread::sleep_for(10ms);
  changed.notify_all();
  for (auto& f : done) ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(woken.load(), 20);
}

TEST(Notify, NotifyOneWithNobodyWaitingIsKeptAsOnePermit) {
  Runtime rt(2);
  Notify wake;
  wake.notify_one();
  wake.notify_one();  // permits do not add up
  // Uses up the single kept permit; the next wait times out, which shows that the second
  // notify_one added nothing.
  EXPECT_TRUE(run_within(rt, with_timeout(wake.wait(), 1s)));
  EXPECT_FALSE(run_within(rt, with_timeout(wake.wait(), 20ms)));

  // With a waiter, notify_one wakes it and leaves no permit behind.
  auto woke = run_within(rt, [&]() -> Task<bool> {
    spawn_detached("notify", after(10ms, [&] { wake.notify_one(); }));
    co_return co_await with_timeout(wake.wait(), 2s);
  }());
  EXPECT_TRUE(woke);
  EXPECT_FALSE(run_within(rt, with_timeout(wake.wait(), 20ms)));
}

TEST(Notify, ANotifyOneThatReachesACancelledWaiterIsPassedOn) {
  Runtime rt(1);
  Notify wake;
  auto strand = rt.new_strand();
  asio::cancellation_signal cancel;
  std::promise<std::exception_ptr> ended;
  asio::co_spawn(strand, wake.wait(),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr e) { ended.set_value(e); }));
  // The signal and the cancel both land before the woken waiter runs again.
  asio::post(strand, [&] {
    // Both calls run inside one handler on the waiter's strand, so the waiter cannot resume
    // between them.
    wake.notify_one();
    cancel.emit(asio::cancellation_type::terminal);
  });
  auto outcome = ended.get_future();
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
  // A non-null exception pointer shows that the wait ended by the cancellation and not as a normal
  // wake-up.
  EXPECT_TRUE(outcome.get());  // the cancelled waiter did not take the signal
  EXPECT_TRUE(run_within(rt, with_timeout(wake.wait(), 1s)));
}

TEST(AsyncEvent, StaysSetAndReleasesWaiters) {
  Runtime rt(2);
  AsyncEvent stop;
  auto stopped = run_within(rt, [&]() -> Task<bool> {
    spawn_detached("stop", after(10ms, [&] { stop.set(); }));
    co_return co_await with_timeout(stop.wait(), 2s);
  }());
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(stop.is_set());
  // Unlike a plain notification, the event is not used up by the first waiter: a wait begun after
  // set() returns too.
  EXPECT_TRUE(run_within(rt, with_timeout(stop.wait(), 1s)));
}

// The task that wakes may free the event at once, while set() is still on
// its way out in the setting thread.
TEST(AsyncEvent, AWokenWaiterMayDestroyTheEventAtOnce) {
  Runtime rt(4);
  for (int i = 0; i < 300; ++i) {
    auto event = std::make_unique<AsyncEvent>();
    AsyncEvent* raw = event.get();
    std::thread setter;
    auto woke = run_within(rt, [&]() -> Task<bool> {
      // The thread starts inside the task so that set() races with the wait. It uses the raw
      // pointer because the task gives up ownership below.
      setter = std::thread([raw] { raw->set(); });
      const bool set = co_await with_timeout(raw->wait(), 2s);
      event.reset();
      co_return set;
    }());
    // Joined only after the event is gone, since joining before the reset would remove the overlap
    // being tested. The 300 rounds give the race many chances to occur.
    setter.join();
    ASSERT_TRUE(woke) << "round " << i;
  }
}

TEST(SetOnce, TheFirstValueStaysUnderRacingSetters) {
  SetOnce<std::string> slot;
  EXPECT_EQ(slot.get(), nullptr);
  std::atomic<int> winners{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      if (slot.set("value " + std::to_string(i))) ++winners;
    });
  // Destroying a jthread joins it, so all eight setters have finished before the results are read.
  threads.clear();
  EXPECT_EQ(winners.load(), 1);
  ASSERT_NE(slot.get(), nullptr);
  // Copies the text, so the last comparison would notice if the later set() replaced the stored
  // value in place.
  std::string first = *slot.get();
  EXPECT_FALSE(slot.set("later"));
  EXPECT_EQ(*slot.get(), first);
}

}  // namespace
}  // namespace qb::rt
