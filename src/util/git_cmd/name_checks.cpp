/*
 * Decides by plain byte comparison whether a text has an exact expected shape, and cuts the scope
 * out of a commit subject. The character tests at the top compare ASCII ranges directly, so the
 * locale has no influence and bytes of multi-byte UTF-8 characters match none of them. The public
 * checks build on these and keep no state, so they can be called in any order. The scope comes
 * back as a view into the caller's text, which must outlive it.
 */
#include "util/git_cmd/name_checks.h"

#include <array>
#include <cstddef>

namespace qb::git {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool upper(char c) { return c >= 'A' && c <= 'Z'; }
char fold(char c) { return upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the first argument is folded, so lower_b must already be lower case; a capital there could
// never match.
bool equals_folded(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != lower_b[i]) return false;
  return true;
}

bool device_name(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> kPlain{"con", "prn", "aux", "nul"};
  for (std::string_view name : kPlain)
    if (equals_folded(stem, name)) return true;
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9')
    return equals_folded(stem.substr(0, 3), "com") || equals_folded(stem.substr(0, 3), "lpt");
  return false;
}

// True for an empty text, so callers must check the length themselves.
bool all_hex(std::string_view text) {
  for (char c : text)
    if (!hex(c)) return false;
  return true;
}

// The hyphenated 8-4-4-4-12 form.
bool hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !hex(text[i])) return false;
  }
  return true;
}

}  // namespace

bool is_legal_silo_filename(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  if (!name.ends_with(".md")) return false;
  const std::string_view stem = name.substr(0, name.size() - 3);
  if (stem.empty()) return false;
  for (char c : stem)
    if (!digit(c) && !lower(c) && !upper(c) && c != '-') return false;
  return !device_name(stem);
}

bool is_hex_id(std::string_view text) {
  return !text.empty() && text.size() <= 64 && all_hex(text);
}

bool is_uuid_text(std::string_view text) {
  if (text.size() > 64) return false;
  if (text.size() == 32) return all_hex(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    return hyphenated(text.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == kUrn.size() + 36 && text.starts_with(kUrn))
    return hyphenated(text.substr(kUrn.size()));
  return hyphenated(text);
}

bool is_plan_scope(std::string_view text) {
  if (text.size() > 64) return false;
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Moves i past a run of digits and fails when there is none, leaving i on the first byte after
  // the run.
  auto digits = [&] {
    const std::size_t from = i;
    while (i < n && digit(text[i])) ++i;
    return i > from;
  };
  if (!digits()) return false;
  if (i < n && upper(text[i])) ++i;
  while (i < n && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  // For "12B.1-2a" i is 5 here: "12", "B" and ".1" are consumed, and "2a" must still follow the
  // dash.
  if (i >= n || text[i] != '-') return false;
  ++i;
  if (!digits()) return false;
  if (i < n && lower(text[i])) ++i;
  return i == n;
}

std::optional<std::string_view> scope_of_subject(std::string_view subject) {
  std::size_t i = 0;
  while (i < subject.size() && lower(subject[i])) ++i;
  if (i == 0 || i >= subject.size() || subject[i] != '(') return std::nullopt;
  const std::size_t close = subject.find(')', i + 1);
  if (close == std::string_view::npos) return std::nullopt;
  // In "feat(158-04): x" i is 4 and close is 11, giving the 6 bytes from 5. "feat()" gives an
  // empty view, not nullopt.
  return subject.substr(i + 1, close - i - 1);
}

bool is_commit_id(std::string_view text) { return text.size() > 3 && is_hex_id(text); }

bool is_repo_relative_path(std::string_view text) {
  if (text.empty() || text.size() > 4096) return false;
  if (text.front() == '/') return false;
  if (text.find_first_of("\\\r\n") != std::string_view::npos) return false;
  if (text.size() >= 2 && text[1] == ':') return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    const std::string_view part =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A trailing slash is refused here too: "src/" sets start to 4, the text's size, and the last
    // part is empty.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace qb::git
