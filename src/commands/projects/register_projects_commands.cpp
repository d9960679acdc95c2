/*
 * Fills the command table with the entries for projects, their course and milestones, view state,
 * pieces and role settings. Course entries point to the wrappers in qb::course, most others
 * straight to functions in qb::projects. An entry joins a public command name, the ordered
 * argument names and a handler, so this is the place to look up which function answers a command.
 * The code only registers; handlers run later, when their command is called.
 */
#include "agents/prompts/role_texts.h"
#include "commands/areas.h"
#include "commands/projects/course_commands.h"
#include "core/command/table.h"
#include "projects/clone.h"
#include "projects/create.h"
#include "projects/crew_texts.h"
#include "projects/first_project.h"
#include "projects/game_services.h"
#include "projects/list_extended.h"
#include "projects/modes.h"
#include "projects/role_config.h"
#include "projects/scaffold.h"
#include "projects/state.h"
#include "projects/view_state_setters.h"

namespace qb::commands {

// Argument names are camelCase and pair by position with the handler's snake_case parameters:
// projectId and phasesJson feed project_id and phases_json. Renaming one here changes what callers
// must send, even though the C++ side still compiles.
void register_projects_commands(cmd::CommandTable& table) {
  // Needs neither a project nor the database, hence the empty argument list.
  table.implement("role_charter_defaults", {}, agents::prompts::role_charter_defaults);
  // A first argument of db matches a handler that takes the pool registry state; app matches one
  // that takes the whole app handle.
  table.implement("project_get_course", {"db", "projectId"}, course::project_get_course_command);
  table.implement("project_set_course_phases", {"db", "projectId", "phasesJson"},
                  course::project_set_course_phases_command);
  // collapsed feeds a 64-bit integer parameter, unlike the enabled flag of the parallel setting
  // below, which is a bool.
  table.implement("project_set_course_collapsed_done", {"db", "projectId", "collapsed"},
                  course::project_set_course_collapsed_done_command);
  // Callers give four values besides the database. The handler adds the "user" actor itself, so it
  // has no name in this list.
  table.implement("course_move_phase", {"db", "projectId", "phaseId", "toIndex", "askRepeatReset"},
                  course::course_move_phase_command);
  // Needs only the project id, but the handler may add a default milestone before it reads.
  table.implement("milestone_list", {"db", "projectId"}, course::milestone_list_command);
  // Creates an Active milestone; milestone_create_pending below has the same argument names and
  // creates a Pending one.
  table.implement("milestone_create", {"db", "projectId", "title", "stableKey"},
                  course::milestone_create_command);
  table.implement("milestone_delete", {"db", "projectId", "milestoneId"},
                  course::milestone_delete_command);
  table.implement("milestone_archive", {"db", "projectId", "milestoneId"},
                  course::milestone_archive_command);
  table.implement("milestone_create_pending", {"db", "projectId", "title", "stableKey"},
                  course::milestone_create_pending_command);
  // orderedIds feeds a list of strings, while movedId and askRepeatReset feed optional parameters.
  table.implement("milestone_reorder_pending",
                  {"db", "projectId", "orderedIds", "movedId", "askRepeatReset"},
                  course::milestone_reorder_pending_command);
  table.implement("milestone_dependency_list", {"db", "projectId"},
                  course::milestone_dependency_list_command);
  // milestoneId is the dependent side and dependsOnMilestoneId the one it waits for. Both feed
  // string parameters, so the compiler won't notice if the names are swapped, but the dependency
  // would be reversed.
  table.implement("milestone_add_dependency",
                  {"db", "projectId", "milestoneId", "dependsOnMilestoneId"},
                  course::milestone_add_dependency_command);
  // Must keep the order used by the add entry, or a removal would name the opposite dependency.
  table.implement("milestone_remove_dependency",
                  {"db", "projectId", "milestoneId", "dependsOnMilestoneId"},
                  course::milestone_remove_dependency_command);
  // Can succeed without a milestone, because the handler's result is an optional.
  table.implement("milestone_next_startable", {"db", "projectId"},
                  course::milestone_next_startable_command);
  table.implement("get_project_parallel_enabled", {"db", "projectId"},
                  course::get_project_parallel_enabled_command);
  table.implement("set_project_parallel_enabled", {"db", "projectId", "enabled"},
                  course::set_project_parallel_enabled_command);
  table.implement("get_project_max_lanes", {"db", "projectId"},
                  course::get_project_max_lanes_command);
  // maxLanes feeds an 8-bit unsigned parameter, so 255 is the highest value the handler can
  // receive.
  table.implement("set_project_max_lanes", {"db", "projectId", "maxLanes"},
                  course::set_project_max_lanes_command);
  // cardId and the phaseId of course_delete_phase below both feed plain strings, so the type
  // system does not tell a card from a phase.
  table.implement("course_delete_card", {"db", "projectId", "cardId"},
                  course::course_delete_card_command);
  table.implement("course_clear_unexecuted", {"db", "projectId"},
                  course::course_clear_unexecuted_command);
  table.implement("course_delete_phase", {"db", "projectId", "phaseId"},
                  course::course_delete_phase_command);
  table.implement("course_clear_board", {"db", "projectId"}, course::course_clear_board_command);
  // The only course entry that takes app: its handler needs the dispatcher map as well as the pool
  // registry.
  table.implement("course_materialize_plan", {"app", "projectId", "phasesJson"},
                  course::course_materialize_plan_command);
  table.implement("project_get_role_config", {"db", "projectId"},
                  projects::project_get_role_config);
  // Reading the role config takes db, but setting it takes app, so the two lists can't be copied
  // from each other. The three values after the project id must stay in the handler's order.
  table.implement("project_set_role_config",
                  {"app", "projectId", "preset", "roleOrderJson", "roleConfigJson"},
                  projects::project_set_role_config);
  table.implement("project_reconcile_seat_refusals", {"app", "projectId"},
                  projects::project_reconcile_seat_refusals);
  table.implement("project_state_get", {"db", "projectId"}, projects::project_state_get);
  table.implement("project_state_seed_defaults", {"db", "projectId"},
                  projects::project_state_seed_defaults);
  // Works across projects, so it takes the database alone and no project id.
  table.implement("projects_list_extended", {"db"}, projects::projects_list_extended);
  table.implement("project_set_archived", {"db", "projectId", "archived"},
                  projects::project_set_archived);
  // The creating and cloning commands receive their input as one payload argument instead of
  // separate names; its fields are defined by the handler's parameter type, not by this table.
  table.implement("project_create_blank", {"app", "payload"}, projects::project_create_blank);
  table.implement("project_clone_git", {"app", "payload"}, projects::project_clone_git);
  table.implement("template_clone", {"app", "payload"}, projects::template_clone);
  // Unlike the neighbouring clone commands, this one names its two inputs separately.
  table.implement("discover_remix", {"app", "listingId", "cloneUrl"}, projects::discover_remix);
  // View state has one setter per field, each with the project id and a single value. A new field
  // therefore needs its own entry and handler.
  table.implement("project_state_set_workspace_view", {"db", "projectId", "view"},
                  projects::project_state_set_workspace_view);
  table.implement("project_state_set_conversation_width", {"db", "projectId", "width"},
                  projects::project_state_set_conversation_width);
  table.implement("project_state_set_device_frame", {"db", "projectId", "frame"},
                  projects::project_state_set_device_frame);
  // enabled is also the argument name of the preview setter below; the command name alone decides
  // which setting changes.
  table.implement("project_state_set_inspect_enabled", {"db", "projectId", "enabled"},
                  projects::project_state_set_inspect_enabled);
  table.implement("project_state_set_auto_start_preview", {"db", "projectId", "enabled"},
                  projects::project_state_set_auto_start_preview);
  table.implement("project_state_set_autonomous_confirmed", {"db", "projectId", "confirmed"},
                  projects::project_state_set_autonomous_confirmed);
  table.implement("project_state_set_model_strategy", {"db", "projectId", "strategy"},
                  projects::project_state_set_model_strategy);
  // Sent as JSON text under prefsJson, where the neighbouring setters name a plain value.
  table.implement("project_state_set_model_tier_prefs", {"db", "projectId", "prefsJson"},
                  projects::project_state_set_model_tier_prefs);
  table.implement("project_state_set_terminal_expanded", {"db", "projectId", "expanded"},
                  projects::project_state_set_terminal_expanded);
  table.implement("project_state_set_time_machine_expanded", {"db", "projectId", "expanded"},
                  projects::project_state_set_time_machine_expanded);
  table.implement("project_state_set_selected_piece_id", {"db", "projectId", "pieceId"},
                  projects::project_state_set_selected_piece_id);
  table.implement("project_state_set_mode", {"db", "projectId", "mode"},
                  projects::project_state_set_mode);
  // This entry lists by project; the piece commands after it also take kind to say which piece is
  // meant.
  table.implement("piece_list_by_project", {"db", "projectId"}, projects::piece_list_by_project);
  table.implement("piece_get", {"db", "projectId", "kind"}, projects::piece_get);
  // Takes no state, provider or config; those have separate commands below.
  table.implement("piece_upsert", {"db", "projectId", "kind"}, projects::piece_upsert);
  table.implement("piece_set_state", {"db", "projectId", "kind", "state"}, projects::piece_set_state);
  table.implement("piece_set_provider", {"db", "projectId", "kind", "provider"}, projects::piece_set_provider);
  table.implement("piece_patch_config", {"db", "projectId", "kind", "configJson"}, projects::piece_patch_config);
  table.implement("piece_delete", {"db", "projectId", "kind"}, projects::piece_delete);
  // Takes app, whereas the role charter commands next to it take db.
  table.implement("project_set_handoff_rules", {"app", "projectId", "rulesJson"}, projects::project_set_handoff_rules);
  table.implement("project_get_role_charters", {"db", "projectId"}, projects::project_get_role_charters);
  table.implement("project_set_role_charters", {"db", "projectId", "chartersJson"}, projects::project_set_role_charters);
  // Combines db with a payload, while the other payload commands here use app.
  table.implement("account_create_first_project", {"db", "payload"},
                  projects::account_create_first_project);
  table.implement("project_collaborators_set", {"db", "projectId", "collaborators"},
                  projects::project_collaborators_set);
  table.implement("project_collaborators_list", {"db", "projectId"},
                  projects::project_collaborators_list);
  table.implement("project_get_quality_tier", {"db", "projectId"},
                  projects::project_get_quality_tier);
  table.implement("project_get_deploy_mode", {"db", "projectId"},
                  projects::project_get_deploy_mode);
  // The setter's value is named deployMode, not mode, which project_state_set_mode uses for a
  // different setting.
  table.implement("project_set_deploy_mode", {"db", "projectId", "deployMode"},
                  projects::project_set_deploy_mode);
  table.implement("project_get_project_kind", {"db", "projectId"},
                  projects::project_get_project_kind);
  table.implement("project_set_project_kind", {"db", "projectId", "projectKind"},
                  projects::project_set_project_kind);
  // The scaffold takes a payload, while the checkpoint entry after it takes a project id.
  table.implement("project_scaffold_init", {"app", "payload"}, projects::project_scaffold_init);
  table.implement("project_first_checkpoint", {"app", "projectId"},
                  projects::project_first_checkpoint);
}

}  // namespace qb::commands
