/*
 * Feeds agent events to a ChainRecord and checks what they change on its current stage: the
 * background task count, the question flag and whether the turn runs. Each test builds its record
 * in memory, passes events to note_stage_agent_event, then reads both the returned bool and the
 * stage. The bool reports a changed task count or a revived turn; a text delta that only moves the
 * question flag returns false.
 */
#include "gsd/chain/turn_state.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "gsd/chain/registry.h"

namespace qb::gsd {
namespace {

events::AgentEvent tasks_report(std::string_view raw) {
  return events::SystemEvent{"background_tasks_changed", boost::json::parse(raw)};
}

ChainRecord running_record() {
  ChainRecord r;
  r.current_stage = CurrentStage{};
  r.current_stage->stage_id = "s1";
  r.current_stage->turn_running = true;
  r.state = chain_state::Running{};
  return r;
}

TEST(StageTurnState, BackgroundTaskReportsSetTheCountAndReportChanges) {
  ChainRecord r = running_record();
  EXPECT_TRUE(note_stage_agent_event(r, tasks_report(R"({"tasks":[{},{}]})")));
  EXPECT_EQ(r.current_stage->background_tasks, 2u);
  // Repeating the same count is no change. A tasks value that is no array, an absent one and
  // another event subtype all leave the 2 in place instead of clearing it.
  EXPECT_FALSE(note_stage_agent_event(r, tasks_report(R"({"tasks":[{},{}]})")));
  EXPECT_FALSE(note_stage_agent_event(r, tasks_report(R"({"tasks":3})")));
  EXPECT_FALSE(note_stage_agent_event(r, tasks_report(R"({})")));
  EXPECT_FALSE(note_stage_agent_event(
      r, events::SystemEvent{"task_notification", boost::json::parse(R"({"tasks":[]})")}));
  EXPECT_EQ(r.current_stage->background_tasks, 2u);
  EXPECT_TRUE(note_stage_agent_event(r, tasks_report(R"({"tasks":[]})")));
  EXPECT_EQ(r.current_stage->background_tasks, 0u);
}

TEST(StageTurnState, TheLatestMessageEndsWithAQuestionOnceClosingMarksArePeeled) {
  struct Case {
    const char* text;
    bool question;
  };
  const Case cases[] = {
      {"Shall I go on?**", true},
      {"Which one do you want?\" ", true},
      {"Ready? \xE2\x80\x9D)", true},
      {"Done.", false},
      {"Really?\xEF\xBC\x89", false},  // a full-width parenthesis is not peeled
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x9F", true},
  };
  for (const Case& c : cases) {
    ChainRecord r = running_record();
    EXPECT_FALSE(note_stage_agent_event(r, events::AssistantDelta{c.text, std::nullopt}));
    EXPECT_EQ(r.current_stage->ends_with_question, c.question) << c.text;
  }
  ChainRecord r = running_record();
  note_stage_agent_event(r, events::AssistantDelta{"Go on?", std::nullopt});
  // A delta of blanks keeps the flag that "Go on?" set, while the start of a tool clears it.
  note_stage_agent_event(r, events::AssistantDelta{"   ", std::nullopt});
  EXPECT_TRUE(r.current_stage->ends_with_question);
  note_stage_agent_event(r, events::ToolUseStart{"t1", "Read", {}, std::nullopt});
  EXPECT_FALSE(r.current_stage->ends_with_question);
}

TEST(StageTurnState, AgentWorkRevivesTheTurnOfTheStageTheChainStoppedOn) {
  ChainRecord r = running_record();
  r.current_stage->turn_running = false;
  EXPECT_FALSE(note_stage_agent_event(r, events::ToolUseStart{"t1", "Read", {}, std::nullopt}));
  EXPECT_FALSE(r.current_stage->turn_running);

  // The same tool start that did nothing under Running restarts the turn once the chain is Stopped
  // for input.
  r.state = chain_state::Stopped{stop::NeedsInput{"Pick a genre"}};
  r.current_stage->needs_input = "Pick a genre";
  EXPECT_TRUE(note_stage_agent_event(r, events::ToolUseStart{"t1", "Read", {}, std::nullopt}));
  EXPECT_TRUE(r.current_stage->turn_running);

  // A record without a current stage is valid input and reports no change.
  ChainRecord none;
  EXPECT_FALSE(note_stage_agent_event(none, tasks_report(R"({"tasks":[{}]})")));
}

}  // namespace
}  // namespace qb::gsd
