#pragma once
// The verdict lines a finished turn leaves in its text ("quillbark_verdict:
// APPROVE", "quillbark_test_verdict: FAIL - flaky", ...), read once at the
// end of the turn with how each was obtained. A verdict that was never given
// is not an approval: only an explicit pass token passes a card; a missing,
// empty or malformed line is recorded as such and passes nothing.
//
//   TurnVerdicts v = read_turn_verdicts(inputs);                 // pure
//   if (v.test && !v.test->passes()) ...;                         // not passed
//   co_await record_verdict_provenance(app, project, ..., *v.test);

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/managed_state.h"
#include "util/rt/task.h"

namespace qb::agents::turn {

inline constexpr std::string_view kReviewSentinel = "quillbark_verdict:";
inline constexpr std::string_view kTestSentinel = "quillbark_test_verdict:";
inline constexpr std::string_view kUiSentinel = "quillbark_ui_verdict:";
inline constexpr std::string_view kGoalSentinel = "quillbark_goal_verdict:";
inline constexpr std::string_view kPhaseSentinel = "quillbark_phase_verdict:";
inline constexpr std::string_view kPlanSentinel = "quillbark_plan_verdict:";

inline constexpr std::size_t kVerdictTailBytes = 2000;
inline constexpr std::size_t kFindingChars = 500;
inline constexpr std::size_t kMaxFindings = 20;
inline constexpr std::size_t kEvidenceSummaryBytes = 4000;
inline constexpr std::size_t kUiBlockReasonChars = 140;
inline constexpr std::size_t kProvenanceTailChars = 400;

inline constexpr std::string_view kIncompleteTurnWarning =
    "role-turn ended INCOMPLETE -- suppressing verdict snapshots so an absent sentinel cannot be "
    "booked as APPROVE/PASS (D2). The turn did not finish; its work is unverified.";
inline constexpr std::string_view kIndeterminateWarning =
    "verdict INDETERMINATE: the turn finished and gave no parseable verdict, so the loop "
    "terminated on the fail-safe value (unchanged) and the absence is recorded rather than booked "
    "as the positive outcome. A verdict that was never given is not an approval.";
inline constexpr std::string_view kProvenanceCardReason =
    "This card's review ended without a machine-readable verdict, so nothing recorded whether it "
    "was approved.";
inline constexpr std::string_view kDefaultUiBlockReason =
    "Blocked by design verdict; sent to Lead to resequence";

enum class VerdictProvenance { Explicit, EmptyOutput, AbsentSentinel, MalformedSentinel };
std::string_view provenance_name(VerdictProvenance provenance);

enum class VerdictSeat { Reviewer, Tester, Designer };
// "reviewer", "tester", "designer".
std::string_view seat_name(VerdictSeat seat);

// One review, test or UI verdict as read: the upper-cased token of the last
// sentinel line ("" when there is none) and how it was obtained.
struct SeatVerdict {
  VerdictSeat seat = VerdictSeat::Reviewer;
  std::string token;
  VerdictProvenance provenance = VerdictProvenance::AbsentSentinel;

  bool is_explicit() const { return provenance == VerdictProvenance::Explicit; }
  // Only APPROVE (review) and PASS (test, UI), given explicitly.
  bool passes() const;
  // An explicit REQUEST_CHANGES(_TRIVIAL), FAIL or BLOCK.
  bool negative() const;
  // "Approve", "RequestChanges", "RequestChangesTrivial", "Pass", "Fail",
  // "CannotRun", "Block", "Flag"; none for a token that was not accepted.
  std::optional<std::string_view> display() const;
};

struct GoalReading {
  std::string verdict;  // "pass", "fail", "skipped"
  std::vector<std::string> unmet;
};

struct PhaseReading {
  std::string verdict;  // "pass", "fail", "anomaly"
  std::vector<std::string> unmet_items;
  std::optional<std::string> evidence_summary;
  std::optional<std::string> anomaly;  // "empty_output", "no_sentinel", "unknown_token"
};

// A phase verdict waiting for the phase gate, with the role display of the
// turn that gave it.
struct QueuedPhaseVerdict {
  PhaseReading reading;
  std::string role_display;
};

inline constexpr std::string_view kPhaseVerdictQueuedBehindLine =
    "phase verdict queued behind an undrained one; both survive (BLK-01,              round-2 "
    "finding 3). This is the case the old single slot overwrote";

struct VerdictInputs {
  std::string_view turn_text;
  std::optional<std::string> role_id;
  bool saw_terminal_result = false;
  std::size_t unsettled_gates = 0;
};

struct TurnVerdicts {
  bool finished = false;
  // Not read: the turn did not finish, the role gives no such verdict, or
  // the text is empty.
  std::optional<SeatVerdict> review;
  std::optional<SeatVerdict> test;
  std::optional<SeatVerdict> ui;
  std::optional<std::string> ui_block_reason;
  std::optional<GoalReading> goal;
  std::optional<PhaseReading> phase;

  // The first verdict that was read, review before test before UI.
  const SeatVerdict* attributed() const;
  bool any_negative() const;
};

// The value of the last sentinel line of `text` as the table of each
// sentinel reads it (upper- or lower-cased); none without one. The UI
// sentinel passes over a line without a letter token.
std::optional<std::string> last_sentinel_value(std::string_view text, std::string_view sentinel);
// Whether any line of the text is a sentinel line of `sentinel`.
bool has_sentinel_line(std::string_view text, std::string_view sentinel);
// The last `kVerdictTailBytes` bytes, from a character boundary.
std::string_view verdict_tail(std::string_view text);
// The "- " findings after the last sentinel line of the text.
std::vector<std::string> findings_after_last(std::string_view text, std::string_view sentinel);

SeatVerdict read_seat_verdict(std::string_view text, VerdictSeat seat);
// Goal, phase and plan lines: "pass", "fail" or "skipped" with the findings.
GoalReading read_goal_line(std::string_view text, std::string_view sentinel);
PhaseReading read_phase_line(std::string_view text);
std::string ui_block_reason(std::string_view text);

TurnVerdicts read_turn_verdicts(const VerdictInputs& inputs);

// The last `kProvenanceTailChars` characters of the trimmed text.
std::string provenance_output_tail(std::string_view text);

// The absence of an explicit verdict, recorded: the WARN line, the
// "verdict_provenance" trace and the card's mark. Never fails, never
// changes the verdict.
rt::Task<void> record_verdict_provenance(std::shared_ptr<const ManagedState> app,
                                         std::string project_id, std::string session_id,
                                         std::optional<std::string> role_id,
                                         std::optional<std::string> bound_card,
                                         std::string turn_text, SeatVerdict verdict);

}  // namespace qb::agents::turn
