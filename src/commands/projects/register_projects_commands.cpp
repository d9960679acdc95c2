#include "agents/prompts/role_texts.h"
#include "commands/areas.h"
#include "commands/projects/course_commands.h"
#include "core/command/table.h"
#include "projects/create.h"
#include "projects/list_extended.h"
#include "projects/role_config.h"
#include "projects/scaffold.h"
#include "projects/state.h"

namespace qb::commands {

void register_projects_commands(cmd::CommandTable& table) {
  table.implement("role_charter_defaults", {}, agents::prompts::role_charter_defaults);
  table.implement("project_get_course", {"db", "projectId"}, course::project_get_course_command);
  table.implement("project_set_course_phases", {"db", "projectId", "phasesJson"},
                  course::project_set_course_phases_command);
  table.implement("project_set_course_collapsed_done", {"db", "projectId", "collapsed"},
                  course::project_set_course_collapsed_done_command);
  table.implement("course_move_phase", {"db", "projectId", "phaseId", "toIndex", "askRepeatReset"},
                  course::course_move_phase_command);
  table.implement("milestone_list", {"db", "projectId"}, course::milestone_list_command);
  table.implement("milestone_create", {"db", "projectId", "title", "stableKey"},
                  course::milestone_create_command);
  table.implement("milestone_delete", {"db", "projectId", "milestoneId"},
                  course::milestone_delete_command);
  table.implement("milestone_archive", {"db", "projectId", "milestoneId"},
                  course::milestone_archive_command);
  table.implement("milestone_create_pending", {"db", "projectId", "title", "stableKey"},
                  course::milestone_create_pending_command);
  table.implement("milestone_reorder_pending",
                  {"db", "projectId", "orderedIds", "movedId", "askRepeatReset"},
                  course::milestone_reorder_pending_command);
  table.implement("milestone_dependency_list", {"db", "projectId"},
                  course::milestone_dependency_list_command);
  table.implement("milestone_add_dependency",
                  {"db", "projectId", "milestoneId", "dependsOnMilestoneId"},
                  course::milestone_add_dependency_command);
  table.implement("milestone_remove_dependency",
                  {"db", "projectId", "milestoneId", "dependsOnMilestoneId"},
                  course::milestone_remove_dependency_command);
  table.implement("milestone_next_startable", {"db", "projectId"},
                  course::milestone_next_startable_command);
  table.implement("get_project_parallel_enabled", {"db", "projectId"},
                  course::get_project_parallel_enabled_command);
  table.implement("set_project_parallel_enabled", {"db", "projectId", "enabled"},
                  course::set_project_parallel_enabled_command);
  table.implement("get_project_max_lanes", {"db", "projectId"},
                  course::get_project_max_lanes_command);
  table.implement("set_project_max_lanes", {"db", "projectId", "maxLanes"},
                  course::set_project_max_lanes_command);
  table.implement("course_delete_card", {"db", "projectId", "cardId"},
                  course::course_delete_card_command);
  table.implement("course_clear_unexecuted", {"db", "projectId"},
                  course::course_clear_unexecuted_command);
  table.implement("course_delete_phase", {"db", "projectId", "phaseId"},
                  course::course_delete_phase_command);
  table.implement("course_clear_board", {"db", "projectId"}, course::course_clear_board_command);
  table.implement("course_materialize_plan", {"app", "projectId", "phasesJson"},
                  course::course_materialize_plan_command);
  table.implement("project_get_role_config", {"db", "projectId"},
                  projects::project_get_role_config);
  table.implement("project_set_role_config",
                  {"app", "projectId", "preset", "roleOrderJson", "roleConfigJson"},
                  projects::project_set_role_config);
  table.implement("project_reconcile_seat_refusals", {"app", "projectId"},
                  projects::project_reconcile_seat_refusals);
  table.implement("project_state_get", {"db", "projectId"}, projects::project_state_get);
  table.implement("project_state_seed_defaults", {"db", "projectId"},
                  projects::project_state_seed_defaults);
  table.implement("projects_list_extended", {"db"}, projects::projects_list_extended);
  table.implement("project_set_archived", {"db", "projectId", "archived"},
                  projects::project_set_archived);
  table.implement("project_create_blank", {"app", "payload"}, projects::project_create_blank);
  table.implement("project_scaffold_init", {"app", "payload"}, projects::project_scaffold_init);
  table.implement("project_first_checkpoint", {"app", "projectId"},
                  projects::project_first_checkpoint);
}

}  // namespace qb::commands
