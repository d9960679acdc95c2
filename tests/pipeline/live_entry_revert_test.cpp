#include "pipeline/live_entry_revert.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qb::pipeline {
namespace {

using agents::ActivePipeline;

agents::QueuedHandoff revert_hop(std::string message) {
  agents::QueuedHandoff hop{};
  hop.message = std::move(message);
  return hop;
}

std::vector<std::string> revert_messages(const auto& hops) {
  std::vector<std::string> out;
  for (const auto& hop : hops) out.push_back(hop.message);
  return out;
}

using RevertEdit = std::function<void(ActivePipeline&)>;

// Lists changed by the transition and again outside it while its write was in
// flight: the transition's own additions go, its removals come back at their
// places, and what was added outside stays.
TEST(LiveEntryRevertTest, ListsLoseOnlyTheTransitionsOwnChange) {
  struct Case {
    std::string name;
    RevertEdit seed, change, outside;
    std::vector<std::string> queue, gated;
  };
  const std::vector<Case> cases = {
      {"cleared while another hop was held",
       [](ActivePipeline& e) { e.gated_hops = {revert_hop("h1"), revert_hop("h2")}; },
       [](ActivePipeline& e) { e.gated_hops.clear(); },
       [](ActivePipeline& e) { e.gated_hops.push_back(revert_hop("h3")); },
       {},
       {"h1", "h2", "h3"}},
      {"front taken while one was queued behind",
       [](ActivePipeline& e) { e.queue = {revert_hop("a"), revert_hop("b")}; },
       [](ActivePipeline& e) { e.queue.pop_front(); },
       [](ActivePipeline& e) { e.queue.push_back(revert_hop("c")); },
       {"a", "b", "c"},
       {}},
      {"appended while another was appended",
       [](ActivePipeline& e) { e.queue = {revert_hop("a")}; },
       [](ActivePipeline& e) { e.queue.push_back(revert_hop("mine")); },
       [](ActivePipeline& e) { e.queue.push_back(revert_hop("theirs")); },
       {"a", "theirs"},
       {}},
      {"a duplicate added beside an equal one",
       [](ActivePipeline& e) { e.gated_hops = {revert_hop("x")}; },
       [](ActivePipeline& e) { e.gated_hops.push_back(revert_hop("x")); },
       [](ActivePipeline& e) { e.gated_hops.push_back(revert_hop("y")); },
       {},
       {"x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ActivePipeline before;
    c.seed(before);
    ActivePipeline after = before;
    c.change(after);
    std::optional<ActivePipeline> current = after;
    c.outside(*current);
    revert_transition(current, before, after);
    ASSERT_TRUE(current);
    EXPECT_EQ(revert_messages(current->queue), c.queue);
    EXPECT_EQ(revert_messages(current->gated_hops), c.gated);
  }
}

// A field the transition changed and an outside change changed again keeps
// the outside value; one changed only by the transition goes back.
TEST(LiveEntryRevertTest, AFieldChangedAgainOutsideKeepsTheLaterValue) {
  ActivePipeline before;
  before.provider_limit_latch = "old";
  before.total_turns = 3;
  ActivePipeline after = before;
  after.provider_limit_latch = "mine";
  after.total_turns = 4;
  std::optional<ActivePipeline> current = after;
  current->provider_limit_latch = "theirs";
  revert_transition(current, before, after);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->provider_limit_latch, "theirs");
  EXPECT_EQ(current->total_turns, 3u);
}

}  // namespace
}  // namespace qb::pipeline
