/*
 * Sends values through bounded and unbounded channels, and through a one-shot sender and receiver
 * pair, and checks that none is lost, repeated or reordered when a side closes, times out or is
 * cancelled. Receiving coroutines run on a Runtime through run_within, while senders are direct
 * calls, delayed callbacks or plain threads for the blocking calls. Closing stops new values but
 * leaves queued ones to be taken, so receive loops end only once the queue is drained. Sends
 * report refusal as false, and an ended receive gives an empty optional.
 */
#include "util/rt/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "util/rt/one_shot.h"
#include "util/rt/runtime.h"

namespace qb::rt {
namespace {

using namespace std::chrono_literals;
using test::after;
using test::run_within;

TEST(Channel, ReceiversDrainWhatIsQueuedThenSeeTheClose) {
  Runtime rt(2);
  // Without a capacity limit, the 1000 sends below succeed although nobody is receiving yet.
  Channel<std::string> channel(Channel<std::string>::kUnbounded);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(channel.try_send(std::to_string(i)));
  channel.close();
  EXPECT_FALSE(channel.try_send("late"));

  auto received = run_within(rt, [&]() -> Task<std::vector<std::string>> {
    std::vector<std::string> all;
    while (auto value = co_await channel.receive()) all.push_back(std::move(*value));
    // By now the channel is closed and drained; the awaited send must answer false at once and not
    // wait for a receiver.
    EXPECT_FALSE(co_await channel.send("after close"));
    co_return all;
  }());
  ASSERT_EQ(received.size(), 1000u);
  EXPECT_EQ(received.front(), "0");
  EXPECT_EQ(received.back(), "999");
}

TEST(Channel, CloseWakesAWaitingReceiverAndAWaitingSender) {
  Runtime rt(2);
  Channel<int> empty(4);
  auto got = run_within(rt, [&]() -> Task<std::optional<int>> {
    spawn_detached("close", after(10ms, [&] { empty.close(); }));
    co_return co_await empty.receive();
  }());
  EXPECT_FALSE(got.has_value());

  Channel<int> full(1);
  // Fills the only slot, so the send of 2 has to wait and is ended by the close.
  ASSERT_TRUE(full.try_send(1));
  auto sent = run_within(rt, [&]() -> Task<bool> {
    spawn_detached("close", after(10ms, [&] { full.close(); }));
    co_return co_await full.send(2);
  }());
  EXPECT_FALSE(sent);
  // The close refuses the waiting 2 but does not discard the 1 that was already queued.
  EXPECT_EQ(full.try_receive(), 1);
}

TEST(Channel, BoundedSendWaitsForRoomInOrder) {
  Runtime rt(4);
  Channel<int> channel(2);
  EXPECT_TRUE(channel.try_send(1));
  EXPECT_TRUE(channel.try_send(2));
  EXPECT_FALSE(channel.try_send(3));  // never waits

  auto blocked = run_within(rt, [&]() -> Task<bool> {
    // The outer optional is empty when the limit passed. A send that had finished, even with
    // false, would have a value here.
    co_return !(co_await with_timeout(channel.send(3), 20ms)).has_value();
  }());
  EXPECT_TRUE(blocked);
  // The send that timed out must not leave its 3 behind, or the count would be 3 and the order
  // checked below would change.
  EXPECT_EQ(channel.size(), 2u);

  auto order = run_within(rt, [&]() -> Task<std::vector<int>> {
    // Taking 1 from the full queue of 1 and 2 makes room for the 3, which leaves 2 and 3 for the
    // loop below.
    spawn_detached("consumer", after(10ms, [&] { EXPECT_EQ(channel.try_receive(), 1); }));
    EXPECT_TRUE(co_await channel.send(3));  // waits until the consumer made room
    std::vector<int> rest;
    while (auto v = channel.try_receive()) rest.push_back(*v);
    co_return rest;
  }());
  EXPECT_EQ(order, (std::vector<int>{2, 3}));
}

// A blocking thread's batch goes in whole, in order, through a channel much
// smaller than it, and may end the channel; a blocked sender is let go, and
// its rest dropped, when the channel closes under it.
TEST(Channel, ABlockingThreadsBatchArrivesInOrderAndMayCloseTheChannel) {
  Runtime rt(2);
  Channel<int> channel(2);
  std::promise<bool> first, second;
  std::thread sender([&] {
    // The true flag closes the channel after the 5, which is what ends the receiving loop below.
    // The blocking sends need their own thread, as five values do not fit in two slots.
    first.set_value(channel.send_all_blocking({1, 2, 3, 4, 5}, true));
    second.set_value(channel.send_all_blocking({6}));
  });
  auto received = run_within(rt, [&]() -> Task<std::vector<int>> {
    std::vector<int> all;
    while (auto value = co_await channel.receive()) all.push_back(*value);
    co_return all;
  }());
  sender.join();
  EXPECT_EQ(received, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(first.get_future().get());
  EXPECT_FALSE(second.get_future().get()) << "the batch closed the channel";

  Channel<int> full(1);
  ASSERT_TRUE(full.try_send(0));
  std::promise<bool> stuck;
  std::thread blocked([&] { stuck.set_value(full.send_all_blocking({1, 2})); });
  auto outcome = stuck.get_future();
  // The queued 0 fills the single slot, so not even the first value of the batch can go in yet.
  EXPECT_EQ(outcome.wait_for(20ms), std::future_status::timeout) << "it waits for room";
  full.close();
  EXPECT_FALSE(outcome.get());
  blocked.join();
  // Only the 0 from before the close comes out; neither 1 nor 2 of the blocked batch was queued.
  EXPECT_EQ(full.try_receive(), 0);
  EXPECT_EQ(full.try_receive(), std::nullopt);
}

// A reader taking runs of every size from a blocking thread's batches of
// every size, through a channel smaller than most of them, gets each value
// once and in order, lets the waiting sender go on each run, and sees the
// end only after the last run.
TEST(Channel, RunsTakenAcrossBatchBoundariesLoseAndReorderNothing) {
  Runtime rt(2);
  Channel<int> channel(5);
  constexpr int kBatches = 200;
  std::thread sender([&] {
    int next = 0;
    for (int batch = 0; batch < kBatches; ++batch) {
      std::vector<int> values;
      // Batch sizes cycle through 0 to 12, so empty batches and ones larger than the capacity of 5
      // both occur. Batch 13 is empty, and the last one, number 199, carries 199 % 13 = 4 values.
      for (int i = 0; i < batch % 13; ++i) values.push_back(next++);
      // The flag is true only for the final batch, so the channel closes exactly once, after all
      // values.
      ASSERT_TRUE(channel.send_all_blocking(std::move(values), batch + 1 == kBatches));
    }
  });
  auto received = run_within(rt, [&]() -> Task<std::pair<std::vector<int>, std::size_t>> {
    std::deque<int> run;
    std::vector<int> all;
    std::size_t runs = 0;
    // The limit runs 1, 2, up to 7 and then back to 1, since 7 % 7 + 1 is 1. Its cycle of 7 does
    // not line up with the 13 batch sizes, so runs end at varying places within batches.
    for (std::size_t most = 1;; most = most % 7 + 1) {
      if (!co_await channel.receive_some(&run, most)) break;
      EXPECT_LE(run.size(), most);
      ++runs;
      // The run is emptied before the next call, so the size check above measures one run and not
      // leftovers of the previous one.
      for (; !run.empty(); run.pop_front()) all.push_back(run.front());
    }
    co_return std::pair{all, runs};
  }());
  sender.join();
  std::vector<int> expected;
  for (int batch = 0, next = 0; batch < kBatches; ++batch)
    for (int i = 0; i < batch % 13; ++i) expected.push_back(next++);
  EXPECT_EQ(received.first, expected);
  EXPECT_GT(received.second, 0u);
  std::deque<int> none;
  // Asking again after the end must answer false and leave the target untouched.
  EXPECT_FALSE(run_within(rt, channel.receive_some(&none)));
  EXPECT_TRUE(none.empty());
}

// The last value goes in past the capacity and ends the channel, once only.
TEST(Channel, ALastValueEndsTheChannelUnlessItHasEnded) {
  Channel<int> channel(1);
  ASSERT_TRUE(channel.try_send(1));
  // The queue already holds its one allowed value; send_last goes in regardless and closes the
  // channel in the same call.
  EXPECT_TRUE(channel.send_last(2));
  EXPECT_FALSE(channel.send_last(3));
  EXPECT_TRUE(channel.is_closed());
  EXPECT_EQ(channel.try_receive(), 1);
  EXPECT_EQ(channel.try_receive(), 2);
  EXPECT_EQ(channel.try_receive(), std::nullopt);
}

TEST(Channel, AReceiverThatTimedOutLosesNoValue) {
  Runtime rt(4);
  Channel<int> channel(Channel<int>::kUnbounded);
  auto outcome = run_within(rt, [&]() -> Task<std::pair<int, int>> {
    int timeouts = 0;
    for (int i = 0; i < 200; ++i) {
      // Delays run from 0 to 600 microseconds against limits of 0 to 400, so values arrive before,
      // after and close to the moment a receive gives up.
      spawn_detached("producer", after(std::chrono::microseconds(i % 7 * 100),
                                       [&channel, i] { channel.try_send(i); }));
      if (!co_await with_timeout(channel.receive(), std::chrono::microseconds(i % 5 * 100)))
        ++timeouts;
    }
    int late = 0;
    // The condition comes down to late < timeouts. With 60 timeouts, the first loop took 140 of
    // the 200 values, so 60 must still come.
    while (late + 200 - timeouts < 200) {
      auto v = co_await with_timeout(channel.receive(), 2s);
      // Two seconds without a value means one was lost; late then falls short of timeouts and the
      // comparison at the end fails.
      if (!v) break;
      ++late;
    }
    co_return std::pair{timeouts, late};
  }());
  EXPECT_EQ(outcome.first, outcome.second);
}

TEST(Channel, AValueThatWakesACancelledReceiverReachesTheNextOne) {
  // The strand, and not the single thread, is what fixes the order here: the two receivers start
  // in spawn order, and the posted step runs after both have parked.
  Runtime rt(1);
  Channel<int> channel(4);
  auto strand = rt.new_strand();
  asio::cancellation_signal cancel;
  std::promise<void> first_ended;
  // Both receivers park on one strand, the first one first.
  asio::co_spawn(
      strand, channel.receive(),
      asio::bind_cancellation_slot(
          cancel.slot(), [&](std::exception_ptr, std::optional<int>) { first_ended.set_value(); }));
  auto second = asio::co_spawn(strand, channel.receive(), asio::use_future);
  // The value and the cancel both land before the woken receiver runs again.
  asio::post(strand, [&] {
    // This handler occupies the strand, so the receiver woken by the 7 cannot resume before the
    // cancel on the next line reaches it.
    EXPECT_TRUE(channel.try_send(7));
    cancel.emit(asio::cancellation_type::terminal);
  });
  ASSERT_EQ(first_ended.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
  // The 7 had been meant for the first receiver; its cancellation must pass the value on instead
  // of dropping it.
  EXPECT_EQ(second.get(), 7);
}

TEST(OneShot, DeliversTheValueOrNulloptWhenTheSenderIsDropped) {
  Runtime rt(2);
  {
    auto [tx, rx] = OneShot<std::string>::make();
    // Sending takes the sender as an rvalue, so it is used up by one send. The value is kept until
    // the wait below, which starts later.
    EXPECT_TRUE(std::move(tx).send("answer"));
    auto got = run_within(rt, rx.wait());
    EXPECT_EQ(got, "answer");
  }
  {
    auto [tx, rx] = OneShot<std::string>::make();
    auto got = run_within(rt, [&]() -> Task<std::optional<std::string>> {
      auto sender = std::make_shared<OneShot<std::string>::Sender>(std::move(tx));
      spawn_detached("drop sender", after(10ms, [sender]() mutable { sender.reset(); }));
      // Drops the coroutine's own share, so the delayed callback holds the last one and its reset
      // destroys the sender during the wait.
      sender.reset();
      co_return co_await rx.wait();
    }());
    EXPECT_FALSE(got.has_value());
  }
  {
    // The receiver is moved into a block that ends at once, so the send finds nobody to deliver to
    // and answers false.
    auto [tx, rx] = OneShot<int>::make();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(std::move(tx).send(1));
  }
  {
    // A wait that timed out leaves the reply for the next wait.
    auto [tx, rx] = OneShot<int>::make();
    auto got = run_within(rt, [&]() -> Task<std::optional<int>> {
      EXPECT_FALSE(co_await with_timeout(rx.wait(), 5ms));
      EXPECT_TRUE(std::move(tx).send(7));
      co_return co_await rx.wait();
    }());
    EXPECT_EQ(got, 7);
  }
}

}  // namespace
}  // namespace qb::rt
