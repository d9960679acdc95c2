#include "commands/areas.h"
#include "core/command/table.h"
#include "workspace/review/review_commands.h"

namespace qb::commands {

void register_workspace_commands(cmd::CommandTable& table) {
  table.implement("workspace_item_read", {"state", "projectId", "tool", "fileId"},
                  workspace::workspace_item_read);
  table.implement("workspace_note_add", {"state", "projectId", "tool", "fileId", "source", "note"},
                  workspace::workspace_note_add);
  table.implement("workspace_note_remove",
                  {"state", "projectId", "tool", "fileId", "noteId", "expected"},
                  workspace::workspace_note_remove);
  table.implement("workspace_note_status",
                  {"state", "projectId", "tool", "fileId", "noteId", "fingerprint", "status"},
                  workspace::workspace_note_status);
}

}  // namespace qb::commands
