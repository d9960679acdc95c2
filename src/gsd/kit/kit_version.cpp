/*
 * Turns a version text into numbers and identifier lists, orders two such versions and writes one
 * back as text. Parsing cuts from the right: build metadata at the first "+", then the pre-release
 * at the first "-" before it, and what remains must be three numbers. Comparison weighs the same
 * parts from the left and stops at the first difference. It leans on the parser having refused
 * leading zeros in numeric pre-release identifiers, because it ranks digit strings by their
 * length. The plain-version check shares none of this and also passes texts the parser refuses.
 */
#include "gsd/kit/kit_version.h"

#include <charconv>

namespace qb::gsd {

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// "0" passes and "01" does not. A value beyond 64 bits makes from_chars report an error, so it is
// refused instead of wrapping.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Splits at dots, so "rc.1" gives {"rc", "1"}; an empty text, "a..b" and a trailing dot each
// produce an empty part and fail. With numeric_strict, "01" is refused while "0" and "01a" pass;
// build metadata is parsed without it.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_strict) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return std::nullopt;
    for (char c : part)
      if (!is_identifier_char(c)) return std::nullopt;
    if (numeric_strict && is_digits(part) && part.size() > 1 && part.front() == '0')
      return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Digit strings are never converted, so their length has no limit: the longer one is the greater,
// which puts "9" before "10" where plain text order would not. A numeric identifier sorts before
// one with letters.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = is_digits(a);
  const bool b_num = is_digits(b);
  if (a_num && b_num) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  // With an equal common part the shorter list comes first: "alpha" before "alpha.1".
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

}  // namespace

std::string KitVersion::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + join(pre_release);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::optional<KitVersion> parse_kit_version(std::string_view text) {
  KitVersion v;
  std::string_view rest = text;
  // The "+" must be cut off first, since build metadata may itself contain "-": "1.2.3+a-b" has no
  // pre-release.
  if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    auto build = identifiers(rest.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(rest.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  std::size_t first = rest.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = rest.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto major = number(rest.substr(0, first));
  auto minor = number(rest.substr(first + 1, second - first - 1));
  auto patch = number(rest.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare_kit_versions(const KitVersion& a, const KitVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release is greater than its own pre-releases: 1.0.0-rc.1 comes before 1.0.0. Build metadata
  // below works the other way round.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_lists(a.pre_release, b.pre_release); c != 0) return c;
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_lists(a.build, b.build);
}

bool is_plain_version(std::string_view text) {
  if (text.empty() || text.size() > 64 || text.back() == '.') return false;
  auto alnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  // Together with the missing "/" in the accepted set, this keeps out "..", hidden names and names
  // that look like an option.
  if (!alnum(text.front())) return false;
  for (char c : text)
    if (!alnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
  return true;
}

}  // namespace qb::gsd
