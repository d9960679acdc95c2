/*
 * Reads the studio's entry out of an agent program's config file and sorts what it finds into an
 * EntryState. entry_state drives the work: it gets the path, read_tool_server_entry loads the file
 * and picks the TOML or JSON reader, and both readers end in entry_from_json. launcher_matches
 * then judges the command and arguments, and a last step checks the extra piece that Codex or
 * Copilot needs. No state is kept here, so a later call reads the files anew.
 */
#include "agents/cli_tools/entry.h"

#include <fmt/format.h>
#include <toml++/toml.h>
#include <boost/json.hpp>

#include <cerrno>
#include <cmath>
#include <sstream>

#include "agents/cli_tools/block.h"
#include "agents/cli_tools/config_paths.h"
#include "agents/cli_tools/safe_file.h"
#include "util/hashed_copy.h"
#include "util/json/parse.h"
#include "util/json/write.h"
#include "util/text.h"

namespace qb::cli_tools {
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace {

template <class T>
std::string toml_text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Converts recursively, so that TOML entries can go through the same entry_from_json as JSON ones.
// A node that is no table, array, string, integer, boolean or float must be a date, a time or a
// date-time.
bj::value toml_to_json(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    bj::object out;
    for (const auto& [key, value] : *table) out[key.str()] = toml_to_json(value);
    return out;
  }
  if (const auto* array = node.as_array()) {
    bj::array out;
    for (const auto& value : *array) out.push_back(toml_to_json(value));
    return out;
  }
  if (const auto* s = node.as_string()) return bj::string(s->get());
  if (const auto* i = node.as_integer()) return bj::value(i->get());
  if (const auto* b = node.as_boolean()) return bj::value(b->get());
  if (const auto* f = node.as_floating_point()) {
    // JSON has no notation for infinity or NaN, so these become null.
    if (!std::isfinite(f->get())) return nullptr;
    return bj::value(f->get());
  }
  std::string text;
  if (const auto* d = node.as_date()) text = toml_text(d->get());
  if (const auto* t = node.as_time()) text = toml_text(t->get());
  if (const auto* dt = node.as_date_time()) text = toml_text(dt->get());
  bj::object out;
  out["$__toml_private_datetime"] = text;
  return out;
}

// No mcp_servers table and no entry in it both count as "no entry", while an mcp_servers of
// another type is an error, since nothing can be looked up in it.
Result<std::optional<ConfigEntry>> read_toml_entry(const std::string& text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return fail(ErrorKind::InvalidInput, "malformed TOML");
  }
  const toml::node* servers = doc.get("mcp_servers");
  if (servers == nullptr) return std::optional<ConfigEntry>{};
  if (!servers->is_table()) return fail(ErrorKind::InvalidInput, "mcp_servers is not a table");
  const toml::node* node = servers->as_table()->get(kServerName);
  if (node == nullptr) return std::optional<ConfigEntry>{};
  ConfigEntry entry = entry_from_json(toml_to_json(*node));
  if (const auto* table = node->as_table()) {
    if (const toml::node* mode = table->get("default_tools_approval_mode")) {
      if (const auto* s = mode->as_string()) {
        entry.approval_mode = s->get();
      } else {
        // A mode that is not a string is kept as its TOML text, so true becomes "true". It then
        // differs from "approve" in entry_state and the entry counts as incomplete instead of
        // failing to read.
        mode->visit([&](const auto& v) { entry.approval_mode = toml_text(v); });
      }
    }
  }
  return std::optional<ConfigEntry>(std::move(entry));
}

Result<std::optional<ConfigEntry>> read_json_entry(const std::string& text) {
  auto doc = json::parse(text);
  if (!doc) return fail(ErrorKind::InvalidInput, "malformed JSON");
  if (!doc->is_object()) return fail(ErrorKind::InvalidInput, "config is not a JSON object");
  const bj::value* servers = doc->as_object().if_contains("mcpServers");
  if (servers == nullptr) return std::optional<ConfigEntry>{};
  if (!servers->is_object()) return fail(ErrorKind::InvalidInput, "mcpServers is not an object");
  const bj::value* raw = servers->as_object().if_contains(kServerName);
  if (raw == nullptr) return std::optional<ConfigEntry>{};
  return std::optional<ConfigEntry>(entry_from_json(*raw));
}

// Trims white space first and quotes second, so blanks inside the quotes stay. Both sides of the
// comparison in launcher_matches go through here, which lets a quoted path equal the same path
// without quotes.
std::string normalised_command(std::string_view text) {
  text = trim_white_space(text);
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  return std::string(text);
}

// Follows links, and an error such as a missing folder comes back as false because the error code
// overload does not throw.
bool launcher_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::string_view to_string(MissingPart part) noexcept {
  return part == MissingPart::CodexApprovalValue ? "codex_approval_value" : "managed_block";
}

std::string to_string(const EntryState& state) {
  using K = EntryState::Kind;
  switch (state.kind) {
    case K::Absent:
      return "Absent";
    case K::OrphanBlock:
      return "OrphanBlock";
    case K::Own:
      return "Own";
    case K::OwnIncomplete: {
      std::string out = "OwnIncomplete [";
      for (std::size_t i = 0; i < state.missing.size(); ++i) {
        if (i > 0) out += ", ";
        out += to_string(state.missing[i]);
      }
      return out + "]";
    }
    case K::OwnMoved:
      return "OwnMoved";
    case K::Foreign:
      return "Foreign";
    case K::Unreadable:
      return "Unreadable";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so the compiler
  // can warn when a new kind is not handled.
  return "Unreadable";
}

ConfigEntry entry_from_json(const bj::value& raw) {
  ConfigEntry entry;
  // The raw value is stored before the shape is examined, so callers still have it when command
  // and args are left empty.
  entry.raw = raw;
  const bj::object* object = raw.if_object();
  if (object == nullptr) return entry;
  const bj::value* command = object->if_contains("command");
  const bj::value* args = object->if_contains("args");
  if (command == nullptr || !command->is_string()) return entry;
  // A missing or null args is accepted as an empty list. Any other type that is not an array
  // leaves the command empty too, and launcher_matches then answers Foreign, because it wants
  // exactly one argument.
  if (args != nullptr && !args->is_null() && !args->is_array()) return entry;
  entry.command = std::string(command->as_string());
  if (args != nullptr && args->is_array()) {
    for (const auto& element : args->as_array()) {
      // An element that is not a string is kept as its JSON text, so the number 5 becomes "5" and
      // the argument count stays right.
      entry.args.push_back(element.is_string() ? std::string(element.as_string())
                                               : json::to_text(element));
    }
  }
  return entry;
}

Result<std::optional<ConfigEntry>> read_tool_server_entry(AgentCli cli, const fs::path& path) {
  if (cli == AgentCli::Cursor) return std::optional<ConfigEntry>{};
  auto bytes = read_file_bytes(path);
  if (!bytes) {
    // Only a missing file means "no entry"; other failures, such as a denied permission, are
    // errors, so that entry_state reports Unreadable and not Absent.
    if (bytes.error() == ENOENT) return std::optional<ConfigEntry>{};
    return fail(ErrorKind::Io, fmt::format("read failed: {}", io_kind_name(bytes.error())));
  }
  if (!is_valid_utf8(*bytes)) return fail(ErrorKind::InvalidInput, "not UTF-8");
  // A byte order mark would otherwise stand before the first token that the parsers see.
  strip_bom(*bytes);
  if (cli == AgentCli::Codex) return read_toml_entry(*bytes);
  return read_json_entry(*bytes);
}

// Foreign means the entry does not look like the studio's at all; Moved means it does, but it does
// not name the current launcher or that launcher is not there. The sole argument must be exactly
// "--connect".
LauncherMatch launcher_matches(const ConfigEntry& entry, const fs::path& launcher) {
  if (entry.args.size() != 1 || entry.args.front() != "--connect") return LauncherMatch::Foreign;
  const std::string command = normalised_command(entry.command);
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare "quillbark-mcp" is taken
  // whole. For "/opt/a/quillbark-mcp" the last slash is at 6 and the name starts at 7. The view
  // points into command, which must outlive it.
  const std::string_view name = std::string_view(command).substr(command.rfind('/') + 1);
  if (name != "quillbark-mcp") return LauncherMatch::Foreign;
  const std::string expected = launcher.string();
  // The config text was checked to be UTF-8, so it cannot name a launcher whose path is not.
  if (!is_valid_utf8(expected)) return LauncherMatch::Moved;
  if (command == normalised_command(expected)) {
    return launcher_exists(launcher) ? LauncherMatch::Same : LauncherMatch::Moved;
  }
  return LauncherMatch::Moved;
}

EntryState entry_state(AgentCli cli, const CliToolsContext& context) {
  using K = EntryState::Kind;
  auto path = cli_config_path(context, cli);
  if (!path) return {K::Absent};
  auto entry = read_tool_server_entry(cli, *path);
  bool block_present = false;
  if (cli == AgentCli::Copilot) {
    if (auto instructions = copilot_instructions_path(context, cli)) {
      auto present = managed_block_present(*instructions);
      // An instructions file that cannot be read decides the result even when the entry itself is
      // fine, because the block's presence would be unknown.
      if (!present) return {K::Unreadable};
      block_present = *present;
    }
  }
  if (!entry) return {K::Unreadable};
  // A block without an entry is reported as its own kind, so leftovers in the instructions file
  // are not mistaken for a clean absence.
  if (!*entry) return {block_present ? K::OrphanBlock : K::Absent};
  switch (launcher_matches(**entry, context.launcher)) {
    case LauncherMatch::Moved:
      return {K::OwnMoved};
    case LauncherMatch::Foreign:
      return {K::Foreign};
    case LauncherMatch::Same:
      break;
  }
  // An unset mode differs from "approve" as well, so a missing key and a wrong value both give
  // OwnIncomplete.
  if (cli == AgentCli::Codex && (*entry)->approval_mode != std::optional<std::string>("approve")) {
    return {K::OwnIncomplete, {MissingPart::CodexApprovalValue}};
  }
  if (cli == AgentCli::Copilot && !block_present) {
    return {K::OwnIncomplete, {MissingPart::ManagedBlock}};
  }
  return {K::Own};
}

Result<bj::value> toml_text_to_json(std::string_view text) {
  try {
    toml::table doc = toml::parse(text);
    return toml_to_json(doc);
  } catch (const toml::parse_error&) {
    return fail(ErrorKind::InvalidInput, "malformed TOML");
  }
}

}  // namespace qb::cli_tools
