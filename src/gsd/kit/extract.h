#pragma once
// Unpacking a kit archive (an npm package: gzip, tar, everything under
// "package/") as hostile input: a first pass checks every entry and writes
// nothing; only an archive whose every entry passes is unpacked.
//
//   ASSIGN_OR_RETURN(std::filesystem::path package, extract_kit_archive(bytes, folder));
//
// Unpacked files get 0644, or 0755 when the archive marks them executable;
// folders 0755. Owners and setuid, setgid and sticky bits are never applied.
// Blocking.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "util/error.h"

namespace qb::gsd {

struct ExtractLimits {
  std::uint64_t max_entries = 20000;
  std::uint64_t max_total_bytes = 256ull * 1024 * 1024;
};

// "{destination}/package", or the first refusal or failure.
Result<std::filesystem::path> extract_kit_archive(std::string_view bytes,
                                                  const std::filesystem::path& destination,
                                                  const ExtractLimits& limits = {});

// A new private folder "{prefix}XXXXXX" inside the parent; fails with
// "cannot create a temp directory: {error}".
Result<std::filesystem::path> make_temp_folder(const std::filesystem::path& parent,
                                               std::string_view prefix);
inline Result<std::filesystem::path> make_revert_temp_folder(const std::filesystem::path& parent) {
  return make_temp_folder(parent, "gsd-revert-");
}

}  // namespace qb::gsd
