// The live pipeline probes and the queue and board predicates.

#include "pipeline/live_probes.h"

#include <gtest/gtest.h>

#include <memory>

#include "util/rt/runtime.h"

namespace qb::pipeline {
namespace {

// The count is kept per project and item in the live entry. A bump returns the new count, and a
// read of something never bumped gives 0.
TEST(LiveProbes, DrainAttemptsSaturateAt255PerItem) {
  agents::DispatcherMap live;
  EXPECT_EQ(queue_drain_attempts(live, "p1", "q1"), 0);
  // Reading must not create an entry, or a mere query would make p1 look live.
  EXPECT_FALSE(live.holds("p1"));
  std::uint8_t last = 0;
  // 300 bumps overrun std::uint8_t. A wrapping add would end at 300 - 256 = 44 and make a worn-out
  // item look almost fresh, so the count has to stick at 255.
  for (int i = 0; i < 300; ++i) last = bump_queue_drain_attempts(live, "p1", "q1");
  EXPECT_EQ(last, 255);
  EXPECT_EQ(queue_drain_attempts(live, "p1", "q1"), 255);
  // A second item in the same project starts its own count, so its first bump gives 1 although q1
  // already stands at 255.
  EXPECT_EQ(bump_queue_drain_attempts(live, "p1", "q2"), 1);
  EXPECT_EQ(queue_drain_attempts(live, "p2", "q1"), 0);
}

TEST(LiveProbes, TheSpendTallyBelongsToOneRun) {
  agents::DispatcherMap live;
  // copy_of hands out a copy, so the tally is fetched again for each check. The dereference needs
  // an entry, which the first add below creates.
  const auto tally = [&] { return live.copy_of("p1")->spend_run_tally; };
  spend_run_tally_add(live, "p1", "R-1", 5);
  spend_run_tally_add(live, "p1", "R-1", 3);
  EXPECT_EQ(tally(), (std::pair<std::string, std::uint64_t>{"R-1", 8}));
  // A new run id replaces the tally instead of adding to it: R-1 stood at 8, and one unit for R-2
  // gives 1, not 9.
  spend_run_tally_add(live, "p1", "R-2", 1);
  EXPECT_EQ(tally(), (std::pair<std::string, std::uint64_t>{"R-2", 1}));
  // 1 + UINT64_MAX would wrap to 0, so the sum is held at the maximum.
  spend_run_tally_add(live, "p1", "R-2", UINT64_MAX);
  EXPECT_EQ(tally()->second, UINT64_MAX);
}

TEST(LiveProbes, FlagsReadTheirDefaultsWithoutAnEntry) {
  agents::DispatcherMap live;
  EXPECT_FALSE(isolated_lanes(live, "p1"));
  EXPECT_FALSE(architectural_decision_pending(live, "p1"));
  EXPECT_FALSE(live.holds("p1"));
  live.with_entry("p1", [](agents::ActivePipeline& e) {
    e.parallel_enabled = true;
    // A pending ask is not enough by itself; its kind must be Architectural, which the next edit
    // changes while leaving the rest of the entry alone.
    e.pending_ask = agents::PendingAsk{"?", agents::PendingAskKind::NeedsUser};
  });
  EXPECT_TRUE(isolated_lanes(live, "p1"));
  EXPECT_FALSE(architectural_decision_pending(live, "p1"));
  live.with_entry("p1", [](agents::ActivePipeline& e) {
    e.pending_ask->kind = agents::PendingAskKind::Architectural;
  });
  EXPECT_TRUE(architectural_decision_pending(live, "p1"));
}

TEST(LiveProbes, QueuePredicates) {
  const auto hop = [](RoleId role, std::optional<std::string> card) {
    agents::QueuedHandoff h;
    h.target_role = std::move(role);
    h.card_id = std::move(card);
    return h;
  };
  std::deque<agents::QueuedHandoff> checkers{hop(RoleId::reviewer(), "c1"),
                                             hop(RoleId::tester(), std::nullopt),
                                             hop(RoleId::researcher(), "c2")};
  EXPECT_TRUE(queue_has_hop(checkers, RoleId::reviewer(), "c1"));
  // Role and card must match together, and a missing card is no wildcard: it finds the tester hop
  // that has none, but not the reviewer hop for c1.
  EXPECT_FALSE(queue_has_hop(checkers, RoleId::reviewer(), std::nullopt));
  EXPECT_TRUE(queue_has_hop(checkers, RoleId::tester(), std::nullopt));
  EXPECT_FALSE(queue_has_hop(checkers, RoleId::coder(), "c1"));
  EXPECT_FALSE(queue_has_non_checker_hop(checkers));
  for (RoleId role : {RoleId::lead(), RoleId::coder(), RoleId::custom("designer")}) {
    // Each role is added to a fresh copy, so a hop left from the previous round cannot make the
    // check pass.
    auto queue = checkers;
    queue.push_back(hop(role, std::nullopt));
    EXPECT_TRUE(queue_has_non_checker_hop(queue)) << role.text();
  }
}

TEST(LiveProbes, BoardAndTextPredicates) {
  const std::string board =
      R"([{"title":"P","cards":[{"id":"c1","status":"doing"},{"id":"c1","status":"done"}]}])";
  // Two cards share the id c1, and the first in board order decides.
  EXPECT_EQ(card_status(board, "c1"), "doing");
  EXPECT_EQ(card_status(board, "c9"), std::nullopt);
  EXPECT_EQ(card_status("not json", "c1"), std::nullopt);
  struct Case {
    std::string text;
    bool commit;
  };
  // The accepted lengths run from 7 to 64 hex digits in either case. The 39 letters plus "g" have
  // a valid length of 40, so only the non-hex character rejects them.
  for (const auto& c : std::vector<Case>{{"abc1234", true},
                                         {"abc123", false},
                                         {std::string(39, 'a') + "g", false},
                                         {std::string(40, 'F'), true},
                                         {std::string(64, '0'), true},
                                         {std::string(65, '0'), false}})
    EXPECT_EQ(is_commit_id(c.text), c.commit) << c.text;
  SeenTexts seen;
  // One call both asks and records: the result tells whether the text was there before. An absent
  // text is reported as unseen and not stored, so the size stays 1.
  EXPECT_FALSE(record_seen_text(seen, "a"));
  EXPECT_TRUE(record_seen_text(seen, "a"));
  EXPECT_FALSE(record_seen_text(seen, std::nullopt));
  EXPECT_EQ(seen.texts.size(), 1u);
}

// The queue drain's head is the oldest item typed in this run: items read
// back from before the shutdown are passed over until confirmed.
TEST(LiveProbes, TheHeadItemIsTheOldestOneTypedInThisRun) {
  rt::Runtime runtime{1};
  auto queues = std::make_shared<UserInputQueues>();
  const auto item = [](std::string id, bool restored) {
    return QueuedUserInput{id, "body " + id, id, "2026-01-01T00:00:00Z", restored};
  };
  EXPECT_FALSE(rt::block_on(head_unrestored_queue_item(queues, "p1")));
  // q1 is marked restored, so q2 is the head although it sits second. For p2 the queue is not
  // empty, yet its only item is restored and there is no head.
  queues->queues["p1"] = {item("q1", true), item("q2", false), item("q3", false)};
  queues->queues["p2"] = {item("r1", true)};
  auto head = rt::block_on(head_unrestored_queue_item(queues, "p1"));
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, item("q2", false));
  EXPECT_FALSE(rt::block_on(head_unrestored_queue_item(queues, "p2")));
}

}  // namespace
}  // namespace qb::pipeline
