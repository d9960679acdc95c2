#pragma once
// Semantic versions: reading "major.minor.patch[-pre.release][+build]" and
// comparing by precedence (a pre-release sorts before its release; build
// metadata does not count).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
};

// Nothing when the text is not a semantic version.
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as `a` has lower, equal or higher precedence than `b`.
int compare_semver(const SemVer& a, const SemVer& b);

// The version `node --version` printed: its first line that is not blank,
// trimmed, one leading "v" removed. Later lines are never tried.
std::optional<SemVer> parse_node_version(std::string_view output);

}  // namespace qb
