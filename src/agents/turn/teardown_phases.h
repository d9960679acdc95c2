#pragma once
// The teardown phases a finished role turn of a project runs after its
// stream, each in its place of the phase list (role_turn_task.cpp): the
// verdict lines, the own card, the completion fallbacks and summaries, the
// turn-end commit and the role log. Every step is fail-soft: a failure is
// logged and the next step runs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/turn/role_turn_task.h"
#include "util/rt/task.h"

namespace qb::agents::turn {

rt::Task<void> verdict_reading_phase(TurnContext& context);
rt::Task<void> decision_ledger_phase(TurnContext& context);
rt::Task<void> own_card_phase(TurnContext& context);
rt::Task<void> completion_phase(TurnContext& context);
rt::Task<void> turn_end_commit_phase(TurnContext& context);
rt::Task<void> role_log_phase(TurnContext& context);
rt::Task<void> refusal_dispatch_phase(TurnContext& context);

// The own card's hop evaluation input from what the turn left.
HopFacts own_card_facts(const TurnState& state, const std::optional<std::string>& role_id);

// The final marker list of the turn: the deferred own-card completions
// first, then the text's markers, then the tail's (each marker once). The
// tripwire excerpt when the text mentions the marker but none parsed.
struct GatheredMarkers {
  std::vector<markers::TaskMarker> markers;
  std::optional<std::string> tripwire_excerpt;
};
GatheredMarkers gather_teardown_markers(std::string_view turn_text, std::string_view turn_tail,
                                        const std::vector<std::string>& deferred_done_cards);

// The ask a requires-action verdict raises below the autonomous level, and
// how many of them the registry keeps (the lowest occurrences go first).
inline constexpr std::string_view kHopActionTool = "quillbark_hop_action";
inline constexpr std::size_t kHopActionAsksKept = 256;

// The park reason of a hop verdict; none for continue and for the stops
// that withhold without parking.
std::optional<std::string> hop_park_reason(const events::HopVerdict& verdict);

// "## Card {id} - {title} - complete {time}\n\n**Changed:** ..."
std::string summary_entry(std::string_view card_id, std::string_view title, std::string_view time,
                          std::string_view files_line, std::string_view verdict_line,
                          std::string_view gotcha);
// "Reviewer: Approve", "Tester: Fail", ..., "(no verdict this turn)".
std::string verdict_line(const TurnVerdicts& verdicts);
// The edited files joined with ", " (each once), or "(no file edits this turn)".
std::string files_line(const std::vector<std::string>& edited);
// The first non-empty "quillbark_gotcha:" value, 200 characters at most; "none".
std::string turn_gotcha(std::string_view turn_text);
// The role label without ".", "/", "\" and white space.
std::string sanitized_role_label(std::string_view label);
std::string role_log_entry(std::string_view label, std::string_view time, std::string_view did,
                           std::string_view decisions, std::string_view open_questions,
                           const std::optional<markers::DecisionMarker>& decision);

}  // namespace qb::agents::turn

namespace qb::agents::turn {

// Set-up: the turn-start listing and HEAD for the files the turn changed,
// and the seam's baseline when this turn commits at its end.
rt::Task<void> take_turn_start_baseline(const TurnSpawn* spawn, TurnState* state);

inline constexpr std::uint32_t kRefusalMaxAttempts = 2;
// The requires-action verdict of a card whose refusal episode reached its
// bound after `attempts` attempts; none without the result's failure details.
std::optional<events::RequiredAction> refusal_requires_action(const events::ResultSubtype& result,
                                                              std::uint32_t attempts);
// The bound (a failed turn's card counted, a retry scheduled or the
// requires-action verdict built) and the recovery of cards done since.
rt::Task<void> refusal_retry_bound(const TurnSpawn* spawn, TurnState* state);
rt::Task<void> refusal_retry_recovery(const TurnSpawn* spawn, TurnState* state);
// "Your previous attempt did not complete. This is another attempt, attempt {n} of 2; ..."
std::string refusal_retry_prompt(std::uint32_t attempt);
// The scheduled retry sent through the serial continuation: deferred gives
// its attempt back, declined parks the card.
rt::Task<void> refusal_retry_dispatch(const TurnSpawn* spawn, TurnState* state);

// The "text" of a verdict's decision row: the first non-empty line of the
// turn that does not narrate intent, 200 characters at most.
std::string decision_row_text(std::string_view turn_text);

inline constexpr std::size_t kRecentChangesRows = 5;
inline constexpr std::size_t kRecentChangesLines = 25;
inline constexpr std::size_t kRecentChangesChars = 4000;

// A path or status as one line shows it: control characters (and "\")
// escaped, so that no file name can start a line of its own.
std::string escape_listed_text(std::string_view text);
// .quillbark/recent-changes.md from the payloads of the newest rows, newest first.
std::string recent_changes_text(const std::vector<std::string>& payloads);

}  // namespace qb::agents::turn
