/*
 * Feeds board texts and notes to cold_brief and checks the text it assembles for a role. The brief
 * starts from that role's active card in the first open phase; without one there is no brief.
 * Around the card come the notes, the phase plan, the phase list and a closing git line, in a
 * fixed order. Notes and the phase plan have their own bounds; past a budget for the whole,
 * sections are dropped in turn while the card stays. The last test covers the separate readers of
 * the declared stack.
 */
#include "board/cold_brief.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/log_capture.h"

namespace qb::course {
namespace {

// The placeholder lets a missing brief fail a comparison with readable text; tests that expect no
// brief call cold_brief directly.
std::string brief_of(const std::string& board, const ColdBriefNotes& notes = {}) {
  return cold_brief(board, "coder", notes).value_or("<none>");
}

TEST(ColdBrief, GivesNoBriefWithoutAnActiveCardInTheFirstOpenPhase) {
  // In the second case the tester's card keeps the first phase open, so the coder's card behind it
  // is out of reach.
  const std::pair<std::string, const char*> cases[] = {
      {"not a board", "unparseable"},
      {R"([{"cards":[{"status":"up-next","role":"tester"}]},)"
       R"({"cards":[{"status":"up-next","role":"coder","title":"Later"}]}])",
       "only a later phase has a coder card"},
      {R"([{"cards":[{"status":"done","role":"coder"}]}])", "no open phase"},
  };
  for (const auto& [board, why] : cases) EXPECT_FALSE(cold_brief(board, "coder", {})) << why;
  const std::string coder_board = R"([{"cards":[{"status":"doing","role":"coder"}]}])";
  EXPECT_FALSE(cold_brief(coder_board, "reviewer", {})) << "another role's card";
  EXPECT_FALSE(format_board_phases("[]"));
}

TEST(ColdBrief, BuildsTheCardPhaseAndBoardSectionsInOrder) {
  const std::string board =
      R"([{"name":"Core loop","stableKey":"core","desc":"Make it move.","milestoneId":"m1",)"
      R"("milestoneName":"Alpha","cards":[{"status":"doing","role":"coder","title":"Jump",)"
      R"("desc":"Add jumping","question":"How high?"},{"status":"up-next","role":"tester"}]},)"
      R"({"title":"Polish","milestoneId":"m2","cards":[{"status":"up-next"}]}])";
  // m1 and m2 make two milestone runs and Core loop is alone in the first, hence 1 of 2 and phase
  // 1/1. The one other active card is the tester's. Polish has no name, so its title stands in,
  // and no stableKey, so it is listed without a key. The state note loses its trailing space and
  // line break.
  const std::string expected =
      "ACTIVE CARD: Jump\nGoal: Add jumping\nOpen question: How high?\n"
      "\nPROJECT STATE:\nall good\n"
      "\nMilestone 1 of 2 ('Alpha'), phase 1/1\nPHASE PLAN (Core loop [core]):\nMake it move.\n"
      "This phase has 1 other active card(s); see the task list below for the full set.\n"
      "\nEXISTING BOARD PHASES:\n- Core loop (key: core)\n- Polish (no key yet)\n"
      "When you re-plan one of the phases listed above, reuse its EXACT (key: ...) slug so the "
      "board updates that phase in place instead of adding a second copy of it. A phase shown as "
      "\"(no key yet)\" has no slug: give it one now, keep its title EXACTLY as listed above, and "
      "reuse that same slug every time you re-plan it after this. Mint a NEW slug only for "
      "genuinely new work that is not already listed above.\n"
      "\nRECENT DECISIONS:\n\n"
      "\nYour role and instructions are in your system prompt. Follow them.\n"
      "TOUCHED FILES: run git status and git diff to see recent changes in this repo.";
  // Must exist before the call below, whose log line is checked afterwards.
  test::LogCapture logs;
  // A blank note is left out, except the recent decisions, which keep their heading.
  EXPECT_EQ(brief_of(board, {.project_state = "all good \n",
                             .recent_changes = "  \n",
                             .recent_decisions = " ",
                             .peer_activity = "\t"}),
            expected);
  EXPECT_NE(logs.text().find("cold_brief: assembled bounded brief"), std::string::npos);
}

TEST(ColdBrief, LabelsAndMilestoneLinesFollowWhatThePhaseCarries) {
  struct Case {
    std::string phases;  // the first phase holds the coder card
    std::string phase_section;
  };
  const std::string card = R"("cards":[{"status":"up-next","role":"coder","title":" "}])";
  // With no usable name the label falls back to the stableKey, then to Active phase; a name that
  // is no text, such as 7, counts as missing.
  const Case cases[] = {
      {"{\"stableKey\":\"k1\"," + card + "}", "PHASE PLAN (k1):\n"},
      {"{\"name\":7," + card + "}", "PHASE PLAN (Active phase):\n"},
      // One run without a name: no milestone line.
      {R"({"milestoneId":"m",)" + card + R"(},{"milestoneId":"m","cards":[]})",
       "PHASE PLAN (Active phase):\n"},
      // Two unnamed runs, the open phase second of three in the second run.
      {R"({"milestoneId":"a","cards":[{"status":"done"}]},{"milestoneId":"b","cards":[{"status":"done"}]},)"
       R"({"milestoneId":"b",)" +
           card + R"(},{"milestoneId":"b","cards":[]})",
       "Milestone 2 of 2 ('Untitled milestone'), phase 2/3\nPHASE PLAN (Active phase):\n"},
  };
  for (const auto& c : cases) {
    const std::string brief = brief_of("[" + c.phases + "]");
    // No notes are passed, so the phase section follows the card section directly. The blank card
    // title becomes Untitled task.
    EXPECT_TRUE(brief.starts_with("ACTIVE CARD: Untitled task\n\n" + c.phase_section + "\n"))
        << c.phases << "\n"
        << brief;
  }
}

TEST(ColdBrief, DropsSectionsInOrderPastTheBudget) {
  // Both sizes stay under the notes' own bounds of 1500 and 3500 characters, so no note is cut and
  // the lengths simply add up.
  const std::string big(1400, 'x');
  const std::string state(3400, 's');
  auto has = [](const std::string& brief, const char* heading) {
    return brief.find(heading) != std::string::npos;
  };
  struct Case {
    std::size_t card_chars;  // the card's question, which no bound cuts
    // Listed in the order in which the sections go. Dropping peer activity frees its 1400
    // characters, its heading and the line breaks, 1417 in all, which moves the limit from 11687
    // to 13104: a question of 12500 then fits, while one of 14000 needs the decisions dropped too.
    bool peers, decisions, role_line, phase, state;
  };
  // Past 11687 characters of question the full brief no longer fits; each
  // later selection drops more, as the sections' sizes give.
  const Case cases[] = {
      {11000, true, true, true, true, true},     {12500, false, true, true, true, true},
      {14000, false, false, true, true, true},   {14560, false, false, false, true, true},
      {15000, false, false, false, false, true}, {17000, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    const std::string card_board =
        R"([{"name":"P","cards":[{"status":"doing","role":"coder","title":"T","question":")" +
        std::string(c.card_chars, 'q') + R"("}]}])";
    const std::string brief = brief_of(card_board, {.project_state = state,
                                                    .recent_changes = big,
                                                    .recent_decisions = big,
                                                    .peer_activity = big});
    EXPECT_EQ(has(brief, "PEER ACTIVITY:"), c.peers) << c.card_chars;
    EXPECT_EQ(has(brief, "RECENT DECISIONS:"), c.decisions) << c.card_chars;
    EXPECT_EQ(has(brief, "Your role and instructions"), c.role_line) << c.card_chars;
    EXPECT_EQ(has(brief, "PHASE PLAN (P):"), c.phase) << c.card_chars;
    EXPECT_EQ(has(brief, "EXISTING BOARD PHASES:"), c.phase) << c.card_chars;
    // Project state and recent changes share one flag because both are still there at 15000 and
    // both gone at 17000.
    EXPECT_EQ(has(brief, "PROJECT STATE:"), c.state) << c.card_chars;
    EXPECT_EQ(has(brief, "RECENT CHANGES:"), c.state) << c.card_chars;
    EXPECT_TRUE(has(brief, "ACTIVE CARD: T\n")) << c.card_chars;
    // Even the smallest selection in the table keeps the card and this closing line.
    EXPECT_TRUE(
        brief.ends_with("TOUCHED FILES: run git status and git diff to see recent changes "
                        "in this repo."))
        << c.card_chars;
  }
  // A card past the budget on its own is cut with the mark.
  const std::string huge = R"([{"cards":[{"status":"doing","role":"coder","title":")" +
                           std::string(25000, 't') + R"("}]}])";
  const std::string brief = brief_of(huge);
  EXPECT_TRUE(brief.starts_with("ACTIVE CARD: ttt"));
  EXPECT_NE(brief.find("\n[... truncated "), std::string::npos);
  // Nothing follows the cut card, so the closing line is missing too.
  EXPECT_FALSE(has(brief, "TOUCHED FILES"));
}

TEST(ColdBrief, NotesAndThePhaseSectionAreBoundedWithTheMark) {
  const std::string board = R"([{"name":"P","desc":")" + std::string(2500, 'd') +
                            R"(","cards":[{"status":"doing","role":"coder"}]}])";
  // Each note is 100 characters over its bound, which is the number its mark reports. The phase
  // section is bounded as a whole at 2000: its 16-character label line leaves 1984 for the desc,
  // and 2517 less 2000 gives 517.
  const std::string brief = brief_of(board, {.project_state = std::string(3600, 's'),
                                             .recent_changes = std::string(1600, 'c'),
                                             .recent_decisions = std::string(1600, 'r'),
                                             .peer_activity = std::string(1600, 'p')});
  // The phase section is its label line, the desc and a line break: 2517 characters.
  const std::string bounded[] = {
      "PROJECT STATE:\n" + std::string(3500, 's') + "\n[... truncated 100 chars ...]\n",
      "RECENT CHANGES:\n" + std::string(1500, 'c') + "\n[... truncated 100 chars ...]\n",
      "PHASE PLAN (P):\n" + std::string(1984, 'd') + "\n[... truncated 517 chars ...]\n",
      "RECENT DECISIONS:\n" + std::string(1500, 'r') + "\n[... truncated 100 chars ...]\n",
      "PEER ACTIVITY:\n" + std::string(1500, 'p') + "\n[... truncated 100 chars ...]\n",
  };
  for (const std::string& section : bounded)
    EXPECT_NE(brief.find(section), std::string::npos) << section.substr(0, 20) << "\n" << brief;
}

TEST(ColdBrief, ReadsTheDeclaredStack) {
  // A QUILLBARK_STACK line wins over a Stack line, even from under a later heading, and an empty
  // one is passed over for the next. Case is ignored, asterisks and the carriage return are
  // stripped, list items are joined with a space, and the value is capped at 400 characters.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"no section", std::nullopt},
      {"## Research findings", std::nullopt},
      {"## Research findings\n", std::nullopt},
      {"## Research findings\n- **Stack:** canvas engine, plain scripts\n",
       "canvas engine, plain scripts"},
      {"## Research findings\n- **Stack:** canvas engine\n\n## Later\nQUILLBARK_STACK: grid "
       "engine\n",
       "grid engine"},
      {"## Research findings\nquillbark_stack:   \nQuillbark_Stack: Phaser 3\r\n", "Phaser 3"},
      {"## Research findings\n  - **Stack: Godot, GDScript**\n", "Godot, GDScript"},
      {"## Research findings\n**** stack: *Bevy*\n", "Bevy"},
      {"## Research findings\n### Stack\n- canvas engine\n- plain scripts\n\nlater",
       "canvas engine plain scripts"},
      // An empty list goes on to the next "Stack" heading; the line that
      // closed a list is not read as a heading.
      {"## Research findings\n# Stack\n\n## stack\n- React\n", "React"},
      {"## Research findings\n# Stack\n# Stack\nVite\n", std::nullopt},
      {"## Research findings\nstack:\n", std::nullopt},
      {"## Research findings\nStack: " + std::string(450, 'z'), std::string(400, 'z')},
  };
  for (const auto& [text, stack] : cases) EXPECT_EQ(research_findings_section(text), stack) << text;
  // The marker reader does not need the findings heading; the first marker wins, and its value is
  // trimmed.
  EXPECT_EQ(stack_marker_value("done.\n  QUILLBARK_STACK:  Godot 4 \nquillbark_stack: other"),
            "Godot 4");
  EXPECT_FALSE(stack_marker_value("quillbark_stack:\nno marker"));
}

}  // namespace
}  // namespace qb::course
