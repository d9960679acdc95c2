#include "agents/autonomous_escape.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <vector>

#include <boost/json/value.hpp>

#include "core/mcp/tool_routing.h"
#include "util/text.h"

namespace qb::agents {

namespace {

using enum mcp::CapabilityTier;

}  // namespace

std::string_view tier_name(CapabilityTier tier) {
  switch (tier) {
    case Safe:
      return "Safe";
    case Confirm:
      return "Confirm";
    case AlwaysConfirm:
      return "AlwaysConfirm";
  }
  return "AlwaysConfirm";
}

CapabilityTier capability_tool_tier(std::string_view tool) {
  const auto rows = mcp::tier_rows();
  auto it = std::ranges::lower_bound(rows, tool, {}, &mcp::TierRow::name);
  if (it != rows.end() && it->name == tool) return it->tier;
  return AlwaysConfirm;
}

namespace {

namespace fs = std::filesystem;

struct BenignRow {
  std::string_view name;
  TargetKind target;
};

constexpr BenignRow kBenignTools[] = {
    {"WebSearch", TargetKind::no_local_target},
    {"WebFetch", TargetKind::no_local_target},
    {"Read", TargetKind::read_target},
    {"Glob", TargetKind::read_target},
    {"Grep", TargetKind::read_target},
    {"mcp__context7__resolve-library-id", TargetKind::no_local_target},
    {"mcp__context7__query-docs", TargetKind::no_local_target},
};

// The project folder resolved once per question: links in it followed, dots
// removed. Empty when it cannot be resolved.
std::optional<fs::path> canonical_root(std::string_view project_path) {
  if (project_path.empty()) return std::nullopt;
  std::error_code ec;
  fs::path root = fs::canonical(fs::path(project_path), ec);
  if (ec) return std::nullopt;
  return root.lexically_normal();
}

// Links in the part of the path that exists are followed, so a link inside
// the project that points out of it counts as outside.
bool path_inside(const fs::path& word, std::string_view project_path, const fs::path& root) {
  fs::path path = word.is_absolute() ? word : fs::path(project_path) / word;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return false;
  resolved = resolved.lexically_normal();
  auto r = root.begin();
  auto p = resolved.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the trailing separator of a folder
    if (p == resolved.end() || *p != *r) return false;
  }
  return true;
}

bool rests_on_a_variable(std::string_view word) {
  return word.starts_with('~') || word.find('$') != std::string_view::npos ||
         word.find('%') != std::string_view::npos;
}

std::string_view strip_quotes(std::string_view word) {
  word = trim_white_space(word);
  while (!word.empty() && (word.front() == '"' || word.front() == '\'' || word.front() == '`'))
    word.remove_prefix(1);
  while (!word.empty() && (word.back() == '"' || word.back() == '\'' || word.back() == '`'))
    word.remove_suffix(1);
  return word;
}

bool path_word_inside(std::string_view word, std::string_view project_path, const fs::path& root) {
  if (rests_on_a_variable(word)) return false;
  return path_inside(fs::path(std::string(word)), project_path, root);
}

// An absolute word, or one that climbs with "..", is resolved; any other
// relative word names something under the folder the command runs in.
bool token_inside(std::string_view word, std::string_view project_path, const fs::path& root) {
  if (rests_on_a_variable(word)) return false;
  if (word.starts_with('/') || word.starts_with("\\\\") ||
      word.find("..") != std::string_view::npos)
    return path_word_inside(word, project_path, root);
  return true;
}

// "cd <dir>" or "cd \"<dir with spaces>\"": the folder, else nothing.
std::optional<std::string_view> cd_target(std::string_view piece) {
  piece = trim_white_space(piece);
  if (!piece.starts_with("cd") || piece.size() < 3 || !std::isspace(static_cast<unsigned char>(piece[2])))
    return std::nullopt;
  std::string_view rest = trim_white_space(piece.substr(2));
  if (rest.empty()) return std::nullopt;
  if (rest.front() == '"' || rest.front() == '\'') {
    const auto close = rest.find(rest.front(), 1);
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    if (!trim_white_space(rest.substr(close + 1)).empty()) return std::nullopt;
    return rest.substr(1, close - 1);
  }
  if (rest.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
  return rest;
}

std::vector<std::string_view> split_on(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + separator.size());
  }
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

const boost::json::string* text_field(const boost::json::value& input, std::string_view key) {
  const auto* object = input.if_object();
  if (!object) return nullptr;
  const auto* value = object->if_contains(key);
  return value ? value->if_string() : nullptr;
}

bool command_inside(std::string_view command, std::string_view project_path,
                    const fs::path& root) {
  std::vector<std::string_view> pieces;
  for (std::string_view part : split_on(command, "&&"))
    for (std::string_view piece : split_on(part, ";")) pieces.push_back(piece);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i == 0) {
      if (auto dir = cd_target(pieces[0])) {
        if (!path_word_inside(*dir, project_path, root)) return false;
        continue;
      }
    }
    for (std::string_view word : split_words(pieces[i])) {
      word = strip_quotes(word);
      if (!word.empty() && !token_inside(word, project_path, root)) return false;
    }
  }
  return true;
}

}  // namespace

ToolClassification classify_agent_tool(std::string_view tool_name) {
  if (tool_name.starts_with("mcp__")) {
    const std::string_view rest = tool_name.substr(5);
    const auto split = rest.find("__");
    if (split != std::string_view::npos && rest.substr(0, split) == "quillbark" &&
        split + 2 < rest.size()) {
      const bool always = capability_tool_tier(rest.substr(split + 2)) == AlwaysConfirm;
      return {always ? ToolClass::always_confirm : ToolClass::benign, TargetKind::no_local_target};
    }
  }
  for (const BenignRow& row : kBenignTools)
    if (row.name == tool_name) return {ToolClass::benign, row.target};
  return {ToolClass::unknown, TargetKind::unlisted};
}

bool tool_target_paths(std::string_view tool_name, const boost::json::value& input,
                       std::string_view project_path) {
  const auto root = canonical_root(project_path);
  if (!root) return false;
  if (tool_name == "Edit" || tool_name == "Write" || tool_name == "NotebookEdit" ||
      tool_name == "MultiEdit") {
    const auto* file = text_field(input, "file_path");
    return file && path_word_inside(std::string_view(*file), project_path, *root);
  }
  if (tool_name == "Bash" || tool_name == "PowerShell") {
    const auto* command = text_field(input, "command");
    return command && command_inside(std::string_view(*command), project_path, *root);
  }
  return false;
}

bool read_request_stays_in_project(std::string_view tool_name, const boost::json::value& input,
                                   std::string_view project_path) {
  const auto root = canonical_root(project_path);
  const auto* object = input.if_object();
  if (!root || !object) return false;
  if (tool_name == "Read" && !object->contains("file_path")) return false;
  for (const auto& [key, value] : *object) {
    if (tool_name == "Grep" && key == "pattern") continue;
    const auto* text = value.if_string();
    if (!text) continue;
    const std::string_view word = strip_quotes(std::string_view(*text));
    if (!word.empty() && !token_inside(word, project_path, *root)) return false;
  }
  return true;
}

}  // namespace qb::agents
