/*
 * Ties each ledger event type to its stored name and its retention class, and derives the name
 * lists for the pruning passes from that one table at compile time. The enum value is the index
 * into the table, so enum and table must keep the same order. Changing a type's class moves its
 * name from one derived list to another, and the size assertions then fail until their numbers are
 * updated.
 */
#pragma once
// The planning ledger's event types: the closed set of the table's
// chk_event_type, in the table's order, each with what retention does to its
// rows. The ledger's writers and the retention passes both read this one list.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qb::db {

// Values are implicit and count from 0, so CardTransition is 2 and finds "card_transition" at
// index 2. An enumerator inserted in the middle shifts all later ones and needs its table row at
// the same position.
enum class PlanningLedgerEventType {
  Decision,
  PhaseTransition,
  CardTransition,
  CriteriaDeclared,
  RunStarted,
  RunCompleted,
  MilestoneTransition,
  System,
  PlanCheckPass,
  PlanCheckFail,
  PlanCheckSkipped,
  PlanCheckApproved,
  GoalCheckPass,
  GoalCheckFail,
  GoalCheckSkipped,
  GoalCheckApproved,
  TierSkippedPlanCheck,
  TierSkippedGoalCheck,
  Stall,
  Wedge,
  IdleSurfaced,
  AutoResume,
  FilesChanged,
  PhaseCheckPass,
  PhaseCheckFail,
  PhaseCheckSkipped,
  TierSkippedPhaseCheck,
  GateStalled,
  UiGateUnresolved,
  ReviewGateUnresolved,
  TestGateUnresolved,
  MarkerVerdictConflict,
  BackstopCompletionWithheld,
  HeldCompletionDropped,
  VerificationViewRefused,
  MarkerDeferredPendingVerdict,
  CardWorkNotLanded,
  TurnNudged,
  AutoComplete,
};

enum class LedgerRetention : std::uint8_t {
  Kept,         // never pruned
  PrunedByAge,  // deleted once older than the ledger's retention days
  Capped,       // burst-prone: only the newest rows per project and type are kept
};

// One table row. The array length is fixed at 39: an extra row fails to compile, but a missing one
// leaves a last entry with an empty name and Kept, the enumerator with value 0.
struct LedgerEventTypeInfo {
  std::string_view name;
  LedgerRetention retention;
};

// Indexed by PlanningLedgerEventType.
inline constexpr std::array<LedgerEventTypeInfo, 39> kLedgerEventTypes = {{
    {"decision", LedgerRetention::Kept},
    {"phase_transition", LedgerRetention::Kept},
    {"card_transition", LedgerRetention::PrunedByAge},
    {"criteria_declared", LedgerRetention::Kept},
    {"run_started", LedgerRetention::Kept},
    {"run_completed", LedgerRetention::Kept},
    {"milestone_transition", LedgerRetention::Kept},
    {"system", LedgerRetention::Kept},
    {"plan_check_pass", LedgerRetention::PrunedByAge},
    {"plan_check_fail", LedgerRetention::PrunedByAge},
    {"plan_check_skipped", LedgerRetention::PrunedByAge},
    {"plan_check_approved", LedgerRetention::PrunedByAge},
    {"goal_check_pass", LedgerRetention::PrunedByAge},
    {"goal_check_fail", LedgerRetention::PrunedByAge},
    {"goal_check_skipped", LedgerRetention::PrunedByAge},
    {"goal_check_approved", LedgerRetention::PrunedByAge},
    {"tier_skipped_plan_check", LedgerRetention::PrunedByAge},
    {"tier_skipped_goal_check", LedgerRetention::PrunedByAge},
    {"stall", LedgerRetention::PrunedByAge},
    {"wedge", LedgerRetention::PrunedByAge},
    {"idle_surfaced", LedgerRetention::PrunedByAge},
    {"auto_resume", LedgerRetention::PrunedByAge},
    {"files_changed", LedgerRetention::PrunedByAge},
    {"phase_check_pass", LedgerRetention::PrunedByAge},
    {"phase_check_fail", LedgerRetention::PrunedByAge},
    {"phase_check_skipped", LedgerRetention::PrunedByAge},
    {"tier_skipped_phase_check", LedgerRetention::PrunedByAge},
    {"gate_stalled", LedgerRetention::PrunedByAge},
    {"ui_gate_unresolved", LedgerRetention::Capped},
    {"review_gate_unresolved", LedgerRetention::Capped},
    {"test_gate_unresolved", LedgerRetention::Capped},
    {"marker_verdict_conflict", LedgerRetention::Capped},
    {"backstop_completion_withheld", LedgerRetention::Capped},
    {"held_completion_dropped", LedgerRetention::Capped},
    {"verification_view_refused", LedgerRetention::Capped},
    {"marker_deferred_pending_verdict", LedgerRetention::Capped},
    {"card_work_not_landed", LedgerRetention::Capped},
    {"turn_nudged", LedgerRetention::PrunedByAge},
    {"auto_complete", LedgerRetention::Capped},
}};

namespace detail {
// Runs as a separate pass because the length of a std::array must be known before names_with can
// fill it.
constexpr std::size_t count_with(LedgerRetention retention) {
  std::size_t n = 0;
  for (const auto& type : kLedgerEventTypes)
    if (type.retention == retention) ++n;
  return n;
}
// Uses the same test as count_with, so the index stops exactly at the array's end and no slot
// stays empty. Names keep table order.
template <LedgerRetention R>
constexpr std::array<std::string_view, count_with(R)> names_with() {
  std::array<std::string_view, count_with(R)> out{};
  std::size_t i = 0;
  for (const auto& type : kLedgerEventTypes)
    if (type.retention == R) out[i++] = type.name;
  return out;
}
}  // namespace detail

// The types of the age pass and of the cap pass.
inline constexpr auto LEDGER_PRUNABLE_EVENT_TYPES =
    detail::names_with<LedgerRetention::PrunedByAge>();
inline constexpr auto LEDGER_BURST_PRONE_EVENT_TYPES =
    detail::names_with<LedgerRetention::Capped>();
// Guards against a retention class changed by accident: 22 aged and 10 capped types leave 7 of the
// 39 that are kept.
static_assert(LEDGER_PRUNABLE_EVENT_TYPES.size() == 22);
static_assert(LEDGER_BURST_PRONE_EVENT_TYPES.size() == 10);

// There is no range check, so the value must be a declared enumerator; a number cast from
// elsewhere could index past the table. The returned view refers to a string literal and stays
// valid for the whole run.
constexpr std::string_view to_string(PlanningLedgerEventType type) {
  return kLedgerEventTypes[static_cast<std::size_t>(type)].name;
}

}  // namespace qb::db
