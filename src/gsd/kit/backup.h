#pragma once
// Backups of a runtime's kit files: the roots and keys that name a backed-up
// file, the sealed record backup.json, making a backup and loading one back
// with every copy checked.
//
//   ASSIGN_OR_RETURN(BackupRecord made, make_backup({...}));
//   auto loaded = load_backup(folder);   // nothing in a backup is trusted before this
//
// Layout of one backup folder (named by its id): backup.json, files/<key>,
// tarball.tgz when the record has one, shared-after.json for pre-install
// backups. Blocking.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gsd/kit/kit_locations.h"
#include "util/error.h"
#include "util/hashed_copy.h"
#include "util/json/record.h"

namespace qb::gsd {

inline constexpr std::uint64_t kBackupRecordCap = 16ull * 1024 * 1024;

// "config", "skills", "legacy-skills", "gsd-defaults": the base folders of a
// kit location; none for an unknown name or a root the location lacks.
std::optional<std::filesystem::path> resolve_kit_root(const RuntimeKitLocation& location,
                                                      std::string_view root);
bool is_kit_root_name(std::string_view root);

// "config" keys are the relative path; others "@{root}/{path}".
std::string file_key(std::string_view root, std::string_view relative);
struct ParsedKey {
  std::string root;
  std::string relative;
};
std::optional<ParsedKey> parse_file_key(std::string_view key);
// Folder keys: "{root}/{path}", any of the four roots.
std::optional<ParsedKey> parse_folder_key(std::string_view key);

struct InventoryEntry {
  std::string relative_path;
  std::string root;
  std::string key() const { return file_key(root, relative_path); }
};

struct RestoreError {
  enum class Kind : std::uint8_t {
    HashMismatch,
    RootHashMismatch,
    Incomplete,
    UnsafePath,
    Failed,
    RuntimeMismatch,
    Other
  };
  Kind kind = Kind::Other;
  // The key, file name, path or text; for Failed the cause; for
  // RuntimeMismatch the runtime the backup was made for.
  std::string detail{};
  // Failed: the backup made before the change; RuntimeMismatch: the target.
  std::optional<std::string> extra{};

  std::string text() const;
};

struct BackupTarball {
  std::string file;
  std::string integrity;
  std::string sha256;
  bool operator==(const BackupTarball&) const = default;
};
QB_JSON_RECORD(BackupTarball, field("file", &BackupTarball::file),
               field("integrity", &BackupTarball::integrity),
               field("sha256", &BackupTarball::sha256))

struct BackupRecord {
  std::int64_t schema = 1;
  std::string id;
  std::string version;
  std::string created_at;
  std::map<std::string, std::string> files;
  std::string root_hash;
  std::optional<BackupTarball> tarball{};
  std::string runtime = "claude";
  std::string kind = "backup";
  std::vector<std::string> absent{};
  std::vector<std::string> inventory_only{};
  std::vector<std::string> dirs{};
  bool operator==(const BackupRecord&) const = default;
};
QB_JSON_RECORD(BackupRecord, field("schema", &BackupRecord::schema), field("id", &BackupRecord::id),
               field("version", &BackupRecord::version),
               field("createdAt", &BackupRecord::created_at), field("files", &BackupRecord::files),
               field("rootHash", &BackupRecord::root_hash),
               field("tarball", &BackupRecord::tarball),
               field("runtime", &BackupRecord::runtime).or_default(),
               field("kind", &BackupRecord::kind).or_default(),
               field("absent", &BackupRecord::absent).or_default(),
               field("inventoryOnly", &BackupRecord::inventory_only).or_default(),
               field("dirs", &BackupRecord::dirs).or_default())

// Two-space indented, keys in record order, empty lists left out.
std::string backup_record_text(const BackupRecord& record);

std::string backup_root_hash(const BackupRecord& record);

std::expected<BackupRecord, RestoreError> read_backup_record(const std::filesystem::path& folder);
std::expected<BackupRecord, RestoreError> load_backup(const std::filesystem::path& folder);

// <backups>/<runtime>/<id>, and for claude also <backups>/<id>.
std::optional<std::filesystem::path> find_backup_folder(const std::filesystem::path& backups,
                                                        std::string_view runtime,
                                                        std::string_view id);

struct BackupCapture {
  std::vector<std::pair<std::string, std::filesystem::path>> files;
  std::vector<std::string> inventory_only;
  std::vector<std::string> absent;
  std::vector<std::string> dirs;
};

// Each entry as (key, path in the runtime).
Result<BackupCapture> capture_files(const RuntimeKitLocation& location,
                                    const std::vector<InventoryEntry>& entries);

struct CachedArchiveRef {
  std::filesystem::path path;
  std::string integrity;
};

struct BackupRequest {
  std::filesystem::path backups;
  std::string runtime;
  std::string kind;  // "backup" or "pre-install"
  std::string version;
  std::optional<CachedArchiveRef> archive{};
  BackupCapture capture;
  std::chrono::system_clock::time_point created;
};

Result<BackupRecord> make_backup(const BackupRequest& request);

}  // namespace qb::gsd
