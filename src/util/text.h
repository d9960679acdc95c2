#pragma once
// Small text helpers shared across areas.

#include <string>
#include <string_view>

namespace qb {

// ASCII letters lowered; every other byte, UTF-8 included, unchanged, whatever
// the process locale.
std::string ascii_lower(std::string_view text);
// ASCII letters upper-cased; every other byte kept.
std::string ascii_upper(std::string_view text);

// The system's sentence for an errno value ("No such file or directory").
std::string errno_text(int err);

}  // namespace qb
