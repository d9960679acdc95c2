/*
 * Binds the terminal commands to their play handlers. Spawn, write, resize and kill share mgr, and
 * the last three pick their terminal by terminalId. The history append uses db and projectId
 * instead, so it names no terminal.
 */
#include "commands/areas.h"
#include "core/command/table.h"
#include "play/terminal/terminal.h"
#include "play/terminal/terminal_history.h"

namespace qb::commands {

void register_terminal_commands(cmd::CommandTable& table) {
  table.implement("terminal_spawn", {"mgr", "args", "events"}, play::terminal_spawn);
  table.implement("terminal_write", {"mgr", "terminalId", "data"}, play::terminal_write);
  table.implement("terminal_resize", {"mgr", "terminalId", "cols", "rows"}, play::terminal_resize);
  table.implement("terminal_kill", {"mgr", "terminalId"}, play::terminal_kill);
  table.implement("terminal_history_append", {"db", "projectId", "line"},
                  play::terminal_history_append);
}

}  // namespace qb::commands
