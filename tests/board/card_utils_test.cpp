/*
 * Checks the helpers behind card handling on literal inputs, without a database: the cycle test
 * over dependency items, the key that decides whether two requests are the same, title clean-up,
 * the search for phases by title and the shortening of follow-up titles.
 */
#include "board/card_utils.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "board/card_title_text.h"

namespace qb::course {
namespace {

std::vector<DependencyItem> utils_items(
    std::vector<std::pair<std::string, std::vector<std::string>>> in) {
  std::vector<DependencyItem> out;
  for (auto& [id, pre] : in) out.push_back({id, pre});
  return out;
}

TEST(CardUtils, TheCycleTestOrdersWhatCanBeOrdered) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::vector<std::string>>> items;
    bool cyclic;
  };
  // Edges count if they join two different cards of the list, and list order does not matter. Of
  // F, A, B and C just F can be placed; the other three wait on one another, which makes the graph
  // cyclic.
  const Case cases[] = {
      {"A and B on each other", {{"A", {"B"}}, {"B", {"A"}}}, true},
      {"A on itself", {{"A", {"A"}}}, false},
      {"A on a card outside", {{"A", {"X"}}}, false},
      {"a chain listed backwards", {{"C", {"B"}}, {"B", {"A"}}, {"A", {}}}, false},
      {"a three-cycle beside a free card",
       {{"F", {}}, {"A", {"C"}}, {"B", {"A"}}, {"C", {"B"}}},
       true},
      {"nothing", {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(depends_on_graph_is_cyclic(utils_items(c.items)), c.cyclic) << c.what;
}

TEST(CardUtils, DependencyItemsKeepTextIdsAndTextPrerequisites) {
  auto board = parse_course_cards(
      R"([{"cards":[{"status":"up-next","id":"a","dependsOn":["b",3,"c"]},)"
      R"({"status":"up-next","id":7},{"status":"up-next","id":"d","dependsOn":"b"},)"
      R"({"status":"up-next","id":"e"}]}])");
  ASSERT_TRUE(board);
  // The card with id 7 is left out, the number 3 is dropped from a's list, and a dependsOn that is
  // text instead of an array counts as no prerequisites.
  EXPECT_EQ(card_dependency_items((*board)[0].cards),
            (std::vector<DependencyItem>{{"a", {"b", "c"}}, {"d", {}}, {"e", {}}}));
}

TEST(CardUtils, MatchKeysIgnoreQuotesSpacesCaseAndTrailingStops) {
  const std::string plain = request_match_key("Fix jump", std::nullopt, " m1 ");
  // The title, the middle argument and the trimmed milestone are joined by \x1f. The hex escape
  // ends before m because m is no hex digit; a milestone starting with a to f would be swallowed
  // into it.
  EXPECT_EQ(plain, std::string("fix jump\x1f\x1fm1"));
  EXPECT_EQ(request_match_key("\u201CFix\u201D  JUMP.:", "", "m1"), plain);
  EXPECT_EQ(request_match_key("Fix jump", std::string_view(""), "m1"), plain);
  EXPECT_NE(request_match_key("Fix jump", "now", "m1"), plain);
  EXPECT_NE(request_match_key("Fix jump", std::nullopt, "m2"), plain);

  struct Case {
    const char* in;
    const char* clean;
    const char* normal;
  };
  // Stops are stripped once at the end and the rest trimmed: "Map.:" loses both marks, but "jump.
  // ." keeps the stop before the space. Lower-casing reaches beyond ASCII, as É shows.
  const Case titles[] = {
      {"\u201CBuild\u201D  the  Map.:", "Build the Map", "build the map"},
      {"it's `the` \"one\"\t\n here", "its the one here", "its the one here"},
      {"ÉCOLE  Ünd ", "ÉCOLE Ünd", "école ünd"},
      {"Fix jump. .", "Fix jump.", "fix jump."},
      {"  ", "", ""},
  };
  for (const auto& t : titles) {
    EXPECT_EQ(plan_text::clean_card_title(t.in), t.clean) << t.in;
    EXPECT_EQ(plan_text::normalize_card_title(t.in), t.normal) << t.in;
  }
}

TEST(CardUtils, PhasesAreFoundByTitleElseByNameOneAfterAnother) {
  auto board = parse_course_cards(
      R"([{"cards":[],"title":"Build","name":"Other"},{"cards":[],"name":"Build"},)"
      R"({"cards":[],"title":3,"name":"Build"},{"cards":[],"title":"Build x"},{"cards":[]}])");
  ASSERT_TRUE(board);
  // The search moves the cursor past each hit, so repeated calls walk the board and end. Phase 2
  // is found by name because its title is no text, while phase 0 hides its name Other behind a
  // title.
  std::size_t cursor = 0;
  std::vector<std::size_t> found;
  while (auto at = phase_position_by_title(*board, cursor, "Build")) found.push_back(*at);
  EXPECT_EQ(found, (std::vector<std::size_t>{0, 1, 2}));
  cursor = 0;
  EXPECT_EQ(phase_position_by_title(*board, cursor, "Other"), std::nullopt);
  EXPECT_EQ(boost::json::serialize(request_phase_object("ph-request")),
            R"({"id":"ph-request","name":"Requests","desc":""})");
}

TEST(CardUtils, FollowUpTitlesAreCleanAndCutAtAWord) {
  EXPECT_EQ(followup_card_title("Make the **jump** higher \u2014 it feels flat."),
            "Make the jump higher, it feels flat");
  EXPECT_EQ(followup_card_title("A\u2014B \u2014 \"C\""), "A-B, C");

  std::string words;
  while (words.size() < 250) words += "word ";
  const std::string cut = followup_card_title(words);
  EXPECT_TRUE(cut.ends_with("word...")) << cut;
  EXPECT_LE(cut.size(), 200u);

  const std::string one(250, 'x');
  // 197 characters plus three dots fill the limit of 200; with no space to cut at, the word itself
  // is broken.
  EXPECT_EQ(followup_card_title(one), std::string(197, 'x') + "...");
  const std::string wide = std::string(199, 'x') + "\u00e9";  // 200 characters, 201 bytes
  EXPECT_EQ(followup_card_title(wide), wide);
  const std::string spaced = "x " + std::string(240, 'y');  // the only space is at position 1
  EXPECT_EQ(followup_card_title(spaced), "x...");
}

}  // namespace
}  // namespace qb::course
