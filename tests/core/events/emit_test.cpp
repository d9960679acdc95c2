#include "core/events/emit.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace qb::events {
namespace {

class RecordingSink : public EventSink {
 public:
  void deliver_event(std::string event, std::string payload_json) override {
    std::lock_guard lock(mutex);
    seen.emplace_back(std::move(event), std::move(payload_json));
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;
};

TEST(Emit, DeliversPrefixedEventsInOrderAndDropsThemWithoutAWindow) {
  emit("before-any-window", "1");
  auto sink = std::make_shared<RecordingSink>();
  attach_sink(sink);
  emit("pending-gates-changed");
  emit("bug-report-open", R"({"a":1})");

  const auto other = std::make_shared<RecordingSink>();
  detach_sink(other.get());  // not the attached one: nothing changes
  emit("still-here", "2");

  detach_sink(sink.get());
  emit("after-close", "3");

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
      for (int i = 0; i < kEach; ++i) emit("t" + std::to_string(t), std::to_string(i));
    });
  for (auto& th : threads) th.join();
  detach_sink(sink.get());

  ASSERT_EQ(sink->seen.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& [event, payload] : sink->seen) {
    const int t = event.back() - '0';
    EXPECT_EQ(std::stoi(payload), next[t]++);
  }
}

}  // namespace
}  // namespace qb::events
