#pragma once
// The last lines of the newest daily log, redacted, for the feedback screen.
// Bounded whatever the file's size: at most kLogTailReadBytes read, at most
// kLogTailLines lines and kLogTailBytes of line text (one byte of line end
// counted per line) kept. Every failure on the way gives no lines.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace qb::log {

inline constexpr std::size_t kLogTailReadBytes = 262'144;
inline constexpr std::size_t kLogTailLines = 200;
inline constexpr std::size_t kLogTailBytes = 12'288;

// Among the regular files (never a link) of `logs_folder` named
// "quillbark.log…", the one written last; oldest line first.
std::vector<std::string> read_log_tail(const std::filesystem::path& logs_folder);

}  // namespace qb::log
