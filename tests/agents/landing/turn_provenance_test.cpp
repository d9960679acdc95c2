// The provenance queries over turn records and the at-risk report filters.

#include "agents/landing/turn_provenance.h"

#include <gtest/gtest.h>

namespace qb::landing {
namespace {

TEST(TurnProvenance, CardsRootsAndHeads) {
  const std::vector<TurnProvenanceRecord> records = {{.root = "/p", .cards = {"c1", "c2"}},
                                                     {.root = "/p", .cards = {"c3"}},
                                                     {.root = "/q", .cards = {"c1"}}};
  EXPECT_EQ(turns_for_card(records, " c1 ").size(), 2u);
  EXPECT_EQ(turns_for_card(records, " c1 ")[1].root, "/q");
  EXPECT_TRUE(turns_for_card(records, "   ").empty());
  EXPECT_TRUE(turns_for_card(records, "c").empty());

  EXPECT_TRUE(same_root("C:\\work\\game\\", "C:/work/game"));
  EXPECT_TRUE(same_root("/work/game///", "/work/game"));
  // Letter case names another folder here.
  EXPECT_FALSE(same_root("/work/Game", "/work/game"));

  struct Case {
    std::optional<std::string> before, after;
    int answer;
  };
  const std::vector<Case> cases = {{"a", "a", kHeadsUnchanged},
                                   {"a", "b", kHeadsMoved},
                                   {std::nullopt, "b", kHeadsUnknown},
                                   {"a", "", kHeadsUnknown},
                                   {"", "", kHeadsUnknown}};
  for (const Case& c : cases)
    EXPECT_EQ(heads_unchanged({.head_before = c.before, .head_after = c.after}), c.answer);
}

TEST(TurnProvenance, ReportFiltersAndUnlistedMembers) {
  const std::vector<CardAttribution> entries = {
      {.card_id = "a", .kind = AttributionKind::Unattributed},
      {.card_id = "b",
       .kind = AttributionKind::DirectCommitIndicated,
       .head_before = "1",
       .head_after = "2",
       .root = "/p"},
      {.card_id = "c", .kind = AttributionKind::SeamCommit},
      {.card_id = "d", .kind = AttributionKind::Unattributed}};
  EXPECT_EQ(unattributed_card_ids(entries), (std::vector<std::string>{"a", "d"}));
  ASSERT_EQ(direct_commit_attributions(entries).size(), 1u);
  EXPECT_EQ(direct_commit_attributions(entries)[0], entries[1]);

  const std::set<std::string> members = {"a", "b", "c", "d"};
  auto drain = [](UnlistedMembers cursor) {
    std::vector<std::string> out;
    while (auto m = cursor.next()) out.push_back(*m);
    return out;
  };
  EXPECT_EQ(drain(UnlistedMembers(members, nullptr, nullptr)),
            (std::vector<std::string>{"a", "b", "c", "d"}));
  const std::set<std::string> first = {"a"};
  const std::set<std::string> second = {"c", "z"};
  EXPECT_EQ(drain(UnlistedMembers(members, &first, &second)), (std::vector<std::string>{"b", "d"}));
}

}  // namespace
}  // namespace qb::landing
