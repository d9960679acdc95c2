// The subagent watch of a project's live entry, and the re-drain hook.

#include "agents/orchestration/subagent_watch.h"

#include <gtest/gtest.h>

#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

using namespace std::chrono_literals;

// A fixed point in time that is passed in as the present, so the deadlines are tested without
// waiting.
const SteadyTime kNow = SteadyTime(std::chrono::hours(10));

void watch(DispatcherMap& map, std::set<std::string> ids, std::optional<SteadyTime> deadline) {
  map.with_entry("p1", [&](ActivePipeline& e) {
    e.subagent_watch = std::move(ids);
    e.subagent_deadline = deadline;
  });
}

TEST(SubagentWatch, ExpiredIdsAreTakenOnce) {
  DispatcherMap map;
  EXPECT_FALSE(subagent_watch_active(map, "p1", kNow));
  EXPECT_TRUE(take_expired_subagent_watch(map, "p1", kNow).empty());
  EXPECT_FALSE(map.holds("p1")) << "a read made an entry";

  // The deadline has passed, so the watch is no longer active and its ids can be taken. They come
  // out sorted because they are held in a std::set. The take also clears the deadline, which is
  // why the second one is empty.
  watch(map, {"t2", "t1"}, kNow - 1s);
  EXPECT_FALSE(subagent_watch_active(map, "p1", kNow));
  EXPECT_EQ(take_expired_subagent_watch(map, "p1", kNow), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(take_expired_subagent_watch(map, "p1", kNow).empty());
  map.with_entry("p1", [](ActivePipeline& e) { EXPECT_FALSE(e.subagent_deadline); });

  // Without a deadline the watch does not expire, even 100 hours later.
  watch(map, {"t1"}, std::nullopt);
  EXPECT_TRUE(subagent_watch_active(map, "p1", kNow + 100h));
  EXPECT_TRUE(take_expired_subagent_watch(map, "p1", kNow + 100h).empty());

  watch(map, {"t1"}, kNow + 1s);
  EXPECT_TRUE(subagent_watch_active(map, "p1", kNow));
  EXPECT_TRUE(take_expired_subagent_watch(map, "p1", kNow).empty());
  // At the exact moment of the deadline the watch already counts as expired.
  EXPECT_FALSE(subagent_watch_active(map, "p1", kNow + 1s));

  // With no ids there is nothing to take, and the past deadline is left in place.
  watch(map, {}, kNow - 1s);
  EXPECT_TRUE(take_expired_subagent_watch(map, "p1", kNow).empty());
  map.with_entry("p1", [](ActivePipeline& e) { EXPECT_TRUE(e.subagent_deadline); });
}

TEST(RedrainAfterTurn, RunsTheInstalledDrainOnly) {
  rt::Runtime runtime{1};
  rt::block_on(redrain_after_turn(nullptr, nullptr, "p1"));
  std::vector<std::string> drained;
  set_redrain_hook([&](std::shared_ptr<const ManagedState>, std::shared_ptr<AgentState>,
                       std::string project_id) -> rt::Task<void> {
    drained.push_back(project_id);
    co_return;
  });
  rt::block_on(redrain_after_turn(nullptr, nullptr, "p1"));
  // The hook holds a reference to the local vector, so it is removed before the test ends. The p2
  // call after it must then do nothing, as the first call did.
  set_redrain_hook(nullptr);
  rt::block_on(redrain_after_turn(nullptr, nullptr, "p2"));
  EXPECT_EQ(drained, std::vector<std::string>{"p1"});
}

}  // namespace
}  // namespace qb::agents
