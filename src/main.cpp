#include <malloc.h>

#include "app/startup/run.h"
#include "util/env/env.h"

int main(int argc, char** argv) {
  // Before any thread starts: from here on the program reads its variables
  // from this snapshot only.
  qb::env::init();
  // Two allocator arenas in place of one per thread (up to eight per core):
  // each arena keeps its freed pages, and the runtime, blocking-pool, log and
  // web view threads each held a mostly idle one, about 2 MiB in all.
  mallopt(M_ARENA_MAX, 2);
  return qb::app::run(argc, argv);
}
