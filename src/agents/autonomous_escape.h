#pragma once
// Permission tiers of the studio's own tools. The capability bridge, the
// front end's tool entry and the autonomy guards classify with the same
// table, the tier column of the tool catalogue (core/mcp/tool_routing.h), so
// a tool can never be safe on one road and high-risk on another.
//
//   if (capability_tool_tier("git_push") == CapabilityTier::AlwaysConfirm) ...

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/mcp/tool_routing.h"

namespace qb::agents {

using CapabilityTier = mcp::CapabilityTier;

// "Safe", "Confirm", "AlwaysConfirm"
std::string_view tier_name(CapabilityTier tier);

// Exact, byte-for-byte name match; a name the table does not hold is
// AlwaysConfirm, so an unknown tool is never run unasked.
CapabilityTier capability_tool_tier(std::string_view tool);

// The wall clock in Unix milliseconds (0 before 1970).
inline std::int64_t epoch_millis_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace qb::agents
