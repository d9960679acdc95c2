#pragma once
// The one way our code includes the built-in SQLite's C API. The library is
// compiled with hidden symbols; declaring them the same way here keeps every
// reference inside the program.

#ifndef SQLITE_API
#define SQLITE_API __attribute__((visibility("hidden")))
#endif
#include <sqlite3.h>

static_assert(SQLITE_VERSION_NUMBER >= 3043000,
              "the built-in SQLite is required; the system's library is too old");
