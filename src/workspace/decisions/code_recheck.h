#pragma once
// The plan step a Code review item stands for, and the recheck a rule runs
// under the project lock just before it writes an automatic Code approval.
//
//   code_item_plan_step("05-ui__05-01-login-PLAN")   // "05-01"
//   CodeRecheck check{root, "05-ui__05-01-PLAN", "05-ui", slot};
//   if (auto refused = check(decision, level)) ... slot->take() says why
//
// The recheck reads the phase's verification files (blocking, 64 KiB each).

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/decisions/decision_record.h"

namespace qb::workspace {

// The plan id after the first "__", without "-PLAN" and without a plan's
// slug ("05-01-login" gives "05-01"): the one extractor the plan lister and
// the recheck share, so a slugged step can pass.
std::optional<std::string> code_item_plan_step(std::string_view item);

// Why the last recheck refused: "check-not-passed" or "not-autonomous".
class ReasonSlot {
 public:
  void put(std::string reason);
  std::optional<std::string> take();

 private:
  std::mutex mutex_;
  std::optional<std::string> reason_;
};

struct CodeRecheck {
  std::filesystem::path root;
  std::string item;
  std::string phase_folder;
  std::shared_ptr<ReasonSlot> slot;

  // nullopt on success; else "rule-changed" with the reason in the slot.
  std::optional<StoreRefusal> operator()(const Decision& decision,
                                         std::string_view level) const;
};

}  // namespace qb::workspace
