#pragma once
// The planning folder ".quillbark" at a project's root, and the instruction
// files that point every agent program at it (AGENTS.md, and CLAUDE.md and
// GEMINI.md pointing at AGENTS.md).
//
// The pipeline files its planning records through the writers below. They
// never fail their caller: a failure is logged as a warning ending in
// "(non-fatal)" and the work goes on without the file. Each writer first makes
// sure the folder exists and that AGENTS.md points at it, so a deleted
// AGENTS.md comes back with the next write:
//
//   write_planning_artifact(root, "plan.md", plan_text);          // replaced whole
//   append_planning_artifact(root, "decisions.md", "- note\n");   // appended
//   write_nested_artifact(root, "phases/core-loop-1a2b3c4d", "summary.md", text);
//
// Nothing here follows a link or opens anything but a regular file inside the
// project: a cloned project may carry AGENTS.md -> ~/.bashrc, or a FIFO. File
// names are single plain names; nested folders are split at "/" and refuse
// "..", ".", empty parts and NUL. Everything blocks; run it on a blocking
// thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qb::projects {

// The pointer paragraph every AGENTS.md carries (one line, no line end).
inline constexpr std::string_view kPlanningPointer =
    "Planning artifacts live in .quillbark/ (plan.md, research.md, decisions.md, ui-spec.md, "
    "verification.md); peer work-logs live in .quillbark/roles/; per-phase records (plan slice, "
    "completion summary, verification verdict) live in .quillbark/phases/<phase>/; investigation "
    "notes live in .quillbark/debug/. Read them before starting work.";

// The start of the paragraph: an AGENTS.md holding it anywhere has the pointer.
inline constexpr std::string_view kPlanningPointerMarker = "Planning artifacts live in .quillbark/";

// The whole text of CLAUDE.md and GEMINI.md.
inline constexpr std::string_view kAgentsMdPointerFile =
    "Project conventions live in AGENTS.md. Read that file.\n";

// The AGENTS.md text for a project. A blank name gives "Project"; a blank
// description gives the default description.
std::string build_agents_md(std::string_view name, std::string_view description);

// Makes sure ".quillbark" exists and AGENTS.md carries the pointer (created
// with the default text when missing, the pointer appended once otherwise).
// The folder's path, or nullopt when the folder could not be made.
std::optional<std::filesystem::path> write_agent_instruction_pointer(
    const std::filesystem::path& project_root);

// Replaces .quillbark/<file_name> with `content`.
void write_planning_artifact(const std::filesystem::path& project_root, std::string_view file_name,
                             std::string_view content);

// The same for a caller that must tell the user a failed write: the error is
// returned, not logged.
Result<void> replace_planning_artifact(const std::filesystem::path& project_root,
                                       std::string_view file_name, std::string_view content);

// Appends `content` as given to .quillbark/<file_name>, creating the file.
void append_planning_artifact(const std::filesystem::path& project_root, std::string_view file_name,
                              std::string_view content);

// Replaces .quillbark/<subdir>/<file_name>; `subdir` may hold several levels
// separated by "/", which are created as needed.
void write_nested_artifact(const std::filesystem::path& project_root, std::string_view subdir,
                           std::string_view file_name, std::string_view content);

// <project_root>/.quillbark/debug, the debug silo; touches nothing.
std::filesystem::path debug_silo_dir(const std::filesystem::path& project_root);

// Appends `content` as given to .quillbark/debug/<file_name>, creating the
// folders and the file; a link or a file where a folder belongs refuses.
void append_nested_artifact(const std::filesystem::path& project_root, std::string_view file_name,
                            std::string_view content);

// A completion summary that could not reach .quillbark/summaries.md: one
// error line and the "summary_missing" decision trace. `reason` is
// "root_unresolved" or "sink_unwritable".
void report_summary_dropped(std::string_view project_id, std::string_view card_id,
                            std::string_view reason);

}  // namespace qb::projects
