#pragma once
// The last steps of start-up: the window shell is assembled around the
// command table, the generated context is built on a thread with an 8 MiB
// stack, and the main thread runs the window's event loop until it ends.

namespace qb::app {

// Returns the process's exit code once the event loop has ended, or 101 when
// the context or the application could not be built.
int open_window_and_run();

}  // namespace qb::app
