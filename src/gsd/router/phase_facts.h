#pragma once
// Predicates over the kit's manager answer that the chain step, the board and
// the seat checks share.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gsd/router/manager_answer.h"
#include "gsd/router/stage_command.h"

namespace qb::gsd {

// The discuss and verify seats always, the plan seat too when no discuss
// seat is set.
std::vector<StageKind> required_seat_kinds(bool discuss_seat_set);

// A phase numbered exactly `number` is executed or complete on disk.
bool phase_on_disk_done(std::span<const ManagerPhase> phases, std::string_view number);
// Another regular phase has more plans than summaries.
bool other_phase_in_progress(std::string_view number, const ManagerPhase& phase);
// At least one plan, and a summary for each.
bool plans_all_summarized(const ManagerPhase& phase);

// The first recommended "verify" whose phase is on the roadmap, fully
// summarized and marked stale or human_needed: that phase's number and status.
std::optional<std::pair<std::string, std::string>> verify_needs_attention(
    std::span<const ManagerAction> actions, std::span<const ManagerPhase> phases);

// Walks the recommended actions; with `skip_review` set, code reviews are
// passed over and `skipped` is set.
class ReviewSkippingActions {
 public:
  ReviewSkippingActions(std::span<const ManagerAction> actions, bool skip_review)
      : actions_(actions), skip_review_(skip_review) {}
  const ManagerAction* next();
  bool skipped() const { return skipped_; }

 private:
  std::span<const ManagerAction> actions_;
  std::size_t at_ = 0;
  bool skip_review_;
  bool skipped_ = false;
};

// The milestone the chain saw before a stage ran.
struct MilestoneState {
  std::optional<std::string> version;
  bool completed = false;
};

// Whether the answer shows the milestone state the chain may go on from.
bool milestone_gate(const std::optional<MilestoneState>& earlier, const ManagerAnswer& current);

}  // namespace qb::gsd
