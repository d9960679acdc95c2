#pragma once
// Desktop sessions often start programs with a soft limit of 1,024 open
// descriptors and a far higher hard limit. Every connection, agent pipe and
// database file counts against it, so programs raise the soft limit to the
// hard one at start.

#include <sys/resource.h>

#include <cstdint>

#include "util/error.h"

namespace qb::net {

// Raises the soft RLIMIT_NOFILE to the hard limit; answers the soft limit now
// in force. Never lowers it. The limit it started with is kept for the
// programs this process starts.
Result<std::uint64_t> raise_open_file_limit();

// The RLIMIT_NOFILE this process had before raise_open_file_limit raised it;
// none when it was never raised.
const rlimit* inherited_open_file_limit();

}  // namespace qb::net
