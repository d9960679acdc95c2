#pragma once
// Pure text helpers for turn provenance records (the "touched" paths, heads
// and cards a finished turn left), git's file lists and commit texts, as the
// lane integration pass reads them. Paths keep their letter case: this
// platform's file names are case-sensitive.

#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::course {

// The member when it is a non-empty string (not trimmed); none otherwise.
std::optional<std::string> json_text_field(const boost::json::value& value, std::string_view name);

// The non-empty string elements of an array member, in order.
std::vector<std::string> json_text_list(const boost::json::value& value, std::string_view name);

// A copy of `touched` when `touched_truncated` is false and the list is not empty.
std::optional<std::vector<std::string>> touched_list_if_complete(const boost::json::value& record);

// Trimmed, every "\" written "/".
std::string normalize_path_text(std::string_view path);

// The path relative to the project root (both normalised; the root itself
// gives ""), without leading "./" and "/", cut to 400 bytes at a character
// boundary. A path under another root comes back whole.
std::string relative_project_path(std::string_view path, std::string_view root);

// The trimmed non-blank lines of a text, at most `allowance` of them.
class NonblankLines {
 public:
  NonblankLines(std::string_view text, std::size_t allowance) : text_(text), left_(allowance) {}
  friend std::optional<std::string_view> first_nonblank_line(NonblankLines& lines);

 private:
  std::string_view text_;
  std::size_t left_;
};

// One step of the reader: the next trimmed non-blank line, or none when the
// allowance is spent or the text ends first.
std::optional<std::string_view> first_nonblank_line(NonblankLines& lines);

// At least 8 bytes of hexadecimal digits and "-", with at least one digit.
bool looks_like_hex_id(std::string_view token);

}  // namespace qb::course
