#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/startup/run.h"
#include "app/startup/window_step.h"
#include "util/env/env.h"

int main(int argc, char** argv) {
  // Before any thread starts: from here on the program reads its variables
  // from this snapshot only.
  qb::env::init();
  // Two allocator arenas in place of one per thread (up to eight per core):
  // each arena keeps its freed pages, and the runtime, blocking-pool, log and
  // web view threads each held a mostly idle one, about 2 MiB in all.
  mallopt(M_ARENA_MAX, 2);
  const int code = qb::app::run(argc, argv);
  if (qb::app::restart_requested()) {
    // Everything of this run is closed, the instance lock with it: the same
    // program starts again in this process, with the same arguments.
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr, "Quillbark could not start again: %s\n", std::strerror(errno));
  }
  return code;
}
