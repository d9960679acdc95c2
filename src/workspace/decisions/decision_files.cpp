/*
 * Stores a decision in a file of its own, once, and reads such files back; the name is worked out
 * from the record's id and time on both sides. A write passes validation, a trial read of its own
 * text and the folder checks before write_file_once places it. For reading, the listing picks and
 * orders the names, then files are opened one at a time. Failures come back as refusals or bare
 * codes, except that decision_files_since and read_all_decision_entries leave out what they cannot
 * read.
 */
#include "workspace/decisions/decision_files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/project_files/guarded_write.h"
#include "util/unique_fd.h"
#include "util/uuid.h"
#include "workspace/review/store.h"

namespace qb::workspace {
namespace {

namespace pf = project_files;

std::expected<std::string, StoreRefusal> refused(std::string_view code) {
  return std::unexpected(decision_refusal(code));
}

// O_NOFOLLOW refuses a link only in the last part of the path, so the caller passes a path already
// resolved.
UniqueFd open_dir(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A write may take only part of the bytes, so the loop goes on from there: 10 bytes of which 6
// were taken leave 4 for the next round.
bool write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes written counts as failure too, since repeating it could loop without end.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return ::fsync(fd) == 0;
}

// Creates `name` new in the folder with the whole text, flushed; removes a
// partly written file. errno tells why it failed.
bool create_new(int dir, const std::string& name, std::string_view text) {
  // O_EXCL fails when the name is taken, so the removal below is aimed at a file this call made,
  // not at one that was there before.
  UniqueFd fd(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return false;
  if (!write_all(fd.get(), text)) {
    // unlinkat may overwrite errno, which write_file_once reads to tell "exists" from "failed".
    const int saved = errno;
    ::unlinkat(dir, name.c_str(), 0);
    errno = saved;
    return false;
  }
  return true;
}

std::string temp_hex() {
  std::string hex;
  for (char c : new_uuid_v4()) {
    if (c != '-') hex.push_back(c);
  }
  return hex;
}

StoreRefusal refusal_from(const pf::ProjectPathError& e) { return refusal_of(e); }

}  // namespace

std::expected<std::string, StoreRefusal> write_file_once(int dir, const std::string& name,
                                                         std::string_view text) {
  const std::string temp = "." + name + ".part-" + temp_hex();
  if (!create_new(dir, temp, text)) return refused("failed");
  // linkat fails rather than replaces when the name is taken. The temporary file is already
  // complete and flushed, so the final name appears with its whole text.
  if (::linkat(dir, temp.c_str(), dir, name.c_str(), 0) == 0) {
    ::unlinkat(dir, temp.c_str(), 0);
    ::fsync(dir);
    return name;
  }
  // A taken name ends it here; the ways below are for a link that failed for another cause, such
  // as a file system without hard links.
  if (errno == EEXIST) {
    ::unlinkat(dir, temp.c_str(), 0);
    return refused("exists");
  }
  // The rename moves the temporary file, so on success there is none to remove. A plain rename
  // would replace an existing file.
  if (::syscall(SYS_renameat2, dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
    ::fsync(dir);
    return name;
  }
  const int rename_errno = errno;
  ::unlinkat(dir, temp.c_str(), 0);
  if (rename_errno == EEXIST) return refused("exists");
  // Here the text is written under the final name itself; O_EXCL in create_new holds the
  // write-once rule and its cleanup takes away a partial file.
  if (!create_new(dir, name, text)) return refused(errno == EEXIST ? "exists" : "failed");
  ::fsync(dir);
  return name;
}

std::expected<std::string, StoreRefusal> write_decision_file(const std::filesystem::path& root,
                                                             const DecisionFile& file) {
  const auto* single = std::get_if<Decision>(&file);
  const auto* batch = std::get_if<BatchDecision>(&file);
  if (auto r = single ? validate_decision_record(*single) : validate_batch_decision_record(*batch)) {
    return std::unexpected(*r);
  }
  auto name = single ? decision_file_name(single->id, single->at)
                     : decision_file_name(batch->id, batch->at);
  if (!name) return std::unexpected(name.error());
  const std::string text = decision_file_text(file);
  // The reader has the same cap, so a longer text could be written but not read again.
  if (text.size() > kDecisionTextCap) return refused("too-large");
  // The text must read back as an equal record, or the disk would hold another decision than the
  // one taken.
  auto back = read_decision_text(text);
  if (!back || *back != file) return refused("failed");

  // A link on the way is refused before any folder is made. A missing folder is accepted, since
  // ensure_store_dirs comes next.
  auto folder = pf::resolve_in_project(root, kDecisionsFolder);
  if (!folder && folder.error().kind == pf::ProjectPathErrorKind::Link) return refused("link");
  if (!folder && folder.error().kind != pf::ProjectPathErrorKind::MissingFolder) {
    return refused("failed");
  }
  if (auto r = ensure_store_dirs(root, kDecisionsFolder)) return std::unexpected(*r);
  if (auto r = write_store_file(root, kStoreFolder, ".gitattributes", "* text eol=lf\n")) {
    return std::unexpected(*r);
  }
  // Resolved again, because the first result may be the missing-folder error, which has no path to
  // open.
  folder = pf::resolve_in_project(root, kDecisionsFolder);
  if (!folder) return std::unexpected(refusal_from(folder.error()));
  if (!folder->canonical_target || !pf::is_plain_file_name(*name)) return refused("failed");
  UniqueFd dir = open_dir(*folder->canonical_target);
  // With O_DIRECTORY and O_NOFOLLOW, a link in the folder's place shows up as one of these two
  // codes.
  if (!dir) return refused(errno == ELOOP || errno == ENOTDIR ? "link" : "failed");
  struct stat st {};
  // An early answer that spares the temporary file; a name taken after this check is still caught
  // by write_file_once.
  if (::fstatat(dir.get(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return refused("exists");
  if (errno != ENOENT) return refused("failed");
  sweep_part_files(*folder);
  return write_file_once(dir.get(), *name, text);
}

std::expected<std::optional<std::vector<DecisionListing>>, StoreRefusal> list_decision_files(
    const std::filesystem::path& root) {
  auto folder = pf::resolve_in_project(root, kDecisionsFolder);
  if (!folder) {
    if (folder.error().kind == pf::ProjectPathErrorKind::MissingFolder) {
      return std::optional<std::vector<DecisionListing>>{};
    }
    return std::unexpected(refusal_from(folder.error()));
  }
  if (!folder->canonical_target) return std::optional<std::vector<DecisionListing>>{};
  auto entries = pf::read_dir_no_links(*folder, "");
  if (!entries) return std::unexpected(refusal_from(entries.error()));
  std::vector<DecisionListing> out;
  for (auto& e : *entries) {
    // Links and folders with a fitting name stay in with their kind, so the history can report
    // them as unreadable.
    if (parse_decision_file_name(e.name)) out.push_back({std::move(e.name), e.kind});
  }
  // The name starts with a 16-character stamp, so descending text order is newest first.
  std::ranges::sort(out, [](const auto& a, const auto& b) { return a.name > b.name; });
  return std::optional{std::move(out)};
}

// An invalid stamp, an absent folder and a failed listing all give an empty list;
// list_decision_files tells the last two apart.
std::vector<std::string> decision_files_since(const std::filesystem::path& root,
                                              std::string_view stamp) {
  std::vector<std::string> out;
  if (!is_decision_stamp(stamp)) return out;
  auto listing = list_decision_files(root);
  if (!listing || !*listing) return out;
  for (auto& e : **listing) {
    if (e.kind == pf::FolderEntryKind::File && std::string_view(e.name).substr(0, 16) >= stamp) {
      out.push_back(std::move(e.name));
    }
  }
  return out;
}

std::expected<DecisionFile, std::string> read_decision_file_entry(
    const pf::ResolvedFolder& folder, std::string_view name, pf::FolderEntryKind kind) {
  if (kind == pf::FolderEntryKind::Folder) return std::unexpected("not-a-file");
  if (kind == pf::FolderEntryKind::Link) return std::unexpected("link");
  auto bytes = pf::read_project_file_capped(folder, name, kDecisionTextCap);
  if (!bytes) {
    switch (bytes.error().kind) {
      case pf::ProjectPathErrorKind::Link:
      case pf::ProjectPathErrorKind::Outside:
        return std::unexpected("link");
      case pf::ProjectPathErrorKind::TooLarge:
        return std::unexpected("too-large");
      default:
        return std::unexpected("unreadable");
    }
  }
  auto file = read_decision_text(*bytes);
  if (!file) return std::unexpected(file.error());
  const auto* single = std::get_if<Decision>(&*file);
  const auto* batch = std::get_if<BatchDecision>(&*file);
  auto own = single ? decision_file_name(single->id, single->at)
                    : decision_file_name(batch->id, batch->at);
  // A renamed or copied file fails here, because the name made from the id and time inside no
  // longer fits.
  if (!own || *own != name) return std::unexpected("name-mismatch");
  return file;
}

std::expected<std::optional<DecisionFile>, StoreRefusal> read_decision_file_by_name(
    const std::filesystem::path& root, std::string_view name) {
  if (!parse_decision_file_name(name)) return std::unexpected(decision_refusal("invalid-name"));
  auto folder = pf::resolve_in_project(root, kDecisionsFolder);
  if (!folder) {
    if (folder.error().kind == pf::ProjectPathErrorKind::MissingFolder) {
      return std::optional<DecisionFile>{};
    }
    return std::unexpected(refusal_from(folder.error()));
  }
  if (!folder->canonical_target) return std::optional<DecisionFile>{};
  const auto path = *folder->canonical_target / std::string(name);
  struct stat st {};
  // lstat looks at the link itself, which tells a dangling link from an absent file.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<DecisionFile>{};
    return std::unexpected(decision_refusal("failed"));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(decision_refusal("link"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(decision_refusal("unreadable"));
  auto file = read_decision_file_entry(*folder, name, pf::FolderEntryKind::File);
  if (file) return std::optional{std::move(*file)};
  if (file.error() == "too-large") return std::unexpected(decision_refusal("too-large"));
  if (file.error() == "link") return std::unexpected(decision_refusal("link"));
  // The code stays "unreadable" and only the sentence differs; a name mismatch falls through to
  // the general refusal below.
  if (file.error() == "unsupported-schema") {
    return std::unexpected(
        StoreRefusal{"unreadable", "A decision file uses a format that Quillbark cannot read."});
  }
  return std::unexpected(decision_refusal("unreadable"));
}

std::vector<DecisionEntry> read_all_decision_entries(const std::filesystem::path& root) {
  std::vector<DecisionEntry> out;
  for (const auto& name : decision_files_since(root, kEarliestStamp)) {
    auto file = read_decision_file_by_name(root, name);
    // A file that fails, or went away since the listing, is skipped and the rest still count.
    if (!file || !*file) continue;
    for (auto& e : decision_entries(**file)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace qb::workspace
