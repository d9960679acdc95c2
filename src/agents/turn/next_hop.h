#pragma once
// What the run does after a settled turn, chosen from the board as the
// teardown left it and from how the turn ended: dispatch the next ready card,
// resume a card left in progress, surface a card stuck in review, ask the
// user, or settle. Pure: the arms themselves run in the settle phase.
//
//   auto question = trailing_question(state.recent_events, state.turn_text);
//   ContinuationAction next = choose_continuation(board_text, question);

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/events/agent_event.h"
#include "core/role_id/role_id.h"

namespace qb::agents::turn {

inline constexpr std::size_t kTrailingQuestionChars = 500;
inline constexpr std::string_view kAwaitingReviewMessage =
    "A task is awaiting review but the review step did not run. Open the board and click "
    "Continue, or Stop and try again.";
inline constexpr std::string_view kNeedsYouFallback = "This run needs you.";

enum class ContinuationKind { Continue, Resume, Blocked, Settle, NeedsYou };

struct ContinuationAction {
  ContinuationKind kind = ContinuationKind::Settle;
  // The card of Continue, Resume and Blocked, with its role (the Coder when
  // the card names none).
  std::optional<std::string> card_id;
  std::optional<RoleId> role;
  // Settle: the board holds at least one card.
  bool had_cards = false;
  // NeedsYou: the question to put to the user.
  std::optional<std::string> question;
  friend bool operator==(const ContinuationAction&, const ContinuationAction&) = default;
};

// The boundary name of the approved-lane flush before the arm; none for Resume.
std::optional<std::string_view> flush_boundary(ContinuationKind kind);

// Whether the window (newest last) reads as a finished turn: the newest plan
// all done, a file edit with a successful newest result, or a closing phrase
// in the newest delta (system, stream and unknown events passed over).
bool turn_reads_finished(const std::deque<events::AgentEvent>& recent);

// The question the turn ended on: its last paragraph, when that holds a
// question mark or a blocker phrase, trimmed and cut to its last 500
// characters. None inside a tool call, for a finished turn or a blank text.
std::optional<std::string> trailing_question(const std::deque<events::AgentEvent>& recent,
                                             std::string_view turn_text);

// The table's order: a ready card, a "doing" card, a "review" card, a
// trailing question, else Settle. A board that does not parse has no card.
ContinuationAction choose_continuation(std::string_view board_text,
                                       const std::optional<std::string>& question);

}  // namespace qb::agents::turn
