// Taking a hop stop's park off a card: only parks a hop stop made, only the
// first card with the id, and nothing written when nothing changes.

#include <gtest/gtest.h>

#include <string>

#include "agents/input/hop_release.h"

namespace qb::agents {
namespace {

std::string board(std::string_view cards) {
  return R"([{"id":"ph","cards":[)" + std::string(cards) + "]}]";
}

TEST(HopRelease, UnparksOnlyWhatAHopStopParked) {
  struct Case {
    std::string_view name;
    std::string cards;
    bool changed;
    std::string after;
  };
  const Case cases[] = {
      {"blocked by a hop stop",
       R"({"id":"c1","status":"blocked","blockedSource":"hop-stopped","blockedReason":"r"})", true,
       R"({"status":"up-next","id":"c1"})"},
      {"done with its landing blocked",
       R"({"id":"c1","status":"done","landingBlocked":true,"blockedSource":"hop-stopped","blockedReason":"r"})",
       true, R"({"status":"done","id":"c1"})"},
      {"done without a landing block",
       R"({"id":"c1","status":"done","landingBlocked":false,"blockedSource":"hop-stopped"})", false,
       ""},
      {"blocked by a design decision",
       R"({"id":"c1","status":"blocked","blockedSource":"design-decision"})", false, ""},
      {"doing", R"({"id":"c1","status":"doing","blockedSource":"hop-stopped"})", false, ""},
      {"another card", R"({"id":"c2","status":"blocked","blockedSource":"hop-stopped"})", false,
       ""},
  };
  for (const auto& c : cases) {
    const std::string text = board(c.cards);
    auto got = unpark_card_hop_stop(text, "c1");
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->second, c.changed) << c.name;
    // The writer's form puts a phase's cards first.
    const std::string written = R"([{"cards":[)" + c.after + R"(],"id":"ph"}])";
    EXPECT_EQ(got->first, c.changed ? written : text) << c.name;
  }

  const std::string twice =
      R"([{"id":"a","cards":[{"id":"c1","status":"doing"}]},)"
      R"({"id":"b","cards":[{"id":"c1","status":"blocked","blockedSource":"hop-stopped"}]}])";
  auto first_only = unpark_card_hop_stop(twice, "c1");
  ASSERT_TRUE(first_only);
  EXPECT_FALSE(first_only->second);

  auto broken = unpark_card_hop_stop("not json", "c1");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(
      broken.error().message().starts_with("unpark_card_hop_stop: phases_json parse failed: "));
}

}  // namespace
}  // namespace qb::agents
