#pragma once
// Reading the members of an agent program's JSON output line: a missing or
// mistyped member takes its default and never fails the translation.

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::agents::fields {

namespace bj = boost::json;

// The member of an object, or null.
const bj::value* member(const bj::value* v, std::string_view key);
inline const bj::value* member(const bj::value& v, std::string_view key) {
  return member(&v, key);
}
// The value at a JSON pointer ("/error/message"), or null.
const bj::value* at_pointer(const bj::value& v, std::string_view pointer);

// The string, or `def` when absent or not a string.
std::string text_of(const bj::value* v, std::string_view def = {});
std::optional<std::string> optional_text(const bj::value* v);
// A copy; JSON null when absent.
bj::value value_of(const bj::value* v);
// A non-negative integer that fits 64 bits; anything else reads 0.
std::uint64_t unsigned_of(const bj::value* v);
// The string unchanged, another value as its compact JSON text, "" when absent.
std::string text_or_json(const bj::value* v);

// Lines split at LF with a CR before it dropped; a final LF opens no empty
// line, and the empty text has none.
std::vector<std::string> text_lines(std::string_view text);

}  // namespace qb::agents::fields
