/*
 * Lists the registration function of each command area and the types that let other code go
 * through them uniformly. The functions share one signature, which is what allows a CommandArea to
 * hold any of them as a plain function pointer. register_all_commands fills a table in one call,
 * while command_areas lets a caller look at or register areas one by one.
 */
#pragma once
// Every command area binds its own handlers from its own folder
// (src/commands/<area>/register_<area>_commands.cpp). A new area adds one line
// here and one in areas.cpp.

#include <span>
#include <string_view>

namespace qb::cmd {
// A forward declaration is enough, as the table is only passed by reference here; a file that
// calls its methods must include core/command/table.h.
class CommandTable;
}

namespace qb::commands {

// Each function adds to the table it is given and returns nothing, so a caller gets no failure
// through the return value.
void register_agents_commands(cmd::CommandTable& table);
void register_projects_commands(cmd::CommandTable& table);
void register_project_commands(cmd::CommandTable& table);
void register_workspace_commands(cmd::CommandTable& table);
void register_worktree_commands(cmd::CommandTable& table);
void register_time_machine_commands(cmd::CommandTable& table);
void register_design_tab_commands(cmd::CommandTable& table);
void register_art_commands(cmd::CommandTable& table);
void register_audio_commands(cmd::CommandTable& table);
void register_bible_commands(cmd::CommandTable& table);
void register_gsd_commands(cmd::CommandTable& table);
void register_capability_commands(cmd::CommandTable& table);
void register_plugins_commands(cmd::CommandTable& table);
void register_cli_tools_commands(cmd::CommandTable& table);
void register_install_commands(cmd::CommandTable& table);
// Binds no commands at present, yet must stay defined because kAreas takes its address.
void register_auth_commands(cmd::CommandTable& table);
void register_account_commands(cmd::CommandTable& table);
void register_integrations_commands(cmd::CommandTable& table);
void register_feedback_commands(cmd::CommandTable& table);
void register_telemetry_commands(cmd::CommandTable& table);
void register_usage_commands(cmd::CommandTable& table);
void register_cost_commands(cmd::CommandTable& table);
void register_github_commands(cmd::CommandTable& table);
void register_publish_commands(cmd::CommandTable& table);
void register_dev_server_commands(cmd::CommandTable& table);
void register_terminal_commands(cmd::CommandTable& table);
void register_visual_editor_commands(cmd::CommandTable& table);
void register_system_commands(cmd::CommandTable& table);
void register_fs_helpers_commands(cmd::CommandTable& table);
void register_unreal_commands(cmd::CommandTable& table);
void register_db_commands(cmd::CommandTable& table);
void register_ledger_commands(cmd::CommandTable& table);
void register_state_digest_commands(cmd::CommandTable& table);
void register_comments_commands(cmd::CommandTable& table);
void register_palette_commands(cmd::CommandTable& table);

}  // namespace qb::commands

namespace qb::cmd {

// An area by its folder name, as the catalogue names it.
struct CommandArea {
  // A view, not a copy: the text must outlive the entry, which the string literals in kAreas do.
  std::string_view name;
  // A plain function pointer, so a lambda with captures does not fit.
  void (*register_commands)(CommandTable& table);
};

// Every area, in the order above.
std::span<const CommandArea> command_areas();
void register_all_commands(CommandTable& table);

}  // namespace qb::cmd
