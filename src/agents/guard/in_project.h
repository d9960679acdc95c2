#pragma once
// Two questions about an agent's tool request asked outside the escape gate:
// does it stay inside the project (strict: only the path-rooting variables
// expand), and which outside path does a shell command name, for the
// permission prompt (lenient, like the gate). Pure; any thread.
//
//   if (!tool_target_paths("Bash", input, project)) ...            // out of scope
//   if (auto note = shell_outside_note(command, project, root, 0)) // "command" / "unresolved"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core/events/agent_payloads.h"

namespace qb::agents {

// Sent as `outsideProject` of a permission request; the notes here are of
// kind Command (the resolved path) or Unresolved.
using events::OutsideNote;

// Whether a write ("Edit", "Write", "NotebookEdit", "MultiEdit": its
// "file_path") or a shell request ("Bash", "PowerShell": its "command", in
// pieces at "&&" and ";") stays inside the project. Any other tool, a missing
// field or a project folder that cannot be canonicalised answers false.
bool tool_target_paths(std::string_view tool_name, const boost::json::value& input,
                       std::string_view project_path);

// Whether every text a reading tool names (for "Grep" all but its "pattern")
// stays inside the project folder; "Read" needs its "file_path".
bool read_request_stays_in_project(std::string_view tool_name, const boost::json::value& input,
                                   std::string_view project_path);

bool token_stays_in_project(std::string_view word, std::string_view project_path,
                            const std::filesystem::path& canonical_root);
bool path_stays_in_project(std::string_view word, std::string_view project_path,
                           const std::filesystem::path& canonical_root);
// Strict expansion of a word that starts with "~" or holds "%" or "$" (no
// URL); nothing when it fails or changes nothing.
std::optional<std::string> expand_token_strictly(std::string_view word);
bool has_unresolvable_variable_root(std::string_view word);
// "cd dir" or "cd 'dir with spaces'": the folder, else nothing.
std::optional<std::string> cd_target(std::string_view piece);

// The first outside-project path a shell command names; `depth` counts the
// scripts it is nested in (3 at most are read).
std::optional<OutsideNote> shell_outside_note(std::string_view command,
                                              std::string_view project_path,
                                              const std::filesystem::path& canonical_root,
                                              int depth);
// The first quoted literal of a script that names a path outside.
std::optional<OutsideNote> literal_outside_note(std::string_view script,
                                                std::string_view project_path,
                                                const std::filesystem::path& canonical_root);
std::optional<OutsideNote> judge_outside_candidate(std::string_view text,
                                                   std::string_view project_path,
                                                   const std::filesystem::path& canonical_root);
// "<cleaned text> (could not be resolved)", kind "unresolved".
OutsideNote unresolved_outside_note(std::string_view text);

// Small text helpers shared with the permission handlers.
std::optional<std::string> strip_prefix_ignore_ascii_case(std::string_view text,
                                                          std::string_view prefix);
// Trimmed, then its first 400 characters.
std::string clip_text_400(std::string_view text);
// The key's text value, trimmed, when it is not blank.
std::optional<std::string> json_text_field(const boost::json::value& object, std::string_view key);
// At most `count` non-blank texts of the array, trimmed, each cut to 200
// characters.
std::vector<std::string> json_text_items(const boost::json::value& array, std::size_t count);

}  // namespace qb::agents
