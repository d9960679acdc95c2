/*
 * Keeps the debugging lane's pointer file up to date. set_active_investigation vets the name,
 * builds a small JSON object and hands it to write_debug_pointer_file, which makes sure the folder
 * exists and swaps the file in. Neither writer returns a status, so a caller learns of a failure
 * from the log alone.
 */
#include "projects/debug_silo.h"

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "core/decision_trace/decision_trace.h"
#include "core/project_files/no_follow_files.h"
#include "core/project_files/planning_folder.h"
#include "core/project_files/project_state_dir.h"
#include "log/log.h"
#include "util/json/write.h"

namespace qb::projects {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::debug_silo";

// Lower case, because the check lowers the stem before comparing. Windows reserves these names
// even with an extension, so "Con.md" is refused.
constexpr std::array<std::string_view, 22> kDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

}  // namespace

bool is_legal_silo_filename(std::string_view name) {
  // The 64 bytes include ".md", which leaves at most 61 for the stem. The suffix test also
  // guarantees that the subtraction below cannot wrap.
  if (name.empty() || name.size() > 64 || !name.ends_with(".md")) return false;
  const std::string_view stem = name.substr(0, name.size() - 3);
  if (stem.empty()) return false;
  std::string lower;
  for (const char c : stem) {
    // Plain ASCII ranges do not depend on the locale. With "/", "\" and "." excluded, the name
    // stays a single path component.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-';
    if (!ok) return false;
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  for (const std::string_view device : kDeviceNames)
    if (lower == device) return false;
  return true;
}

void set_active_investigation(const std::filesystem::path& project_root,
                              std::string_view file_name) {
  if (!is_legal_silo_filename(file_name)) {
    QB_WARN(kTarget, "debug silo: refusing to point active.json at an illegal filename",
            {"file", file_name});
    return;
  }
  std::string content;
  json::Writer w(content);
  w.begin_object();
  w.key("file");
  w.string(file_name);
  w.key("started");
  w.string(decision_trace::format_decision_ts(std::chrono::system_clock::now()));
  w.key("version");
  w.number(std::int64_t{1});
  w.end_object();
  write_debug_pointer_file(project_root, content);
}

void write_debug_pointer_file(const std::filesystem::path& project_root,
                              std::string_view content) {
  constexpr std::string_view kSubdir = "debug";
  constexpr std::string_view kFile = "active.json";
  if (!write_agent_instruction_pointer(project_root)) return;
  // The lambda gives ASSIGN_OR_RETURN a Result to return, so a failed open and a failed
  // ensure_child both end in the one warning below.
  auto silo = [&]() -> Result<project_files::RealFolder> {
    ASSIGN_OR_RETURN(auto root, project_files::RealFolder::open(project_root));
    const std::vector<std::string> parts{std::string(agents::kProjectStateDirName),
                                         std::string(kSubdir)};
    return root.ensure_child(parts);
  }();
  if (!silo) {
    QB_WARN(kTarget, ".quillbark nested dir: create_dir_all failed (non-fatal)",
            {"error", silo.error().message()}, {"subdir", kSubdir});
    return;
  }
  // A temporary file of this write's own, then the rename: two writers never
  // share a half-written file, and a reader sees the old or the new pointer.
  if (auto written = silo->replace_file(kFile, content); !written) {
    QB_WARN(kTarget, ".quillbark atomic write: temp write failed (non-fatal)",
            {"error", written.error().message()}, {"subdir", kSubdir}, {"filename", kFile});
  }
}

}  // namespace qb::projects
