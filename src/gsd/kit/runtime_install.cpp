/*
 * Installs a prepared package into one runtime and brings the earlier state back if the installer
 * or the check after it fails. The installed version and the intent decide first whether to go on;
 * then comes a pre-install backup, and only after that the installer runs. On success,
 * fingerprints of the shared files are noted in the backup folder, where restore_backup looks for
 * them. On failure, put_back uses the same backup to rebuild files and folders and proves the
 * result with a second inventory. Inventory keys and backup keys spell the same file differently,
 * so they are converted before they are compared.
 */
#include "gsd/kit/runtime_install.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "core/project_files/project_path.h"
#include "util/hashed_copy.h"
#include "gsd/kit/archive.h"
#include "gsd/kit/detect.h"
#include "gsd/kit/file_hash.h"
#include "gsd/kit/pathsafe.h"
#include "gsd/kit/restore.h"
#include "gsd/kit/validate.h"
#include "gsd/recovery.h"
#include "log/log.h"
#include "util/json/json.h"
#include "util/text.h"

namespace qb::gsd {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "gsd";
constexpr std::string_view kSwitchOnly = "Switch is only for a GSD newer than the pinned version";

// Counts path parts as slashes plus one, so "a/b/c" is 3. put_back sorts folders by it.
std::size_t depth(std::string_view key) {
  return static_cast<std::size_t>(std::count(key.begin(), key.end(), '/')) + 1;
}

std::string first_part(std::string_view relative) {
  return std::string(relative.substr(0, relative.find('/')));
}

// "gsd-dev-preferences" has the prefix but is not counted as the kit's, so ownership checks under
// the skills roots pass it by.
bool is_kit_skill_name(std::string_view name) {
  return name.starts_with("gsd-") && name != "gsd-dev-preferences";
}

// Lists the places the kit may occupy, each path once and in sorted order, for
// inventory_runtime_kit to walk.
std::vector<ManagedEntry> managed_entries(const RuntimeKitLocation& location) {
  std::vector<ManagedEntry> entries;
  for (std::string_view top : location.top_paths) {
    // A trailing slash in top_paths marks a folder. It is cut from the path and survives only as
    // the last field, which is true for a file.
    const bool folder = top.ends_with('/');
    std::string rel(folder ? top.substr(0, top.size() - 1) : top);
    entries.push_back({"config", location.config_dir / rel, !folder});
  }
  for (auto& skill : list_kit_skill_folders(location, true)) entries.push_back(std::move(skill));
  if (location.gsd_defaults_file)
    entries.push_back({"gsd-defaults", *location.gsd_defaults_file, true});
  // Duplicates are dropped before sorting, so the entry added first wins: a path listed under
  // "config" keeps that label even if the skill listing finds it again.
  std::vector<ManagedEntry> unique;
  std::set<fs::path> seen;
  for (auto& entry : entries)
    if (seen.insert(entry.path).second) unique.push_back(std::move(entry));
  std::sort(unique.begin(), unique.end());
  return unique;
}

// "{label}/{rel}" of the inventory as the file key of the backup grammar.
std::string inventory_to_file_key(std::string_view inventory_key) {
  // Splits at the first slash: "config/agents/a.md" gives the label "config" and the rest
  // "agents/a.md". The key must contain a slash, because npos + 1 wraps to 0 and would yield the
  // whole key twice.
  const auto slash = inventory_key.find('/');
  return file_key(inventory_key.substr(0, slash), inventory_key.substr(slash + 1));
}

// Puts the runtime back to what its pre-install backup recorded.
Result<void> put_back(const RuntimeKitLocation& location, const fs::path& backup_folder) {
  auto loaded = load_backup(backup_folder);
  if (!loaded) return fail(ErrorKind::Io, loaded.error().text());
  const BackupRecord& record = *loaded;
  // The steps below remove kit files and folders the record does not list, which is right only for
  // a snapshot of the state before an install. A backup of kind "backup", such as restore_backup
  // makes, is therefore turned away.
  if (record.kind != "pre-install")
    return fail(ErrorKind::Io, "this is not a pre-install snapshot");
  // Holds only the recorded files that count as the kit's own. It decides what may stay and what
  // the final inventory must show; recorded files outside it are still restored through the plan.
  std::map<std::string, std::string> earlier_files;
  for (const auto& [key, digest] : record.files) {
    auto parsed = parse_file_key(key);
    if (!parsed)
      return fail(ErrorKind::Io, RestoreError{RestoreError::Kind::UnsafePath, key}.text());
    if (is_kit_owned_key(location, parsed->root, parsed->relative)) earlier_files[key] = digest;
  }
  const std::set<std::string> earlier_dirs(record.dirs.begin(), record.dirs.end());
  struct Planned {
    std::string key;
    fs::path copy;
    fs::path target;
    std::string digest;
  };
  // Every key is resolved to its backup copy and its target before the first unlink, so a bad key
  // ends the call with the runtime untouched.
  std::vector<Planned> plan;
  for (const auto& [key, digest] : record.files) {
    auto parts = project_files::check_relative_path(key);
    if (!parts)
      return fail(ErrorKind::Io, RestoreError{RestoreError::Kind::UnsafePath, key}.text());
    auto copy = resolve_kit_path(backup_folder / "files", *parts);
    if (!copy) return fail(ErrorKind::Io, RestoreError{RestoreError::Kind::UnsafePath, key}.text());
    ASSIGN_OR_RETURN(fs::path target, key_to_runtime_path(location, key));
    plan.push_back({key, *copy, target, digest});
  }
  ASSIGN_OR_RETURN(Inventory now, inventory_runtime_kit(location, InventoryLimits{}));
  for (const auto& [inventory_key, file] : now.files) {
    const std::string key = inventory_to_file_key(inventory_key);
    // Files from the earlier state stay for now, even if their content changed; the copy loop
    // below compares and replaces them.
    if (earlier_files.contains(key)) continue;
    if (::unlink(file.path.c_str()) != 0 && errno != ENOENT)
      return fail(ErrorKind::Io, fmt::format("cannot remove '{}': {}", key, errno_text(errno)));
  }
  std::vector<std::string> extra_dirs;
  for (const auto& folder : now.folders)
    if (!earlier_dirs.contains(folder)) extra_dirs.push_back(folder);
  // Larger depth first, so "a/b/c" is removed before "a/b". The name breaks ties, which makes the
  // order the same on each run.
  std::sort(extra_dirs.begin(), extra_dirs.end(), [](const std::string& a, const std::string& b) {
    if (depth(a) != depth(b)) return depth(a) > depth(b);
    return a > b;
  });
  for (const auto& folder : extra_dirs) {
    auto parsed = parse_folder_key(folder);
    // A key that does not parse leaves root empty too, so the single test of root below also
    // guards the later use of parsed.
    auto root = parsed ? resolve_kit_root(location, parsed->root) : std::nullopt;
    if (!root)
      return fail(ErrorKind::Io, fmt::format("cannot remove the folder '{}': no root", folder));
    auto path = contained_join(*root, parsed->relative);
    if (!path) return fail(ErrorKind::Io, path.error().message());
    // Deepest first, so a kit folder is empty by now; one that still holds
    // something the walk passed over (a link) is not emptied by force.
    std::error_code ec;
    // remove deletes a folder only when it is empty and reports an error otherwise, which ends the
    // restore. A folder that is already gone is no error.
    fs::remove(*path, ec);
    if (ec)
      return fail(ErrorKind::Io,
                  fmt::format("cannot remove the folder '{}': {}", folder, ec.message()));
  }
  std::vector<std::string> make_dirs(earlier_dirs.begin(), earlier_dirs.end());
  std::sort(make_dirs.begin(), make_dirs.end(), [](const std::string& a, const std::string& b) {
    if (depth(a) != depth(b)) return depth(a) < depth(b);
    return a < b;
  });
  // Restores folders in their own right, since one that was empty before the install has no file
  // whose copy would bring it back. Parents come before children.
  for (const auto& folder : make_dirs) {
    auto parsed = parse_folder_key(folder);
    auto root = parsed ? resolve_kit_root(location, parsed->root) : std::nullopt;
    if (!root) return fail(ErrorKind::Io, fmt::format("refused path '{}'", folder));
    ASSIGN_OR_RETURN(fs::path path, contained_join(*root, parsed->relative));
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec)
      return fail(ErrorKind::Io,
                  fmt::format("cannot create the folder '{}': {}", folder, ec.message()));
  }
  for (const auto& planned : plan) {
    struct stat st {};
    // A regular file that already has the recorded hash is not rewritten. One that cannot be
    // hashed goes on to the copy.
    if (::lstat(planned.target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      auto current = hash_file_hex(planned.target);
      if (current && *current == planned.digest) continue;
    }
    std::error_code ec;
    // Needed for files whose folder is not among the recorded ones.
    fs::create_directories(planned.target.parent_path(), ec);
    if (ec)
      return fail(ErrorKind::Io,
                  fmt::format("cannot create the folder for '{}': {}", planned.key, ec.message()));
    auto copied = copy_file_hashed(planned.copy, planned.target, CopyMode::Overwrite);
    if (!copied)
      return fail(ErrorKind::Io,
                  fmt::format("cannot restore '{}': {}", planned.key, errno_text(copied.error())));
    // The backup copy itself may have changed, so the hash of the copied bytes must match the
    // record.
    if (*copied != planned.digest)
      return fail(ErrorKind::Io,
                  fmt::format("'{}' changed while it was being restored", planned.key));
  }
  // A fresh inventory is compared with the record in both directions: what is found must have been
  // recorded, and what was recorded must be found. One direction alone would miss either leftovers
  // or losses.
  ASSIGN_OR_RETURN(Inventory after, inventory_runtime_kit(location, InventoryLimits{}));
  std::set<std::string> found_files;
  for (const auto& [inventory_key, file] : after.files) {
    const std::string key = inventory_to_file_key(inventory_key);
    auto digest = hash_file_hex(file.path);
    if (!digest)
      return fail(ErrorKind::Io,
                  fmt::format("cannot read '{}': {}", key, errno_text(digest.error())));
    if (!earlier_files.contains(key))
      return fail(ErrorKind::Io,
                  fmt::format("'{}' was not in the earlier state and is still there", key));
    // at cannot throw here, because the check above has returned for keys that are not in the map.
    if (*digest != earlier_files.at(key))
      return fail(ErrorKind::Io,
                  fmt::format("'{}' does not match its earlier content after the restore", key));
    found_files.insert(key);
  }
  for (const auto& folder : earlier_dirs)
    if (!after.folders.contains(folder))
      return fail(ErrorKind::Io,
                  fmt::format("the folder '{}' is missing after the restore", folder));
  for (const auto& folder : after.folders)
    if (!earlier_dirs.contains(folder))
      return fail(
          ErrorKind::Io,
          fmt::format("the folder '{}' was not in the earlier state and is still there", folder));
  // The loop over found files cannot notice a file that is gone, so the recorded keys are checked
  // against the ones it collected.
  for (const auto& [key, digest] : earlier_files)
    if (!found_files.contains(key))
      return fail(ErrorKind::Io, fmt::format("'{}' is missing after the restore", key));
  // Planned files that are not the kit's own are checked against the record too.
  for (const auto& planned : plan) {
    if (earlier_files.contains(planned.key)) continue;
    auto digest = hash_file_hex(planned.target);
    if (!digest)
      return fail(ErrorKind::Io,
                  fmt::format("cannot re-check '{}': {}", planned.key, errno_text(digest.error())));
    if (*digest != planned.digest)
      return fail(ErrorKind::Io, fmt::format("'{}' does not match its earlier content after the "
                                             "restore",
                                             planned.key));
  }
  return {};
}

// Writes down how the shared files look right after a successful install. Failures are only
// logged, as the install stands either way; without the note, restore_backup keeps the shared
// files as they are.
void write_shared_note(const RuntimeKitLocation& location, const fs::path& backup_folder) {
  auto record = read_backup_record(backup_folder);
  if (!record) {
    QB_WARN(kTarget, fmt::format("gsd install: could not note the shared files for {}: {}",
                                 location.adapter_id, record.error().text()));
    return;
  }
  // Absent keys are included, so a shared file the installer created is noted as well and can
  // later be recognised as unchanged.
  std::vector<std::string> keys;
  for (const auto& [key, digest] : record->files) keys.push_back(key);
  keys.insert(keys.end(), record->absent.begin(), record->absent.end());
  std::string text = "{";
  bool first = true;
  for (const auto& key : keys) {
    auto parsed = parse_file_key(key);
    if (!parsed || parsed->root != "gsd-defaults") continue;
    auto path = key_to_runtime_path(location, key);
    // Gives up before anything is written, so a partial note never reaches the disk.
    if (!path) {
      QB_WARN(kTarget, fmt::format("gsd install: could not note the shared files for {}: {}",
                                   location.adapter_id, path.error().message()));
      return;
    }
    text += first ? "" : ",";
    first = false;
    json::append_string(text, key);
    text += ":";
    // The fingerprint is of the file as it is now, not the digest in the record, which describes
    // the time before the install. A file that does not exist is noted as "absent".
    json::append_string(text, kit_file_fingerprint(*path));
  }
  text += "}";
  // The file name has to match the one read_shared_note opens. With no shared keys the note is an
  // empty object.
  if (auto written = write_file_atomic(backup_folder / "shared-after.json", text); !written) {
    std::string message = written.error().message();
    // The note's own wording for a failed write.
    if (auto colon = message.find(": "); colon != std::string::npos)
      message = "cannot write the shared-file note: " + message.substr(colon + 2);
    QB_WARN(kTarget, fmt::format("gsd install: could not note the shared files for {}: {}",
                                 location.adapter_id, message));
  }
}

}  // namespace

// Decides by root and leading path parts alone, without looking at the disk, so it also works for
// files that no longer exist.
bool is_kit_owned_key(const RuntimeKitLocation& location, std::string_view root,
                      std::string_view relative) {
  const std::string first = first_part(relative);
  if (root == "config") {
    for (std::string_view top : location.top_paths) {
      // Only the first part is compared, so everything below a top folder belongs to the kit:
      // "agents/" covers "agents/x/y.md".
      std::string_view name = top.ends_with('/') ? top.substr(0, top.size() - 1) : top;
      if (name == first) return true;
    }
    // Without a separate skills folder, skills sit under "skills" in the config root, next to
    // skills that are not the kit's, so the next part of the path decides.
    if (!location.skills_dir && first == "skills") {
      // For "skills/gsd-plan/a.md" the rest is "gsd-plan/a.md", and "gsd-plan" is tested. For a
      // bare "skills" the start would be 7 in a string of 6, where substr throws; min makes it 6,
      // and the empty rest is not a kit name.
      const auto rest = relative.substr(std::min(relative.size(), first.size() + 1));
      return is_kit_skill_name(first_part(rest));
    }
    return false;
  }
  if (root == "skills" || root == "legacy-skills") return is_kit_skill_name(first);
  return root == "gsd-defaults";
}

// Gives the place of a backup key in this runtime. A key that does not parse, or whose root this
// location lacks, is refused with the same message, and an escape from the root is left to
// contained_join to report.
Result<fs::path> key_to_runtime_path(const RuntimeKitLocation& location, std::string_view key) {
  auto parsed = parse_file_key(key);
  if (!parsed) return fail(ErrorKind::InvalidInput, fmt::format("refused path '{}'", key));
  auto root = resolve_kit_root(location, parsed->root);
  if (!root) return fail(ErrorKind::InvalidInput, fmt::format("refused path '{}'", key));
  return contained_join(*root, parsed->relative);
}

// All managed entries add to one inventory. The first that fails discards what was gathered, so
// callers never act on a partial listing.
Result<Inventory> inventory_runtime_kit(const RuntimeKitLocation& location,
                                        InventoryLimits limits) {
  Inventory inventory;
  for (const ManagedEntry& entry : managed_entries(location)) {
    InventoryOutcome outcome = inventory_managed_entry(location, entry, inventory, limits);
    if (!outcome.ok()) return fail(ErrorKind::Io, outcome.text);
  }
  return inventory;
}

// Runs the whole install for one runtime. Refusals and AlreadyIntact come before any write, a
// backup failure comes before the installer runs, and only an installer or validation failure
// leads to a restore.
RuntimeInstallResult install_into_runtime(const RuntimeInstallRequest& request) {
  using namespace runtime_install;
  const RuntimeKitLocation& location = request.location;
  const std::string& runtime = location.adapter_id;
  auto report = [&](GsdProgressStep step, bool done) {
    if (request.progress) request.progress(step, done);
  };
  if (!request.installer_flag)
    return Refused{"GSD has no runtime for this agent", GsdFailureCode::Unknown};
  const std::string pinned = request.package.version;
  const std::optional<std::string> installed = installed_kit_version(location);
  // Switch replaces a newer version, so it has nothing to work on when no version is found.
  if (!installed && request.intent == InstallIntent::Switch)
    return Refused{std::string(kSwitchOnly), GsdFailureCode::Unknown};
  if (installed) {
    // Switch goes on only from a newer version. The other intents stop at a newer one, stop at a
    // matching one that validates, and go on in the remaining cases, such as an older version.
    const Comparison comparison = compare_with_pin(installed, pinned);
    if (request.intent == InstallIntent::Switch) {
      if (comparison != Comparison::Newer)
        return Refused{std::string(kSwitchOnly), GsdFailureCode::Unknown};
    } else if (comparison == Comparison::Matches) {
      // A matching version number alone is not enough: if the files do not validate, the run falls
      // through and installs again.
      auto valid = validate_kit_install(location, pinned, false);
      if (valid) return AlreadyIntact{};
      log_install_note(fmt::format("{} is at the pin but not intact ({}); installing again",
                                   runtime, valid.error().message()));
    } else if (comparison == Comparison::Newer) {
      return Refused{fmt::format("GSD {} is newer than the pinned {}", *installed, pinned),
                     GsdFailureCode::NewerThanPin};
    }
  }

  // The pre-install backup, also for a fresh install: it records which kit
  // files existed, so a failed install can remove what the installer made.
  if (installed) report(GsdProgressStep::BackingUp, false);
  // A fresh install still needs a version for its backup record, and "none" stands in for it.
  const std::string version = installed.value_or("none");
  const fs::path backups = request.backups / runtime;
  auto backup_failed = [&](const std::string& error) -> RuntimeInstallResult {
    log_install_note(fmt::format("backup failed for {}: {}", runtime, error));
    return Failed{"the backup could not be made: " + error, GsdFailureCode::Backup, true};
  };
  // Stays empty when nothing is installed or the cache has no archive for that version; the backup
  // is then made without a reference.
  std::optional<CachedArchiveRef> archive;
  if (installed) {
    if (auto cached = read_cached_archive(request.package.archive_cache, *installed))
      archive = CachedArchiveRef{cached_archive_path(request.package.archive_cache, *installed),
                                 cached->integrity};
  }
  if (auto checked = check_backup_version(version); !checked)
    return backup_failed(checked.error().message());
  // Two views are gathered: managed is a walk of the places the kit may occupy, current is the
  // inventory of the install. The backup needs their union, so that put_back can tell old files
  // from those the installer adds.
  auto managed = inventory_runtime_kit(location, default_inventory_limits());
  if (!managed) return backup_failed(managed.error().message());
  auto current = take_install_inventory(location, false);
  if (!current) return backup_failed(to_restore_error(current.error()).text());
  auto captured = capture_files(location, current->entries);
  if (!captured) return backup_failed(captured.error().message());
  BackupCapture capture;
  std::set<std::string> captured_keys;
  std::vector<std::string> absent;
  // A file the install inventory names may be gone from disk. It is then recorded as absent
  // instead of being handed to make_backup to copy.
  for (auto& [key, path] : captured->files) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      captured_keys.insert(key);
      capture.files.emplace_back(key, path);
    } else {
      absent.push_back(key);
    }
  }
  // Files that only the walk found are backed up too, but marked inventory-only. put_back restores
  // them after a failed install, while restore_backup leaves them out.
  for (const auto& [inventory_key, file] : managed->files) {
    const std::string key = inventory_to_file_key(inventory_key);
    if (captured_keys.contains(key)) continue;
    captured_keys.insert(key);
    capture.files.emplace_back(key, file.path);
    capture.inventory_only.push_back(key);
  }
  // Owned files that were not captured are recorded as absent, so a later restore knows to remove
  // them if the installer creates them.
  for (std::string_view owned : location.owned_files)
    if (!captured_keys.contains(std::string(owned))) absent.emplace_back(owned);
  if (location.gsd_defaults_file) {
    const std::string key =
        file_key("gsd-defaults", location.gsd_defaults_file->filename().string());
    if (!captured_keys.contains(key)) absent.push_back(key);
  }
  // One key can arrive twice, for example an owned file that the install inventory names but the
  // disk lacks. The first is kept and the order stays.
  for (auto& key : absent)
    if (std::find(capture.absent.begin(), capture.absent.end(), key) == capture.absent.end())
      capture.absent.push_back(std::move(key));
  // put_back treats a kit folder outside this list as made by the installer and removes it, so the
  // list must be taken before the installer runs.
  capture.dirs.assign(managed->folders.begin(), managed->folders.end());
  auto made = make_backup({.backups = backups,
                           .runtime = runtime,
                           .kind = "pre-install",
                           .version = version,
                           .archive = archive,
                           .capture = std::move(capture),
                           .created = std::chrono::system_clock::now()});
  if (!made) return backup_failed(made.error().message());
  // Looked up before the installer runs, because put_back and the shared note both need this
  // folder and there would be no way back without it.
  auto backup_folder = find_backup_folder(request.backups, runtime, made->id);
  if (!backup_folder) {
    log_install_note("the snapshot folder was not found after it was written");
    return Failed{"the backup could not be found after it was made", GsdFailureCode::Backup, true};
  }
  if (installed) report(GsdProgressStep::BackingUp, true);
  log_install_note(fmt::format("backed up {} (version {}) as {}", runtime, version, made->id));

  report(GsdProgressStep::Installing, false);
  std::optional<std::string> problem;
  const std::vector<std::string> args{std::string(*request.installer_flag), "--global"};
  // Validation runs only if the installer reports success, and its failure counts the same: either
  // one sets problem and leads to the restore.
  if (auto ran = request.installer(request.package.node, request.package.package_dir, args,
                                   location.config_dir);
      !ran) {
    problem = "the installer failed: " + ran.error().message();
  } else if (auto valid = validate_kit_install(location, pinned, true); !valid) {
    problem = "the installed result did not validate: " + valid.error().message();
  }
  if (!problem) {
    // Written straight after the install, so that later edits to the shared files show up as a
    // difference from the note.
    write_shared_note(location, *backup_folder);
    report(GsdProgressStep::Installing, true);
    log_install_note(fmt::format("installed version {} for {}", pinned, runtime));
    return Installed{pinned};
  }
  log_install_note(fmt::format("{} failed: {}", runtime, *problem));
  report(GsdProgressStep::Restoring, false);
  auto restored = put_back(location, *backup_folder);
  // Reported as done even when put_back failed; the result returned below tells the two apart.
  report(GsdProgressStep::Restoring, true);
  if (restored) return Failed{*problem, GsdFailureCode::Installer, true};
  log_install_note(fmt::format("restore failed for {}: {}", runtime, restored.error().message()));
  // Carries both causes: the problem that started the restore and the error that stopped it. The
  // flag is false here, whereas it is true where the backup failed before the installer ran or the
  // earlier state was put back.
  return Failed{*problem, GsdFailureCode::NotRestored, false, restored.error().message()};
}

}  // namespace qb::gsd
