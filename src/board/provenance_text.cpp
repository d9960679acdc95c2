/*
 * Reads fields out of loosely shaped JSON records and brings paths, lines and id tokens into one
 * plain form. The JSON readers go through one lookup, so a wrong shape gives an empty result and
 * not an error. The path code normalises before it compares, and the line reader keeps its
 * position in the object the caller passes to each call.
 */
#include "board/provenance_text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "board/landing_marks.h"
#include "util/text.h"

namespace qb::course {

namespace {

constexpr std::size_t kRelativePathBytes = 400;

// The pointer leads into the given value and lives no longer than it. A JSON null member still
// gives a pointer, so callers test the type too.
const boost::json::value* member(const boost::json::value& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  return value.as_object().if_contains(name);
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<std::string> json_text_field(const boost::json::value& value, std::string_view name) {
  const auto* m = member(value, name);
  if (!m || !m->is_string() || m->as_string().empty()) return std::nullopt;
  return std::string(m->as_string());
}

std::vector<std::string> json_text_list(const boost::json::value& value, std::string_view name) {
  std::vector<std::string> out;
  const auto* m = member(value, name);
  if (!m || !m->is_array()) return out;
  for (const auto& e : m->as_array())
    if (e.is_string() && !e.as_string().empty()) out.emplace_back(e.as_string());
  return out;
}

// A missing or non-boolean flag counts as truncated: a list is complete only when the record says
// so.
std::optional<std::vector<std::string>> touched_list_if_complete(const boost::json::value& record) {
  const auto* truncated = member(record, "touched_truncated");
  if (!truncated || !truncated->is_bool() || truncated->get_bool()) return std::nullopt;
  auto touched = json_text_list(record, "touched");
  if (touched.empty()) return std::nullopt;
  return touched;
}

std::string normalize_path_text(std::string_view path) {
  std::string out(trim_white_space(path));
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string relative_project_path(std::string_view path, std::string_view root) {
  std::string p = normalize_path_text(path);
  std::string r = normalize_path_text(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  // With root "/p/app/", "/p/app/src/a.cpp" gives "src/a.cpp". "/p/app2/x" does not match, since
  // the byte after the root must be "/"; it only loses its leading slash.
  if (!r.empty()) {
    if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/')
      p.erase(0, r.size() + 1);
    else if (p == r)
      return {};
  }
  while (p.starts_with("./")) p.erase(0, 2);
  while (p.starts_with("/")) p.erase(0, 1);
  return std::string(cut_at_char_boundary(p, kRelativePathBytes));
}

std::optional<std::string_view> first_nonblank_line(NonblankLines& lines) {
  if (lines.left_ == 0) return std::nullopt;
  // Each call spends one unit, however many blank lines it skips.
  --lines.left_;
  while (!lines.text_.empty()) {
    const auto end = lines.text_.find('\n');
    std::string_view line = lines.text_.substr(0, end);
    lines.text_ = end == std::string_view::npos ? std::string_view() : lines.text_.substr(end + 1);
    line = trim_white_space(line);
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

// "deadbeef" passes, as letters a to f count as digits here; "--------" does not.
bool looks_like_hex_id(std::string_view token) {
  if (token.size() < 8) return false;
  bool digit = false;
  for (char c : token) {
    if (is_hex_digit(c))
      digit = true;
    else if (c != '-')
      return false;
  }
  return digit;
}

}  // namespace qb::course
