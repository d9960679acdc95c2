/*
 * Keeps two process-wide sets of ids, each behind its own mutex, and uses them to clear leftover
 * partial files. The add and remove calls maintain the running set. The sweep marks its project,
 * copies the running set, then lists the folder and unlinks partial files that no running id
 * claims.
 */
#include "workspace/media/recordings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "core/project_files/project_path.h"
#include "log/log.h"

namespace qb::workspace {

namespace pf = project_files;

namespace {

constexpr std::string_view kTarget = "workspace";

struct Sets {
  std::mutex active_mutex;
  std::set<std::string> active;
  std::mutex swept_mutex;
  std::set<std::string> swept;
};

Sets& sets() {
  static Sets s;
  return s;
}

}  // namespace

void add_active_copy(const std::string& session_id) {
  std::lock_guard lock(sets().active_mutex);
  sets().active.insert(session_id);
}

void remove_active_copy(const std::string& session_id) {
  std::lock_guard lock(sets().active_mutex);
  sets().active.erase(session_id);
}

std::set<std::string> active_copies_snapshot() {
  std::lock_guard lock(sets().active_mutex);
  return sets().active;
}

std::size_t sweep_stopped_copies(const std::filesystem::path& root, const std::string& project_id) {
  {
    std::lock_guard lock(sets().swept_mutex);
    // The mark is set before any work, so a sweep that ends early, say because the folder is
    // absent, still uses up this project's one run.
    if (!sets().swept.insert(project_id).second) return 0;
  }
  const std::set<std::string> running = active_copies_snapshot();
  auto folder = pf::resolve_in_project(root, kRecordingsFolder);
  if (!folder || !folder->canonical_target) return 0;
  auto entries = pf::read_dir_no_links(*folder, "");
  if (!entries) return 0;
  std::size_t removed = 0;
  for (const auto& e : *entries) {
    if (e.kind != pf::FolderEntryKind::File) continue;
    if (!e.name.starts_with('.') || e.name.find(".part-") == std::string::npos) continue;
    bool writing = false;
    for (const auto& id : running) {
      // The closing dot matters: a running id "ab" claims ".ab.x.part-1" but not ".abc.x.part-1".
      if (e.name.starts_with("." + id + ".")) writing = true;
    }
    if (writing) continue;
    // Deleted only while the name is still a plain file.
    const std::filesystem::path path = *folder->canonical_target / e.name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file that cannot be unlinked is left and not counted.
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  if (removed > 0) {
    QB_INFO(kTarget, "workspace playtest: removed the parts a stopped copy left", {"removed", removed});
  }
  return removed;
}

}  // namespace qb::workspace
