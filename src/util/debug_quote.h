#pragma once

#include <string>
#include <string_view>

namespace qb {

// The text in double quotes with quotes, backslashes and control characters
// escaped (\n, \r, \t, \0, else \u{hex}): how diagnostics and reader errors
// show a found string.
std::string debug_quoted(std::string_view text);

}  // namespace qb
