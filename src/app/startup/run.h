#pragma once
// The whole life of the desktop program: the start-up checks in their fixed
// order, the one-shot options, and then the window until it closes.

namespace qb::app {

// Returns the process's exit code: 0 after a one-shot option or a hand-over to
// the running instance, 1 to 5 for the refusals and failures of start-up and
// of the restore, 101 for a stop with a panic record; after a normal start,
// once the window's event loop has ended.
int run(int argc, char** argv);

}  // namespace qb::app
