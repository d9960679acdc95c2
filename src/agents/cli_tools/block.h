#pragma once
// Copilot's instructions file holds one region the studio owns, between two
// marker lines; the rest of the file is the user's and stays byte for byte.
//
//   auto text = read_instructions_file(path);          // nullopt: no file
//   auto block = find_managed_block(text->text);      // [start, end) or none
//   write_instruction_block(path, guard);             // Added, Replaced or UpToDate

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/cli_tools/config_edit.h"
#include "util/error.h"

namespace qb::cli_tools {

inline constexpr std::string_view kBlockStart = "<!-- quillbark-tools:start -->";
inline constexpr std::string_view kBlockEnd = "<!-- quillbark-tools:end -->";

struct InstructionsText {
  std::string text;  // without the byte order mark
  bool had_bom = false;
};

// nullopt when there is no file; "cannot read the file: <kind>" or "the file is not UTF-8".
Result<std::optional<InstructionsText>> read_instructions_file(const std::filesystem::path& path);

// The byte range from the first byte of the start marker to just past the end
// marker; nullopt when there is no block; an error for a broken one.
Result<std::optional<std::pair<std::size_t, std::size_t>>> find_managed_block(
    std::string_view text);

// false for a missing file.
Result<bool> managed_block_present(const std::filesystem::path& path);

// "\r\n" when the text holds one anywhere, else "\n".
std::string_view file_line_ending(std::string_view text);

// The built-in text that tells an agent how to use the studio's tools.
std::string_view instruction_block_text();
// Start marker, line end, the text, line end, end marker.
std::string render_instruction_block(std::string_view line_ending);

enum class BlockWriteResult : std::uint8_t { Added, Replaced, UpToDate };

// Places the block: a new file, appended after a blank line, or rewritten in place.
Result<BlockWriteResult> write_instruction_block(const std::filesystem::path& path,
                                                 const WriteGuard& guard = {AgentCli::Copilot});

// Takes the block out of the file, keeping the rest byte for byte: true when
// it was there, false for a missing file or one without a block.
Result<bool> remove_instruction_block(const std::filesystem::path& path,
                                      const WriteGuard& guard = {AgentCli::Copilot});

// The text with the block and its separating line ends removed.
Result<std::string> text_without_instruction_block(std::string_view text);

}  // namespace qb::cli_tools
