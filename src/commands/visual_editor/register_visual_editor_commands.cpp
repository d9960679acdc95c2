/*
 * Binds visual_editor_apply to its play handler, which is given the payload and no shared state.
 */
#include "commands/areas.h"
#include "core/command/table.h"
#include "play/visual_editor/visual_editor.h"

namespace qb::commands {

void register_visual_editor_commands(cmd::CommandTable& table) {
  table.implement("visual_editor_apply", {"payload"}, play::visual_editor_apply);
}

}  // namespace qb::commands
