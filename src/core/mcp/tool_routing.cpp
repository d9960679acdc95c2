/*
 * Hands out read-only views of the generated tier and arm tables, valid for the whole run;
 * compilation fails if two neighbouring tier names are equal or out of order.
 */
#include "core/mcp/tool_routing.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace qb::mcp {

namespace {

#include "core/mcp/tool_routing.inc"

// The tier lookup is a binary search.
static_assert(std::ranges::adjacent_find(kTiers, std::ranges::greater_equal{}, &TierRow::name) ==
              std::end(kTiers));

}  // namespace

std::span<const TierRow> tier_rows() {
  return kTiers;
}

std::span<const RouteRow> route_rows() {
  return kRoutes;
}

std::span<const std::string_view> local_hosted_tools() {
  return kLocalHostedTools;
}

std::span<const std::string_view> simulated_tools() {
  return kSimulatedTools;
}

}  // namespace qb::mcp
