#include "commands/areas.h"

#include "core/command/table.h"

namespace qb::cmd {

void register_all_commands(CommandTable& table) {
  commands::register_agents_commands(table);
  commands::register_projects_commands(table);
  commands::register_project_commands(table);
  commands::register_workspace_commands(table);
  commands::register_worktree_commands(table);
  commands::register_time_machine_commands(table);
  commands::register_design_tab_commands(table);
  commands::register_art_commands(table);
  commands::register_audio_commands(table);
  commands::register_bible_commands(table);
  commands::register_gsd_commands(table);
  commands::register_capability_commands(table);
  commands::register_plugins_commands(table);
  commands::register_cli_tools_commands(table);
  commands::register_install_commands(table);
  commands::register_auth_commands(table);
  commands::register_account_commands(table);
  commands::register_integrations_commands(table);
  commands::register_feedback_commands(table);
  commands::register_telemetry_commands(table);
  commands::register_usage_commands(table);
  commands::register_cost_commands(table);
  commands::register_github_commands(table);
  commands::register_publish_commands(table);
  commands::register_dev_server_commands(table);
  commands::register_terminal_commands(table);
  commands::register_visual_editor_commands(table);
  commands::register_system_commands(table);
  commands::register_fs_helpers_commands(table);
  commands::register_unreal_commands(table);
  commands::register_db_commands(table);
  commands::register_ledger_commands(table);
  commands::register_state_digest_commands(table);
  commands::register_comments_commands(table);
  commands::register_palette_commands(table);
}

}  // namespace qb::cmd
