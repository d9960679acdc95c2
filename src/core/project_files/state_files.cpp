/*
 * Reads, replaces and appends to files in the project's .quillbark folder or a subfolder of it.
 * Both kinds of write go through rewrite, which prepares the folders, reads the current file,
 * computes the new content from it and passes that to a guarded write with a stamp of what was
 * read. A conflict starts again from the read, up to three attempts in total. A failed write
 * reaches the caller as false.
 */
#include "core/project_files/state_files.h"

#include <mutex>
#include <system_error>

#include "core/project_files/guarded_write.h"
#include "core/project_files/planning_folder.h"
#include "core/project_files/project_path.h"
#include "log/log.h"

namespace qb::project_files {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quillbark::agents::turn";

// Joined with a forward slash because the result is a relative text for the project-path checks:
// "notes" gives ".quillbark/notes", an empty subfolder just ".quillbark".
std::string folder_of(std::string_view subfolder) {
  std::string folder = ".quillbark";
  if (!subfolder.empty()) folder += "/" + std::string(subfolder);
  return folder;
}

// Keeps a file that is absent (readable, no text) apart from one that could not be read, since
// rewrite may create the first but must not overwrite the second.
struct Current {
  bool readable = false;
  std::optional<std::string> text;  // none: absent
};

Current read_current(const fs::path& root, std::string_view subfolder, std::string_view name) {
  auto folder = resolve_in_project(root, folder_of(subfolder));
  if (!folder) return {};
  auto path = resolve_child(*folder, name);
  if (!path) return {};
  std::error_code ec;
  // Looks at the entry itself, so a dangling link is not taken for an absent file and goes on to
  // the capped read.
  const auto status = fs::symlink_status(*path, ec);
  if (ec || status.type() == fs::file_type::not_found) return {.readable = true, .text = {}};
  auto bytes = read_project_file_capped(*folder, name, kStateFileCap);
  if (!bytes) return {};
  return {.readable = true, .text = std::move(*bytes)};
}

enum class WriteOutcome { Written, Conflict, Failed };

WriteOutcome write_whole(const fs::path& root, std::string_view subfolder, std::string_view name,
                         const Current& seen, std::string_view content, bool last_attempt) {
  const std::string folder = folder_of(subfolder);
  const std::string temp = "." + std::string(name) + ".tmp-";
  std::optional<std::string> seen_stamp;
  // The stamp is taken from the text the new content was built on; an absent file leaves expected
  // empty. seen_stamp owns the characters that expected views, so it has to outlive the write.
  if (seen.text) seen_stamp = project_files::stamp(*seen.text);
  std::optional<std::string_view> expected;
  if (seen_stamp) expected = *seen_stamp;
  auto written =
      write_project_file_guarded(root, folder, name, temp, kStateFileCap, expected, content);
  if (written) return WriteOutcome::Written;
  const bool conflict = written.error().kind == GuardedWriteErrorKind::Conflict;
  // Conflicts stay unlogged while a retry is left. On the last attempt one is logged and returned
  // as Failed, which is what ends the loop in rewrite.
  if (conflict && !last_attempt) return WriteOutcome::Conflict;
  QB_WARN(kTarget, ".quillbark artifact write failed (non-fatal)",
          {"filename", folder + "/" + std::string(name)}, {"error", to_string(written.error())});
  return WriteOutcome::Failed;
}

bool prepare(const fs::path& root, std::string_view subfolder) {
  // The project's folder is never made here: a project that lost its folder
  // gets no new one holding only our files.
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    QB_WARN(kTarget, ".quillbark: the project folder is missing; nothing written (non-fatal)",
            {"root", root.string()});
    return false;
  }
  auto state = projects::write_agent_instruction_pointer(root);
  if (!state) return false;
  if (subfolder.empty()) return true;
  if (ensure_real_folder(*state / subfolder) != FolderOutcome::Ok) {
    QB_WARN(kTarget, ".quillbark nested dir: create_dir_all failed (non-fatal)",
            {"subdir", subfolder}, {"error", "not a real folder"});
    return false;
  }
  return true;
}

}  // namespace

// An absent file and an unreadable one both give an empty optional here; rewrite calls
// read_current directly because it needs the difference.
std::optional<std::string> read_state_file(const fs::path& root, std::string_view subfolder,
                                           std::string_view name) {
  return read_current(root, subfolder, name).text;
}

// Reads, changes and writes back; a file another writer changed in between
// is read again, a few times, so neither change is lost.
template <class Change>
bool rewrite(const fs::path& root, std::string_view subfolder, std::string_view name,
             Change change) {
  // The guarded write tells a change made before its check, not one made
  // between its check and its rename: writers in this process (a detached
  // regeneration and an append of the same turn) take turns.
  static std::mutex writers;
  const std::lock_guard turn(writers);
  if (!prepare(root, subfolder)) return false;
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    const Current seen = read_current(root, subfolder, name);
    if (!seen.readable) {
      QB_WARN(kTarget, ".quillbark artifact write failed (non-fatal)", {"filename", name},
              {"error", "the file could not be read"});
      return false;
    }
    // Runs anew on each attempt with the text just read: appending "c" to "a" after another writer
    // made it "ab" gives "abc".
    const std::string content = change(seen.text.value_or(""));
    const auto written = write_whole(root, subfolder, name, seen, content, attempt == kAttempts);
    if (written != WriteOutcome::Conflict) return written == WriteOutcome::Written;
  }
}

bool replace_state_file(const fs::path& root, std::string_view subfolder, std::string_view name,
                        std::string_view content) {
  // The old text is ignored, yet it is still read first for the stamp, so an unreadable file stops
  // a replacement too.
  return rewrite(root, subfolder, name, [&](const std::string&) { return std::string(content); });
}

bool append_state_file(const fs::path& root, std::string_view subfolder, std::string_view name,
                       std::string_view text) {
  return rewrite(root, subfolder, name,
                 [&](const std::string& old) { return old + std::string(text); });
}

}  // namespace qb::project_files
