/*
 * Restores a runtime from a backup in two halves. The first only reads and plans: it loads the
 * record, decides which shared files to keep, and checks every destination. It then backs up the
 * files of the current install. The second half removes, copies and re-checks, and each failure
 * there is of kind Failed and carries the id of that fresh backup, if one was made. The set of
 * kept keys runs through both halves, so a kept shared file is neither saved, removed nor
 * overwritten.
 */
#include "gsd/kit/restore.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "core/project_files/project_path.h"
#include "util/hashed_copy.h"
#include "gsd/kit/file_hash.h"
#include "gsd/kit/inventory.h"
#include "gsd/kit/pathsafe.h"
#include "util/json/json.h"
#include "util/text.h"

namespace qb::gsd {

namespace {

namespace fs = std::filesystem;

std::unexpected<RestoreError> error(RestoreError::Kind kind, std::string detail = {},
                                    std::optional<std::string> extra = std::nullopt) {
  return std::unexpected(RestoreError{kind, std::move(detail), std::move(extra)});
}

// ENOTDIR counts too: when a parent in the path is a plain file, nothing can exist below it.
bool missing(int err) {
  return err == ENOENT || err == ENOTDIR;
}

// The note of shared files written after the install, or none.
std::optional<std::map<std::string, std::string>> read_shared_note(const fs::path& folder) {
  // None means there is no proof about the shared files, and restore_backup then keeps all of
  // them. A note that is a link, too large or unparsable is treated like one that was never
  // written.
  const fs::path path = folder / "shared-after.json";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kBackupRecordCap)
    return std::nullopt;
  const std::vector<std::string> name{"shared-after.json"};
  KitFileRead read = read_kit_file(folder, name, kBackupRecordCap);
  if (read.kind != KitFileRead::Kind::Text) return std::nullopt;
  auto note = json::read<std::map<std::string, std::string>>(read.text);
  if (!note) return std::nullopt;
  return std::move(*note);
}

struct Target {
  ParsedKey parsed;
  fs::path root;
  fs::path path;
};

// Parses a file key and joins it under its root; none when any step refuses.
std::optional<Target> resolve_target(const RuntimeKitLocation& location, std::string_view key) {
  auto parsed = parse_file_key(key);
  if (!parsed) return std::nullopt;
  auto parts = project_files::check_relative_path(parsed->relative);
  if (!parts) return std::nullopt;
  auto root = resolve_kit_root(location, parsed->root);
  if (!root) return std::nullopt;
  auto path = resolve_kit_path(*root, *parts);
  if (!path) return std::nullopt;
  return Target{std::move(*parsed), *root, std::move(*path)};
}

// Without a slash, find gives npos and the whole string comes back: "a/b" gives "a", and "a" gives
// "a".
std::string first_part(std::string_view relative) {
  return std::string(relative.substr(0, relative.find('/')));
}

// Holds the parsed key instead of a finished destination, because the path is joined anew just
// before the copy.
struct PlannedCopy {
  std::string key;
  fs::path copy;
  ParsedKey parsed;
  std::string digest;
};

}  // namespace

// The result is meant for comparing, so the two words stand in for a hash. A link is not followed
// and gives "unreadable", as does a folder.
std::string kit_file_fingerprint(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  if (!S_ISREG(st.st_mode)) return "unreadable";
  auto digest = hash_file_hex(path);
  if (!digest) return "unreadable";
  return *digest;
}

CopyFunction overwrite_copy() {
  return [](const fs::path& from, const fs::path& to) {
    return copy_file_hashed(from, to, CopyMode::Overwrite);
  };
}

std::expected<SnapshotRestore, RestoreError> restore_backup(const RuntimeKitLocation& location,
                                                            const BackupRecord& expected,
                                                            const fs::path& backup_folder,
                                                            const fs::path& pre_restore_folder,
                                                            const CopyFunction& copy) {
  if (expected.runtime != location.adapter_id)
    return error(RestoreError::Kind::RuntimeMismatch, expected.runtime, location.adapter_id);
  auto loaded = load_backup(backup_folder);
  if (!loaded) return std::unexpected(loaded.error());
  // The record on disk must equal the one the caller expects in full, so a backup that changed
  // after it was chosen is refused before anything is touched.
  if (!(*loaded == expected)) return error(RestoreError::Kind::RootHashMismatch);
  const BackupRecord& record = *loaded;

  // Shared defaults files.
  const auto note = read_shared_note(backup_folder);
  std::set<std::string> kept;
  std::vector<std::string> kept_shared;
  // Returns an error only for a shared key with an unsafe path. A shared file is free to be
  // restored when the note lists its key with the fingerprint it has now; a file noted as "absent"
  // and still absent passes as well. Otherwise its key goes into kept.
  auto consider_shared = [&](const std::string& key) -> std::optional<RestoreError> {
    auto parsed = parse_file_key(key);
    if (!parsed || parsed->root != "gsd-defaults") return std::nullopt;
    auto target = resolve_target(location, key);
    if (!target) return RestoreError{RestoreError::Kind::UnsafePath, key};
    const std::string now = kit_file_fingerprint(target->path);
    if (note) {
      auto it = note->find(key);
      if (it != note->end() && it->second == now) return std::nullopt;
    }
    kept.insert(key);
    const std::string part = first_part(parsed->relative);
    // Several kept files under one top folder are reported once: "a/x" and "a/y" both give "a".
    if (std::find(kept_shared.begin(), kept_shared.end(), part) == kept_shared.end())
      kept_shared.push_back(part);
    return std::nullopt;
  };
  for (const auto& [key, digest] : record.files)
    if (auto refused = consider_shared(key)) return std::unexpected(*refused);
  for (const auto& key : record.absent)
    if (auto refused = consider_shared(key)) return std::unexpected(*refused);

  // Copies.
  const std::set<std::string> inventory_only(record.inventory_only.begin(),
                                             record.inventory_only.end());
  std::vector<PlannedCopy> copies;
  for (const auto& [key, digest] : record.files) {
    // Keys marked inventory-only are in the backup but are not put back here; put_back in the
    // install code does restore them.
    if (inventory_only.contains(key) || kept.contains(key)) continue;
    auto target = resolve_target(location, key);
    auto key_parts = project_files::check_relative_path(key);
    if (!target || !key_parts) return error(RestoreError::Kind::UnsafePath, key);
    auto copy_path = resolve_kit_path(backup_folder / "files", *key_parts);
    if (!copy_path) return error(RestoreError::Kind::UnsafePath, key);
    struct stat st {};
    if (::lstat(target->path.c_str(), &st) == 0) {
      // Only a regular file may be overwritten. A link or folder at the destination stops the
      // restore while nothing has changed yet.
      if (!S_ISREG(st.st_mode)) return error(RestoreError::Kind::UnsafePath, key);
    } else if (!missing(errno)) {
      return error(RestoreError::Kind::Other,
                   "cannot inspect the destination: " + errno_text(errno));
    } else {
      // The destination does not exist, so this climbs to the nearest ancestor that does and
      // requires a real folder there. With only /h present, /h/c/a/f tests /h/c/a, then /h/c, then
      // /h. A link on the way fails, as lstat does not follow it.
      fs::path ancestor = target->path.parent_path();
      while (true) {
        if (::lstat(ancestor.c_str(), &st) == 0) {
          if (!S_ISDIR(st.st_mode)) return error(RestoreError::Kind::UnsafePath, key);
          break;
        }
        if (!missing(errno))
          return error(RestoreError::Kind::Other,
                       "cannot inspect the destination: " + errno_text(errno));
        // The filesystem root is its own parent, which ends the climb.
        if (ancestor == ancestor.parent_path()) break;
        ancestor = ancestor.parent_path();
      }
    }
    copies.push_back({key, *copy_path, std::move(target->parsed), digest});
  }

  // Deletions.
  std::vector<fs::path> deletions;
  // Keys recorded as absent had no file when the backup was made, so whatever regular file is
  // there now is planned for removal.
  for (const auto& key : record.absent) {
    if (kept.contains(key)) continue;
    auto target = resolve_target(location, key);
    if (!target || !project_files::check_relative_path(key))
      return error(RestoreError::Kind::UnsafePath, key);
    struct stat st {};
    if (::lstat(target->path.c_str(), &st) != 0) {
      if (missing(errno)) continue;
      return error(RestoreError::Kind::Other,
                   "cannot inspect the destination: " + errno_text(errno));
    }
    if (!S_ISREG(st.st_mode)) return error(RestoreError::Kind::UnsafePath, key);
    deletions.push_back(target->path);
  }

  // What the current install owns.
  auto current = take_install_inventory(location, false);
  if (!current) return std::unexpected(to_restore_error(current.error()));
  std::vector<InventoryEntry> current_files;
  // Kept shared files drop out here, before both the backup and the removal loop that use this
  // list.
  for (auto& entry : current->entries)
    if (!kept.contains(entry.key())) current_files.push_back(std::move(entry));

  std::optional<std::string> saved;
  // With nothing to save, no backup is made and saved stays empty, so a later failure carries no
  // id.
  if (!current_files.empty()) {
    auto capture = capture_files(location, current_files);
    if (!capture) return error(RestoreError::Kind::Other, capture.error().message());
    auto made = make_backup({.backups = pre_restore_folder,
                             .runtime = location.adapter_id,
                             .kind = "backup",
                             .version = current->version,
                             .archive = std::nullopt,
                             .capture = std::move(*capture),
                             .created = std::chrono::system_clock::now()});
    if (!made) return error(RestoreError::Kind::Other, made.error().message());
    saved = made->id;
  }
  // Used for every failure from here on, because files may already be gone and the caller needs
  // the id of the backup that still holds them.
  auto failed = [&saved](std::string cause) {
    return error(RestoreError::Kind::Failed, std::move(cause), saved);
  };

  for (const auto& entry : current_files) {
    const std::string key = entry.key();
    auto root = resolve_kit_root(location, entry.root);
    if (!root) return failed(fmt::format("no root for '{}'", key));
    auto path = contained_join(*root, entry.relative_path);
    if (!path) return failed(path.error().message());
    // A file that is already gone counts as removed. The same path can be in both this list and
    // the planned deletions, so the second unlink may find nothing.
    if (::unlink(path->c_str()) != 0 && !missing(errno))
      return failed(fmt::format("cannot remove '{}': {}", key, errno_text(errno)));
  }
  for (const auto& path : deletions)
    if (::unlink(path.c_str()) != 0 && !missing(errno))
      return failed(fmt::format("cannot remove '{}': {}", path.string(), errno_text(errno)));
  std::error_code ec;
  fs::create_directories(location.config_dir, ec);
  if (ec) return failed("cannot create the target: " + ec.message());
  std::vector<fs::path> targets;
  for (const auto& planned : copies) {
    auto root = resolve_kit_root(location, planned.parsed.root);
    if (!root) return failed(fmt::format("no root for '{}'", planned.key));
    // Joined again at the time of use, since the removals above have changed the tree the plan was
    // checked against.
    auto target = contained_join(*root, planned.parsed.relative);
    if (!target) return failed(target.error().message());
    fs::create_directories(target->parent_path(), ec);
    if (ec)
      return failed(
          fmt::format("cannot create the folder for '{}': {}", planned.key, ec.message()));
    auto digest = copy(planned.copy, *target);
    if (!digest)
      return failed(
          fmt::format("cannot restore '{}': {}", planned.key, errno_text(digest.error())));
    // The copy reports the hash of what it handled, so a backup file that no longer matches the
    // record is caught at once.
    if (*digest != planned.digest)
      return failed(fmt::format("'{}' changed while it was being restored", planned.key));
    targets.push_back(std::move(*target));
  }
  // Runs after all copies and reads each target from disk again, so it also notices a target that
  // changed after its own copy. targets and copies share an index because every copy that got this
  // far added one target.
  for (std::size_t i = 0; i < copies.size(); ++i) {
    auto digest = hash_file_hex(targets[i]);
    if (!digest)
      return failed(
          fmt::format("cannot re-check '{}': {}", copies[i].key, errno_text(digest.error())));
    if (*digest != copies[i].digest)
      return failed(
          fmt::format("'{}' does not match its recorded hash after the restore", copies[i].key));
  }
  return SnapshotRestore{record, std::move(kept_shared)};
}

}  // namespace qb::gsd
