/*
 * Works out which files belong to a kit, as a keyed map for one managed entry and as a merged list
 * for a whole install. A managed entry is tied back to its root by path text, inspected with lstat
 * and then walked, and each regular file it finds is charged to counters the caller passes in. The
 * install list gathers the manifest, the owned files, the walked skill folders and the defaults
 * file, and drops duplicates by key at the end. Refused paths and other failures stay separate
 * kinds throughout, because to_restore_error reports only refusals as unsafe paths.
 */
#include "gsd/kit/inventory.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/project_files/project_path.h"
#include "gsd/kit/kit_version.h"
#include "gsd/kit/pathsafe.h"
#include "gsd/kit/validate.h"
#include "util/json/json.h"
#include "util/text.h"

namespace qb::gsd {

namespace {

namespace fs = std::filesystem;

// unique_ptr skips the deleter when opendir returned null, so closedir runs only on an open
// handle, and it runs on early returns too.
struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, CloseDir>;

// ENOTDIR counts as absent as well: when a parent component is a plain file, nothing can exist
// below it.
bool missing(int err) {
  return err == ENOENT || err == ENOTDIR;
}

InventoryOutcome refused(std::string text) {
  return {InventoryOutcome::Kind::Refused, std::move(text)};
}
InventoryOutcome failed(std::string text) {
  return {InventoryOutcome::Kind::Failed, std::move(text)};
}

// Counts the file first and compares afterwards, so with the default limits file 20000 passes and
// file 20001 is refused. The byte total sticks at the maximum instead of wrapping: with 10 bytes
// counted and a size of max - 5, the size exceeds max - 10, so the total becomes max. A wrapped
// total would look small and slip under the limit.
bool add_file(InventoryLimits& limits, std::uint64_t size) {
  limits.files += 1;
  limits.bytes = size > std::numeric_limits<std::uint64_t>::max() - limits.bytes
                     ? std::numeric_limits<std::uint64_t>::max()
                     : limits.bytes + size;
  return limits.files <= limits.max_files && limits.bytes <= limits.max_bytes;
}

std::string limit_text(const ManagedEntry& entry, const InventoryLimits& limits) {
  return fmt::format("{} (more than {} files or {} bytes in a managed subtree)",
                     entry.path.string(), limits.max_files, limits.max_bytes);
}

// Recurses depth first and records entries as it meets them, so a refusal or failure leaves the
// inventory partly filled. The limits are shared by all levels. The origin stays the top entry
// throughout, so a limit message names the managed subtree and not some file deep inside it. Each
// level keeps its directory handle open while its children are walked.
InventoryOutcome walk_managed_folder(const fs::path& folder, const std::string& prefix,
                                     Inventory& inventory, InventoryLimits& limits,
                                     const ManagedEntry& origin) {
  DirPtr dir(::opendir(folder.c_str()));
  if (!dir) return failed(fmt::format("cannot list '{}': {}", folder.string(), errno_text(errno)));
  while (true) {
    // readdir returns null both at the end and on an error, and only an errno cleared beforehand
    // tells the two apart.
    errno = 0;
    const dirent* child = ::readdir(dir.get());
    if (!child) {
      if (errno != 0)
        return failed(fmt::format("cannot list '{}': {}", folder.string(), errno_text(errno)));
      break;
    }
    const std::string name = child->d_name;
    if (name == "." || name == "..") continue;
    // A child with an unusable name is passed over, while the same fault in a managed entry's own
    // path is refused by inventory_managed_entry.
    if (!is_valid_utf8(name) || !project_files::check_relative_path(name)) continue;
    const fs::path path = folder / name;
    struct stat st {};
    // Links are left out here, and so is a child that vanished after it was listed; neither stops
    // the walk.
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    const std::string key = prefix + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      // Only folders and regular files are recorded. Sockets, FIFOs and devices match neither
      // branch and are dropped silently.
      inventory.folders.insert(key);
      InventoryOutcome inner = walk_managed_folder(path, key, inventory, limits, origin);
      if (!inner.ok()) return inner;
    } else if (S_ISREG(st.st_mode)) {
      if (!add_file(limits, static_cast<std::uint64_t>(st.st_size)))
        return refused(limit_text(origin, limits));
      inventory.files[key] = {path, static_cast<std::uint64_t>(st.st_size)};
    }
  }
  return {};
}

InventoryFailure refused_failure(std::string text) {
  return {InventoryFailure::Kind::Refused, std::move(text)};
}
InventoryFailure broken_failure(std::string text) {
  return {InventoryFailure::Kind::Broken, std::move(text)};
}

// The resolver's refusals are refusals; anything else is a broken install.
InventoryFailure resolver_failure(const Error& error) {
  // The kind is read from the wording of the message, so this prefix has to stay in step with the
  // resolver's text. Otherwise its refusals would be reported as broken installs.
  if (error.message().starts_with("refused path")) return refused_failure(error.message());
  return broken_failure(error.message());
}

}  // namespace

// Collects real folders named "gsd-..." from each skills root, labelled with the root they came
// from. The order is whatever readdir gives, so callers must not rely on it. A root that cannot be
// opened adds nothing and raises no error.
std::vector<ManagedEntry> list_kit_skill_folders(const RuntimeKitLocation& location,
                                                 bool include_config_skills) {
  std::vector<std::pair<std::string, fs::path>> roots;
  // A separate skills folder takes precedence: "skills" under the configuration folder is listed
  // only when there is none and the caller asks for it.
  if (location.skills_dir) {
    roots.emplace_back("skills", *location.skills_dir);
  } else if (include_config_skills) {
    roots.emplace_back("config", location.config_dir / "skills");
  }
  if (location.legacy_skills_dir) roots.emplace_back("legacy-skills", *location.legacy_skills_dir);
  std::vector<ManagedEntry> out;
  for (const auto& [label, root] : roots) {
    DirPtr dir(::opendir(root.c_str()));
    if (!dir) continue;
    while (const dirent* child = ::readdir(dir.get())) {
      const std::string name = child->d_name;
      // "gsd-dev-preferences" carries the prefix but is deliberately kept out of the list.
      if (!is_valid_utf8(name) || !name.starts_with("gsd-") || name == "gsd-dev-preferences")
        continue;
      struct stat st {};
      const fs::path path = root / name;
      // lstat describes a link itself, so a link that points to a folder fails S_ISDIR and is not
      // listed.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      out.push_back({label, path, false});
    }
  }
  return out;
}

// Turns the entry's path into a "{label}/{relative path}" key and records what is there. An entry
// that does not exist succeeds and adds nothing. Most refusals carry just the path, or the path
// with the limit note, and leave the "refused path" wording to the caller.
InventoryOutcome inventory_managed_entry(const RuntimeKitLocation& location,
                                         const ManagedEntry& entry, Inventory& inventory,
                                         InventoryLimits& limits) {
  auto base = resolve_kit_root(location, entry.label);
  if (!base) return refused(entry.path.string());
  // This compares text and does not touch the disk. With base /h/.claude, the path
  // /h/.claude/agents gives "agents", while /h/other gives "../other" and is refused.
  const fs::path relative = entry.path.lexically_relative(*base);
  if (relative.empty() || *relative.begin() == "..") return refused(entry.path.string());
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    // A path equal to the root comes out as ".", which leaves no parts, so the root itself is
    // refused as an entry.
    if (part == ".") continue;
    if (!is_valid_utf8(part.string())) return refused(entry.path.string());
    parts.push_back(part.string());
  }
  if (parts.empty()) return refused(entry.path.string());
  const std::string rel = join_components(parts);
  if (!project_files::check_relative_path(rel) || !contained_join(*base, rel))
    return refused(entry.path.string());
  const std::string key = entry.label + "/" + rel;
  struct stat st {};
  if (::lstat(entry.path.c_str(), &st) != 0) {
    const int err = errno;
    if (missing(err)) return {};
    return failed(fmt::format("cannot inspect '{}': {}", entry.path.string(), errno_text(err)));
  }
  if (S_ISLNK(st.st_mode)) return refused(entry.path.string());
  // The entry states what it expects to find, and a folder in place of a file, or the reverse, is
  // refused instead of being recorded as what it turned out to be.
  if (entry.is_file) {
    if (!S_ISREG(st.st_mode)) return refused(entry.path.string());
    if (!add_file(limits, static_cast<std::uint64_t>(st.st_size)))
      return refused(limit_text(entry, limits));
    inventory.files[key] = {entry.path, static_cast<std::uint64_t>(st.st_size)};
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return refused(entry.path.string());
  inventory.folders.insert(key);
  return walk_managed_folder(entry.path, key, inventory, limits, entry);
}

// Gathers candidates from four sources in turn, stops at the first refusal or failure, and merges
// them only at the end. Owned files and a defaults file that are absent are skipped.
std::expected<InstallInventory, InventoryFailure> take_install_inventory(
    const RuntimeKitLocation& location, bool require_manifest) {
  InstallInventory result;
  std::vector<InventoryEntry> found;
  const std::vector<std::string> manifest_name{"gsd-file-manifest.json"};
  const KitFileRead read = read_kit_file(location.config_dir, manifest_name, kManifestFileCap);
  switch (read.kind) {
    // Without a manifest, the caller chooses between NoInstall and carrying on with the other
    // sources, in which case the version stays "unknown".
    case KitFileRead::Kind::Absent:
      if (require_manifest)
        return std::unexpected(InventoryFailure{InventoryFailure::Kind::NoInstall, {}});
      break;
    case KitFileRead::Kind::TooLarge:
      return std::unexpected(broken_failure(
          fmt::format("{} is larger than {} bytes", "gsd-file-manifest.json", kManifestFileCap)));
    case KitFileRead::Kind::Refused:
      return std::unexpected(refused_failure(read.text));
    case KitFileRead::Kind::Unreadable:
      return std::unexpected(broken_failure(read.text));
    case KitFileRead::Kind::Text: {
      auto parsed = json::parse(read.text);
      if (!parsed)
        return std::unexpected(broken_failure("gsd-file-manifest.json is not valid JSON: " +
                                              parsed.error().message()));
      const auto* object = parsed->if_object();
      const auto* files = object ? object->if_contains("files") : nullptr;
      if (!files || !files->is_object())
        return std::unexpected(broken_failure("gsd-file-manifest.json has no files object"));
      // An absent or malformed version is no error; the default "unknown" simply remains.
      if (const auto* version = object->if_contains("version");
          version && version->is_string() && is_plain_version(version->get_string()))
        result.version = std::string(version->get_string());
      for (const auto& member : files->get_object()) {
        const std::string_view raw = member.key();
        auto parts = project_files::check_relative_path(raw);
        if (!parts) return std::unexpected(refused_failure(parts.error()));
        const std::string key = join_components(*parts);
        if (key.starts_with('@'))
          return std::unexpected(refused_failure(
              fmt::format("refused path '{}': a leading @ is reserved for backup roots", key)));
        // A manifest key belongs to the configuration folder unless it starts with the prefix of a
        // separate skills folder. With the prefix "skills/", "skills/gsd-x/a.md" becomes
        // "gsd-x/a.md" under the root "skills". The size test keeps the remainder from being
        // empty.
        InventoryEntry entry{key, "config"};
        if (location.skills_dir && location.skills_prefix &&
            key.starts_with(*location.skills_prefix) &&
            key.size() > location.skills_prefix->size()) {
          const std::string rest = key.substr(location.skills_prefix->size());
          auto rest_parts = project_files::check_relative_path(rest);
          if (!rest_parts) return std::unexpected(refused_failure(rest_parts.error()));
          entry = {rest, "skills"};
        }
        auto root = resolve_kit_root(location, entry.root);
        if (!root) return std::unexpected(refused_failure(fmt::format("refused path '{}'", key)));
        if (auto joined_path = contained_join(*root, entry.relative_path); !joined_path)
          return std::unexpected(resolver_failure(joined_path.error()));
        found.push_back(std::move(entry));
      }
      break;
    }
  }
  for (std::string_view owned : location.owned_files) {
    const std::string name(owned);
    auto joined_path = contained_join(location.config_dir, name);
    if (!joined_path) return std::unexpected(resolver_failure(joined_path.error()));
    struct stat st {};
    if (::lstat(joined_path->c_str(), &st) != 0) {
      const int err = errno;
      if (missing(err)) continue;
      return std::unexpected(
          broken_failure(fmt::format("cannot inspect '{}': {}", name, errno_text(err))));
    }
    if (!S_ISREG(st.st_mode))
      return std::unexpected(
          refused_failure(fmt::format("refused path '{}': not a regular file", name)));
    found.push_back({name, "config"});
  }
  Inventory walked;
  // One budget covers all skill folders together, since the same counters go into every call
  // below.
  InventoryLimits limits = default_inventory_limits();
  for (const ManagedEntry& entry : list_kit_skill_folders(location, false)) {
    InventoryOutcome outcome = inventory_managed_entry(location, entry, walked, limits);
    if (outcome.kind == InventoryOutcome::Kind::Refused)
      return std::unexpected(refused_failure(fmt::format("refused path '{}'", outcome.text)));
    if (outcome.kind == InventoryOutcome::Kind::Failed)
      return std::unexpected(broken_failure(outcome.text));
  }
  for (const auto& [key, file] : walked.files) {
    // Every walked key was built as label, slash, path, so a slash is always found. The split is
    // at the first one: "legacy-skills/gsd-x/a.md" gives "legacy-skills" and "gsd-x/a.md".
    const auto slash = key.find('/');
    const std::string label = key.substr(0, slash);
    if (!is_kit_root_name(label)) continue;
    const std::string rel = key.substr(slash + 1);
    if (auto parts = project_files::check_relative_path(rel); !parts)
      return std::unexpected(refused_failure(parts.error()));
    found.push_back({rel, label});
  }
  if (location.gsd_defaults_file) {
    // The entry keeps only the file name, because its folder is what the "gsd-defaults" root
    // stands for. A name that is not UTF-8 is left out without an error.
    const std::string name = location.gsd_defaults_file->filename().string();
    if (is_valid_utf8(name)) {
      if (auto parts = project_files::check_relative_path(name); !parts)
        return std::unexpected(refused_failure(parts.error()));
      struct stat st {};
      if (::lstat(location.gsd_defaults_file->c_str(), &st) != 0) {
        const int err = errno;
        if (!missing(err))
          return std::unexpected(
              broken_failure(fmt::format("cannot inspect '{}': {}", name, errno_text(err))));
      } else if (!S_ISREG(st.st_mode)) {
        return std::unexpected(
            refused_failure(fmt::format("refused path '{}': not a regular file", name)));
      } else {
        found.push_back({name, "gsd-defaults"});
      }
    }
  }
  std::map<std::string, InventoryEntry> by_key;
  // emplace keeps the first entry for a key, so a skill file listed in the manifest and found
  // again by the walk appears once. The map also puts the result in key order, whatever order
  // readdir gave. std::move is only a cast here, so key() still reads an intact entry.
  for (auto& entry : found) by_key.emplace(entry.key(), std::move(entry));
  for (auto& [key, entry] : by_key) result.entries.push_back(std::move(entry));
  return result;
}

RestoreError to_restore_error(const InventoryFailure& failure) {
  switch (failure.kind) {
    case InventoryFailure::Kind::NoInstall:
      return {RestoreError::Kind::Other, "no GSD install found"};
    case InventoryFailure::Kind::Refused:
      return {RestoreError::Kind::UnsafePath, failure.text};
    case InventoryFailure::Kind::Broken:
      return {RestoreError::Kind::Other, failure.text};
  }
  // Reached only by a value outside the enum; it keeps every path returning an error.
  return {RestoreError::Kind::Other, failure.text};
}

// Takes the folder as given and consults no environment override. The defaults file stays unset
// too, so take_install_inventory skips that source.
RuntimeKitLocation claude_kit_location(const fs::path& config_dir) {
  const RuntimeRow* row = runtime_by_id("claude");
  const RuntimeKitColumns& columns = kit_columns(*row);
  RuntimeKitLocation location;
  location.adapter_id = "claude";
  location.config_dir = config_dir;
  location.owned_files = columns.owned_files;
  location.top_paths = columns.top_paths;
  return location;
}

}  // namespace qb::gsd
