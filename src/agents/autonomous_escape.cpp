#include "agents/autonomous_escape.h"

#include <algorithm>

#include "core/mcp/tool_routing.h"

namespace qb::agents {

namespace {

using enum mcp::CapabilityTier;

}  // namespace

std::string_view tier_name(CapabilityTier tier) {
  switch (tier) {
    case Safe:
      return "Safe";
    case Confirm:
      return "Confirm";
    case AlwaysConfirm:
      return "AlwaysConfirm";
  }
  return "AlwaysConfirm";
}

CapabilityTier capability_tool_tier(std::string_view tool) {
  const auto rows = mcp::tier_rows();
  auto it = std::ranges::lower_bound(rows, tool, {}, &mcp::TierRow::name);
  if (it != rows.end() && it->name == tool) return it->tier;
  return AlwaysConfirm;
}

}  // namespace qb::agents
