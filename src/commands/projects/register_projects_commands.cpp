#include "commands/areas.h"
#include "commands/projects/course/course_commands.h"
#include "core/command/table.h"

namespace qb::commands {

void register_projects_commands(cmd::CommandTable& table) {
  table.implement("course_materialize_plan", {"app", "projectId", "phasesJson"},
                  course::course_materialize_plan_command);
}

}  // namespace qb::commands
