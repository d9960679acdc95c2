/*
 * Reads the memory figures by searching the text of /proc/meminfo for named fields, and asks
 * sysconf for the processors online. A field that is missing or has no number becomes 0, and a
 * failed processor count becomes 1, so callers always get a filled structure.
 */
#include "platform/machine_figures.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace qb::platform {

namespace {

// "Name:   12345 kB" → bytes.
std::uint64_t field_bytes(std::string_view text, std::string_view name) {
  std::size_t at = 0;
  while ((at = text.find(name, at)) != std::string_view::npos) {
    // The name must start a line and be followed directly by a colon; otherwise the search goes on
    // behind the match.
    if ((at == 0 || text[at - 1] == '\n') && text.substr(at + name.size()).starts_with(":")) break;
    at += name.size();
  }
  if (at == std::string_view::npos) return 0;
  std::string_view rest = text.substr(at + name.size() + 1);
  // Without the min, a text of blanks alone would give npos, more than remove_prefix may take.
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc()) return 0;
  // The unit starts where the digits stopped: "MemTotal:  16 kB" gives 16 * 1024 = 16384.
  std::string_view unit(end, static_cast<std::size_t>(rest.data() + rest.size() - end));
  unit.remove_prefix(std::min(unit.find_first_not_of(" \t"), unit.size()));
  return unit.starts_with("kB") ? value * 1024 : value;
}

}  // namespace

MachineFigures parse_meminfo(std::string_view text) {
  MachineFigures figures;
  figures.total_ram_bytes = field_bytes(text, "MemTotal");
  figures.available_ram_bytes = field_bytes(text, "MemAvailable");
  return figures;
}

MachineFigures read_machine_figures() {
  std::ifstream in("/proc/meminfo");
  std::stringstream text;
  text << in.rdbuf();
  MachineFigures figures = parse_meminfo(text.str());
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  figures.cpu_count = cpus > 0 ? static_cast<std::uint32_t>(cpus) : 1;
  return figures;
}

}  // namespace qb::platform
