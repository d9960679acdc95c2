// The marker grammar agents write into their text, read by the one reader
// every keyword shares.

#include "agents/turn/markers.h"

#include <gtest/gtest.h>

namespace qb::agents::markers {
namespace {

TEST(TurnMarkers, TaskLinesReadTheirCardAndStatusOrNothing) {
  struct Case {
    const char* text;
    std::vector<TaskMarker> want;
  };
  const std::vector<Case> cases = {
      {"Quillbark_Task: C-7 DONE", {{"C-7", "done"}}},
      {"quillbark_task: C-12 done.", {{"C-12", "done"}}},
      {"I will emit quillbark_task: C-9 doing now", {}},
      {"quillbark_task: C-7 finished", {}},
      {"quillbark_task: done", {}},
      {"- **quillbark_task:** C-12 done", {{"** C-12", "done"}}},
      {"quillbark_task: C-7 doing\nwork\nquillbark_task: C-7 done\nquillbark_task: C-7 done",
       {{"C-7", "doing"}, {"C-7", "done"}}},
      {"PROCEED.", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_task_markers(c.text), c.want) << c.text;
}

TEST(TurnMarkers, DispositionAndVerdictTakeTheLastLineExactly) {
  struct Case {
    const char* text;
    std::optional<TurnDisposition> disposition;
  };
  const std::vector<Case> dispositions = {
      {"quillbark_disposition: proceed", TurnDisposition::Proceed},
      {"QUILLBARK_DISPOSITION: needs-user", TurnDisposition::NeedsUser},
      {"quillbark_disposition: DONE-NO-DOWNSTREAM", TurnDisposition::DoneNoDownstream},
      {"quillbark_disposition: PROCEED\nquillbark_disposition: later", std::nullopt},
      {"quillbark_disposition: PROCEED.", std::nullopt},
      {"PROCEED.", std::nullopt},
  };
  for (const auto& c : dispositions)
    EXPECT_EQ(parse_disposition_marker(c.text), c.disposition) << c.text;

  struct VerdictCase {
    const char* text;
    ReviewVerdict verdict;
  };
  const std::vector<VerdictCase> verdicts = {
      {"  quillbark_verdict: request_changes  ", ReviewVerdict::RequestChanges},
      {"quillbark_verdict: REQUEST_CHANGES_TRIVIAL", ReviewVerdict::RequestChangesTrivial},
      {"quillbark_verdict: REQUEST_CHANGES (minor)", ReviewVerdict::Approve},
      {"no verdict here", ReviewVerdict::Approve},
  };
  for (const auto& c : verdicts) EXPECT_EQ(parse_verdict_marker(c.text), c.verdict) << c.text;
}

TEST(TurnMarkers, DecisionLinesAreJsonWithTheirCapsAndTheLastValidOneWins) {
  const std::string detail(300, 'd');
  auto only_detail = parse_turn_decision(R"(quillbark_decision: {"detail":")" + detail + "\"}");
  ASSERT_TRUE(only_detail);
  EXPECT_EQ(only_detail->summary, std::string(200, 'd'));
  EXPECT_EQ(only_detail->detail, detail);

  std::string refs = R"(quillbark_decision: {"summary":"s","refs":[)";
  for (int i = 0; i < 40; ++i) refs += (i ? ",\"r" : "\"r") + std::to_string(i) + "\"";
  refs += "]}";
  auto many = parse_turn_decision(refs);
  ASSERT_TRUE(many && many->refs);
  EXPECT_EQ(many->refs->size(), 32u);
  EXPECT_EQ(many->refs->back(), "r31");
  auto numbers = parse_turn_decision(R"(quillbark_decision: {"summary":"s","refs":[1,2]})");
  ASSERT_TRUE(numbers);
  EXPECT_FALSE(numbers->refs);

  auto last = parse_turn_decision(
      "quillbark_decision: {\"summary\":\"first\"}\nquillbark_decision: {\"summary\":\"second\","
      "\"impact\":\" big \"}\nquillbark_decision: not json\nquillbark_decision: {}");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->summary, "second");
  EXPECT_EQ(last->impact, "big");
  EXPECT_FALSE(parse_turn_decision("quillbark_decision:"));
}

TEST(TurnMarkers, GotchaTakesTheFirstAndRequestTheLast) {
  const char* text =
      "quillbark_gotcha:\nquillbark_gotcha: one\nquillbark_gotcha: two\n"
      "quillbark_request: a\nquillbark_request: b\nquillbark_request:";
  EXPECT_EQ(parse_gotcha_marker(text), "one");
  EXPECT_EQ(parse_request_marker(text), "b");
}

TEST(TurnMarkers, SiftingDropsRegressionsAndWithholdingMovesTheOwnCardsDone) {
  const std::vector<TaskMarker> markers = {
      {"C-1", "doing"}, {"C-2", "done"}, {"C-2", "doing"}, {"C-3", "doing"}, {"C-3", "doing"}};
  auto sifted = sift_task_markers(markers, {"C-1"}, {});
  EXPECT_EQ(sifted.transitions, (std::vector<TaskMarker>{{"C-2", "done"}, {"C-3", "doing"}}));
  EXPECT_EQ(sifted.regressions, (std::vector<std::string>{"C-1", "C-2"}));

  auto held = withhold_card_done_markers(sifted.transitions, "C-2", true);
  EXPECT_EQ(held.withheld, (std::vector<TaskMarker>{{"C-2", "done"}}));
  EXPECT_EQ(held.kept, (std::vector<TaskMarker>{{"C-3", "doing"}}));
  EXPECT_TRUE(withhold_card_done_markers(sifted.transitions, "C-2", false).withheld.empty());
  EXPECT_TRUE(withhold_card_done_markers(sifted.transitions, "", true).withheld.empty());
  EXPECT_EQ(own_card_withhold_text(OwnCardWithhold::DeferredUntilVerdictParsed),
            "own-card-done-deferred-until-verdict-parsed");
}

TEST(TurnMarkers, TheTranscriptPutsAGluedMarkerOnItsOwnLine) {
  std::string transcript = "working on it";
  append_marker_transcript(transcript, events::AssistantDelta{"quillbark_task: C-2 done", {}});
  EXPECT_EQ(transcript, "working on it\nquillbark_task: C-2 done");
  append_marker_transcript(transcript, events::AssistantDelta{" and more", {}});
  events::Plan plan;
  events::PlanItem item;
  item.text = "step one";
  plan.items.push_back(item);
  append_marker_transcript(transcript, plan);
  EXPECT_EQ(transcript, "working on it\nquillbark_task: C-2 done and more\nstep one");
  EXPECT_EQ(parse_task_markers(transcript), (std::vector<TaskMarker>{}));
}

}  // namespace
}  // namespace qb::agents::markers
