/*
 * Writes one text file into the project's state folder, and reports a failure by a log entry and
 * false instead of an error value. The folder is checked or made first, then the present file is
 * stamped, and that stamp goes to the guarded write as the expected earlier content.
 */
#include "commands/projects/planning_artifact.h"

#include <optional>
#include <string>

#include "core/project_files/guarded_write.h"
#include "log/log.h"

namespace qb::projects {

namespace pf = project_files;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::artifact";

}  // namespace

bool write_planning_artifact(const std::filesystem::path& root, std::string_view file_name,
                             std::string_view text) {
  auto fail_log = [&](std::string error) {
    QB_WARN(kTarget, ".quillbark artifact write failed (non-fatal)", {"root", root.string()},
            {"file", file_name}, {"error", error});
    return false;
  };
  auto root_folder = pf::canonical_project_root(root);
  if (!root_folder) return fail_log(pf::to_string(root_folder.error()));
  const auto dir = root_folder->canonical_root / kStateDirName;
  if (pf::ensure_real_folder(dir) != pf::FolderOutcome::Ok) {
    QB_WARN(kTarget, ".quillbark: create_dir_all failed (non-fatal)", {"path", dir.string()});
    return false;
  }
  // The limit is inclusive: 16 << 20 is 16777216 bytes, so a text of that size passes and one byte
  // more is refused.
  if (text.size() > kArtifactCap) return fail_log("the text is larger than the artifact cap");
  auto folder = pf::resolve_in_project(root, kStateDirName);
  if (!folder) return fail_log(pf::to_string(folder.error()));
  // An Io error leaves seen empty and the write goes on without a stamp; other error kinds stop
  // it.
  std::optional<std::string> seen;
  if (auto bytes = pf::read_project_file_capped(*folder, file_name, kArtifactCap))
    seen = pf::stamp(*bytes);
  else if (bytes.error().kind != pf::ProjectPathErrorKind::Io)
    return fail_log(pf::to_string(bytes.error()));
  // For the file name plan.md the prefix is ".plan.md.tmp-".
  const std::string temp_prefix = "." + std::string(file_name) + ".tmp-";
  auto done = pf::write_project_file_guarded(
      root, kStateDirName, file_name, temp_prefix, kArtifactCap,
      seen ? std::optional<std::string_view>(*seen) : std::nullopt, text);
  if (!done) return fail_log(pf::to_string(done.error()));
  return true;
}

}  // namespace qb::projects
