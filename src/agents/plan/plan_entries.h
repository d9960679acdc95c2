#pragma once
// Plan entries that agent programs report themselves (a Codex to-do list, an
// ACP plan update) carry the studio's plan conventions inside their texts:
// "[Setup] Open a window (role: coder)" or "Phase 2: Audio: Add music". This
// reads the phase prefix and the trailing tags out of each entry, so they
// reach the board in the shape a Lead's written plan has.
//
//   items = apply_plan_entry_prefixes(std::move(items));

#include <vector>

#include "core/events/agent_payloads.h"

namespace qb::agents {

// Each item's `text` holds the raw entry; pure, never fails.
std::vector<events::PlanItem> apply_plan_entry_prefixes(std::vector<events::PlanItem> items);

}  // namespace qb::agents
