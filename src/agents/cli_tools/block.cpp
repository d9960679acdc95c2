/*
 * Adds, refreshes, finds and removes one marked block of text in an instructions file. Writing and
 * removing both hand a callback to edit_config_file; it decodes the bytes, looks for the block and
 * answers with keep or with the complete new text. Offsets count from text whose byte order mark
 * has been set aside, so the mark goes back on last. Appending and removing mirror each other: the
 * separating line end that one adds, the other takes out.
 */
#include "agents/cli_tools/block.h"

#include <fmt/format.h>

#include <cerrno>

#include "agents/cli_tools/safe_file.h"
#include "util/hashed_copy.h"
#include "util/text.h"

namespace qb::cli_tools {
namespace fs = std::filesystem;
namespace {

// The new text for `current` (nullopt: no file), or nullopt when the block is up to date.
Result<std::pair<std::optional<std::string>, BlockWriteResult>> placed_block(
    const std::optional<InstructionsText>& current) {
  using Out = std::pair<std::optional<std::string>, BlockWriteResult>;
  // A missing file has no line ending to copy, so the new one gets CRLF. An existing empty file
  // takes the path below instead and gets LF.
  if (!current) {
    return Out{render_instruction_block("\r\n") + "\r\n", BlockWriteResult::Added};
  }
  const std::string& text = current->text;
  const std::string_view le = file_line_ending(text);
  const std::string rendered = render_instruction_block(le);
  ASSIGN_OR_RETURN(auto block, find_managed_block(text));
  std::string out;
  BlockWriteResult result = BlockWriteResult::Added;
  if (block) {
    // The comparison is byte for byte with the block as rendered in the file's own line ending, so
    // a block with the right words but LF inside a CRLF file counts as outdated and is replaced.
    if (std::string_view(text).substr(block->first, block->second - block->first) == rendered) {
      return Out{std::nullopt, BlockWriteResult::UpToDate};
    }
    out = text.substr(0, block->first) + rendered + text.substr(block->second);
    result = BlockWriteResult::Replaced;
  } else {
    out = text;
    // Makes sure one blank line separates the block from what precedes it: both "abc" and "abc\n"
    // become "abc\n\n" before the block. An empty file gets no leading blank line.
    if (!out.empty()) {
      if (!out.ends_with('\n')) out += le;
      out += le;
    }
    out += rendered;
    out += le;
  }
  // The search and the cuts above used offsets into text without the mark, so it can be put back
  // only now.
  if (current->had_bom) out.insert(0, kBom);
  return Out{std::move(out), result};
}

// Takes the bytes by value because the mark is stripped in place. On success the optional is
// filled; it is there to match the return type of read_instructions_file, where empty means no
// file.
Result<std::optional<InstructionsText>> decode_instructions(std::string bytes) {
  if (!is_valid_utf8(bytes)) return fail(ErrorKind::InvalidInput, "the file is not UTF-8");
  InstructionsText text;
  text.had_bom = strip_bom(bytes);
  text.text = std::move(bytes);
  return std::optional<InstructionsText>(std::move(text));
}

}  // namespace

Result<std::optional<InstructionsText>> read_instructions_file(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) {
    // A missing file is a normal result, not an error, which lets managed_block_present answer
    // false for it. Other read failures are reported.
    if (bytes.error() == ENOENT) return std::optional<InstructionsText>{};
    return fail(ErrorKind::Io,
                fmt::format("cannot read the file: {}", io_kind_name(bytes.error())));
  }
  return decode_instructions(std::move(*bytes));
}

Result<std::optional<std::pair<std::size_t, std::size_t>>> find_managed_block(
    std::string_view text) {
  using Range = std::optional<std::pair<std::size_t, std::size_t>>;
  const std::size_t start = text.find(kBlockStart);
  if (start != std::string_view::npos) {
    // The search for the end starts after the start marker, so an end marker earlier in the text
    // cannot pair with it. The first start and the first end after it form the block.
    const std::size_t end = text.find(kBlockEnd, start + kBlockStart.size());
    if (end == std::string_view::npos) {
      return fail(ErrorKind::InvalidInput,
                  "the managed block has a start marker and no end marker");
    }
    return Range(std::pair{start, end + kBlockEnd.size()});
  }
  // A lone end marker is an error rather than "no block"; otherwise placed_block would append a
  // second block to a file that is already damaged.
  if (text.find(kBlockEnd) != std::string_view::npos) {
    return fail(ErrorKind::InvalidInput, "the managed block has an end marker and no start marker");
  }
  return Range{};
}

Result<bool> managed_block_present(const fs::path& path) {
  ASSIGN_OR_RETURN(auto text, read_instructions_file(path));
  if (!text) return false;
  ASSIGN_OR_RETURN(auto block, find_managed_block(text->text));
  return block.has_value();
}

std::string_view file_line_ending(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

std::string_view instruction_block_text() {
  return "Quillbark project tools are connected. Follow these rules while you use them. "
         "(a) When the user must choose between options, ask with your structured question tool "
         "(for Claude Code: AskUserQuestion, up to 4 questions with 2 to 4 options each) rather "
         "than in plain text. "
         "(b) Never take an outward action (a message, feedback, an issue, a post, an e-mail, a "
         "publish or the like, also through the feedback tools of other MCP servers) unless the "
         "user asked for it in this conversation. "
         "(c) The Quillbark tools act on the studio project of the current folder and may wait "
         "for the user's approval. When a check needs the user to look at the running game or "
         "app, ask the user to press Play in the studio (Preview for an app or a site) rather "
         "than running the project's dev command and opening a browser; start and stop that "
         "server with quillbark.dev_server_start and quillbark.dev_server_stop. The game bible "
         "lives in docs/bible: read quillbark.bible_read_index before art or look work, and call "
         "quillbark.bible_write_design in the same turn whenever design decisions are made or "
         "changed, without waiting to be asked. Set the project name with "
         "quillbark.project_set_name. Read the project's rules with quillbark.rules_read. The "
         "art list is docs/assets/assets.json: read it with quillbark.art_list_assets, and call "
         "quillbark.art_request in the same turn for every image the code or a design needs, "
         "keeping the code's placeholder until the user approves a version. The sound list is "
         "the audio entries of the same file: read it with quillbark.audio_list_cues before "
         "sound work, and call quillbark.audio_request for every sound the code plays that the "
         "list lacks. quillbark.audio_synth and quillbark.audio_fix write local files only and "
         "send nothing outward, so they fit rule (b). quillbark.audio_generate sends the prompt "
         "to ElevenLabs and spends the user's credits: call it only when the user asked for "
         "sounds. Only the user approves a sound. The tools that write only local project files "
         "send nothing outward and so fit rule (b).";
}

std::string render_instruction_block(std::string_view line_ending) {
  // Line ends are first reduced to LF and trailing ones dropped, then each LF is expanded to the
  // requested ending. Without the first pass a CRLF in the text would come out as "\r\r\n". The
  // output must be the same for the same input, since placed_block decides by comparison whether
  // the block is up to date.
  std::string content(instruction_block_text());
  std::string unified;
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
    unified.push_back(content[i]);
  }
  while (unified.ends_with('\n')) unified.pop_back();
  std::string body;
  for (char c : unified) {
    if (c == '\n') {
      body += line_ending;
    } else {
      body.push_back(c);
    }
  }
  return fmt::format("{}{}{}{}{}", kBlockStart, line_ending, body, line_ending, kBlockEnd);
}

Result<BlockWriteResult> write_instruction_block(const fs::path& path, const WriteGuard& guard) {
  // The callback reports through this captured variable, because edit_config_file gets only the
  // ConfigEdit. It is returned only once the edit has succeeded, so a failed write never reports
  // Added or Replaced.
  BlockWriteResult result = BlockWriteResult::UpToDate;
  auto edit = [&](const std::optional<std::string>& bytes) -> Result<ConfigEdit> {
    std::optional<InstructionsText> current;
    if (bytes) {
      ASSIGN_OR_RETURN(current, decode_instructions(*bytes));
    }
    ASSIGN_OR_RETURN(auto placed, placed_block(current));
    result = placed.second;
    // An empty text from placed_block means the block already matches, so the file is kept as it
    // is.
    if (!placed.first) return ConfigEdit::keep();
    return ConfigEdit::write(std::move(*placed.first));
  };
  TRY(edit_config_file(guard, path, edit));
  return result;
}

Result<std::string> text_without_instruction_block(std::string_view text) {
  ASSIGN_OR_RETURN(auto block, find_managed_block(text));
  if (!block) return std::string(text);
  const std::string_view le = file_line_ending(text);
  std::string_view prefix = text.substr(0, block->first);
  std::string_view suffix = text.substr(block->second);
  // Drops the line end that closes the block's last line. The second case handles a bare LF after
  // the block in a file that uses CRLF elsewhere.
  if (suffix.starts_with(le)) {
    suffix.remove_prefix(le.size());
  } else if (suffix.starts_with('\n')) {
    suffix.remove_prefix(1);
  }
  const std::string twice = std::string(le) + std::string(le);
  // Removes one of two line ends before the block, the one added as a blank line, and leaves the
  // other to end the user's last line. For "abc\n\n" + block + "\n" the suffix becomes empty and
  // the prefix "abc\n", so "abc\n" remains.
  if (prefix.ends_with(twice)) prefix.remove_suffix(le.size());
  return std::string(prefix) + std::string(suffix);
}

Result<bool> remove_instruction_block(const fs::path& path, const WriteGuard& guard) {
  bool removed = false;
  auto edit = [&](const std::optional<std::string>& bytes) -> Result<ConfigEdit> {
    // Reset on entry so that the answer belongs to this run of the callback, even if it runs more
    // than once.
    removed = false;
    if (!bytes) return ConfigEdit::keep();
    auto decoded = decode_instructions(*bytes);
    if (!decoded) return std::unexpected(decoded.error());
    const InstructionsText current = decoded->value_or(InstructionsText{});
    ASSIGN_OR_RETURN(auto block, find_managed_block(current.text));
    // text_without_instruction_block returns unchanged text when there is no block, which would
    // look like a removal here, so that case is settled first.
    if (!block) return ConfigEdit::keep();
    ASSIGN_OR_RETURN(std::string rest, text_without_instruction_block(current.text));
    // Offsets no longer matter at this point, so the mark can return. If the block was the whole
    // file, the new text is empty or just the mark.
    if (current.had_bom) rest.insert(0, kBom);
    removed = true;
    return ConfigEdit::write(std::move(rest));
  };
  TRY(edit_config_file(guard, path, edit));
  return removed;
}

}  // namespace qb::cli_tools
