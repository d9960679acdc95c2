#include "log/log.h"

// Placeholder until the logging pipeline is installed: events are dropped.
namespace qb::log {

bool enabled(Level, std::string_view) noexcept { return false; }

void write(Level, std::string_view, std::string_view, std::initializer_list<Field>) noexcept {}

}  // namespace qb::log
