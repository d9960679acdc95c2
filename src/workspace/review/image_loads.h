#pragma once
// Every image the game's code loads, read from Phaser calls and from art
// tables in the code: its texture key, the file it loads, the code file it
// stands in, what the code says of it as a sprite sheet and how it is used.
//
//   GameCodeScan scan = scan_game_code(root);
//   for (const CodeImageLoad& load : code_image_loads(scan, root)) ...
//
// Blocking (a few file checks); never fails; writes nothing.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/review/code_scan.h"

namespace qb::workspace {

struct CodeSheetHint {
  std::vector<std::string> directions;
  std::optional<std::string> animation;
  std::optional<std::uint32_t> frames;
  std::optional<std::uint32_t> frame_rate;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  friend bool operator==(const CodeSheetHint&, const CodeSheetHint&) = default;
};

enum class CodeImageUseKind : std::uint8_t { Plain, Font, Tileset, Panel, Atlas };

struct CodeImageUse {
  CodeImageUseKind kind = CodeImageUseKind::Plain;
  // Tileset: tile width, tile height. Panel: width, height, left, right, top, bottom.
  std::array<std::uint32_t, 6> params{};
  friend bool operator==(const CodeImageUse&, const CodeImageUse&) = default;
};

struct CodeImageLoad {
  std::string key;
  std::string target;    // project-relative, in the letter case written
  std::string found_in;  // the code file's path
  std::optional<CodeSheetHint> sheet;
  CodeImageUse use;
};

std::vector<CodeImageLoad> code_image_loads(const GameCodeScan& scan,
                                            const std::filesystem::path& root);

std::optional<std::string> resolve_code_path(const std::filesystem::path& root,
                                             std::string_view written);
std::optional<std::uint32_t> read_number_property(std::string_view text, std::string_view name);
std::optional<std::string> read_word_property(std::string_view text, std::string_view name);

// The seven named patterns' texts, for their checks: load call, spritesheet
// call, art table, bitmap font, atlas, nineslice call, tileset call.
std::array<std::string_view, 7> image_load_pattern_texts();
// Each of them compiled (once per process).
bool image_load_patterns_ok();

}  // namespace qb::workspace
