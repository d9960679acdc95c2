/*
 * Binds the worktree commands to the handlers of this namespace, with argument names in parameter
 * order. Add and remove need db and mgr, the listing only db, and parallel_lanes_list only lanes.
 */
#include "commands/areas.h"
#include "commands/worktree/worktree_handlers.h"
#include "core/command/table.h"

namespace qb::commands {

void register_worktree_commands(cmd::CommandTable& table) {
  table.implement("worktree_add", {"db", "mgr", "projectId", "projectPath", "kind", "branchOrSha"},
                  worktree_add);
  table.implement("worktree_remove", {"db", "mgr", "id", "projectPath"}, worktree_remove);
  table.implement("worktree_list", {"db", "projectId"}, worktree_list);
  table.implement("parallel_lanes_list", {"lanes", "projectId"}, parallel_lanes_list);
}

}  // namespace qb::commands
