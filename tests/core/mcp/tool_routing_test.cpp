// The tier and routing tables generated from the catalogue's columns: each
// tool the server lists has one tier and exactly one way to be answered, and
// the names gated like tools are not offered as tools.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "core/mcp/tool_params.h"
#include "core/mcp/tool_routing.h"

namespace qb::mcp {
namespace {

template <class Range>
bool holds(const Range& range, std::string_view name) {
  return std::ranges::find(range, name) != std::ranges::end(range);
}

TEST(ToolRouting, EveryListedToolHasOneTierAndOneWayToBeAnswered) {
  std::set<std::string_view> listed;
  for (const ToolRow& tool : tool_rows()) {
    listed.insert(tool.name);
    const auto routed = std::ranges::count(route_rows(), tool.name, &RouteRow::tool);
    const bool local = holds(local_hosted_tools(), tool.name);
    EXPECT_EQ(routed + (local ? 1 : 0), 1) << tool.name;
    EXPECT_EQ(std::ranges::count(tier_rows(), tool.name, &TierRow::name), 1) << tool.name;
  }
  for (const RouteRow& route : route_rows()) {
    EXPECT_TRUE(listed.contains(route.tool)) << route.tool;
    EXPECT_NE(route.arm, ToolArm::LocalHosted) << route.tool;
  }
  for (std::string_view tool : local_hosted_tools()) EXPECT_TRUE(listed.contains(tool)) << tool;
  for (std::string_view tool : simulated_tools())
    EXPECT_TRUE(holds(local_hosted_tools(), tool)) << tool;
  EXPECT_TRUE(holds(local_hosted_tools(), "ping"));
  EXPECT_FALSE(holds(simulated_tools(), "ping")) << "ping is answered, not simulated";

  // The studio's own actions carry a tier and nothing else.
  for (std::string_view name : {"restore_in_place", "cascade_undo", "course_clear_board"}) {
    EXPECT_FALSE(listed.contains(name)) << name;
    EXPECT_EQ(std::ranges::count(tier_rows(), name, &TierRow::name), 1) << name;
  }
}

}  // namespace
}  // namespace qb::mcp
