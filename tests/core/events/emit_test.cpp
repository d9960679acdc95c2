#include "core/events/emit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace qb::events {
namespace {

class RecordingSink : public EventSink {
 public:
  void deliver_event(std::string event, qb::json::Checked payload) override {
    // Emitters on different threads can be in here at once, so the append needs the lock.
    std::lock_guard lock(mutex);
    seen.emplace_back(std::move(event), std::move(payload).take());
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;
};

TEST(Emit, DeliversPrefixedEventsInOrderAndDropsThemWithoutAWindow) {
  // With no sink attached emit still reports success, and the event is not kept for later: it is
  // missing from the expected list below.
  EXPECT_TRUE(emit("before-any-window", "1"));
  auto sink = std::make_shared<RecordingSink>();
  attach_sink(sink);
  // Without a payload argument the sink receives the JSON text null.
  EXPECT_TRUE(emit("pending-gates-changed"));
  EXPECT_TRUE(emit("bug-report-open", R"({"a":1})"));

  const auto other = std::make_shared<RecordingSink>();
  detach_sink(other.get());  // not the attached one: nothing changes
  EXPECT_TRUE(emit("still-here", "2"));

  detach_sink(sink.get());
  EXPECT_TRUE(emit("after-close", "3"));

  const std::vector<std::pair<std::string, std::string>> expected{
      {"quillbark://pending-gates-changed", "null"},
      {"quillbark://bug-report-open", R"({"a":1})"},
      {"quillbark://still-here", "2"},
  };
  EXPECT_EQ(sink->seen, expected);
  EXPECT_TRUE(other->seen.empty());
}

TEST(Emit, KeepsEachThreadsOrderUnderConcurrentEmitters) {
  auto sink = std::make_shared<RecordingSink>();
  attach_sink(sink);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // The name carries the thread and the payload its running number: thread 2 sends t2 with 0,
      // 1, 2 and so on.
      for (int i = 0; i < kEach; ++i) (void)emit("t" + std::to_string(t), std::to_string(i));
    });
  for (auto& th : threads) th.join();
  // The emitters are joined by now, so seen can be read below without the lock.
  detach_sink(sink.get());

  ASSERT_EQ(sink->seen.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& [event, payload] : sink->seen) {
    // The thread number is the last character of the name, which works only while kThreads is at
    // most 10.
    const int t = event.back() - '0';
    // Threads may interleave freely, but within one thread no number may be skipped, repeated or
    // early.
    EXPECT_EQ(std::stoi(payload), next[t]++);
  }
}

// A sink that holds up the delivery of "slow" until the test lets it go.
class GateSink : public EventSink {
 public:
  void deliver_event(std::string event, qb::json::Checked) override {
    if (event == "quillbark://slow") {
      entered.set_value();
      release.get_future().wait();
      return;
    }
    fast_seen.set_value();
  }
  // A promise can be set only once, so a GateSink serves one slow event and one other event.
  std::promise<void> entered, release, fast_seen;
};

TEST(Emit, ADeliveryInProgressDoesNotHoldUpAnotherEmitter) {
  auto sink = std::make_shared<GateSink>();
  attach_sink(sink);
  std::thread slow([] { ASSERT_TRUE(emit("slow")); });
  // Waits until slow is inside its delivery; if fast started earlier it could finish first and the
  // test would show nothing.
  sink->entered.get_future().wait();
  std::thread fast([] { ASSERT_TRUE(emit("fast", R"({"big":[1,2,3]})")); });
  // With a lock held across the delivery, "fast" would wait for "slow".
  const auto arrived = sink->fast_seen.get_future().wait_for(std::chrono::seconds(20));
  // Must come before the joins, since the slow thread waits for it.
  sink->release.set_value();
  slow.join();
  fast.join();
  detach_sink(sink.get());
  EXPECT_EQ(arrived, std::future_status::ready);
}

TEST(Emit, RefusesAPayloadThatIsNotOneJsonValue) {
  auto sink = std::make_shared<RecordingSink>();
  attach_sink(sink);
  // No value, an unclosed object, two values in a row, and single quotes.
  for (std::string bad : {"", "{", "1 2", "{'a':1}"}) {
    auto sent = emit("course-card-changed", bad);
    ASSERT_FALSE(sent) << bad;
    EXPECT_EQ(sent.error().message(),
              "The event quillbark://course-card-changed was not sent: its payload is not one "
              "JSON value.");
  }
  EXPECT_TRUE(emit("ok", "[]"));
  detach_sink(sink.get());
  // Only the valid payload got through; the four refused ones never reached the sink.
  ASSERT_EQ(sink->seen.size(), 1u);
  EXPECT_EQ(sink->seen[0].first, "quillbark://ok");
}

}  // namespace
}  // namespace qb::events
