#pragma once
// Connects the window shell's command calls to the command table: each call
// from the page becomes one table invocation whose single reply, and channel
// messages, go back to the page.

#include <memory>

#include "app/window/page_call.h"
#include "core/command/table.h"
#include "core/managed_state.h"

namespace qb::command_bridge {

// The handler the window shell calls (on the main thread) for every command
// call of the page. The table and state must outlive every call in flight;
// the handler keeps shared ownership of both.
shell::CommandHandler make_command_handler(std::shared_ptr<cmd::CommandTable> table,
                                           std::shared_ptr<const ManagedState> state);

}  // namespace qb::command_bridge
