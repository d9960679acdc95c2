#pragma once
// Reading and replacing agent program configuration files without being
// redirected: no folder on the way may be a link, the target must be a plain
// file, and a write goes through a temporary file in the same folder that
// replaces the target in one step (fsync of the file, rename, fsync of the
// folder), keeping the target's permissions.
//
//   TRY(check_config_target(path, config_guard_root(context)));
//   TRY(write_config_file_atomically(path, text));

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qb::cli_tools {

// The whole file as bytes, or the errno of the failure.
std::expected<std::string, int> read_file_bytes(const std::filesystem::path& path);

// "{message}: {final name}" ("the file" when there is none): no other part of
// the path is shown.
std::string safety_message(std::string_view message, const std::filesystem::path& target);

// Ok when no folder from the target's parent up to the guard root (only the
// parent, outside it) is a link, the parent resolves where its path says, and
// the target is a regular file or missing.
Result<void> check_config_target(const std::filesystem::path& target,
                                 const std::filesystem::path& guard_root);

// Replaces the target with `content` ("cannot write the file: <kind>" on
// failure; the temporary file never stays behind). A new file gets 0600.
Result<void> write_config_file_atomically(const std::filesystem::path& target,
                                          std::string_view content);
// The same, asking `still_current` right before the rename: when it answers
// false the temporary file goes and the target stays (the result is false).
Result<bool> write_config_file_atomically(const std::filesystem::path& target,
                                          std::string_view content,
                                          const std::function<bool()>& still_current);

// The text without a leading byte order mark; nullopt when there is no file;
// "read failed: <kind>" or "not UTF-8".
Result<std::optional<std::string>> read_config_text(const std::filesystem::path& path);

// Paths compare by their exact text on this platform.
std::string normalised_path_text(const std::filesystem::path& path);
// The absolute form used for every open of a copy or hash.
std::filesystem::path extended_length_path(const std::filesystem::path& path);

// A leading UTF-8 byte order mark.
inline constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Removes one leading byte order mark; true when there was one.
bool strip_bom(std::string& text);

}  // namespace qb::cli_tools
