#pragma once
// The machine's physical memory and logical processor count, as the local
// model set-up weighs them: from /proc/meminfo and sysconf.

#include <cstdint>
#include <string_view>

namespace qb::platform {

struct MachineFigures {
  std::uint64_t total_ram_bytes = 0;
  std::uint64_t available_ram_bytes = 0;
  std::uint32_t cpu_count = 1;
};

// Figures a reader cannot get read as 0 bytes and one processor.
MachineFigures read_machine_figures();

// The two memory figures of a /proc/meminfo text (MemTotal, MemAvailable), in
// bytes; exposed for its tests.
MachineFigures parse_meminfo(std::string_view text);

}  // namespace qb::platform
