#pragma once
// One read of a game project's source files, within fixed limits, keeping
// each file's text, an ASCII-lowered copy and the backtick path templates
// found in it, for the image-load search and the reference test.
//
//   GameCodeScan scan = scan_game_code(root);
//   for (const CodeFile& f : scan.files) ...
//
// Blocking; never fails (what cannot be read is left out); writes nothing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace qb::workspace {

inline constexpr std::uint64_t kCodeFileCap = 524288;
inline constexpr std::size_t kCodeFilesKept = 4000;
inline constexpr std::uint64_t kCodeBytesKept = 8388608;
inline constexpr int kCodeScanDepth = 8;

struct PathTemplate {
  std::string prefix;  // normalized, never empty
  std::string suffix;  // "/" separators, lowered, an image extension at its end
  friend bool operator==(const PathTemplate&, const PathTemplate&) = default;
};

struct CodeFile {
  std::string path;   // relative to the root, "/" between folders
  std::string text;   // the bytes as UTF-8, invalid sequences replaced
  std::string lower;  // `text` with ASCII letters lowered
  std::vector<PathTemplate> templates;
};

struct GameCodeScan {
  std::vector<CodeFile> files;  // in walk order
  bool truncated = false;       // a file or size cap ended the walk
};

GameCodeScan scan_game_code(const std::filesystem::path& root);

// "\" to "/", leading "./" removed as often as it occurs, then leading "/",
// then ASCII letters lowered.
std::string normalize_art_path(std::string_view path);

// The templates of one text, without duplicates, in the order first found.
std::vector<PathTemplate> path_templates(std::string_view text);

// The compiled path template pattern, shared by every thread.
const re2::RE2& path_template_pattern();

}  // namespace qb::workspace
