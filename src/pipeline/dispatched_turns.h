#pragma once
// Recording a dispatched role turn in the project's live pipeline, durably,
// as one transition: the autonomous-turn cap of the run (50 handoff turns),
// the root-turn odometer, the running turn, then its session's generation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/role_id/role_id.h"
#include "pipeline/pipeline_services.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::pipeline {

inline constexpr std::uint32_t kTotalTurnsCap = 50;
inline constexpr std::uint32_t kRootTurnWarningPeriod = 50;

struct DispatchRecord {
  std::string project_id;
  RoleId role = RoleId::lead();
  std::string session_id;
  std::optional<std::string> card_id;
  // 0 for a turn no handoff produced.
  std::uint32_t depth = 0;
};

// Refusals: a stopped project ("pipeline callback rejected: project <p>
// stopped at generation <n>"), the cap ("TotalTurnsExceeded { current: 50,
// cap: 50 }", nothing recorded), a failed snapshot write ("record dispatched
// turn snapshot write failed; live pipeline restored: <error>"), or a Stop
// between the write and the session's registration.
rt::Task<Result<void>> record_dispatched_turn(PipelineServices services, DispatchRecord record);

// Counts one read verdict when the project's run keeps a tally.
void tally_turn_verdict(agents::DispatcherMap& live, const std::string& project_id,
                        bool indeterminate);

}  // namespace qb::pipeline
