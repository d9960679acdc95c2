#pragma once
// The safety net of the Designer's visual check: the drain holds a design
// check for a capture of the running interface and starts this timer; when no
// capture took the held check 15 seconds later, the timer runs it through the
// drain again as a text-only check, so the interface gate is never skipped
// without a word. A capture (the renderer kick) or a Stop empties the hold,
// and a newer hold supersedes the older timer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "board/dispatcher_map.h"
#include "pipeline/drain/drain_probes.h"

namespace qb::pipeline::drain {

struct DrainEnv;

inline constexpr std::chrono::seconds kDesignCheckFallbackWait{15};

// Holds the hop (replacing one held before) and answers the new generation.
std::uint64_t park_design_check(agents::DispatcherMap& live, const std::string& project_id,
                                const DrainedHop& hop);
// The renderer kick: takes the held check whatever its generation.
std::optional<DrainedHop> take_design_check_park(agents::DispatcherMap& live,
                                                 const std::string& project_id);

// Starts the timer for `generation` as detached work and returns at once.
void start_design_check_fallback_timer(const DrainEnv& env, const std::string& project_id,
                                       std::uint64_t generation);

}  // namespace qb::pipeline::drain
