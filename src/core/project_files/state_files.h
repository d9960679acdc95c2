#pragma once
// The files a finished turn keeps under the project's ".quillbark" folder
// (summaries.md, recent-changes.md, decisions.md, roles/<role>.md), each
// replaced only through the guarded write: read with its stamp, changed, and
// written back through a temporary sibling while the folder is still a real
// folder of the project and the file still holds what was read. A failure is
// logged as a "(non-fatal)" warning naming the file; the caller goes on.
// Everything blocks; run it on a blocking thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qb::project_files {

inline constexpr std::uint64_t kStateFileCap = 16ull * 1024 * 1024;

// The file's text; none when it is absent or cannot be read (a link, a
// folder, over the cap).
std::optional<std::string> read_state_file(const std::filesystem::path& root,
                                           std::string_view subfolder, std::string_view name);

// `subfolder` is "" for .quillbark itself or one plain folder name in it,
// made when missing. True when the file now holds the new text.
bool replace_state_file(const std::filesystem::path& root, std::string_view subfolder,
                        std::string_view name, std::string_view content);
bool append_state_file(const std::filesystem::path& root, std::string_view subfolder,
                       std::string_view name, std::string_view text);

}  // namespace qb::project_files
