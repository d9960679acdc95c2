#pragma once
// Small text helpers shared across areas.

#include <cstddef>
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

// The sentence with its number, as logs show an operating-system error:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// `text` without white space (Unicode White_Space, not only ASCII) at either
// end. Invalid UTF-8 is left in place.
std::string_view trim_white_space(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF; the caller checks).
void append_utf8(std::string& out, char32_t cp);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// The text with each byte that starts no well-formed sequence replaced by
// U+FFFD.
std::string valid_utf8(std::string_view text);

// The first `n` characters (code points, counted by their lead bytes) of a
// UTF-8 text; never cuts a character in two.
std::string_view first_utf8_chars(std::string_view text, std::size_t n);

// Bytes as lower-case hexadecimal.
std::string hex_lower(std::string_view bytes);

}  // namespace qb
