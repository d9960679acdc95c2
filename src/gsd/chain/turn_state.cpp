/*
 * Derives facts about a stage's turn from agent events and keeps them on the chain record.
 * note_stage_agent_event takes one event at a time: a background task report updates the task
 * count, while message text and tool activity update the question flag. Either kind can also set a
 * turn running again when the chain had stopped on this very stage, which stopped_on_this_stage
 * decides from the stop reason and the stage's own outcome or question.
 */
#include "gsd/chain/turn_state.h"

#include <boost/json/value.hpp>

#include <array>
#include <limits>
#include <string_view>

#include "gsd/chain/registry.h"
#include "util/text.h"

namespace qb::gsd {

namespace {

// Peeled off a message's end before the question test.
constexpr std::array<std::string_view, 9> kClosingMarks = {
    "*", "_", "`", "\"", "'", ")", "]", "\xE2\x80\x9D" /* U+201D */, "\xE2\x80\x99" /* U+2019 */};

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r' || text.back() == '\f' || text.back() == '\v'))
    text.remove_suffix(1);
  return text;
}

// Takes off at most one mark and tells whether it did, so the caller can trim white space between
// marks. The curly quotes are three bytes each and are removed whole.
bool peel_one(std::string_view& text) {
  for (std::string_view mark : kClosingMarks)
    if (text.ends_with(mark)) {
      text.remove_suffix(mark.size());
      return true;
    }
  return false;
}

}  // namespace

std::optional<std::uint32_t> background_task_count(const events::AgentEvent& event) {
  const auto* system = std::get_if<events::SystemEvent>(&event);
  if (!system || system->subtype != "background_tasks_changed") return std::nullopt;
  const auto* object = system->raw.if_object();
  if (!object) return std::nullopt;
  const auto* tasks = object->if_contains("tasks");
  if (!tasks || !tasks->is_array()) return std::nullopt;
  const std::size_t size = tasks->get_array().size();
  // A wider size would wrap in the cast, and a wrapped value could read as no tasks at all.
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(size > kMax ? kMax : size);
}

bool ends_with_question(std::string_view text) {
  std::string_view rest = trim_end(text);
  while (peel_one(rest)) rest = trim_end(rest);
  return rest.ends_with("?") || rest.ends_with("\xEF\xBC\x9F" /* U+FF1F */);
}

bool stopped_on_this_stage(const ChainRecord& record) {
  const auto* stopped = std::get_if<chain_state::Stopped>(&record.state);
  if (!stopped || !record.current_stage) return false;
  if (!std::holds_alternative<stop::DidNotMove>(stopped->reason) &&
      !std::holds_alternative<stop::NeedsInput>(stopped->reason))
    return false;
  // The stop is this stage's when its turn did not finish or it carries the
  // question the chain stopped on.
  const auto& stage = *record.current_stage;
  return (stage.outcome && std::holds_alternative<outcome::DidNotFinish>(*stage.outcome)) ||
         stage.needs_input.has_value();
}

bool note_stage_agent_event(ChainRecord& record, const events::AgentEvent& event) {
  const bool stopped_here = stopped_on_this_stage(record);
  if (!record.current_stage) return false;
  CurrentStage& stage = *record.current_stage;

  if (auto count = background_task_count(event)) {
    const std::uint32_t before = stage.background_tasks;
    stage.background_tasks = *count;
    // Tasks still running show that the stopped stage is at work. Otherwise a report counts as a
    // change only when the number differs: 2 after 2 gives false.
    if (*count > 0 && stopped_here && !stage.turn_running) {
      stage.turn_running = true;
      return true;
    }
    return *count != before;
  }

  if (const auto* delta = std::get_if<events::AssistantDelta>(&event)) {
    // A blank piece, such as a newline after "Continue?", must not clear the flag that the
    // question set.
    if (trim_white_space(delta->text).empty()) return false;
    stage.ends_with_question = ends_with_question(delta->text);
  } else if (std::holds_alternative<events::ToolUseStart>(event) ||
             std::holds_alternative<events::ToolResult>(event)) {
    // Tool activity after a question means the agent went on without waiting for an answer.
    stage.ends_with_question = false;
  } else {
    return false;
  }
  // A changed question flag alone is not reported; only a turn that starts running again is.
  if (stopped_here && !stage.turn_running) {
    stage.turn_running = true;
    return true;
  }
  return false;
}

}  // namespace qb::gsd
