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

#include <boost/json/fwd.hpp>

#include "agents/guard/in_project.h"
#include "core/mcp/tool_routing.h"

namespace qb::agents {

using CapabilityTier = mcp::CapabilityTier;

// "Safe", "Confirm", "AlwaysConfirm"
std::string_view tier_name(CapabilityTier tier);

// Exact, byte-for-byte name match; a name the table does not hold is
// AlwaysConfirm, so an unknown tool is never run unasked.
CapabilityTier capability_tool_tier(std::string_view tool);

enum class ToolClass { unknown = 0, benign = 1, always_confirm = 2 };

// What a request names on this machine: nothing local, a target that must stay
// in the project (the reading tools), or anything at all (a tool in no list
// may write).
enum class TargetKind { no_local_target = 0, read_target = 1, unlisted = 2 };

struct ToolClassification {
  ToolClass tool_class;
  TargetKind target;
  bool operator==(const ToolClassification&) const = default;
};

// "mcp__quillbark__<tool>" takes the studio tool's tier; the web, reading and
// documentation tools are benign; every other name is unknown and unlisted.
ToolClassification classify_agent_tool(std::string_view tool_name);

// The wall clock in Unix milliseconds (0 before 1970).
inline std::int64_t epoch_millis_now() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace qb::agents
