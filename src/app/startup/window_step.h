#pragma once
// The last steps of start-up: the window shell is assembled around the
// command table, the generated context is built on a thread with an 8 MiB
// stack, and the main thread runs the window's event loop until it ends.

#include <memory>
#include <string>
#include <vector>

#include "app/startup/data_gate.h"

namespace qb::app {

// Returns the process's exit code once the event loop has ended, or 101 when
// the context or the application could not be built. The window opens while
// `data` is prepared; the data opens once it passed, and a stop it asks for
// closes the window and ends the process with its message and code.
// `start_links` are the program's own links it was started with.
int open_window_and_run(std::shared_ptr<DataGate> data, std::vector<std::string> start_links = {});

// True once the page asked the program to start again: main does, after run()
// returned and everything of this run was closed.
bool restart_requested();

}  // namespace qb::app
