/*
 * Loads and saves review items as one JSON file each, in a folder per tool inside the project. A
 * read resolves the folder, looks for names differing only in case, opens the file without
 * following links and hands at most the capped size to the parser. A save first builds and
 * re-parses the new text, then creates the folders, checks for a clash, clears old part files and
 * ends in a guarded write that gets the fingerprint the caller read earlier. Problems come back as
 * outcomes with a refusal. The one shared state is a hook run just before the write, kept under a
 * mutex.
 */
#include "workspace/review/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>

#include "core/project_files/guarded_write.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "workspace/review/store_testing.h"

namespace qb::workspace {

namespace pf = project_files;

namespace {

// Tells Git to check these files out with LF line ends. Converted line ends would change the bytes
// and with them the file fingerprint.
constexpr std::string_view kGitAttributes = "* text eol=lf\n";
// One hour in milliseconds. A younger part file may belong to a write that is still running.
constexpr std::int64_t kPartFileAgeMs = 3600000;

// The mutex and the hook live inside functions, so they are built on first use and do not depend
// on the start-up order of other static objects.
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& before_write_hook() {
  static std::function<void()> hook;
  return hook;
}

// Copies the hook under the lock and calls it after the lock is released, so a hook may itself set
// or clear the hook without a deadlock.
void run_before_write_hook() {
  std::function<void()> hook;
  {
    std::lock_guard hold(hook_mutex());
    hook = before_write_hook();
  }
  if (hook) hook();
}

// Later calls go through the returned descriptor, so they keep acting on this folder even if its
// path is renamed meanwhile. O_NOFOLLOW guards only the last part of the path, which is why
// callers pass an already resolved one. On failure the result is empty and errno holds the reason,
// to be read before another call changes it.
UniqueFd open_folder(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::string file_name_of(std::string_view id) {
  std::string out(id);
  out.append(".json");
  return out;
}

}  // namespace

namespace detail {
// An empty function switches the hook off.
void set_before_review_write(std::function<void()> hook) {
  std::lock_guard hold(hook_mutex());
  before_write_hook() = std::move(hook);
}
}  // namespace detail

std::string review_items_folder(ReviewTool tool) {
  std::string out(kStoreFolder);
  out.append("/items/").append(tool_word(tool));
  return out;
}

// For "a.json" this gives ".a.json.part-". sweep_part_files knows leftovers by the leading dot and
// the ".part-", so the two must change together.
std::string part_file_prefix(std::string_view name) {
  std::string out(".");
  out.append(name).append(".part-");
  return out;
}

StoreRefusal invalid_id_refusal() {
  return {"invalid-id",
          "This item has a name that cannot be a file name, so its notes cannot be saved."};
}
StoreRefusal link_refusal() {
  return {"link",
          "A folder of the review store is a link or a junction, so Quillbark does not write "
          "there."};
}
StoreRefusal failed_refusal() {
  return {"failed", "Quillbark could not save the review file. Try again."};
}
StoreRefusal case_clash_refusal() {
  return {"case-clash",
          "Another review file has the same name with different capital letters, so Quillbark "
          "does not write this one."};
}
StoreRefusal conflict_refusal() {
  return {"conflict", "The review file changed twice while saving. Try again."};
}

// A path that leaves the project is reported like a link. Other kinds, a missing folder among
// them, become the general failure, so a caller for whom a missing folder is normal must test for
// it first.
StoreRefusal refusal_of(const pf::ProjectPathError& error) {
  if (error.kind == pf::ProjectPathErrorKind::Link ||
      error.kind == pf::ProjectPathErrorKind::Outside) {
    return link_refusal();
  }
  return failed_refusal();
}

// Where the file system ignores case, "Hero.json" and "hero.json" are one file, and a project
// moved there would lose one of them. An entry spelled exactly like the name is the item's own
// file and no clash. Lowering ASCII is enough, because item names hold nothing else.
ClashState has_case_clash(const pf::ResolvedFolder& folder, std::string_view name) {
  auto entries = pf::read_dir_no_links(folder, "");
  if (!entries) {
    return refusal_of(entries.error()).reason == "link" ? ClashState::Link : ClashState::Failed;
  }
  const std::string lowered = ascii_lower(name);
  for (const auto& entry : *entries) {
    if (entry.name != name && ascii_lower(entry.name) == lowered) return ClashState::Clash;
  }
  return ClashState::None;
}

// A store folder that does not exist yet means the item has no notes, which is an absent item and
// not a failure.
ReadOutcome read_review_item(const std::filesystem::path& root, ReviewTool tool,
                             std::string_view id) {
  if (!is_safe_item_name(id)) return ReadOutcome::failed(invalid_id_refusal());
  auto items = pf::resolve_in_project(root, review_items_folder(tool));
  if (!items) {
    if (items.error().kind == pf::ProjectPathErrorKind::MissingFolder) return ReadOutcome::absent();
    return ReadOutcome::failed(refusal_of(items.error()));
  }
  if (!items->canonical_target) return ReadOutcome::absent();
  return read_review_item_in(*items, tool, id);
}

// The outcome tells three troubles apart: absent when there is no file, unreadable when something
// is there but cannot be used, and failed when the look itself did not work. The id is checked
// again because this function can be called directly with a resolved folder.
ReadOutcome read_review_item_in(const pf::ResolvedFolder& items, ReviewTool tool,
                                std::string_view id) {
  if (!is_safe_item_name(id)) return ReadOutcome::failed(invalid_id_refusal());
  if (!items.canonical_target) return ReadOutcome::absent();
  const std::string name = file_name_of(id);
  switch (has_case_clash(items, name)) {
    case ClashState::Clash:
      // Counts as unreadable and not as failed, since trying again does not help until one of the
      // two files is gone.
      return ReadOutcome::unreadable(case_clash_refusal());
    case ClashState::Link:
      return ReadOutcome::failed(link_refusal());
    case ClashState::Failed:
      return ReadOutcome::failed(failed_refusal());
    case ClashState::None:
      break;
  }
  UniqueFd dir = open_folder(*items.canonical_target);
  if (!dir) {
    if (errno == ENOENT) return ReadOutcome::absent();
    return ReadOutcome::failed(errno == ELOOP ? link_refusal() : failed_refusal());
  }
  struct stat st {};
  // Looks at the entry itself and not at what it points to, so links, folders and oversized files
  // are sorted out before anything is opened.
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ReadOutcome::absent();
    return ReadOutcome::failed(failed_refusal());
  }
  if (S_ISLNK(st.st_mode)) return ReadOutcome::failed(link_refusal());
  if (!S_ISREG(st.st_mode)) return ReadOutcome::unreadable(unreadable_refusal());
  if (static_cast<std::uint64_t>(st.st_size) > kReviewFileCap) {
    return ReadOutcome::unreadable(too_large_refusal());
  }
  // The entry may have been swapped since the check above. O_NOFOLLOW then refuses a link, and
  // O_NONBLOCK keeps the open from hanging on a pipe. The fstat that follows repeats the type
  // check on what was really opened.
  UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) return ReadOutcome::failed(errno == ELOOP ? link_refusal() : failed_refusal());
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return ReadOutcome::failed(failed_refusal());
  if (!S_ISREG(opened.st_mode)) return ReadOutcome::unreadable(unreadable_refusal());
  // One byte more than the cap, so a file that has grown since the size check shows up as a total
  // above the cap instead of being cut to fit.
  std::string bytes(static_cast<std::size_t>(kReviewFileCap) + 1, '\0');
  std::size_t total = 0;
  // A read may return fewer bytes than asked for, so it goes on until the end of the file or a
  // full buffer. An interrupted read is repeated.
  while (total < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + total, bytes.size() - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadOutcome::failed(failed_refusal());
    }
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  if (total > kReviewFileCap) return ReadOutcome::unreadable(too_large_refusal());
  bytes.resize(total);
  auto parsed = parse_review_file(bytes, tool, id);
  if (!parsed) return ReadOutcome::unreadable(std::move(parsed).error());
  ReadOutcome out;
  out.kind = ReadKind::Item;
  // Taken from the very bytes that were parsed, so item and fingerprint always describe the same
  // state of the file. The caller hands it back when saving.
  out.fingerprint = file_fingerprint(bytes);
  out.item = std::move(*parsed);
  return out;
}

// Walks down the path part by part, creates what is missing and returns nothing on success.
// Folders made before a failure stay in place; the next call finds and accepts them.
std::optional<StoreRefusal> ensure_store_dirs(const std::filesystem::path& root,
                                              std::string_view rel) {
  auto canonical = pf::canonical_project_root(root);
  if (!canonical) return refusal_of(canonical.error());
  std::string prefix;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view part =
        rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    // Moving start past the end of the text stops the loop after the last part. Empty parts from
    // doubled slashes are passed over.
    start = slash == std::string_view::npos ? rel.size() + 1 : slash + 1;
    if (part.empty()) continue;
    if (!prefix.empty()) prefix += '/';
    prefix += part;
    const std::filesystem::path full = canonical->canonical_root / prefix;
    struct stat st {};
    if (::lstat(full.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return link_refusal();
      if (!S_ISDIR(st.st_mode)) return failed_refusal();
    } else if (errno != ENOENT) {
      return failed_refusal();
    } else if (::mkdir(full.c_str(), 0777) != 0) {
      // Another process may have created the folder between the lstat and the mkdir. That is
      // accepted as long as the entry is a real folder and not a link.
      if (errno != EEXIST || ::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return failed_refusal();
      }
    }
    // Resolves the prefix again after each step, so the next folder is never created below a part
    // that leads out of the project.
    auto checked = pf::resolve_in_project(root, prefix);
    if (!checked) return refusal_of(checked.error());
    if (!checked->canonical_target) return failed_refusal();
  }
  return std::nullopt;
}

// Creates a file once and never changes an existing one: anything already under that name counts
// as success, so edits made by the user stay.
std::optional<StoreRefusal> write_store_file(const std::filesystem::path& root,
                                             std::string_view rel, std::string_view name,
                                             std::string_view bytes) {
  auto folder = pf::resolve_in_project(root, rel);
  if (!folder) return refusal_of(folder.error());
  if (!folder->canonical_target || !pf::is_plain_file_name(name)) return failed_refusal();
  UniqueFd dir = open_folder(*folder->canonical_target);
  if (!dir) return errno == ELOOP ? link_refusal() : failed_refusal();
  const std::string file(name);
  struct stat st {};
  if (::fstatat(dir.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::nullopt;
  if (errno != ENOENT) return failed_refusal();
  // O_EXCL makes check and creation one step. If someone else creates the file after the fstatat,
  // the result is EEXIST, which is treated as already done.
  const int fd =
      ::openat(dir.get(), file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return std::nullopt;
    return failed_refusal();
  }
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  // The descriptor is closed by hand because close can report a late write error, which a
  // destructor would hide.
  if (::close(fd) != 0 && errno != EINTR) ok = false;
  // A half-written file has to go, since the next call would find it and take it for finished.
  if (!ok) {
    ::unlinkat(dir.get(), file.c_str(), 0);
    return failed_refusal();
  }
  return std::nullopt;
}

// Clears the temporary files that broken-off writes left behind. It is best effort: whatever goes
// wrong, the save carries on.
void sweep_part_files(const pf::ResolvedFolder& folder) {
  if (!folder.canonical_target) return;
  auto entries = pf::read_dir_no_links(folder, "");
  if (!entries) return;
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  UniqueFd dir;
  for (const auto& entry : *entries) {
    // An entry with a time of 0 is left alone, because no age can be worked out from it.
    if (entry.kind != pf::FolderEntryKind::File || !entry.name.starts_with('.') ||
        entry.name.find(".part-") == std::string::npos || entry.modified_ms == 0) {
      continue;
    }
    const auto modified = static_cast<std::int64_t>(entry.modified_ms);
    // A time in the future, as after a clock change, counts as age 0, so the file is kept.
    const std::int64_t age = modified > now_ms ? 0 : now_ms - modified;
    if (age <= kPartFileAgeMs) continue;
    if (!dir) dir = open_folder(*folder.canonical_target);
    if (!dir) return;
    // The listing may be out of date by now, so the type is checked once more before the entry is
    // removed.
    struct stat st {};
    if (::fstatat(dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    ::unlinkat(dir.get(), entry.name.c_str(), 0);
  }
}

// A fingerprint says which state of the file the caller's changes are based on. The returned item
// carries the tool and schema set here, so the caller should go on with that one.
SaveOutcome save_review_item(const std::filesystem::path& root, ReviewTool tool, ReviewItem item,
                             std::optional<std::string> fingerprint) {
  const auto refuse = [](StoreRefusal r) { return SaveOutcome{SaveState::Refused, {}, r}; };
  if (!is_safe_item_name(item.id)) return refuse(invalid_id_refusal());
  item.tool = tool;
  // Set before serializing, because the notes may have gained or lost one without a position since
  // the item was read.
  item.schema = std::string(review_schema_for(item.notes));
  const std::string bytes = serialize_review_item(item);
  if (bytes.size() > kReviewFileCap) return refuse(too_large_refusal());
  // Reads the new text back with the strict parser before the disk is touched. An item that breaks
  // a rule, such as a doubled note id, is refused here instead of becoming a file that no longer
  // opens.
  if (!parse_review_file(bytes, tool, item.id)) return refuse(failed_refusal());

  const std::string folder = review_items_folder(tool);
  if (auto refusal = ensure_store_dirs(root, folder)) return refuse(std::move(*refusal));
  // Without a fingerprint the caller has no earlier file to build on, so this may be the first
  // save in the store and the attributes file is put in place first.
  if (!fingerprint) {
    if (auto refusal = write_store_file(root, kStoreFolder, ".gitattributes", kGitAttributes)) {
      return refuse(std::move(*refusal));
    }
  }
  // Must follow ensure_store_dirs, since on a first save the folder did not exist before it.
  auto items = pf::resolve_in_project(root, folder);
  if (!items) return refuse(refusal_of(items.error()));
  const std::string name = file_name_of(item.id);
  switch (has_case_clash(*items, name)) {
    case ClashState::Clash:
      return refuse(case_clash_refusal());
    case ClashState::Link:
      return refuse(link_refusal());
    case ClashState::Failed:
      return refuse(failed_refusal());
    case ClashState::None:
      break;
  }
  sweep_part_files(*items);
  // Runs after the checks and right before the write, so a hook can change the file in just the
  // gap the fingerprint is there to cover.
  run_before_write_hook();
  std::optional<std::string_view> expected;
  // Only a view into the fingerprint parameter, which lives until the function returns.
  if (fingerprint) expected = *fingerprint;
  auto written = pf::write_project_file_guarded(root, folder, name, part_file_prefix(name),
                                                kReviewFileCap, expected, bytes);
  if (written) return SaveOutcome{SaveState::Saved, std::move(item), {}};
  const auto& error = written.error();
  switch (error.kind) {
    case pf::GuardedWriteErrorKind::Conflict:
      // A conflict is not a refusal: it comes back as Changed without item or sentence, so the
      // caller can read the file again and repeat its change.
      return SaveOutcome{SaveState::Changed, {}, {}};
    case pf::GuardedWriteErrorKind::Link:
      return refuse(link_refusal());
    case pf::GuardedWriteErrorKind::Path:
      return refuse(error.path ? refusal_of(*error.path) : failed_refusal());
    case pf::GuardedWriteErrorKind::Io:
      break;
  }
  return refuse(failed_refusal());
}

}  // namespace qb::workspace
