#pragma once
// The front end's side of the spend ceiling and of run control: the ceiling
// setting, the pending hold (brought back from the snapshot after a restart),
// the user's continue or stop decision, the run's dispatch odometer and the
// milestone-boundary auto-continue setting.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "pipeline/drain/handoff_drain.h"
#include "util/json/fwd.h"

namespace qb::pipeline::drain {

inline constexpr std::uint64_t kMaxSpendCeilingTokens = 1000000000;

rt::Task<std::uint64_t> get_project_spend_ceiling(DrainContext ctx, std::string project_id);
// Stores min(ceiling, 1000000000).
rt::Task<Result<void>> set_project_spend_ceiling(DrainContext ctx, std::string project_id,
                                                 std::uint64_t ceiling_tokens);

// The hold awaiting a decision in its stored form, or null.
rt::Task<json::Value> list_pending_spend_ceiling(DrainContext ctx, std::string project_id);

// Continues the run at a boundary hold; true when another gate held it.
using AdvanceToNextCard = std::function<rt::Task<bool>(std::string project_id)>;

// The SpendCeilingRelease reply, or an error text.
rt::Task<Result<json::Value>> resolve_spend_ceiling(DrainEnv env, AdvanceToNextCard advance,
                                                    std::string project_id, std::string run_id,
                                                    std::string breach_id, std::string decision);

// (active run id, committed dispatches); (none, 0) without a live pipeline.
std::pair<std::optional<std::string>, std::uint32_t> read_dispatch_odometer(
    agents::DispatcherMap& live, const std::string& project_id);
json::Value run_dispatch_odometer(agents::DispatcherMap& live, const std::string& project_id);

rt::Task<bool> get_project_milestone_autocontinue(DrainContext ctx, std::string project_id);
rt::Task<Result<void>> set_project_milestone_autocontinue(DrainContext ctx, std::string project_id,
                                                          bool enabled);

}  // namespace qb::pipeline::drain
