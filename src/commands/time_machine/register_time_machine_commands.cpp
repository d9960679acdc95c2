/*
 * Binds the restore point, checkpoint and time machine commands to their handlers. Reads and
 * listings mostly go straight to time_machine functions, while commands that need a lease, the
 * session state or a shared state handle go through the wrappers of checkpoint_handlers.h. The
 * argument names of those wrappers are listed in the order of their parameters.
 */
#include "commands/areas.h"
#include "commands/time_machine/checkpoint_handlers.h"
#include "core/command/table.h"
#include "history/time_machine/cascade_undo.h"
#include "history/time_machine/eviction.h"
#include "history/time_machine/keyframes.h"
#include "history/time_machine/inspect.h"
#include "history/time_machine/restore_point.h"
#include "history/time_machine/window_capture.h"
#include "play/time_machine/peek.h"

namespace qb::commands {

void register_time_machine_commands(cmd::CommandTable& table) {
  table.implement("project_restore_point_create", {"db", "projectId"},
                  time_machine::project_restore_point_create);
  table.implement("project_restore_point_list", {"db", "projectId"},
                  time_machine::project_restore_point_list);
  table.implement("checkpoint_last", {"db", "projectId"}, time_machine::checkpoint_last);
  table.implement("checkpoint_restore_last",
                  {"db", "admission", "agents", "projectId", "files", "deleteAdded"},
                  checkpoint_restore_last);
  table.implement("checkpoint_at", {"db", "projectId", "seq"}, time_machine::checkpoint_at);
  // seq sits between projectId and files, as in the handler's signature; the restore_last entry is
  // the same list without it.
  table.implement("checkpoint_restore_at",
                  {"db", "admission", "agents", "projectId", "seq", "files", "deleteAdded"},
                  checkpoint_restore_at);
  // The unqualified name picks the wrapper in this namespace, which supplies the lease taker. The
  // function of the same name in time_machine has a different parameter list.
  table.implement("time_machine_cascade_undo", {"db", "admission", "payload"},
                  time_machine_cascade_undo);
  // The preview goes directly to time_machine and names no admission, so no lease taker is handed
  // to it.
  table.implement("time_machine_cascade_undo_preview", {"db", "payload"},
                  time_machine::time_machine_cascade_undo_preview);
  table.implement("time_machine_capture_keyframe", {"db", "window", "payload"},
                  time_machine_capture_keyframe);
  table.implement("quillbark_capture_for_designer", {"window", "payload"},
                  quillbark_capture_for_designer);
  table.implement("time_machine_list_keyframes", {"db", "projectId"},
                  time_machine::time_machine_list_keyframes);
  table.implement("time_machine_rewind_to", {"db", "state", "admission", "agents", "payload"},
                  time_machine_rewind_to);
  table.implement("time_machine_restore_in_place", {"db", "admission", "agents", "payload"},
                  time_machine_restore_in_place);
  // Peek lives in play and is given events, but neither admission nor agents, unlike the rewind
  // and in-place restore above.
  table.implement("time_machine_peek_keyframe", {"db", "state", "payload", "events"},
                  play::time_machine_peek_keyframe);
  table.implement("time_machine_resume_live", {"state", "payload"}, time_machine_resume_live);
  // Names no projectId, so a caller cannot narrow it to one project.
  table.implement("time_machine_evict_now", {"db"}, time_machine::time_machine_evict_now);
}

}  // namespace qb::commands
