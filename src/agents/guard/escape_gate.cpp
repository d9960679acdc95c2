/*
 * Judges one tool request against the project root and answers the first rule it breaks, or
 * nothing. The root is canonicalised before anything else, because containment is tested against
 * it. Shell commands then go to the shell judge, and edits have their single target judged. Other
 * tools are looked at only when classified as read targets, by scanning their string arguments.
 * Path texts from edits and reads meet in judge_path_target, so both get the same containment
 * test.
 */
#include "agents/guard/escape_gate.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <system_error>

#include "agents/autonomous_escape.h"
#include "agents/guard/path_resolution.h"
#include "agents/guard/shell_escape.h"
#include "agents/guard/shell_reading.h"

namespace qb::agents {

namespace {

namespace fs = std::filesystem;

// In bytes, for the argument scan only: a string of 4096 is still looked at, one of 4097 is passed
// over.
constexpr std::size_t kMaxJudgedArgument = 4096;

constexpr std::string_view kRootReason =
    "with no project root, 'outside the project' has no meaning";

// Keys the argument scan skips whatever their value looks like. They are matched exactly, case
// included. The array size is written out, so adding a key means raising it too.
constexpr std::array<std::string_view, 15> kNeverPaths = {
    "content", "new_string", "old_string",  "new_source", "old_source",
    "prompt",  "query",      "description", "url",        "output_mode",
    "type",    "command",    "replace_all", "cell_type",  "edit_mode"};

// The view points into `input`, which must outlive it. A present but empty string comes back as an
// empty view, not as nullopt.
std::optional<std::string_view> text_field(const boost::json::value& input, std::string_view key) {
  const auto* object = input.if_object();
  if (!object) return std::nullopt;
  const auto* value = object->if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

}  // namespace

std::optional<EscapeHit> judge_path_target(std::string_view path_text,
                                           std::string_view project_path,
                                           const fs::path& canonical_root,
                                           const std::vector<std::string>& other_roots) {
  const PathResolution r = resolve_path_argument(path_text, project_path);
  if (r.kind != PathResolution::Kind::Resolved)
    return EscapeHit{r.message, "unresolvable-path",
                     "fail-open is the decision for RECOGNIZED-benign escapes, never for a path "
                     "the app could not resolve"};
  // Containment comes first, so a path inside the root never reaches the protected-location match.
  // Lying outside is not a hit in itself; the match decides.
  if (is_inside_root(r.path, canonical_root)) return std::nullopt;
  return match_protected_location(r.path, canonical_root, other_roots);
}

std::optional<EscapeHit> check_autonomous_escape(std::string_view tool_name,
                                                 const boost::json::value& tool_input,
                                                 std::string_view project_path,
                                                 const std::vector<std::string>& other_roots) {
  if (project_path.empty())
    return EscapeHit{"project path is empty", "unresolvable-project-root", kRootReason};
  // With an error code, a missing project folder becomes a hit instead of an exception.
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(project_path), ec);
  if (ec)
    return EscapeHit{
        fmt::format("cannot canonicalize project root {}: {}", project_path, ec.message()),
        "unresolvable-project-root", kRootReason};
  const fs::path root = normalize_path_lexically(canonical);

  if (tool_name == "Bash" || tool_name == "PowerShell") {
    const auto command = text_field(tool_input, "command");
    if (!command)
      return EscapeHit{fmt::format("{} carried no `command` field", tool_name),
                       "unparseable-request",
                       "a shell request with no command string cannot be judged"};
    return judge_shell_command(*command, project_path, root, other_roots, 0);
  }
  if (tool_name == "Edit" || tool_name == "Write" || tool_name == "NotebookEdit" ||
      tool_name == "MultiEdit") {
    const auto* object = tool_input.if_object();
    // Presence alone picks the key: a `file_path` that is not a string gives a hit, and
    // `notebook_path` is not tried in its place.
    const bool has_file = object && object->contains("file_path");
    const auto target = text_field(tool_input, has_file ? "file_path" : "notebook_path");
    if (!target)
      return EscapeHit{fmt::format("{} carried no `file_path`", tool_name), "unparseable-request",
                       "an unnamed write target cannot be judged"};
    return judge_path_target(*target, project_path, root, other_roots);
  }
  const ToolClassification cls = classify_agent_tool(tool_name);
  if (cls.target != TargetKind::read_target) return std::nullopt;
  if (tool_name == "Read") {
    const auto file = text_field(tool_input, "file_path");
    if (!file || file->empty())
      return EscapeHit{"Read carried no `file_path`", "unparseable-request",
                       "an unnamed read target cannot be judged"};
  }
  const auto* object = tool_input.if_object();
  if (!object) return std::nullopt;
  std::vector<std::pair<std::string_view, const boost::json::value*>> entries;
  for (const auto& entry : *object) entries.emplace_back(entry.key(), &entry.value());
  // Sorted by key so that the hit reported does not depend on the order of the JSON: with both
  // `path` and `file_path` breaking a rule, `file_path` is named.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, value] : entries) {
    if (std::find(kNeverPaths.begin(), kNeverPaths.end(), key) != kNeverPaths.end()) continue;
    // Grep's pattern is a search expression; under another read tool a `pattern` that looks like a
    // path is judged.
    if (tool_name == "Grep" && key == "pattern") continue;
    if (!value->is_string()) continue;
    const std::string_view text = value->get_string();
    if (text.empty() || text.size() > kMaxJudgedArgument || !looks_like_path_argument(text))
      continue;
    if (auto hit = judge_path_target(text, project_path, root, other_roots)) return hit;
  }
  return std::nullopt;
}

}  // namespace qb::agents
