/*
 * Keeps a project's planning folder and the AGENTS.md that points at it in place, and writes
 * records into that folder. open_planning_folder creates and opens the root, ensures the state
 * folder below it, and then creates or extends AGENTS.md; records are written through the
 * RealFolder it returns. prepare_planning_folder wraps it for the writers that log a failure and
 * give up, while replace_planning_artifact calls it directly to return the error. No state
 * outlives a call, so each write checks the folder and AGENTS.md afresh.
 */
#include "core/project_files/planning_folder.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "core/decision_trace/decision_trace.h"
#include "core/project_files/no_follow_files.h"
#include "core/project_files/project_state_dir.h"
#include "core/project_files/relative_path.h"
#include "log/log.h"
#include "util/process/line_reader.h"
#include "util/text.h"

namespace qb::projects {

namespace {

namespace fs = std::filesystem;
using project_files::RealFolder;

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::scaffold";
constexpr std::string_view kDefaultName = "Project";
constexpr std::string_view kDefaultDescription =
    "Project conventions and context for AI coding agents.";

// Reads AGENTS.md as text and appends the pointer when it lacks it.
void append_pointer_if_missing(const fs::path& agents_md) {
  // The lambda gives ASSIGN_OR_RETURN a function to return from, so a failed open, a failed read
  // and bad encoding all end in the one warning below.
  auto read = [&]() -> Result<std::string> {
    ASSIGN_OR_RETURN(
        auto file, project_files::open_agents_md_checked(agents_md, project_files::OpenFor::Read));
    ASSIGN_OR_RETURN(std::string text, file.read_to_end());
    // A text that repair_utf8 would change counts as unreadable, so nothing is appended to a file
    // that is not valid UTF-8.
    if (process::repair_utf8(text) != text)
      return fail(ErrorKind::InvalidInput, "stream did not contain valid UTF-8");
    return text;
  }();
  if (!read) {
    QB_WARN(kTarget, "AGENTS.md read failed; skipping pointer append (non-fatal)",
            {"error", read.error().message()});
    return;
  }
  // Only the opening words are searched for, so a paragraph whose later wording differs from
  // kPlanningPointer still counts as present and no second one is added.
  if (read->find(kPlanningPointerMarker) != std::string::npos) return;

  std::string addition;
  // Ends an unfinished last line first, so that a blank line stands before the pointer either way:
  // "# A" without a line end gets two, "# A" with one gets one more.
  if (!read->ends_with('\n')) addition += '\n';
  addition += '\n';
  addition += kPlanningPointer;
  addition += '\n';
  auto file = project_files::open_agents_md_checked(agents_md, project_files::OpenFor::Append);
  if (!file) {
    QB_WARN(kTarget, "AGENTS.md open-append failed (non-fatal)", {"error", file.error().message()});
    return;
  }
  if (auto appended = file->write_all(addition); !appended) {
    QB_WARN(kTarget, "AGENTS.md pointer append failed (non-fatal)",
            {"error", appended.error().message()});
  }
}

// The planning folder, held open, with AGENTS.md seen to; the reason when
// the folder could not be made.
Result<RealFolder> open_planning_folder(const fs::path& project_root) {
  std::error_code ec;
  auto folder = [&]() -> Result<RealFolder> {
    // The root is created with any missing parents before it is opened; a folder that is already
    // there is no error.
    if (fs::create_directories(project_root, ec); ec)
      return fail(ErrorKind::Io, os_error_text(ec.value()));
    ASSIGN_OR_RETURN(auto root, RealFolder::open(project_root));
    const std::vector<std::string> state{std::string(agents::kProjectStateDirName)};
    return root.ensure_child(state);
  }();
  // AGENTS.md is touched only after the folder is in place, so a failure here leaves that file as
  // it was.
  if (!folder) return std::unexpected(std::move(folder).error());

  const fs::path agents_md = project_root / "AGENTS.md";
  // Anything there whose target exists; a dangling link goes to the
  // create-only write below, which refuses it.
  if (fs::exists(agents_md, ec)) {
    append_pointer_if_missing(agents_md);
  } else {
    // No project name or description reaches this function, so a new file starts with the default
    // texts.
    auto created = project_files::create_file_if_absent(
        agents_md, build_agents_md(kDefaultName, kDefaultDescription));
    if (!created) {
      QB_WARN(kTarget, "AGENTS.md create failed (non-fatal)", {"error", created.error().message()});
    }
  }
  // Trouble with AGENTS.md has only been logged by now; the caller gets the folder even when the
  // pointer could not be written.
  return folder;
}

// The same, nullopt after one warning.
std::optional<RealFolder> prepare_planning_folder(const fs::path& project_root) {
  // The error ends here as a log line, which is why the writers simply return on nullopt without
  // logging again.
  auto folder = open_planning_folder(project_root);
  if (!folder) {
    QB_WARN(kTarget, ".quillbark: create_dir_all failed (non-fatal)",
            {"error", folder.error().message()});
    return std::nullopt;
  }
  return std::move(*folder);
}

}  // namespace

std::string build_agents_md(std::string_view name, std::string_view description) {
  // Trimming comes before the test for blank, so "  App " is headed "# App" and "   " is headed "#
  // Project". The views point at the arguments or the constants; fmt::format copies their text
  // into the result.
  std::string_view shown_name = trim_white_space(name);
  if (shown_name.empty()) shown_name = kDefaultName;
  std::string_view shown_description = trim_white_space(description);
  if (shown_description.empty()) shown_description = kDefaultDescription;
  return fmt::format(
      "# {}\n"
      "\n"
      "{}\n"
      "\n"
      "This file is the canonical context for every AI coding agent working in\n"
      "this project. CLAUDE.md and GEMINI.md point here. Keep it current.\n"
      "\n"
      "{}\n"
      "\n"
      "## Conventions\n"
      "\n"
      "Document the coding conventions, style rules, and patterns the team\n"
      "should follow here.\n"
      "\n"
      "## Commands\n"
      "\n"
      "List the build, test, and run commands for this project here.\n"
      "\n"
      "## Notes\n"
      "\n"
      "Anything else an agent should know before making changes.\n",
      shown_name, shown_description, kPlanningPointer);
}

std::optional<fs::path> write_agent_instruction_pointer(const fs::path& project_root) {
  auto folder = prepare_planning_folder(project_root);
  if (!folder) return std::nullopt;
  return folder->path();
}

void write_planning_artifact(const fs::path& project_root, std::string_view file_name,
                             std::string_view content) {
  auto folder = prepare_planning_folder(project_root);
  if (!folder) return;
  if (auto written = folder->replace_file(file_name, content); !written) {
    QB_WARN(kTarget, ".quillbark artifact write failed (non-fatal)",
            {"error", written.error().message()}, {"filename", file_name});
  }
}

// Goes past prepare_planning_folder so that a folder error reaches the caller unlogged. A failed
// AGENTS.md step is still only a warning and does not make this call fail.
Result<void> replace_planning_artifact(const fs::path& project_root, std::string_view file_name,
                                       std::string_view content) {
  ASSIGN_OR_RETURN(auto folder, open_planning_folder(project_root));
  return folder.replace_file(file_name, content);
}

void append_planning_artifact(const fs::path& project_root, std::string_view file_name,
                              std::string_view content) {
  auto folder = prepare_planning_folder(project_root);
  if (!folder) return;
  auto file = folder->open_append(file_name);
  if (!file) {
    QB_WARN(kTarget, ".quillbark artifact open-append failed (non-fatal)",
            {"error", file.error().message()}, {"filename", file_name});
    return;
  }
  if (auto appended = file->write_all(content); !appended) {
    QB_WARN(kTarget, ".quillbark artifact append failed (non-fatal)",
            {"error", appended.error().message()}, {"filename", file_name});
  }
}

void write_nested_artifact(const fs::path& project_root, std::string_view subdir,
                           std::string_view file_name, std::string_view content) {
  auto folder = prepare_planning_folder(project_root);
  if (!folder) return;
  // The subfolder is split before any level of it is made, so a refused text creates nothing below
  // the planning folder. The planning folder itself and AGENTS.md have already been seen to by
  // then.
  auto nested = [&]() -> Result<RealFolder> {
    auto parts = project_files::split_relative_path(subdir);
    if (!parts)
      return fail(ErrorKind::InvalidInput,
                  project_files::refused_path_message(subdir, "not a plain folder path"));
    return folder->ensure_child(*parts);
  }();
  if (!nested) {
    QB_WARN(kTarget, ".quillbark nested dir: create_dir_all failed (non-fatal)",
            {"error", nested.error().message()}, {"subdir", subdir});
    return;
  }
  if (auto written = nested->replace_file(file_name, content); !written) {
    QB_WARN(kTarget, ".quillbark nested write failed (non-fatal)",
            {"error", written.error().message()}, {"subdir", subdir}, {"filename", file_name});
  }
}

fs::path debug_silo_dir(const fs::path& project_root) {
  // The last name must stay the same as kSubdir in append_nested_artifact, or this path no longer
  // names the folder that function writes to.
  return project_root / agents::kProjectStateDirName / "debug";
}

void append_nested_artifact(const fs::path& project_root, std::string_view file_name,
                            std::string_view content) {
  constexpr std::string_view kSubdir = "debug";
  auto folder = prepare_planning_folder(project_root);
  if (!folder) return;
  // ensure_child takes a list of names, one for each level; the fixed single name needs no
  // splitting.
  const std::vector<std::string> parts{std::string(kSubdir)};
  auto silo = folder->ensure_child(parts);
  if (!silo) {
    QB_WARN(kTarget, ".quillbark nested dir: create_dir_all failed (non-fatal)",
            {"error", silo.error().message()}, {"subdir", kSubdir});
    return;
  }
  auto file = silo->open_append(file_name);
  if (!file) {
    QB_WARN(kTarget, ".quillbark nested open-append failed (non-fatal)",
            {"error", file.error().message()}, {"subdir", kSubdir}, {"filename", file_name});
    return;
  }
  if (auto appended = file->write_all(content); !appended) {
    QB_WARN(kTarget, ".quillbark nested append failed (non-fatal)",
            {"error", appended.error().message()}, {"subdir", kSubdir}, {"filename", file_name});
  }
}

void report_summary_dropped(std::string_view project_id, std::string_view card_id,
                            std::string_view reason) {
  // Logged as an error, unlike the warnings of the writers above, because the summary is lost. The
  // decision trace then receives the same three values.
  QB_ERROR(kTarget, ".quillbark/summaries.md: completion summary DROPPED (write-down gap)",
           {"project_id", project_id}, {"card_id", card_id}, {"reason", reason});
  decision_trace::record_decision_trace(
      "summary_missing",
      boost::json::object{{"project_id", project_id}, {"card_id", card_id}, {"reason", reason}});
}

}  // namespace qb::projects
