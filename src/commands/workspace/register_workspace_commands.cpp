/*
 * Binds the workspace commands to handlers in the workspace and lanes namespaces. Every list names
 * projectId, and nearly all of them also name state. The exceptions are the two stopped-lane
 * commands, which name lanes instead, and the playtest import cancel, which names no shared state
 * at all.
 */
#include "commands/areas.h"
#include "core/command/table.h"
#include "core/lanes/workspace_lanes.h"
#include "workspace/media/media_commands.h"
#include "workspace/review/art_commands.h"
#include "workspace/review/review_commands.h"

namespace qb::commands {

void register_workspace_commands(cmd::CommandTable& table) {
  // tool and fileId together pick the file within the project; the three note commands below use
  // the same pair.
  table.implement("workspace_item_read", {"state", "projectId", "tool", "fileId"},
                  workspace::workspace_item_read);
  table.implement("workspace_note_add", {"state", "projectId", "tool", "fileId", "source", "note"},
                  workspace::workspace_note_add);
  // Removal names expected besides the noteId, while the status change below names a fingerprint
  // and the new status.
  table.implement("workspace_note_remove",
                  {"state", "projectId", "tool", "fileId", "noteId", "expected"},
                  workspace::workspace_note_remove);
  table.implement("workspace_note_status",
                  {"state", "projectId", "tool", "fileId", "noteId", "fingerprint", "status"},
                  workspace::workspace_note_status);
  // Goes by itemId rather than fileId, with left and right for the two sides.
  table.implement("workspace_compare_read",
                  {"state", "projectId", "tool", "itemId", "left", "right"},
                  workspace::workspace_compare_read);
  table.implement("workspace_review_index_read", {"state", "projectId"},
                  workspace::workspace_review_index_read);
  table.implement("workspace_art_item_facts_read", {"state", "projectId"},
                  workspace::workspace_art_item_facts_read);
  // This one reads through state although its handler is in lanes; only the stopped-lane commands
  // use the lanes argument.
  table.implement("workspace_lanes_read", {"state", "projectId"}, lanes::workspace_lanes_read);
  table.implement("workspace_stopped_lanes_read", {"lanes", "projectId"},
                  lanes::workspace_stopped_lanes_read);
  table.implement("workspace_stopped_dismiss", {"lanes", "projectId", "rowId"},
                  lanes::workspace_stopped_dismiss);
  table.implement("workspace_media_path", {"state", "projectId", "rel"},
                  workspace::workspace_media_path);
  table.implement("workspace_peaks_read", {"state", "projectId", "rel"},
                  workspace::workspace_peaks_read);
  // The write is keyed by sha256, whereas the read above takes rel, so a caller needs both values
  // to read and then store peaks.
  table.implement("workspace_peaks_write", {"state", "projectId", "sha256", "peaks"},
                  workspace::workspace_peaks_write);
  table.implement("workspace_plan_ids_read", {"state", "projectId", "phase"},
                  workspace::workspace_plan_ids_read);
  // The caller sets the size limit through capBytes on each call.
  table.implement("workspace_read_plan_artifact", {"state", "projectId", "rel", "capBytes"},
                  workspace::workspace_read_plan_artifact);
  table.implement("workspace_playtest_sessions_read", {"state", "projectId"},
                  workspace::workspace_playtest_sessions_read);
  table.implement("workspace_playtest_import", {"state", "state", "projectId"},
                  workspace::workspace_playtest_import);
  // projectId and importId are all that the handler gets to find the import.
  table.implement("workspace_playtest_import_cancel", {"projectId", "importId"},
                  workspace::workspace_playtest_import_cancel);
}

}  // namespace qb::commands
