/*
 * Copies kit files into a new backup folder, describes them in backup.json, and checks such a
 * folder before its record is handed out. make_backup takes pairs of key and source path, copies
 * and hashes each file, and writes the record last. load_backup goes the other way: it parses the
 * record, checks its names, hashes the copies and compares the root hash. Both rely on the same
 * key format and on backup_root_hash, so a change to either affects backups already on disk.
 */
#include "gsd/kit/backup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <memory>

#include "core/project_files/project_path.h"
#include "gsd/kit/archive.h"
#include "gsd/kit/file_hash.h"
#include "gsd/kit/pathsafe.h"
#include "util/json/json.h"
#include "util/text.h"
#include "util/uuid.h"

namespace qb::gsd {

namespace {

namespace fs = std::filesystem;

// The root names a key may use. resolve_kit_root has a branch for each of them, so a name added
// here needs one there too.
constexpr std::array<std::string_view, 4> kRootNames = {"config", "skills", "legacy-skills",
                                                        "gsd-defaults"};

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return hex_lower({reinterpret_cast<const char*>(digest), length});
}

std::unexpected<RestoreError> restore_error(RestoreError::Kind kind, std::string detail = {},
                                            std::optional<std::string> extra = std::nullopt) {
  return std::unexpected(RestoreError{kind, std::move(detail), std::move(extra)});
}

// Gives the compact form for folder names and the long one for created_at. Seven milliseconds
// after 03:04:05 on 2 January 2024 is "20240102T030405007Z" or "2024-01-02T03:04:05.007Z".
std::string utc_text(std::chrono::system_clock::time_point at, bool compact) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. One
  // millisecond before the epoch gives second 0 and -1, corrected here to second -1 and 999.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, compact ? "%Y%m%dT%H%M%S" : "%Y-%m-%dT%H:%M:%S", &tm);
  if (compact) return fmt::format("{}{:03}Z", buffer, millis);
  return fmt::format("{}.{:03}Z", buffer, millis);
}

bool is_plain_dir(const struct stat& st) {
  return S_ISDIR(st.st_mode);
}

// Writes its own leading comma, so it must follow another member of the object. An empty list
// leaves no trace in the text, not even its name.
void append_list(std::string& out, std::string_view name, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += ",\n  ";
  json::append_string(out, name);
  out += ": [";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    json::append_string(out, items[i]);
  }
  out += "\n  ]";
}

// Keeps the order of first appearance, which matters because the root hash takes the lists in
// order.
void push_unique(std::vector<std::string>& list, const std::string& item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

}  // namespace

bool is_kit_root_name(std::string_view root) {
  return std::find(kRootNames.begin(), kRootNames.end(), root) != kRootNames.end();
}

// Gives nullopt for an unknown name and for a location without a defaults file. "gsd-defaults"
// stands for the folder that holds that file, so the file's own name belongs in the relative part
// of the key.
std::optional<fs::path> resolve_kit_root(const RuntimeKitLocation& location,
                                         std::string_view root) {
  if (root == "config") return location.config_dir;
  if (root == "skills") return location.skills_dir;
  if (root == "legacy-skills") return location.legacy_skills_dir;
  if (root == "gsd-defaults" && location.gsd_defaults_file)
    return location.gsd_defaults_file->parent_path();
  return std::nullopt;
}

// Files under config keep their bare path and other roots get a prefix: "a/b" under config stays
// "a/b", while under skills it becomes "@skills/a/b".
std::string file_key(std::string_view root, std::string_view relative) {
  if (root == "config") return std::string(relative);
  return fmt::format("@{}/{}", root, relative);
}

// The inverse of file_key. "@config/x" is refused so that a config file has one spelling only, and
// "@skills" is refused for want of a slash. The relative part is not checked here and can be
// empty; load_backup passes it through check_relative_path.
std::optional<ParsedKey> parse_file_key(std::string_view key) {
  if (!key.starts_with('@')) return ParsedKey{"config", std::string(key)};
  const auto slash = key.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view root = key.substr(1, slash - 1);
  if (root == "config" || !is_kit_root_name(root)) return std::nullopt;
  return ParsedKey{std::string(root), std::string(key.substr(slash + 1))};
}

// Folder keys have no "@" and name the root in each case, config included: "config/a" gives the
// root config and the path "a".
std::optional<ParsedKey> parse_folder_key(std::string_view key) {
  const auto slash = key.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view root = key.substr(0, slash);
  if (!is_kit_root_name(root)) return std::nullopt;
  return ParsedKey{std::string(root), std::string(key.substr(slash + 1))};
}

// The meaning of detail and extra depends on kind. They are the two runtimes for RuntimeMismatch,
// while for Failed they are the cause and the id of the backup that holds the earlier state.
// Without that id the Failed message does not speak of a saved state.
std::string RestoreError::text() const {
  switch (kind) {
    case Kind::HashMismatch:
      return fmt::format("backup file '{}' does not match its recorded hash", detail);
    case Kind::RootHashMismatch:
      return "backup record does not match its recorded root hash";
    case Kind::Incomplete:
      return "backup is incomplete: a recorded file is missing";
    case Kind::UnsafePath:
      return fmt::format("refused unsafe backup path '{}'", detail);
    case Kind::Failed:
      if (extra)
        return fmt::format(
            "restore failed after changes began ({}); the state before the revert is saved as "
            "backup '{}'",
            detail, *extra);
      return fmt::format("restore failed ({})", detail);
    case Kind::RuntimeMismatch:
      return fmt::format("this backup was made for {}, so it cannot be restored onto {}", detail,
                         extra.value_or(""));
    case Kind::Other:
      return detail;
  }
  return detail;
}

// Writes the members in a fixed order, with strings escaped by append_string. The root hash is
// taken from the fields and not from this text, so the layout can change without touching it, but
// the member names must stay those that json::read expects.
std::string backup_record_text(const BackupRecord& record) {
  std::string out = fmt::format("{{\n  \"schema\": {},\n  \"id\": ", record.schema);
  json::append_string(out, record.id);
  out += ",\n  \"version\": ";
  json::append_string(out, record.version);
  out += ",\n  \"createdAt\": ";
  json::append_string(out, record.created_at);
  out += ",\n  \"files\": {";
  bool first = true;
  for (const auto& [key, digest] : record.files) {
    out += first ? "\n    " : ",\n    ";
    first = false;
    json::append_string(out, key);
    out += ": ";
    json::append_string(out, digest);
  }
  // first is still true when there were no files, and the object then closes on the same line as
  // "{}".
  out += first ? "}" : "\n  }";
  out += ",\n  \"rootHash\": ";
  json::append_string(out, record.root_hash);
  out += ",\n  \"tarball\": ";
  if (record.tarball) {
    out += "{\n    \"file\": ";
    json::append_string(out, record.tarball->file);
    out += ",\n    \"integrity\": ";
    json::append_string(out, record.tarball->integrity);
    out += ",\n    \"sha256\": ";
    json::append_string(out, record.tarball->sha256);
    out += "\n  }";
  } else {
    out += "null";
  }
  out += ",\n  \"runtime\": ";
  json::append_string(out, record.runtime);
  out += ",\n  \"kind\": ";
  json::append_string(out, record.kind);
  append_list(out, "absent", record.absent);
  append_list(out, "inventoryOnly", record.inventory_only);
  append_list(out, "dirs", record.dirs);
  out += "\n}";
  return out;
}

// Hashes one line per entry rather than the JSON text. The id, version and created_at do not
// enter; load_backup compares the id with the folder name instead. Order, labels and separators
// are all part of the stored format.
std::string backup_root_hash(const BackupRecord& record) {
  std::string input;
  // A NUL separates the fields and a newline ends the entry. Without the separator, "ab" with "c"
  // and "a" with "bc" would give the same input.
  auto line = [&input](std::initializer_list<std::string_view> fields) {
    bool first = true;
    for (std::string_view f : fields) {
      if (!first) input += '\0';
      first = false;
      input += f;
    }
    input += '\n';
  };
  for (const auto& [key, digest] : record.files) line({key, digest});
  if (record.tarball) line({"tarball", record.tarball->sha256, record.tarball->integrity});
  // The runtime "claude" and the kind "backup" add no line. Adding one for them would change the
  // hash of each record with these values, and load_backup would refuse those already stored.
  if (record.runtime != "claude") line({"runtime", record.runtime});
  if (record.kind != "backup") line({"kind", record.kind});
  // The label in front keeps the lists apart, so moving a key from one list to another changes the
  // hash.
  for (const auto& entry : record.absent) line({"absent", entry});
  for (const auto& entry : record.inventory_only) line({"inventory-only", entry});
  for (const auto& entry : record.dirs) line({"dir", entry});
  return sha256_hex(input);
}

// Only reads and parses; schema, id, paths and hashes are left to load_backup. A missing folder or
// record is Incomplete, while one of the wrong file type is UnsafePath. lstat does not follow a
// link in the last component, so a symbolic link counts as the wrong type.
std::expected<BackupRecord, RestoreError> read_backup_record(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return restore_error(RestoreError::Kind::Incomplete);
    return restore_error(RestoreError::Kind::Other,
                         "cannot inspect the backup: " + errno_text(err));
  }
  if (!is_plain_dir(st)) return restore_error(RestoreError::Kind::UnsafePath, folder.string());
  const fs::path record_path = folder / "backup.json";
  if (::lstat(record_path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return restore_error(RestoreError::Kind::Incomplete);
    return restore_error(RestoreError::Kind::Other,
                         "cannot inspect backup.json: " + errno_text(err));
  }
  if (!S_ISREG(st.st_mode)) return restore_error(RestoreError::Kind::UnsafePath, "backup.json");
  if (static_cast<std::uint64_t>(st.st_size) > kBackupRecordCap)
    return restore_error(RestoreError::Kind::Other, "backup.json is too large");
  const int fd = ::open(record_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return restore_error(RestoreError::Kind::Other,
                         "cannot read backup.json: " + errno_text(errno));
  std::string bytes;
  char block[65536];
  // The file can grow after the lstat, so the loop stops once the cap is passed and the size is
  // tested again afterwards.
  while (bytes.size() <= kBackupRecordCap) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return restore_error(RestoreError::Kind::Other,
                           "cannot read backup.json: " + errno_text(err));
    }
    if (n == 0) break;
    bytes.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (bytes.size() > kBackupRecordCap)
    return restore_error(RestoreError::Kind::Other, "backup.json is too large");
  auto record = json::read<BackupRecord>(bytes);
  if (!record)
    return restore_error(RestoreError::Kind::Other,
                         "backup.json is not a valid record: " + record.error().message());
  return std::move(*record);
}

// Checks the names in the record before it opens any copy, then hashes the copies, and compares
// the root hash last. The first check that fails decides the error. Nothing on disk is changed.
std::expected<BackupRecord, RestoreError> load_backup(const fs::path& folder) {
  auto read = read_backup_record(folder);
  if (!read) return read;
  const BackupRecord& record = *read;
  if (record.schema != 1)
    return restore_error(RestoreError::Kind::Other,
                         fmt::format("unsupported backup schema {}", record.schema));
  // A backup folder that was renamed no longer loads, because its record still carries the old id.
  if (folder.filename().string() != record.id)
    return restore_error(RestoreError::Kind::UnsafePath, "backup id does not match its folder");
  std::vector<std::vector<std::string>> copy_paths;
  for (const auto& [key, digest] : record.files) {
    // A key is read in two ways: as a path below "files", where "@skills" is an ordinary folder,
    // and as a root with a relative path. Both readings must be valid, and the parts must join
    // back to the same text, so that a copy has one spelling.
    auto parts = project_files::check_relative_path(key);
    auto parsed = parse_file_key(key);
    if (!parts || join_components(*parts) != key || !parsed ||
        !project_files::check_relative_path(parsed->relative))
      return restore_error(RestoreError::Kind::UnsafePath, key);
    copy_paths.push_back(std::move(*parts));
  }
  for (const auto& entry : record.absent) {
    auto parsed = parse_file_key(entry);
    // A key cannot be recorded as absent and have a stored copy as well.
    if (!project_files::check_relative_path(entry) || !parsed ||
        !project_files::check_relative_path(parsed->relative) || record.files.contains(entry))
      return restore_error(RestoreError::Kind::UnsafePath, entry);
  }
  // These entries only mark files that were copied, so each must have its place in files.
  for (const auto& entry : record.inventory_only)
    if (!record.files.contains(entry)) return restore_error(RestoreError::Kind::UnsafePath, entry);
  for (const auto& entry : record.dirs) {
    auto parsed = parse_folder_key(entry);
    if (!parsed || !project_files::check_relative_path(parsed->relative))
      return restore_error(RestoreError::Kind::UnsafePath, entry);
  }
  // The name is fixed, and the code below opens that constant, not the recorded text.
  if (record.tarball && record.tarball->file != "tarball.tgz")
    return restore_error(RestoreError::Kind::UnsafePath, record.tarball->file);
  // copy_paths was filled by the same walk over record.files, so equal positions belong to the
  // same key. A key skipped in the first loop would shift all later ones.
  std::size_t index = 0;
  for (const auto& [key, digest] : record.files) {
    auto copy = resolve_kit_path(folder / "files", copy_paths[index++]);
    if (!copy) return restore_error(RestoreError::Kind::UnsafePath, key);
    auto actual = hash_file_hex(*copy);
    if (!actual) {
      // A copy that is gone makes the backup incomplete; other read errors keep their own text.
      if (actual.error() == ENOENT || actual.error() == ENOTDIR)
        return restore_error(RestoreError::Kind::Incomplete);
      return restore_error(
          RestoreError::Kind::Other,
          fmt::format("cannot read backup file '{}': {}", key, errno_text(actual.error())));
    }
    if (*actual != digest) return restore_error(RestoreError::Kind::HashMismatch, key);
  }
  if (record.tarball) {
    const fs::path tarball = folder / "tarball.tgz";
    struct stat st {};
    if (::lstat(tarball.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT) return restore_error(RestoreError::Kind::Incomplete);
      return restore_error(RestoreError::Kind::Other,
                           "cannot inspect the tarball: " + errno_text(err));
    }
    if (!S_ISREG(st.st_mode))
      return restore_error(RestoreError::Kind::UnsafePath, record.tarball->file);
    auto actual = hash_file_hex(tarball);
    if (!actual)
      return restore_error(RestoreError::Kind::Other,
                           "cannot read the backed-up tarball: " + errno_text(actual.error()));
    if (*actual != record.tarball->sha256)
      return restore_error(RestoreError::Kind::HashMismatch, record.tarball->file);
  }
  // The checks above tie the copies to their digests. This one ties the digests, lists, runtime
  // and kind to the stored root hash, so an edited list is noticed even when the copies are
  // intact.
  if (backup_root_hash(record) != record.root_hash)
    return restore_error(RestoreError::Kind::RootHashMismatch);
  return read;
}

// Looks under the runtime's own folder first and, for "claude", also directly under backups. A
// folder counts as found once its record can be read. No hash is checked here, so a caller still
// needs load_backup before it relies on the contents.
std::optional<fs::path> find_backup_folder(const fs::path& backups, std::string_view runtime,
                                           std::string_view id) {
  // The id becomes a single path component, so names that could lead to another folder are
  // refused.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\\') != std::string_view::npos)
    return std::nullopt;
  const fs::path in_runtime = backups / std::string(runtime) / std::string(id);
  if (read_backup_record(in_runtime)) return in_runtime;
  if (runtime == "claude") {
    const fs::path direct = backups / std::string(id);
    if (read_backup_record(direct)) return direct;
  }
  return std::nullopt;
}

// Pairs each entry's key with its full path and stops at the first entry whose root is missing or
// whose path contained_join refuses. Only files is filled; the lists of absent, inventory-only and
// folder entries stay empty for the caller.
Result<BackupCapture> capture_files(const RuntimeKitLocation& location,
                                    const std::vector<InventoryEntry>& entries) {
  BackupCapture capture;
  for (const auto& entry : entries) {
    const std::string key = entry.key();
    auto root = resolve_kit_root(location, entry.root);
    if (!root) return fail(ErrorKind::InvalidInput, fmt::format("refused path '{}'", key));
    ASSIGN_OR_RETURN(fs::path path, contained_join(*root, entry.relative_path));
    capture.files.emplace_back(key, std::move(path));
  }
  return capture;
}

// The request is checked before the new folder is made. A failure after that returns with the
// folder still there but without backup.json, so load_backup reports it as incomplete. The folder
// name joins version, time and eight uuid characters, as in "1.2.3-20240102T030405007Z-1a2b3c4d".
Result<BackupRecord> make_backup(const BackupRequest& request) {
  TRY(check_backup_version(request.version));
  if (request.archive) {
    const std::string& integrity = request.archive->integrity;
    // NUL and newline delimit the root hash input, so integrity text that held one could pass for
    // other entries. The explicit length 3 is needed because the set itself begins with a NUL.
    if (integrity.empty() ||
        integrity.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
      return fail(ErrorKind::InvalidInput, "refused tarball integrity string");
    struct stat st {};
    if (::lstat(request.archive->path.c_str(), &st) != 0)
      return fail(ErrorKind::Io, "cannot read the cached tarball: " + errno_text(errno));
    if (!S_ISREG(st.st_mode))
      return fail(ErrorKind::InvalidInput, "the cached tarball is not a regular file");
  }
  // One item for each captured file, in the same order, because the copy loop below uses the same
  // index for both.
  std::vector<std::vector<std::string>> copy_paths;
  for (const auto& [key, source] : request.capture.files) {
    auto parts = project_files::check_relative_path(key);
    if (!parts) return fail(ErrorKind::InvalidInput, parts.error());
    copy_paths.push_back(std::move(*parts));
  }
  const std::string time_part = utc_text(request.created, true);
  std::error_code ec;
  fs::create_directories(request.backups, ec);
  if (ec) return fail(ErrorKind::Io, "cannot create the backups folder: " + ec.message());
  std::string id;
  fs::path folder;
  bool made = false;
  // mkdir fails if the folder exists, so success means that this call made it. On EEXIST the next
  // round draws a new uuid part; another error ends the attempt at once.
  for (int attempt = 0; attempt < 32 && !made; ++attempt) {
    id = fmt::format("{}-{}-{}", request.version, time_part, new_uuid_v4().substr(0, 8));
    folder = request.backups / id;
    if (::mkdir(folder.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return fail(ErrorKind::Io, "cannot create the backup folder: " + errno_text(errno));
    }
  }
  if (!made) return fail(ErrorKind::Io, "cannot create a unique backup folder");
  if (::mkdir((folder / "files").c_str(), 0700) != 0)
    return fail(ErrorKind::Io, "cannot create the backup folder: " + errno_text(errno));

  BackupRecord record;
  record.id = id;
  record.version = request.version;
  record.created_at = utc_text(request.created, false);
  record.runtime = request.runtime;
  record.kind = request.kind;
  for (std::size_t i = 0; i < request.capture.files.size(); ++i) {
    const auto& [key, source] = request.capture.files[i];
    struct stat st {};
    // A file that does not exist is left out without an error. It is not added to absent either,
    // since that list comes from the capture alone.
    if (::lstat(source.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) continue;
      return fail(ErrorKind::Io, fmt::format("cannot inspect '{}': {}", key, errno_text(err)));
    }
    if (!S_ISREG(st.st_mode))
      return fail(ErrorKind::InvalidInput,
                  fmt::format("refused path '{}': not a regular file", key));
    // The copy's path follows the key, not the source path, so a skills file lands under
    // "files/@skills". load_backup finds it again from the key.
    fs::path copy = folder / "files";
    for (const auto& part : copy_paths[i]) copy /= part;
    fs::create_directories(copy.parent_path(), ec);
    if (ec) return fail(ErrorKind::Io, "cannot create the backup folder: " + ec.message());
    auto digest = copy_file_hashed(source, copy, CopyMode::CreateNew);
    if (!digest)
      return fail(ErrorKind::Io,
                  fmt::format("cannot back up '{}': {}", key, errno_text(digest.error())));
    record.files[key] = *digest;
  }
  if (request.archive) {
    auto digest =
        copy_file_hashed(request.archive->path, folder / "tarball.tgz", CopyMode::CreateNew);
    if (!digest)
      return fail(ErrorKind::Io,
                  "cannot back up the cached tarball: " + errno_text(digest.error()));
    record.tarball = BackupTarball{"tarball.tgz", request.archive->integrity, *digest};
  }
  // Files skipped above have no copy, and load_backup refuses an inventory-only entry without one,
  // so those are filtered out.
  for (const auto& key : request.capture.inventory_only)
    if (record.files.contains(key)) push_unique(record.inventory_only, key);
  // The capture must not name a key here that was also copied; load_backup refuses a record that
  // has it in both places.
  for (const auto& key : request.capture.absent) push_unique(record.absent, key);
  for (const auto& key : request.capture.dirs) push_unique(record.dirs, key);
  // Must come after the last change to files, tarball, runtime, kind and the three lists, or the
  // stored hash would not fit the record.
  record.root_hash = backup_root_hash(record);

  const std::string text = backup_record_text(record);
  const fs::path partial = folder / "backup.json.partial";
  // The folder is new, so a partial file already in it is unexpected; O_EXCL turns that into an
  // error instead of overwriting it.
  const int fd =
      ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ErrorKind::Io, "cannot write the backup record: " + errno_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(ErrorKind::Io, "cannot write the backup record: " + errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // The text is flushed before the rename, so that the final name does not appear on contents
  // still waiting to be written.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(ErrorKind::Io, "cannot write the backup record: " + errno_text(err));
  }
  if (::close(fd) != 0)
    return fail(ErrorKind::Io, "cannot write the backup record: " + errno_text(errno));
  // This step makes the folder a backup: before it there is no backup.json, and find_backup_folder
  // does not return the folder. The rename shows the record whole or not at all.
  if (::rename(partial.c_str(), (folder / "backup.json").c_str()) != 0)
    return fail(ErrorKind::Io, "cannot write the backup record: " + errno_text(errno));
  return record;
}

}  // namespace qb::gsd
