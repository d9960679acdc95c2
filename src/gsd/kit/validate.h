#pragma once
// The check of what the kit's installer left in a runtime's configuration
// folder, against the two files the kit writes there: "gsd-core/VERSION" and
// "gsd-file-manifest.json" (every installed file with its SHA-256).
//
//   TRY(validate_kit_install(location, "1.19.0", /*check_hashes=*/true));
//
// Blocking; nothing is changed on disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "gsd/kit/kit_locations.h"
#include "util/error.h"

namespace qb::gsd {

inline constexpr std::uint64_t kVersionFileCap = 64;
inline constexpr std::uint64_t kManifestFileCap = 8 * 1024 * 1024;

// The text of a small file under the folder, none when absent, or an error:
// the path check's refusal, "'{name}' is too large", or the reader's message.
Result<std::optional<std::string>> read_kit_text_file(const std::filesystem::path& folder,
                                                      std::string_view name, std::uint64_t cap);

// Success, or the first failure as one sentence.
Result<void> validate_kit_install(const RuntimeKitLocation& location, std::string_view expected,
                                  bool check_hashes);

}  // namespace qb::gsd
