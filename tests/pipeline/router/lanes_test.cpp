// The lane choice on messages and boards: forced lanes, the phrase rules,
// the never-planned board, the ambiguity park, the floor and the size tier.

#include "pipeline/router/lanes.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace qb::pipeline {
namespace {

// Counts as planned: it holds a card that did not come in as a request. The two boards below set
// the boundary. With the message "make a snake game", the request-only board gives PIPELINE like
// an empty one, while a single extra card without the request origin (c2) sends the same message
// to the classifier.
constexpr std::string_view kPlannedBoard =
    R"([{"id":"ph-1","name":"Core","cards":[{"id":"c1","status":"doing","title":"Jump"}]}])";
constexpr std::string_view kRequestOnlyBoard =
    R"([{"id":"ph-request-1","cards":[{"id":"r1","origin":"request"}]}])";
constexpr std::string_view kMixedBoard =
    R"([{"id":"ph-request-1","cards":[{"id":"r1","origin":"request"},{"id":"c2"}]}])";

// Runs signals and decision together and flattens the variant to one string. The two non-lane
// outcomes are in lower case, so they cannot be mistaken for the upper-case lane tokens. The last
// argument of lane_signals stays false throughout.
std::string decided(std::string_view message, std::string_view board, bool suppress = false) {
  LaneDecision d = decide_lane(lane_signals(message, board, suppress, false));
  if (std::holds_alternative<AskClassifier>(d)) return "classifier";
  if (std::holds_alternative<SafeFirstPark>(d)) return "park";
  return std::string(lane_token(std::get<Lane>(d)));
}

TEST(LaneChoice, ForcedLanesParseByTokenOnly) {
  struct Case {
    std::string_view text;
    std::optional<Lane> lane;
  } cases[] = {{" quick ", Lane::Quick},        {"fast", Lane::Fast},
               {" Milestone-op ", Lane::MilestoneOp}, {"STATUS", Lane::Status},
               {"QUICK!", std::nullopt},        {"FAST.", std::nullopt},
               {"MILESTONE OP", std::nullopt},  {"", std::nullopt}};
  // Surrounding blanks and letter case are forgiven, punctuation is not: " quick " parses,
  // "QUICK!" does not, and the hyphen in MILESTONE-OP is required.
  for (const auto& c : cases) EXPECT_EQ(parse_lane(c.text), c.lane) << c.text;
  // The floor lifts ANSWER and FAST to QUICK but leaves STATUS where it is.
  EXPECT_EQ(apply_lane_floor(Lane::Answer, true), Lane::Quick);
  EXPECT_EQ(apply_lane_floor(Lane::Fast, true), Lane::Quick);
  EXPECT_EQ(apply_lane_floor(Lane::Status, true), Lane::Status);
  EXPECT_EQ(apply_lane_floor(Lane::Answer, false), Lane::Answer);
  // Each catalog entry must sit at the index equal to its enum value, so reordering one without
  // the other fails here.
  for (std::size_t i = 0; i < kLaneCatalog.size(); ++i)
    EXPECT_EQ(static_cast<std::size_t>(kLaneCatalog[i].lane), i);
}

TEST(LaneChoice, TheDeterministicRulesInOrder) {
  struct Case {
    std::string_view message;
    std::string_view board;
    bool suppress;
    std::string_view expected;
  } cases[] = {
      {"Please remember to add tests, what's the status?", kPlannedBoard, false, "CAPTURE"},
      {"How does the jump work?", kPlannedBoard, false, "STATUS"},
      {"continue", kPlannedBoard, false, "classifier"},
      {"Keep going!!", kPlannedBoard, false, "classifier"},
      {"continue the run now", kPlannedBoard, false, "classifier"},
      {"make a snake game", "", false, "PIPELINE"},
      {"make a snake game", kRequestOnlyBoard, false, "PIPELINE"},
      {"make a snake game", kMixedBoard, false, "classifier"},
      {"hello", "", false, "classifier"},
      {"hello", "[]", false, "classifier"},
      {"Why is the score wrong?", kPlannedBoard, false, "park"},
      {"rename the title?", kPlannedBoard, false, "FAST"},
      {"[large] rename the title?", kPlannedBoard, false, "classifier"},
      {"[large] tweak the colour", kPlannedBoard, false, "classifier"},
      {"create a simple settings screen", kPlannedBoard, false, "FAST"},
      {"fix the typo in the title", kPlannedBoard, false, "FAST"},
      {"create a login page", kPlannedBoard, false, "classifier"},
      {"investigate the crash", kPlannedBoard, false, "classifier"},
      {"anything at all", kPlannedBoard, true, "FAST"},
      {"hello", "", true, "classifier"},
  };
  // Row order shows precedence: the first message holds a capture phrase and a status question,
  // and CAPTURE wins. Suppression turns an unplaced message into FAST only on the planned board;
  // with an empty board "hello" still goes to the classifier.
  for (const auto& c : cases)
    EXPECT_EQ(decided(c.message, c.board, c.suppress), c.expected) << c.message;
  // 13 + 237 = 250 characters: long enough that the typo phrase, FAST when short, now gives
  // PIPELINE.
  const std::string long_typo = "fix the typo " + std::string(237, 'x');
  EXPECT_EQ(decided(long_typo, kPlannedBoard), "PIPELINE");
  // 8 + 300 = 308 characters, yet the [small] tag keeps the message from becoming PIPELINE by
  // length.
  EXPECT_EQ(decided("[small] " + std::string(300, 'y'), kPlannedBoard), "classifier");
  // The build verb counts when it opens the message, not when it turns up later in the sentence.
  EXPECT_TRUE(reads_build_like("add a login page to the game"));
  EXPECT_FALSE(reads_build_like("the game needs a way to add points"));
}

TEST(LaneChoice, TheClassifierSeamAndItsNormalisation) {
  // The result is either a lane or a park with its reason. Greenfield matters: a missing
  // classifier or a FAST verdict then parks, DEBUG becomes PIPELINE, and a failed classifier gives
  // PIPELINE either way.
  auto lane_of = [](ClassifierResult r, bool greenfield) -> std::string {
    auto n = normalise_classified(r, greenfield);
    if (auto* park = std::get_if<OneTapPark>(&n)) return "park: " + park->reason;
    return std::string(lane_token(std::get<Lane>(n)));
  };
  EXPECT_EQ(lane_of(ClassifierNotCapable{}, false), "PIPELINE");
  EXPECT_EQ(lane_of(ClassifierFailed{}, false), "PIPELINE");
  EXPECT_EQ(lane_of(Lane::Debug, false), "DEBUG");
  EXPECT_EQ(lane_of(ClassifierNotCapable{}, true),
            "park: classifier unavailable (seat not classifier-capable)");
  EXPECT_EQ(lane_of(Lane::Fast, true),
            "park: confident fast-lane verdict on a never-planned project");
  EXPECT_EQ(lane_of(Lane::Debug, true), "PIPELINE");
  EXPECT_EQ(lane_of(ClassifierFailed{}, true), "PIPELINE");
}

TEST(LaneChoice, PromptBoundPhrasesSetTheSizeTier) {
  struct Case {
    std::string_view message;
    bool bound;
  } cases[] = {
      {"Just create the file, do not plan anything", true},
      {"just create the config, stop after", true},
      {"just create the config, stop after?", false},
      {"why did it not plan?", false},
      {"we should never stop after level one", false},
      {"the label says \"just create\" here", false},
      {"I don't plan to stop after this", true},
      {"nothing special", false},
  };
  // A question mark, a negation such as "never stop after", or quotes around the phrase cancel the
  // match.
  for (const auto& c : cases) EXPECT_EQ(is_prompt_bound(c.message), c.bound) << c.message;
  // Being prompt-bound drops QUICK from tier 2 to 0; ANSWER is at 0 without it.
  EXPECT_EQ(size_tier(Lane::Quick, true), 0u);
  EXPECT_EQ(size_tier(Lane::Quick, false), 2u);
  EXPECT_EQ(size_tier(Lane::Pipeline, false), 2u);
  EXPECT_EQ(size_tier(Lane::Answer, false), 0u);
}

}  // namespace
}  // namespace qb::pipeline
