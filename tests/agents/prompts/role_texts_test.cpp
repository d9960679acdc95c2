// The fixed prompt texts: their exact sizes, their edges and the tokens the
// role-turn task parses out of the agents' answers.

#include <gtest/gtest.h>

#include <string_view>

#include "agents/prompts/role_texts.h"

namespace qb::agents::prompts {
namespace {

// One row per prompt text. The size is in bytes of the stored text, not in characters, so a
// non-ASCII sign counts more than once.
struct Sized {
  std::string_view name;
  std::string_view text;
  std::size_t bytes;
};

// An edit to a text must change its number here as well, which makes an accidental change visible.
// The 196 of the milestone heading also enters the byte arithmetic of the milestone table's cut
// test, so that test has to follow when the heading changes.
const Sized kSized[] = {
    {"lead charter", kLeadCharter, 3508},
    {"coder charter", kCoderCharter, 2036},
    {"reviewer charter", kReviewerCharter, 2217},
    {"researcher charter", kResearcherCharter, 4082},
    {"tester charter", kTesterCharter, 2100},
    {"gemini preamble", kGeminiPreamble, 379},
    {"gemini lead warning", kGeminiLeadWarning, 422},
    {"gemini writer warning", kGeminiWriterWarning, 447},
    {"plan format", kPlanFormatBlock, 8428},
    {"capabilities", kCapabilitiesText, 17702},
    {"vercel", kVercelLine, 183},
    {"supabase", kSupabaseLine, 186},
    {"memory", kMemoryBlock, 503},
    {"own output", kOwnOutputBlock, 843},
    {"plan self-evaluation", kPlanSelfEvaluationBlock, 1106},
    {"quality escalation", kQualityEscalationBlock, 462},
    {"goal self-evaluation", kGoalSelfEvaluationBlock, 697},
    {"phase verification", kPhaseVerificationBlock, 1889},
    {"presentational scope", kPresentationalScopeBlock, 582},
    {"local deploy", kLocalDeployText, 269},
    {"local single-user deploy", kLocalSingleUserDeployText, 470},
    {"unreal", kUnrealProjectBlock, 626},
    {"sound craft", kSoundCraftBrief, 2506},
    {"clarify", kClarifyBeforePlanningBlock, 1074},
    {"milestone heading", kMilestoneTableHeading, 196},
    {"milestone architect", kMilestoneArchitectBlock, 4362},
    {"decision record", kDecisionRecordBlock, 865},
    {"decision by reference", kDecisionRecordByReferenceBlock, 589},
    {"stack record", kStackRecordBlock, 711},
    {"recommended option", kRecommendedOptionBlock, 720},
    {"worktree discipline", kWorktreeDisciplineBlock, 374},
    {"who decided", kWhoDecidedBlock, 715},
    {"request follow-up", kRequestFollowUpBlock, 837},
    {"consulting", kConsultingBlock, 465},
    {"verdict line", kVerdictLineBlock, 853},
    {"test verdict line", kTestVerdictLineBlock, 1226},
    {"ui verdict line", kUiVerdictLineBlock, 1140},
};

TEST(RoleTexts, EveryTextHasItsExactSizeAndOnlyLineFeeds) {
  for (const auto& t : kSized) {
    // The size catches a lost or added character anywhere in a text, including the long stretches
    // that no substring check below reaches.
    EXPECT_EQ(t.text.size(), t.bytes) << t.name;
    // Carriage returns could get into multi-line literals through a source file with Windows line
    // ends; they would change both the prompt and its size.
    EXPECT_EQ(t.text.find('\r'), std::string_view::npos) << t.name;
    // Only the sound craft brief ends with a line feed.
    EXPECT_EQ(t.text.ends_with('\n'), t.name == "sound craft") << t.name;
  }
}

TEST(RoleTexts, EdgesOfTheTextsThatAreJoinedOrWrittenToOrder) {
  // Both warnings are appended directly to a charter, with no separator from the composer. Without
  // these leading line feeds they would run into the charter's last sentence.
  EXPECT_TRUE(kGeminiLeadWarning.starts_with("\n\nThis CLI exposes native planning"));
  EXPECT_TRUE(kGeminiWriterWarning.starts_with("\n\nThis CLI exposes a native delegation"));
  EXPECT_TRUE(kPlanFormatBlock.starts_with("PLAN FORMAT: Structure your plan as numbered phases."));
  EXPECT_TRUE(kPlanFormatBlock.ends_with("Use this format for every plan you produce."));
  EXPECT_TRUE(kMilestoneArchitectBlock.starts_with(
      "MILESTONE ARCHITECT (required, every request): you are the milestone ARCHITECT for this "
      "board."));
  EXPECT_TRUE(
      kMilestoneArchitectBlock.ends_with("Always triage; never skip milestone consideration."));
  EXPECT_TRUE(kCapabilitiesText.starts_with(
      "QUILLBARK CAPABILITIES: Quillbark can expose first-party tools to you through its built-in "
      "tool server (the quillbark.* namespace). A no-op quillbark.ping handshake tool is "
      "available as the baseline."));
  // One line break, right before the rules sentence.
  EXPECT_EQ(kCapabilitiesText.find('\n'), kCapabilitiesText.rfind('\n'));
  // The seven characters are the line feed plus the six of "Rules:". The check before this one
  // holds only when the first and last line feed are the same one, and this shows where it stands.
  EXPECT_EQ(kCapabilitiesText.substr(kCapabilitiesText.find('\n'), 7), "\nRules:");
  // These two texts must remain a single line, however long.
  for (auto text : {kPlanFormatBlock, kMilestoneArchitectBlock})
    EXPECT_EQ(text.find('\n'), std::string_view::npos);
  // Offset and length are fixed: the twelve characters are the brace, the quoted key, the colon
  // and the opening quote of the value. Text added or removed ahead of the JSON sample moves it
  // and fails here, even if the total size still matches.
  EXPECT_EQ(kDecisionRecordBlock.substr(251, 12), "{\"summary\":\"");
  // Quotes inside a text are easily lost or doubled when a literal is edited, so a stretch full of
  // them is compared as it must read.
  EXPECT_NE(
      kWhoDecidedBlock.find(
          "\"as you asked\", \"as requested\", \"per your instruction\" or \"you told me to\" "
          "are claims"),
      std::string_view::npos);
}

TEST(RoleTexts, TheTokensTheRoleTurnParserReadsAreSpelledExactly) {
  // A prompt that spells a marker differently from the parser makes agents give answers nobody
  // recognises. Some entries therefore include the surrounding line feeds, which pin a verdict to
  // its own line, or the trailing space after a colon. The CANNOT_RUN entry has no closing quote
  // because more text follows inside the quotes.
  struct Token {
    std::string_view text;
    std::string_view token;
  } tokens[] = {
      {kDecisionRecordBlock, "quillbark_decision: "},
      {kStackRecordBlock, "quillbark_stack: "},
      {kRequestFollowUpBlock, "quillbark_request: "},
      {kQualityEscalationBlock, "quillbark_request: "},
      {kLeadCharter, "quillbark_task_tier: <card-id> top"},
      {kLeadCharter, "'QUILLBARK_DISPOSITION: DONE-NO-DOWNSTREAM'"},
      {kLeadCharter, "'QUILLBARK_DISPOSITION: NEEDS-USER'"},
      {kReviewerCharter, "'QUILLBARK_VERDICT: REQUEST_CHANGES_TRIVIAL'"},
      {kVerdictLineBlock, "'QUILLBARK_VERDICT: APPROVE'"},
      {kTestVerdictLineBlock, "'QUILLBARK_TEST_VERDICT: CANNOT_RUN "},
      {kTesterCharter, "'QUILLBARK_TEST_VERDICT: PASS'"},
      {kUiVerdictLineBlock, "'quillbark_ui_verdict: BLOCK'"},
      {kPlanSelfEvaluationBlock,
       "\nquillbark_plan_verdict: pass\nOR\nquillbark_plan_verdict: fail\n"},
      {kGoalSelfEvaluationBlock, "\nquillbark_goal_verdict: fail\n- [unmet criterion 1]\n"},
      {kPhaseVerificationBlock, "\nquillbark_phase_verdict: pass\n"},
      {kPhaseVerificationBlock, "flawless.\n\nCARD SCOPE"},
      {kPlanFormatBlock, "'(role: coder|reviewer|tester|researcher|designer)'"},
      {kPlanFormatBlock, "'(after: Build the landing page (role: coder) (key: site))'"},
      {kPlanFormatBlock, "'(key: <short-lowercase-slug>)'"},
      {kPlanFormatBlock, "'Detail: <the full work this task entails>'"},
      {kMilestoneArchitectBlock, "'(milestone: existing:<stableKey>)'"},
      {kMilestoneArchitectBlock, "(milestone: new:<Title>)"},
      {kCapabilitiesText, "this.load.pack(\"quillbark\", \"<url>/quillbark-pack.json\")"},
      {kCapabilitiesText, "player_caster_walk-down"},
  };
  // The message prints the token, since several rows share the same prompt text and its content
  // would not tell them apart.
  for (const auto& t : tokens) EXPECT_NE(t.text.find(t.token), std::string_view::npos) << t.token;
  EXPECT_TRUE(kSoundCraftBrief.starts_with("SOUND CRAFT BRIEF. This project is a game"));
  // The blank line between the introduction and the numbered list is part of the text and must
  // survive edits.
  EXPECT_NE(kSoundCraftBrief.find("project.\n\n1. Palette first."), std::string_view::npos);
}

// Comparison is by content, so two roles with swapped charters would be noticed.
TEST(RoleTexts, BuiltInCharterOfEachRoleAndTheCoderForCustomRoles) {
  EXPECT_EQ(builtin_role_charter(RoleId::lead()), kLeadCharter);
  EXPECT_EQ(builtin_role_charter(RoleId::coder()), kCoderCharter);
  EXPECT_EQ(builtin_role_charter(RoleId::reviewer()), kReviewerCharter);
  EXPECT_EQ(builtin_role_charter(RoleId::researcher()), kResearcherCharter);
  EXPECT_EQ(builtin_role_charter(RoleId::tester()), kTesterCharter);
  // A custom id is never matched against the built-in roles by its text: "Lead" with a capital,
  // and even an empty id, falls back to the coder charter.
  for (const char* id : {"designer", "writer", "", "Lead"})
    EXPECT_EQ(builtin_role_charter(RoleId::custom(id)), kCoderCharter) << id;
}

}  // namespace
}  // namespace qb::agents::prompts
