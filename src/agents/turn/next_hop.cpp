/*
 * Decides what follows a settled turn from its recent events, its text and the board text, keeping
 * no state and changing nothing. trailing_question comes first: it gives up when the turn stopped
 * on a tool event or when turn_reads_finished holds, and otherwise looks for a question in the
 * last paragraph. Its result goes into choose_continuation, which reads it only after the board
 * has offered no ready, doing or review card. The caller then carries out the returned action.
 */
#include "agents/turn/next_hop.h"

#include <algorithm>
#include <array>
#include <vector>

#include "board/card_pickers.h"
#include "board/course_model.h"
#include "util/text.h"

namespace qb::agents::turn {

namespace {

bool passed_over(const events::AgentEvent& event) {
  return std::holds_alternative<events::SystemEvent>(event) ||
         std::holds_alternative<events::StreamEvent>(event) ||
         std::holds_alternative<events::Unknown>(event);
}

// The pointer refers into `recent`, so it holds only while the deque is left unchanged; null when
// the window is empty or every event in it is passed over.
const events::AgentEvent* newest_telling(const std::deque<events::AgentEvent>& recent) {
  for (auto it = recent.rbegin(); it != recent.rend(); ++it)
    if (!passed_over(*it)) return &*it;
  return nullptr;
}

// Matched as they stand, capitals included, anywhere in one delta: "All Done." counts, "done."
// does not.
constexpr std::array<std::string_view, 5> kClosingPhrases = {
    "I'm done.", "All set.", "Tests pass.", "Implementation complete.", "Done."};

constexpr std::array<std::string_view, 13> kBlockerPhrases = {
    "blocked on",       "can't proceed",   "cant proceed",   "cannot proceed", "waiting for",
    "requires approval", "need approval",  "need you to",    "please confirm", "please clarify",
    "which option",     "should i",        "let me know"};

// The text after the last blank line (a line of white space only).
std::string_view last_paragraph(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // `end` is above 0 here, so `end - 1` cannot wrap. For "a\n\nb" the first line feed found is
    // at 2, the line before it runs from 2 to 2 and is blank, so "b" is returned.
    const std::size_t nl = text.rfind('\n', end - 1);
    if (nl == std::string_view::npos) return text;
    // The line before this one, from the line feed before it to `nl`.
    const std::size_t prev = nl == 0 ? std::string_view::npos : text.rfind('\n', nl - 1);
    const std::size_t line_start = prev == std::string_view::npos ? 0 : prev + 1;
    if (trim_white_space(text.substr(line_start, nl - line_start)).empty())
      return text.substr(nl + 1);
    end = nl;
  }
  return text;
}

std::string last_chars(std::string_view text, std::size_t n) {
  std::vector<std::size_t> starts;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so only the others start one and the
  // cut never splits a character. "aéb" with n = 2 has starts 0, 1 and 3 and gives "éb".
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  if (starts.size() <= n) return std::string(text);
  return std::string(text.substr(starts[starts.size() - n]));
}

}  // namespace

std::optional<std::string_view> flush_boundary(ContinuationKind kind) {
  switch (kind) {
    case ContinuationKind::Continue:
      return "continue-boundary";
    case ContinuationKind::Resume:
      return std::nullopt;
    case ContinuationKind::Blocked:
      return "blocked-terminal";
    case ContinuationKind::Settle:
      return "settle";
    case ContinuationKind::NeedsYou:
      return "needs-you";
  }
  return std::nullopt;
}

bool turn_reads_finished(const std::deque<events::AgentEvent>& recent) {
  const std::size_t from = recent.size() > 20 ? recent.size() - 20 : 0;
  const events::Plan* newest_plan = nullptr;
  const events::ResultEvent* newest_result = nullptr;
  bool edited = false;
  for (std::size_t i = from; i < recent.size(); ++i) {
    if (const auto* plan = std::get_if<events::Plan>(&recent[i])) newest_plan = plan;
    if (const auto* result = std::get_if<events::ResultEvent>(&recent[i])) newest_result = result;
    if (std::holds_alternative<events::FileEdit>(recent[i])) edited = true;
  }
  // all_of holds for an empty list, so a newest plan without items reads as finished too.
  if (newest_plan && std::ranges::all_of(newest_plan->items, [](const events::PlanItem& item) {
        return item.status == events::PlanItemStatus::Done;
      }))
    return true;
  // Edit and result may stand in either order within the last 20 events; what counts is the newest
  // result.
  if (edited && newest_result && newest_result->subtype.kind == events::ResultSubtype::Kind::Success)
    return true;
  const auto* newest = newest_telling(recent);
  if (const auto* delta = newest ? std::get_if<events::AssistantDelta>(newest) : nullptr)
    return std::ranges::any_of(kClosingPhrases, [&](std::string_view phrase) {
      return delta->text.find(phrase) != std::string::npos;
    });
  return false;
}

std::optional<std::string> trailing_question(const std::deque<events::AgentEvent>& recent,
                                             std::string_view turn_text) {
  if (const auto* newest = newest_telling(recent);
      newest && (std::holds_alternative<events::ToolUseStart>(*newest) ||
                 std::holds_alternative<events::ToolUseDelta>(*newest) ||
                 std::holds_alternative<events::ToolResult>(*newest)))
    return std::nullopt;
  if (turn_reads_finished(recent)) return std::nullopt;
  // The text is trimmed before the split, or white space at its end would make the last paragraph
  // empty and hide the question.
  const std::string_view paragraph = trim_white_space(last_paragraph(trim_white_space(turn_text)));
  if (paragraph.empty()) return std::nullopt;
  const std::string lower = ascii_lower(paragraph);
  const bool asks = paragraph.find('?') != std::string_view::npos ||
                    std::ranges::any_of(kBlockerPhrases, [&](std::string_view phrase) {
                      return lower.find(phrase) != std::string::npos;
                    });
  if (!asks) return std::nullopt;
  return last_chars(paragraph, kTrailingQuestionChars);
}

ContinuationAction choose_continuation(std::string_view board_text,
                                       const std::optional<std::string>& question) {
  ContinuationAction action;
  if (auto ready = course::first_ready_card(board_text)) {
    action.kind = ContinuationKind::Continue;
    action.card_id = ready->card_id;
    action.role = ready->role;
    return action;
  }
  // The order of the pairs is the order of preference: with one card in "doing" and another in
  // "review" the result is Resume.
  for (auto [status, kind] : {std::pair{std::string_view("doing"), ContinuationKind::Resume},
                              std::pair{std::string_view("review"), ContinuationKind::Blocked}}) {
    if (auto card = course::first_card_with_status(board_text, status)) {
      action.kind = kind;
      action.card_id = card->card_id;
      action.role = card->role;
      return action;
    }
  }
  if (question) {
    action.kind = ContinuationKind::NeedsYou;
    action.question = question;
    return action;
  }
  action.kind = ContinuationKind::Settle;
  // A board that does not parse leaves had_cards false, the same as one whose phases are all
  // empty.
  if (auto board = course::parse_course_cards(board_text))
    action.had_cards = std::ranges::any_of(
        *board, [](const course::CoursePhase& phase) { return !phase.cards.empty(); });
  return action;
}

}  // namespace qb::agents::turn
