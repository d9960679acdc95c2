#include "agents/autonomous_escape.h"

#include <algorithm>
#include <array>
#include <utility>

namespace qb::agents {

namespace {

using enum CapabilityTier;

// Sorted by name for the binary search below.
constexpr auto kTiers = std::to_array<std::pair<std::string_view, CapabilityTier>>({
    {"art_list_assets", Safe},
    {"art_make_variant", Confirm},
    {"art_pack", Confirm},
    {"art_remove_entry", Confirm},
    {"art_request", Confirm},
    {"art_sheet_remove_direction", Confirm},
    {"asks_record", Safe},
    {"audio_fix", Confirm},
    {"audio_list_cues", Safe},
    {"audio_request", Confirm},
    {"audio_synth", Confirm},
    {"bible_mark_target", Confirm},
    {"bible_read_index", Safe},
    {"bible_unmark_target", Confirm},
    {"bible_write_design", Safe},
    {"cascade_undo", AlwaysConfirm},
    {"consult_role", Safe},
    {"course_clear_board", Confirm},
    {"course_clear_unexecuted", Confirm},
    {"course_delete_card", Confirm},
    {"course_delete_phase", Confirm},
    {"design_create", AlwaysConfirm},
    {"design_list", Safe},
    {"design_pull", Confirm},
    {"design_push", AlwaysConfirm},
    {"design_selfcheck", Safe},
    {"dev_server_start", Confirm},
    {"dev_server_status", Safe},
    {"dev_server_stop", Safe},
    {"domain_attach", AlwaysConfirm},
    {"domain_purchase", AlwaysConfirm},
    {"domain_search", Safe},
    {"git_pull", Confirm},
    {"git_push", AlwaysConfirm},
    {"mcp_connect_project", Confirm},
    {"mcp_disconnect_project", Confirm},
    {"mcp_library_list", Safe},
    {"milestone_add_dependency", Safe},
    {"milestone_archive", Confirm},
    {"milestone_create", AlwaysConfirm},
    {"milestone_delete", Confirm},
    {"milestone_remove_dependency", Safe},
    {"milestone_reorder", Safe},
    {"model_catalog_refresh", Safe},
    {"model_freshness", Safe},
    {"phase_move", Safe},
    {"ping", Safe},
    {"project_set_name", Safe},
    {"publish_preview", Confirm},
    {"publish_prod", AlwaysConfirm},
    {"publish_set_env", Confirm},
    {"record_decision", Safe},
    {"restore_in_place", AlwaysConfirm},
    {"rules_read", Safe},
    {"supabase_link", AlwaysConfirm},
    {"supabase_list_projects", Safe},
    {"supabase_migrate", AlwaysConfirm},
    {"supabase_provision", AlwaysConfirm},
    {"unreal_capture", Safe},
    {"unreal_status", Safe},
    {"write_own_artifact", Safe},
});

static_assert(std::ranges::is_sorted(kTiers, {},
                                     &std::pair<std::string_view, CapabilityTier>::first));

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
  auto it = std::ranges::lower_bound(kTiers, tool, {},
                                     &std::pair<std::string_view, CapabilityTier>::first);
  if (it != kTiers.end() && it->first == tool) return it->second;
  return AlwaysConfirm;
}

}  // namespace qb::agents
