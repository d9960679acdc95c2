#pragma once
// The GTK main thread: everything GTK runs there; other threads queue work to it.

#include <functional>

namespace qb::shell {

// Runs `fn` on the main (GTK) thread: at once when called there, else queued.
void run_on_main(std::function<void()> fn);

// Queues `fn` for the main loop, always: it runs in a later iteration of the
// loop on the main thread, never on the caller's, even before the loop runs.
void post_to_main_loop(std::function<void()> fn);

}  // namespace qb::shell
