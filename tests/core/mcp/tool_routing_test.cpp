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

// The tier and the way each reviewed name is answered, written out by hand:
// a change to one of these tools' tier or arm in the catalogue must be made
// here too, where it is reviewed (a lowered tier runs a tool unasked). A new
// tool is its catalogue row alone; it is judged by the arm tests of the
// dispatcher and joins this list when it is reviewed.
TEST(ToolRouting, EachReviewedNameKeepsItsTierAndArm) {
  enum How {
    Publishing,
    Editor,
    DevServerStatus,
    DevServerControl,
    Milestones,
    PhaseMove,
    RecordDecision,
    ConsultRole,
    OwnArtifact,
    DesignSelfcheck,
    Bible,
    ProjectName,
    Asks,
    Rules,
    Art,
    Sound,
    McpLibrary,
    GitSync,
    LocalHosted,
    Simulated,
    None
  };
  using enum CapabilityTier;
  const struct {
    std::string_view name;
    CapabilityTier tier;
    How how;
  } reviewed[] = {
      {"art_list_assets", Safe, Art},
      {"art_make_variant", Confirm, Art},
      {"art_pack", Confirm, Art},
      {"art_remove_entry", Confirm, Art},
      {"art_request", Confirm, Art},
      {"art_sheet_remove_direction", Confirm, Art},
      {"asks_record", Safe, Asks},
      {"audio_fix", Confirm, Sound},
      {"audio_generate", AlwaysConfirm, Sound},
      {"audio_list_cues", Safe, Sound},
      {"audio_request", Confirm, Sound},
      {"audio_synth", Confirm, Sound},
      {"bible_mark_target", Confirm, Bible},
      {"bible_read_index", Safe, Bible},
      {"bible_unmark_target", Confirm, Bible},
      {"bible_write_design", Safe, Bible},
      {"cascade_undo", AlwaysConfirm, None},
      {"consult_role", Safe, ConsultRole},
      {"course_clear_board", Confirm, None},
      {"course_clear_unexecuted", Confirm, None},
      {"course_delete_card", Confirm, None},
      {"course_delete_phase", Confirm, None},
      {"design_create", AlwaysConfirm, Simulated},
      {"design_list", Safe, Simulated},
      {"design_pull", Confirm, Simulated},
      {"design_push", AlwaysConfirm, Simulated},
      {"design_selfcheck", Safe, DesignSelfcheck},
      {"dev_server_start", Confirm, DevServerControl},
      {"dev_server_status", Safe, DevServerStatus},
      {"dev_server_stop", Safe, DevServerControl},
      {"domain_attach", AlwaysConfirm, Simulated},
      {"domain_purchase", AlwaysConfirm, Simulated},
      {"domain_search", Safe, Simulated},
      {"git_pull", Confirm, GitSync},
      {"git_push", AlwaysConfirm, GitSync},
      {"mcp_connect_project", Confirm, McpLibrary},
      {"mcp_disconnect_project", Confirm, McpLibrary},
      {"mcp_library_list", Safe, McpLibrary},
      {"milestone_add_dependency", Safe, Milestones},
      {"milestone_archive", Confirm, Milestones},
      {"milestone_create", AlwaysConfirm, Milestones},
      {"milestone_delete", Confirm, Milestones},
      {"milestone_remove_dependency", Safe, Milestones},
      {"milestone_reorder", Safe, Milestones},
      {"model_catalog_refresh", Safe, Simulated},
      {"model_freshness", Safe, Simulated},
      {"phase_move", Safe, PhaseMove},
      {"ping", Safe, LocalHosted},
      {"project_set_name", Safe, ProjectName},
      {"publish_preview", Confirm, Publishing},
      {"publish_prod", AlwaysConfirm, Publishing},
      {"publish_set_env", Confirm, Publishing},
      {"record_decision", Safe, RecordDecision},
      {"restore_in_place", AlwaysConfirm, None},
      {"rules_read", Safe, Rules},
      {"supabase_link", AlwaysConfirm, Simulated},
      {"supabase_list_projects", Safe, Simulated},
      {"supabase_migrate", AlwaysConfirm, Simulated},
      {"supabase_provision", AlwaysConfirm, Simulated},
      {"unreal_capture", Safe, Editor},
      {"unreal_status", Safe, Editor},
      {"write_own_artifact", Safe, OwnArtifact},
  };
  auto how_of = [](std::string_view name) {
    for (const RouteRow& route : route_rows())
      if (route.tool == name) return static_cast<How>(route.arm);
    if (holds(simulated_tools(), name)) return Simulated;
    if (holds(local_hosted_tools(), name)) return LocalHosted;
    return None;
  };
  for (const auto& row : reviewed) {
    const auto found = std::ranges::find(tier_rows(), row.name, &TierRow::name);
    ASSERT_NE(found, tier_rows().end()) << row.name;
    EXPECT_EQ(found->tier, row.tier) << row.name;
    EXPECT_EQ(how_of(row.name), row.how) << row.name;
  }
}

}  // namespace
}  // namespace qb::mcp
