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

namespace {

struct BenignRow {
  std::string_view name;
  TargetKind target;
};

constexpr BenignRow kBenignTools[] = {
    {"WebSearch", TargetKind::no_local_target},
    {"WebFetch", TargetKind::no_local_target},
    {"Read", TargetKind::read_target},
    {"Glob", TargetKind::read_target},
    {"Grep", TargetKind::read_target},
    {"mcp__context7__resolve-library-id", TargetKind::no_local_target},
    {"mcp__context7__query-docs", TargetKind::no_local_target},
};

}  // namespace

ToolClassification classify_agent_tool(std::string_view tool_name) {
  if (tool_name.starts_with("mcp__")) {
    const std::string_view rest = tool_name.substr(5);
    const auto split = rest.find("__");
    if (split != std::string_view::npos && rest.substr(0, split) == "quillbark" &&
        split + 2 < rest.size()) {
      const bool always = capability_tool_tier(rest.substr(split + 2)) == AlwaysConfirm;
      return {always ? ToolClass::always_confirm : ToolClass::benign, TargetKind::no_local_target};
    }
  }
  for (const BenignRow& row : kBenignTools)
    if (row.name == tool_name) return {ToolClass::benign, row.target};
  return {ToolClass::unknown, TargetKind::unlisted};
}

}  // namespace qb::agents
