#pragma once
// Version texts of the kit: strict semantic versions as the kit publishes
// them, compared with the pin, and the plain-version rule for texts that may
// become parts of file names.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::gsd {

struct KitVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // major.minor.patch[-pre][+build]
  std::string text() const;
};

// Strict: no leading "v", no leading zeros in numbers, identifiers of ASCII
// letters, digits and "-", none empty.
std::optional<KitVersion> parse_kit_version(std::string_view text);

// Precedence as semantic versions define it; versions equal in precedence are
// then ordered by their build metadata, none first, so that a local build of
// a release counts as newer than the release.
std::strong_ordering compare_kit_versions(const KitVersion& a, const KitVersion& b);

// 1 to 64 characters of ASCII letters, digits, "+", "-", ".", "_"; the first a
// letter or digit, the last not ".".
bool is_plain_version(std::string_view text);

}  // namespace qb::gsd
