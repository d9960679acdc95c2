#pragma once
// Safe access to files inside folders the user, another program or the kit's
// own installer can change: the runtimes' configuration and skills folders.
// The root itself is trusted; below it no link is ever followed, and a path
// whose real location leaves the root is refused.
//
//   auto components = project_files::check_relative_path("gsd-core/VERSION");
//   KitFileRead read = read_kit_file(config_dir, *components, 64);
//
// Blocking; no state is kept.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qb::gsd {

enum class KitPathFailure : std::uint8_t { Refused, Unreadable };

struct KitPathError {
  KitPathFailure failure = KitPathFailure::Unreadable;
  std::string message;
};

// The root joined with the components, known to stay inside the root.
std::expected<std::filesystem::path, KitPathError> resolve_kit_path(
    const std::filesystem::path& root, std::span<const std::string> components);

struct KitFileRead {
  enum class Kind : std::uint8_t { Text, Absent, TooLarge, Refused, Unreadable };
  Kind kind = Kind::Absent;
  // The content with Text; the message with Refused and Unreadable.
  std::string text{};
};

// Reads a small UTF-8 text file, at most `max_bytes` long.
KitFileRead read_kit_file(const std::filesystem::path& root,
                          std::span<const std::string> components, std::uint64_t max_bytes);

// A relative path text joined under the root, or the refusal of the path
// check or of resolve_kit_path as an error.
Result<std::filesystem::path> contained_join(const std::filesystem::path& root,
                                             std::string_view relative);

// The checked components of a relative path, joined with "/" again.
std::string join_components(const std::vector<std::string>& parts);

}  // namespace qb::gsd
