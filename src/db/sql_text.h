#pragma once

#include <cstddef>
#include <string>

namespace qb::db {

// "?first, ?first+1, ..." for `count` bound parameters of an IN list.
inline std::string numbered_placeholders(std::size_t first, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += '?';
    out += std::to_string(first + i);
  }
  return out;
}

}  // namespace qb::db
