/*
 * Checks an installed kit by reading gsd-core/VERSION, then gsd-file-manifest.json, then looking
 * on disk for the files the manifest names. Both texts come through read_kit_text_file, which caps
 * their size, and the manifest is read only once VERSION matches the expected version. Each
 * manifest key must pass the relative path check before it is resolved under the config folder or,
 * when it carries the skills prefix, under the skills folder. The first failure ends the check
 * with a Conflict error.
 */
#include "gsd/kit/validate.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "core/project_files/project_path.h"
#include "gsd/kit/file_hash.h"
#include "gsd/kit/pathsafe.h"
#include "util/json/parse.h"
#include "util/text.h"

namespace qb::gsd {

namespace {

namespace fs = std::filesystem;

Error invalid(std::string message) {
  return Error(ErrorKind::Conflict, std::move(message));
}

}  // namespace

// Absence is a success holding an empty optional, so the caller must test both layers;
// validate_kit_install turns the inner one into its own message for each file.
Result<std::optional<std::string>> read_kit_text_file(const fs::path& folder, std::string_view name,
                                                      std::uint64_t cap) {
  auto components = project_files::check_relative_path(name);
  if (!components) return std::unexpected(invalid(components.error()));
  KitFileRead read = read_kit_file(folder, *components, cap);
  switch (read.kind) {
    case KitFileRead::Kind::Text:
      return std::optional<std::string>(std::move(read.text));
    case KitFileRead::Kind::Absent:
      return std::optional<std::string>();
    case KitFileRead::Kind::TooLarge:
      return std::unexpected(invalid(fmt::format("'{}' is too large", name)));
    case KitFileRead::Kind::Refused:
    case KitFileRead::Kind::Unreadable:
      break;
  }
  // For a refused or unreadable file, read.text carries the reader's message instead of file
  // content.
  return std::unexpected(invalid(std::move(read.text)));
}

Result<void> validate_kit_install(const RuntimeKitLocation& location, std::string_view expected,
                                  bool check_hashes) {
  const fs::path& config = location.config_dir;
  ASSIGN_OR_RETURN(auto version, read_kit_text_file(config, "gsd-core/VERSION", kVersionFileCap));
  if (!version) return std::unexpected(invalid("the install has no gsd-core/VERSION"));
  // Trimming lets a VERSION of "1.19.0" plus a newline equal the expected "1.19.0"; the comparison
  // is otherwise exact.
  const std::string_view found = trim_white_space(*version);
  if (found != expected)
    return std::unexpected(
        invalid(fmt::format("installed VERSION is '{}', expected '{}'", found, expected)));

  ASSIGN_OR_RETURN(auto manifest_text,
                   read_kit_text_file(config, "gsd-file-manifest.json", kManifestFileCap));
  if (!manifest_text)
    return std::unexpected(invalid("the install wrote no gsd-file-manifest.json"));
  auto manifest = json::parse(*manifest_text);
  if (!manifest)
    return std::unexpected(invalid(
        fmt::format("gsd-file-manifest.json is not valid JSON: {}", manifest.error().message())));

  const boost::json::object* top = manifest->if_object();
  // A manifest without a string "version" passes this step; one that names a different version
  // fails. A top level that is not an object falls through to the "no files object" error below.
  if (top) {
    if (const auto* v = top->if_contains("version"); v && v->is_string()) {
      const std::string_view named(v->get_string());
      if (named != expected)
        return std::unexpected(invalid(
            fmt::format("the manifest names version '{}', expected '{}'", named, expected)));
    }
  }
  const boost::json::value* files_value = top ? top->if_contains("files") : nullptr;
  const boost::json::object* files = files_value ? files_value->if_object() : nullptr;
  if (!files) return std::unexpected(invalid("gsd-file-manifest.json has no files object"));
  if (files->empty()) return std::unexpected(invalid("gsd-file-manifest.json lists no files"));

  // These pointers refer into the parsed manifest, which must stay alive and unmodified until the
  // loop ends.
  std::vector<const boost::json::key_value_pair*> entries;
  entries.reserve(files->size());
  for (const auto& entry : *files) entries.push_back(&entry);
  // Sorting by key makes the failure that is reported first independent of the order in which the
  // manifest lists its files.
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });

  for (const auto* entry : entries) {
    const std::string key(entry->key());
    if (!entry->value().is_string())
      return std::unexpected(invalid(fmt::format("manifest entry '{}' has no hash", key)));
    auto components = project_files::check_relative_path(key);
    if (!components) return std::unexpected(invalid(components.error()));

    fs::path root = config;
    std::vector<std::string> rel = *components;
    if (location.skills_dir && location.skills_prefix) {
      std::string normalised = key;
      std::replace(normalised.begin(), normalised.end(), '\\', '/');
      const std::string& prefix = *location.skills_prefix;
      // With prefix "skills/", the key "skills/a/b.md" becomes "a/b.md" under skills_dir. A key
      // equal to the bare prefix has no remainder and stays under the config folder. Backslashes
      // are normalised for this match and its remainder; other keys keep the components checked
      // above.
      if (normalised.size() > prefix.size() && normalised.starts_with(prefix)) {
        auto rest = project_files::check_relative_path(normalised.substr(prefix.size()));
        if (!rest) return std::unexpected(invalid(rest.error()));
        root = *location.skills_dir;
        rel = std::move(*rest);
      }
    }
    auto resolved = resolve_kit_path(root, rel);
    if (!resolved) return std::unexpected(invalid(resolved.error().message));

    struct stat st {};
    // lstat does not follow a final symbolic link, so a link standing in for an installed file
    // fails the regular-file test even when its target is a regular file.
    if (::lstat(resolved->c_str(), &st) != 0)
      return std::unexpected(invalid(fmt::format("installed file '{}' is missing", key)));
    if (!S_ISREG(st.st_mode))
      return std::unexpected(invalid(fmt::format("installed '{}' is not a regular file", key)));
    // Without hashes, presence and file type are still checked for each entry.
    if (!check_hashes) continue;
    auto digest = hash_file_hex(*resolved);
    if (!digest)
      return std::unexpected(
          invalid(fmt::format("cannot read '{}': {}", key, errno_text(digest.error()))));
    if (*digest != std::string_view(entry->value().get_string()))
      return std::unexpected(
          invalid(fmt::format("installed file '{}' does not match its manifest hash", key)));
  }
  return {};
}

}  // namespace qb::gsd
