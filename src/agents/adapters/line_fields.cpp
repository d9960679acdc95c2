/*
 * Reads single values out of parsed JSON, turning an absent or mistyped member into a default
 * instead of an error. The lookups return null and accept null, so they can be nested: a missing
 * outer object simply makes its inner member absent.
 */
#include "agents/adapters/line_fields.h"

#include <cmath>

#include "util/json/write.h"

namespace qb::agents::fields {

const bj::value* member(const bj::value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->as_object().if_contains(key);
}

const bj::value* at_pointer(const bj::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  return v.find_pointer(pointer, ec);
}

std::string text_of(const bj::value* v, std::string_view def) {
  if (v != nullptr && v->is_string()) return std::string(v->as_string());
  return std::string(def);
}

std::optional<std::string> optional_text(const bj::value* v) {
  if (v != nullptr && v->is_string()) return std::string(v->as_string());
  return std::nullopt;
}

bj::value value_of(const bj::value* v) {
  return v != nullptr ? *v : bj::value(nullptr);
}

std::uint64_t unsigned_of(const bj::value* v) {
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64()) return v->as_int64() < 0 ? 0 : static_cast<std::uint64_t>(v->as_int64());
  if (v->is_double()) {
    double d = v->as_double();
    // Casting a double outside the target's range is undefined, so only whole numbers from 0 to
    // below 2^64 pass: 12.0 gives 12, while 12.5 and -1.0 give 0.
    if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d >= 18446744073709551616.0) return 0;
    return static_cast<std::uint64_t>(d);
  }
  return 0;
}

std::string text_or_json(const bj::value* v) {
  if (v == nullptr) return {};
  if (v->is_string()) return std::string(v->as_string());
  return json::to_text(*v);
}

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    std::string_view line =
        text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    // Only a CR that stood before an LF goes; a CR at the end of an unfinished last line stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  return lines;
}

}  // namespace qb::agents::fields
