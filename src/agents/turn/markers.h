#pragma once
// The marker lines agents write into their text ("quillbark_task: C-12 done",
// "quillbark_disposition: PROCEED", ...) and the one reader they share. Every
// parser is a pure function of its text; what a marker does is the role-turn
// task's business. Lengths count characters (Unicode scalar values).
//
//   auto tasks = markers::parse_task_markers(turn_text);       // (card, done|doing), first seen
//   auto next = markers::parse_disposition_marker(turn_text);  // last line wins

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/events/agent_event.h"

namespace qb::agents::markers {

inline constexpr std::string_view kTaskPrefix = "quillbark_task:";
inline constexpr std::string_view kDispositionPrefix = "quillbark_disposition:";
inline constexpr std::string_view kVerdictPrefix = "quillbark_verdict:";
inline constexpr std::string_view kDecisionPrefix = "quillbark_decision:";
inline constexpr std::string_view kGotchaPrefix = "quillbark_gotcha:";
inline constexpr std::string_view kRequestPrefix = "quillbark_request:";
inline constexpr std::string_view kMarkerStart = "quillbark_";

struct TaskMarker {
  std::string card_id;
  std::string status;  // "done" or "doing"
  friend bool operator==(const TaskMarker&, const TaskMarker&) = default;
};

enum class TurnDisposition { DoneNoDownstream, NeedsUser, Proceed };
enum class ReviewVerdict { Approve, RequestChanges, RequestChangesTrivial };

struct DecisionMarker {
  std::string summary;
  std::string detail;
  std::optional<std::string> impact;
  std::optional<std::vector<std::string>> refs;
  std::optional<std::string> detail_ref;
  friend bool operator==(const DecisionMarker&, const DecisionMarker&) = default;
};

enum class OwnCardWithhold {
  NoWithhold,
  DeferredUntilVerdictParsed,
  DeferredUntilTerminalOutcomeKnown,
  DroppedHopVerdictStopped,
};

// The values of every line whose trimmed form starts with `prefix` (ASCII
// case ignored), each the rest of the trimmed line, trimmed; in text order.
std::vector<std::string_view> marker_values(std::string_view text, std::string_view prefix);

std::vector<TaskMarker> parse_task_markers(std::string_view text);

struct SiftedMarkers {
  std::vector<TaskMarker> transitions;
  std::vector<std::string> regressions;
};
SiftedMarkers sift_task_markers(const std::vector<TaskMarker>& markers,
                                const std::set<std::string, std::less<>>& already_done,
                                const std::set<std::string, std::less<>>& already_doing);

struct WithheldMarkers {
  std::vector<TaskMarker> kept;
  std::vector<TaskMarker> withheld;
};
WithheldMarkers withhold_card_done_markers(const std::vector<TaskMarker>& markers,
                                           const std::optional<std::string>& card_id,
                                           bool enabled);

std::optional<TurnDisposition> parse_disposition_marker(std::string_view text);
ReviewVerdict parse_verdict_marker(std::string_view text);
std::optional<DecisionMarker> parse_decision_marker(std::string_view text,
                                                    std::size_t detail_cap);
std::optional<DecisionMarker> parse_turn_decision(std::string_view text);
std::optional<std::string> parse_gotcha_marker(std::string_view text);
std::optional<std::string> parse_request_marker(std::string_view text);
std::string_view own_card_withhold_text(OwnCardWithhold value);

// Appends what an event adds to a marker transcript: an assistant chunk
// (on a line of its own when it starts a marker the chunk boundary would
// glue to the line before), or each plan item on its own line.
void append_marker_transcript(std::string& transcript, const events::AgentEvent& event);

}  // namespace qb::agents::markers
