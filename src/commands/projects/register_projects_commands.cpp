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
