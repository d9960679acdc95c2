/*
 * Builds the session list from the playtest review items on disk. Each candidate file is checked
 * by name, read and matched against the recording path its id implies; the outcome is a session
 * entry, a failure entry or, if the file is gone, nothing. One bad item therefore does not hide
 * the others, and only trouble with the folder itself refuses the whole read.
 */
#include "workspace/media/playtest_sessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "core/project_files/project_path.h"
#include "workspace/media/recordings.h"
#include "workspace/review/review_index.h"
#include "workspace/review/store.h"

namespace qb::workspace {

namespace pf = project_files;

namespace {

// Folds ASCII letters only; other bytes stay as they are.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A plain file, never a link or a folder; any error reads as absent.
bool is_plain_recording(const std::filesystem::path& root, const std::string& rel) {
  auto canonical = pf::canonical_project_root(root);
  if (!canonical) return false;
  auto path = pf::resolve_child(*canonical, rel);
  if (!path) return false;
  struct stat st {};
  return ::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string recording_path_of(std::string_view session_id, std::string_view extension) {
  std::string out(kRecordingsFolder);
  out += '/';
  out += session_id;
  out += '.';
  out += extension;
  return out;
}

std::expected<SessionList, StoreRefusal> read_playtest_sessions(const std::filesystem::path& root,
                                                                const std::string& project_id) {
  sweep_stopped_copies(root, project_id);
  SessionList list;
  auto folder = pf::resolve_in_project(root, review_items_folder(ReviewTool::Playtest));
  if (!folder) {
    // A project without the items folder has no sessions yet, which is an empty list and not an
    // error.
    if (folder.error().kind == pf::ProjectPathErrorKind::MissingFolder) return list;
    return std::unexpected(refusal_of(folder.error()));
  }
  if (!folder->canonical_target) return list;
  auto entries = pf::read_dir_no_links(*folder, "");
  if (!entries) return std::unexpected(refusal_of(entries.error()));
  // Counts names without regard to case: "A.json" and "a.json" both count 2 and are both reported
  // as a clash, since some file systems cannot keep them apart.
  std::map<std::string, int> by_lower;
  for (const auto& e : *entries) ++by_lower[lowered(e.name)];
  std::size_t taken = 0;
  auto fail = [&](const std::string& id, std::string reason) {
    list.failed.push_back(IndexFailure{"playtest", id, std::move(reason)});
  };
  for (const auto& e : *entries) {
    if (!e.name.ends_with(".json") || e.name.starts_with('.')) continue;
    // Candidates that fail also use up the limit. The flag is set only when one more candidate
    // turns up, so exactly the limit is not truncated.
    if (taken == kIndexedItemFiles) {
      list.truncated = true;
      break;
    }
    ++taken;
    const std::string id = e.name.substr(0, e.name.size() - 5);
    if (!is_safe_item_name(id)) {
      fail(id, "invalid-id");
      continue;
    }
    if (by_lower[lowered(e.name)] > 1) {
      fail(id, "case-clash");
      continue;
    }
    const ReadOutcome read = read_review_item_in(*folder, ReviewTool::Playtest, id);
    // Listed a moment ago but gone now: no lock is held, so this is skipped silently.
    if (read.kind == ReadKind::Absent) continue;
    if (read.kind != ReadKind::Item) {
      fail(id, read.refusal.reason);
      continue;
    }
    const ReviewItem& item = *read.item;
    const std::string& path = item.source.path;
    // The path must be exactly the one built from this id, so an item cannot point at another
    // session's recording or outside the folder.
    if (!item.session || (path != recording_path_of(id, "mp4") && path != recording_path_of(id, "webm"))) {
      fail(id, "unreadable");
      continue;
    }
    list.sessions.push_back(SessionEntry{id, item.session->imported_at, item.session->bytes,
                                         item.session->length_sec, item.notes.size(),
                                         is_plain_recording(root, path), path});
  }
  // Newest first, with the id settling equal times so the order is stable between reads. This runs
  // after the limit, so it orders only what was taken.
  std::ranges::sort(list.sessions, [](const SessionEntry& a, const SessionEntry& b) {
    if (a.imported_at != b.imported_at) return a.imported_at > b.imported_at;
    return a.id > b.id;
  });
  return list;
}

}  // namespace qb::workspace
