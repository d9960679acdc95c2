/*
 * Splits a version text into three numbers and two optional label lists, and ranks two such
 * values. parse_semver cuts the text from the right, build part first, and gives nothing as soon
 * as one piece fails its check. compare_semver walks the numbers and then the pre-release
 * identifiers, which next_identifier hands out one at a time. parse_node_version picks the line to
 * parse and leaves the rest to parse_semver.
 */
#include "util/semver.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "util/text.h"

namespace qb {

namespace {

// A lone 0 passes but 01 does not. from_chars takes no sign for an unsigned type and reports
// overflow; the end check refuses trailing text, such as the 3.4 left for the patch number of
// 1.2.3.4.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc{} && end == text.data() + text.size();
}

bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  // The <= gives a trailing dot one more round: for "a." start reaches 2, the size, and the empty
  // part is refused.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('.', start), text.size());
    const auto part = text.substr(start, end - start);
    if (part.empty()) return false;
    for (const char c : part)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    start = end + 1;
  }
  return true;
}

// Takes the part before the first dot off the front of `rest`. The last part leaves `rest` empty,
// which ends the loop in compare_semver.
std::string_view next_identifier(std::string_view& rest) {
  const auto dot = rest.find('.');
  const auto part = rest.substr(0, dot);
  rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  return part;
}

int compare_identifier(std::string_view a, std::string_view b) {
  std::uint64_t na = 0;
  std::uint64_t nb = 0;
  const bool a_num = std::all_of(a.begin(), a.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                     std::from_chars(a.data(), a.data() + a.size(), na).ec == std::errc{};
  const bool b_num = std::all_of(b.begin(), b.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                     std::from_chars(b.data(), b.data() + b.size(), nb).ec == std::errc{};
  // Two numbers compare by value, so 9 sorts before 10; a number sorts before text.
  if (a_num && b_num) return na < nb ? -1 : (na > nb ? 1 : 0);
  if (a_num) return -1;
  if (b_num) return 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The plus is cut first, so the hyphen in 1.2.3+a-b stays in the build part.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre_release)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto d1 = text.find('.');
  const auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(text.substr(0, d1), v.major) ||
      !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(text.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
  std::string_view ra = a.pre_release;
  std::string_view rb = b.pre_release;
  while (!ra.empty() && !rb.empty())
    if (int c = compare_identifier(next_identifier(ra), next_identifier(rb))) return c;
  // When the shared identifiers are equal the shorter list is lower: alpha sorts before alpha.1.
  return ra.empty() == rb.empty() ? 0 : (ra.empty() ? -1 : 1);
}

std::optional<SemVer> parse_node_version(std::string_view output) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    auto line = trim_white_space(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (line.empty()) continue;
    if (line.starts_with('v')) line.remove_prefix(1);
    return parse_semver(line);
  }
  return std::nullopt;
}

}  // namespace qb
