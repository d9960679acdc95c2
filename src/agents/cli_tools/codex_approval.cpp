/*
 * Sets one approval key in the quillbark table of a TOML config by editing the text itself, so
 * comments and layout survive where a parse and rewrite would lose them. The parser supplies
 * source positions, these become byte offsets, and the key is replaced or inserted there. The
 * result is then parsed again and compared with the original plus that one change before it is
 * returned. The file-level function wraps this with the encoding check, byte order mark and line
 * endings.
 */
#include "agents/cli_tools/codex_approval.h"

#include <fmt/format.h>
#include <toml++/toml.h>
#include <boost/json.hpp>

#include "agents/cli_tools/entry.h"
#include "agents/cli_tools/safe_file.h"
#include "util/text.h"

namespace qb::cli_tools {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kKey = "default_tools_approval_mode";
// Inserted as raw text, so its key must stay spelled like kKey; otherwise the check after the edit
// would not find the value.
constexpr std::string_view kKeyValue = "default_tools_approval_mode = \"approve\"";

// Byte offset of a toml++ position (1-based line, 1-based column in code points).
std::size_t offset_of(std::string_view text, const toml::source_position& pos) {
  std::size_t at = 0;
  for (toml::source_index line = 1; line < pos.line && at < text.size(); ++line) {
    const auto nl = text.find('\n', at);
    if (nl == std::string_view::npos) return text.size();
    at = nl + 1;
  }
  // Columns count code points, so the UTF-8 continuation bytes are skipped with their lead byte.
  // In "é = 1", column 3 is byte offset 3, because "é" takes two bytes.
  for (toml::source_index col = 1; col < pos.column && at < text.size(); ++col) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return at;
}

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line < b.line || (a.line == b.line && a.column < b.column);
}

Result<toml::table> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return fail(ErrorKind::InvalidInput, "the config is not valid TOML");
  }
}

// The result points into doc and is valid only while doc lives. It is null when either level is
// missing or is not a table.
const toml::table* quillbark_table(const toml::table& doc) {
  const auto* servers = doc.get_as<toml::table>("mcp_servers");
  return servers ? servers->get_as<toml::table>(kServerName) : nullptr;
}

}  // namespace

Result<std::string> with_codex_approval(std::string_view text) {
  ASSIGN_OR_RETURN(toml::table doc, parse_toml(text));
  const toml::table* table = quillbark_table(doc);
  if (table == nullptr) return fail(ErrorKind::InvalidInput, "the config has no quillbark table");
  std::string out(text);
  const std::string_view le = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  bool found = false;
  // Replaces from the start of the key to the end of its value, so a comment later on the line
  // stays. TOML forbids duplicate keys, so at most one replacement happens and the offsets into
  // the original text stay correct.
  for (const auto& [key, value] : *table) {
    if (key.str() != kKey) continue;
    const std::size_t from = offset_of(text, key.source().begin);
    const std::size_t to = offset_of(text, value.source().end);
    out.replace(from, to - from, kKeyValue);
    found = true;
  }
  if (!found && table->is_inline()) {
    // Just inside the closing brace.
    std::size_t close = offset_of(text, table->source().end);
    while (close > 0 && text[close - 1] != '}') --close;
    const std::size_t brace = close - 1;
    std::size_t back = brace;
    while (back > 0 && (text[back - 1] == ' ' || text[back - 1] == '\t')) --back;
    // "{ a = 1 }" gets ", key = value" right after the 1. An empty "{  }" gets the pair with a
    // space on each side, and the blanks that stood between the braces are then erased.
    const bool empty = text[back - 1] == '{';
    out.insert(back, empty ? fmt::format(" {} ", kKeyValue) : fmt::format(", {}", kKeyValue));
    if (empty) out.erase(back + kKeyValue.size() + 2, brace - back);
  } else if (!found) {
    // After the table's last key (its own keys, not those of sub-tables with headers of their own).
    toml::source_position last = table->source().end;
    bool any = false;
    // The table iterates in key order, not file order, so the last value is found by comparing
    // positions. Sub-tables with headers are skipped because a line added after their keys would
    // belong to them.
    for (const auto& [key, value] : *table) {
      const auto* sub = value.as_table();
      if (sub != nullptr && !sub->is_inline()) continue;
      if (!any || before(last, value.source().end)) last = value.source().end;
      any = true;
    }
    std::size_t at = offset_of(text, last);
    // Inserting after the line's end keeps a trailing comment with its value. When the text ends
    // without a line end, one is added first so the key starts on its own line.
    const auto nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      out += fmt::format("{}{}{}", le, kKeyValue, le);
    } else {
      out.insert(nl + 1, fmt::format("{}{}", kKeyValue, le));
    }
  }
  // Only that one key may differ.
  ASSIGN_OR_RETURN(toml::table after, parse_toml(out));
  const toml::table* edited = quillbark_table(after);
  const auto* mode = edited ? edited->get_as<std::string>(kKey) : nullptr;
  if (mode == nullptr || mode->get() != "approve") {
    return fail(ErrorKind::Internal, "the approval value could not be set");
  }
  // Compares whole documents: the original with the key set must equal the edited text. This
  // catches an insertion that landed in another table or changed a neighbouring value. The object
  // lookups rely on the null check of the table above.
  ASSIGN_OR_RETURN(auto expected_json, toml_text_to_json(text));
  expected_json.as_object()["mcp_servers"].as_object()[kServerName].as_object()[kKey] = "approve";
  ASSIGN_OR_RETURN(auto after_json, toml_text_to_json(out));
  if (expected_json != after_json)
    return fail(ErrorKind::Internal, "the approval value could not be set");
  return out;
}

Result<void> set_codex_approval(const fs::path& path, const WriteGuard& guard) {
  auto edit = [](const std::optional<std::string>& bytes) -> Result<ConfigEdit> {
    // A missing config is an error here; no file is created, since there would be no table to hold
    // the key.
    if (!bytes) return fail(ErrorKind::NotFound, "cannot read the config: NotFound");
    if (!is_valid_utf8(*bytes)) return fail(ErrorKind::InvalidInput, "the config is not UTF-8");
    std::string text = *bytes;
    const bool bom = strip_bom(text);
    const bool crlf = text.find("\r\n") != std::string::npos;
    ASSIGN_OR_RETURN(std::string edited, with_codex_approval(text));
    // One CRLF in the file makes every line end CRLF. Going through LF first keeps existing pairs
    // from turning into "\r\r\n".
    if (crlf) {
      std::string unified;
      for (std::size_t i = 0; i < edited.size(); ++i) {
        if (edited[i] == '\r' && i + 1 < edited.size() && edited[i + 1] == '\n') continue;
        unified.push_back(edited[i]);
      }
      edited.clear();
      for (char c : unified) {
        if (c == '\n')
          edited += "\r\n";
        else
          edited.push_back(c);
      }
    }
    if (bom) edited.insert(0, kBom);
    return ConfigEdit::write(std::move(edited));
  };
  auto done = edit_config_file(guard, path, edit);
  if (!done) {
    const std::string& text = done.error().message();
    // Rewords read failures to match the missing-file message above. The 13 is the length of "read
    // failed: ", so only the reason after it is kept.
    if (text.starts_with("read failed: ")) {
      return fail(ErrorKind::Io, "cannot read the config: " + text.substr(13));
    }
    return std::unexpected(done.error());
  }
  return {};
}

}  // namespace qb::cli_tools
