/*
 * Checks the small helpers that read or mark a project's live entry and those that look up a card
 * in board JSON. The tests work on a local DispatcherMap or on literal text, so they need no
 * database or runtime.
 */
#include "pipeline/dispatcher_accessors.h"

#include <gtest/gtest.h>

namespace qb::pipeline {
namespace {

TEST(DispatcherAccessors, ReadsNeverCreateAnEntryAndMarksDo) {
  agents::DispatcherMap live;
  // Nothing is stored for p yet: reads answer false, zero or empty, and clearing an absent mark
  // must not create the entry either.
  EXPECT_FALSE(read_active_run_id(live, "p"));
  EXPECT_EQ(read_rev_rounds(live, "p"), 0u);
  EXPECT_EQ(read_refusal_retry_count(live, "p", "k"), 0u);
  EXPECT_FALSE(running_turn_role(live, "p", "s"));
  EXPECT_FALSE(session_marked(live, "p", "s"));
  EXPECT_TRUE(queued_role_cards(live, "p").empty());
  clear_repair_mark(live, "p", "C");
  clear_latched_hop_group(live, "p", agents::HandoffRuleId::LeadPlan);
  EXPECT_FALSE(live.holds("p"));
  mark_session(live, "p", "s");
  EXPECT_TRUE(live.holds("p"));
  EXPECT_TRUE(session_marked(live, "p", "s"));
  // The result tells whether this call set the mark, so the second call for the same card answers
  // false.
  EXPECT_TRUE(mark_blocked_streak_capped(live, "p", "C"));
  EXPECT_FALSE(mark_blocked_streak_capped(live, "p", "C"));
  mark_research_ready(live, "q");
  EXPECT_TRUE(live.copy_of("q")->research_ready);
}

TEST(DispatcherAccessors, QueuedRoleCardsKeepTheFirstOfEachPair) {
  agents::DispatcherMap live;
  live.with_entry("p", [](agents::ActivePipeline& e) {
    // Coder/A, coder/A and reviewer/A leave two pairs: the same card under another role is no
    // duplicate.
    for (auto [role, card] : {std::pair{RoleId::coder(), "A"}, std::pair{RoleId::coder(), "A"},
                              std::pair{RoleId::reviewer(), "A"}}) {
      agents::QueuedHandoff hop;
      hop.target_role = role;
      hop.card_id = card;
      e.queue.push_back(hop);
    }
  });
  auto pairs = queued_role_cards(live, "p");
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, RoleId::coder());
  EXPECT_EQ(pairs[1].first, RoleId::reviewer());
}

TEST(DispatcherAccessors, CardsAreFoundByIdAndKnownByTheirIdentity) {
  const std::string board =
      R"([{"cards":[{"id":"A","status":"doing","role":"coder"},{"id":"B","status":"done"}]}])";
  EXPECT_EQ(card_status_and_role(board, "A"), (std::pair<std::string, std::string>{"doing", "coder"}));
  // A card without a role still yields a pair, with an empty role; an unknown card or a board that
  // does not parse yields nothing.
  EXPECT_EQ(card_status_and_role(board, "B"), (std::pair<std::string, std::string>{"done", ""}));
  EXPECT_FALSE(card_status_and_role(board, "C"));
  EXPECT_FALSE(card_status_and_role("{bad", "A"));
  // The stableKey wins over the id and the id over the name. An object with no identity must not
  // match an empty string.
  EXPECT_EQ(card_identity(R"({"name":"n","id":"i"})"), "i");
  EXPECT_EQ(card_identity(R"({"title":"t"})"), "t");
  EXPECT_EQ(card_identity(R"({"stableKey":"k","id":"i"})"), "k");
  EXPECT_TRUE(card_identity_matches(R"({"id":"i"})", "i"));
  EXPECT_FALSE(card_identity_matches(R"({})", ""));
}

}  // namespace
}  // namespace qb::pipeline
