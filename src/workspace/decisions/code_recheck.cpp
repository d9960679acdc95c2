/*
 * Finds the plan step named in a Code item, and decides whether an automatic approval still holds
 * at the moment it is to be written. The recheck gives its caller one fixed refusal and leaves the
 * precise reason in the shared slot.
 */
#include "workspace/decisions/code_recheck.h"

#include "util/git_cmd/name_checks.h"
#include "workspace/git/plan_files.h"

namespace qb::workspace {

std::optional<std::string> code_item_plan_step(std::string_view item) {
  const auto sep = item.find("__");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view step = item.substr(sep + 2);
  if (step.ends_with("-PLAN")) step.remove_suffix(5);
  if (git::is_plan_scope(step)) return std::string(step);
  // "<scope>-<slug>": the shortest scope that a hyphen follows.
  for (std::size_t pos = step.find('-'); pos != std::string_view::npos;
       pos = step.find('-', pos + 1)) {
    const auto head = step.substr(0, pos);
    // The second test asks for at least one slug character after the hyphen.
    if (git::is_plan_scope(head) && pos + 1 < step.size()) return std::string(head);
  }
  return std::nullopt;
}

void ReasonSlot::put(std::string reason) {
  std::lock_guard lock(mutex_);
  reason_ = std::move(reason);
}

std::optional<std::string> ReasonSlot::take() {
  std::lock_guard lock(mutex_);
  // Taking empties the slot, so a reason is handed out once.
  return std::exchange(reason_, std::nullopt);
}

std::optional<StoreRefusal> CodeRecheck::operator()(const Decision& decision,
                                                    std::string_view level) const {
  // The verification files are read last: a wrong decision or level is refused without touching
  // the disk.
  std::optional<std::string> reason;
  if (decision.tool != "code" || decision.item != item || decision.via != "rule") {
    reason = "check-not-passed";
  } else if (level != "autonomous") {
    reason = "not-autonomous";
  } else if (workspace_git::verification_status(root / ".planning/phases" / phase_folder) !=
             workspace_git::VerificationStatus::Passed) {
    reason = "check-not-passed";
  }
  if (!reason) return std::nullopt;
  // The slot may be null; the refusal is the same without it.
  if (slot) slot->put(*reason);
  return StoreRefusal{"rule-changed", "The item changed before it could be approved on its own."};
}

}  // namespace qb::workspace
