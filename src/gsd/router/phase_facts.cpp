/*
 * Derives yes-or-no and lookup answers from a manager answer the caller already holds; nothing
 * here runs the kit or reads the disk. Plan and summary counts are optional, and a missing one
 * makes both count tests false, so such a phase is neither in progress nor fully summarized. State
 * exists only in the walk over recommended actions, as a cursor and a skipped mark.
 */
#include "gsd/router/phase_facts.h"

#include <algorithm>

#include "gsd/router/command_line.h"

namespace qb::gsd {

namespace {

// The view points into the argument's string, which must outlive it.
std::optional<std::string_view> without_v(const std::optional<std::string>& version) {
  if (!version) return std::nullopt;
  std::string_view v = *version;
  if (v.starts_with('v')) v.remove_prefix(1);
  return v;
}

}  // namespace

std::vector<StageKind> required_seat_kinds(bool discuss_seat_set) {
  std::vector<StageKind> kinds{StageKind::Discuss, StageKind::Verify};
  if (!discuss_seat_set) kinds.push_back(StageKind::Plan);
  return kinds;
}

bool phase_on_disk_done(std::span<const ManagerPhase> phases, std::string_view number) {
  return std::ranges::any_of(phases, [&](const ManagerPhase& p) {
    return p.number == number && (p.disk_status == "executed" || p.disk_status == "complete");
  });
}

bool other_phase_in_progress(std::string_view number, const ManagerPhase& phase) {
  return phase.number != number && is_regular_phase(phase.number) && phase.plan_count &&
         phase.summary_count && *phase.plan_count > *phase.summary_count;
}

bool plans_all_summarized(const ManagerPhase& phase) {
  return phase.plan_count && phase.summary_count && *phase.plan_count >= 1 &&
         *phase.summary_count >= *phase.plan_count;
}

std::optional<std::pair<std::string, std::string>> verify_needs_attention(
    std::span<const ManagerAction> actions, std::span<const ManagerPhase> phases) {
  for (const ManagerAction& action : actions) {
    if (action.action != "verify") continue;
    // Matching by segments lets an action for "03" find phase "3"; only the first match is
    // examined.
    auto phase = std::ranges::find_if(
        phases, [&](const ManagerPhase& p) { return phase_ids_equal(p.number, action.phase); });
    if (phase == phases.end()) continue;
    if (phase->roadmap_complete && plans_all_summarized(*phase) &&
        (phase->verification_status == "stale" || phase->verification_status == "human_needed"))
      return std::pair{phase->number, phase->verification_status};
  }
  return std::nullopt;
}

const ManagerAction* ReviewSkippingActions::next() {
  while (at_ < actions_.size()) {
    // The cursor moves before the tests, so a skipped action is not met again. The returned
    // pointer refers into the caller's list.
    const ManagerAction& action = actions_[at_++];
    if (skip_review_ && action.command) {
      auto parsed = parse_gsd_command_line(*action.command);
      if (parsed && parsed->verb == "code-review") {
        skipped_ = true;
        continue;
      }
    }
    return &action;
  }
  return nullptr;
}

// With nothing seen earlier, only an unfinished milestone without regular phases passes. After a
// completed one, unfinished work passes, and so does the same version: "v1.2" equals "1.2", and
// two missing versions agree.
bool milestone_gate(const std::optional<MilestoneState>& earlier, const ManagerAnswer& current) {
  if (!earlier)
    return !current.all_complete && std::ranges::none_of(current.phases, [](const ManagerPhase& p) {
      return is_regular_phase(p.number);
    });
  if (!earlier->completed) return false;
  if (!current.all_complete) return true;
  return without_v(current.milestone_version) == without_v(earlier->version);
}

}  // namespace qb::gsd
