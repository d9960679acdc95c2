/*
 * Holds the one table that ties each area's name to the function binding its commands, and walks
 * it to fill a CommandTable. Both the listing and the registration read the same array, so an area
 * present in one is present in the other.
 */
#include "commands/areas.h"

#include "core/command/table.h"

namespace qb::cmd {

namespace {

// Row order is the registration order and also the order command_areas reports. A register
// function that is declared in areas.h but has no row here is not run by register_all_commands,
// and its commands stay unbound.
constexpr CommandArea kAreas[] = {
    {"agents", commands::register_agents_commands},
    {"projects", commands::register_projects_commands},
    {"project", commands::register_project_commands},
    {"workspace", commands::register_workspace_commands},
    {"worktree", commands::register_worktree_commands},
    {"time_machine", commands::register_time_machine_commands},
    {"design_tab", commands::register_design_tab_commands},
    {"art", commands::register_art_commands},
    {"audio", commands::register_audio_commands},
    {"bible", commands::register_bible_commands},
    {"gsd", commands::register_gsd_commands},
    {"capability", commands::register_capability_commands},
    {"plugins", commands::register_plugins_commands},
    {"cli_tools", commands::register_cli_tools_commands},
    {"install", commands::register_install_commands},
    {"auth", commands::register_auth_commands},
    {"account", commands::register_account_commands},
    {"integrations", commands::register_integrations_commands},
    {"feedback", commands::register_feedback_commands},
    {"telemetry", commands::register_telemetry_commands},
    {"usage", commands::register_usage_commands},
    {"cost", commands::register_cost_commands},
    {"github", commands::register_github_commands},
    {"publish", commands::register_publish_commands},
    {"dev_server", commands::register_dev_server_commands},
    {"terminal", commands::register_terminal_commands},
    {"visual_editor", commands::register_visual_editor_commands},
    {"system", commands::register_system_commands},
    {"fs_helpers", commands::register_fs_helpers_commands},
    {"unreal", commands::register_unreal_commands},
    {"db", commands::register_db_commands},
    {"ledger", commands::register_ledger_commands},
    {"state_digest", commands::register_state_digest_commands},
    {"comments", commands::register_comments_commands},
    {"palette", commands::register_palette_commands},
};

}  // namespace

// The span points into a constexpr array with static lifetime, so callers may keep it without
// copying.
std::span<const CommandArea> command_areas() {
  return kAreas;
}

void register_all_commands(CommandTable& table) {
  // The pointer is called without a null check, so each row must name a real function.
  for (const CommandArea& area : kAreas) area.register_commands(table);
}

}  // namespace qb::cmd
