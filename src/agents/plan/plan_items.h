#pragma once
// Reads a Lead's free-text plan into plan items: phase headings
// ("## Phase 1: Setup (key: setup)"), goal lines, bulleted tasks with trailing
// tags, deeper bullets and "detail:" lines that describe the task above.
// A text without phases gives its bullets as a flat list; prose without any
// bullet gives one item holding the whole text; a blank text gives none.

#include <string>
#include <string_view>
#include <vector>

#include "core/events/agent_payloads.h"
#include "util/error.h"

namespace qb::agents {

inline constexpr std::size_t kPlanMaxLines = 10000;
inline constexpr std::size_t kPlanMaxItems = 5000;
inline constexpr std::size_t kPlanDetailMaxChars = 600;

// Every item is pending; pure, never fails.
std::vector<events::PlanItem> parse_plan_items(std::string_view text);

// The front end's view of how a plan text reads: the items as the plan
// parser gives them, unchanged.
Result<std::vector<events::PlanItem>> plan_structure_parse(std::string text);

// A line the studio's own markers start ("quillbark_task: ..."), after any
// leading '*', '`' and '#'.
bool is_marker_line(std::string_view line);

}  // namespace qb::agents
