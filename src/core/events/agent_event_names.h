/*
 * Turns enumerators into their JSON spelling through constant arrays, where an enumerator's
 * numeric value is its position. The lookup at the end serves the writer directly, while the
 * reader and the TypeScript output take whole arrays and turn positions back into kinds. An array
 * and its enum must therefore change together: swapping two entries still compiles but changes the
 * meaning of the data.
 */
#pragma once
// The JSON names of the closed sets inside agent events, in declaration order
// (the order every unknown-variant error lists them in). Shared by the event
// codec only (core/events/agent_event_table.h).

#include <array>
#include <string_view>

namespace qb::events::names {

inline constexpr std::array<std::string_view, 3> kPermissionKind = {"edit", "bash", "ask-user"};
// Spelled with capitals, unlike most sets here. The spelling follows no single rule across the
// arrays, so a name can't be worked out from its enumerator.
inline constexpr std::array<std::string_view, 3> kRiskTier = {"Safe", "Confirm", "AlwaysConfirm"};
inline constexpr std::array<std::string_view, 3> kAutoAnswer = {"LevelPolicy", "Refused",
                                                                "GsdStageAuto"};
inline constexpr std::array<std::string_view, 3> kOutsideNoteKind = {"file", "command",
                                                                     "unresolved"};
inline constexpr std::array<std::string_view, 3> kSubagentPhase = {"spawned", "active", "done"};
inline constexpr std::array<std::string_view, 8> kEvidenceField = {
    "belt",     "workProductPresent", "quarantined",         "ownCardVerdict",
    "cardGate", "unlandedDependency", "dispatchDisposition", "rejectionCap"};
inline constexpr std::array<std::string_view, 5> kHoldToken = {
    "cardNotReady", "dependencyUnmet", "antiStallExhausted", "verifySubjectAbsent", "unrecognised"};
// Entries 6 and 9, "evidenceUnchecked" and "dispositionRefusedDispatch", are the two that carry a
// payload; moving them also means moving their slots in the reader's table.
inline constexpr std::array<std::string_view, 11> kStopReason = {
    "providerErrorBelt",  "quarantined",
    "negativeVerdict",    "noWorkProduct",
    "outcomeUnreadable",  "requiredActionPayloadLost",
    "evidenceUnchecked",  "cardNotReady",
    "unlandedDependency", "dispositionRefusedDispatch",
    "rejectionCapReached"};
inline constexpr std::array<std::string_view, 3> kActionResolver = {"endUser", "operator",
                                                                    "provider"};
inline constexpr std::array<std::string_view, 2> kVendorText = {"verbatim", "unavailable"};
inline constexpr std::array<std::string_view, 3> kHopVerdict = {"continue", "stop",
                                                                "requiresAction"};
inline constexpr std::array<std::string_view, 3> kVendorDisposition = {
    "isTheFailure", "precededTheFailure", "unknown"};
// "success" at 0 is the only bare name, and "requiresAction" at 6 the only one with an action
// instead of an outcome.
inline constexpr std::array<std::string_view, 8> kResultSubtype = {
    "success",         "completedWithNoWork", "retryableFailure", "nonRetryableFailure",
    "capacityFailure", "interrupted",         "requiresAction",   "indeterminate"};
inline constexpr std::array<std::string_view, 3> kPlanItemStatus = {"pending", "running", "done"};
// Used for HandoffRuleId, whose sixteen enumerators stand in this same order.
inline constexpr std::array<std::string_view, 16> kHandoffRule = {
    "lead_plan",         "lead_approve",      "coder_hop",    "rev_loop",
    "rev_auto_apply",    "tester_block",      "small_auto",   "big_plan",
    "coder_test_hop",    "lead_research_hop", "research_hop", "research_return_hop",
    "design_author_hop", "design_check_hop",  "request_hop",  "design_owner_hop"};

// Looks up by the enumerator's value without a range check: HopVerdict::Kind::Stop is 1, which
// gives "stop" in kHopVerdict. The value must come from the enum that belongs to the table, as any
// enum type is accepted.
template <class E, std::size_t N>
constexpr std::string_view name(const std::array<std::string_view, N>& table, E value) {
  return table[static_cast<std::size_t>(value)];
}

}  // namespace qb::events::names
