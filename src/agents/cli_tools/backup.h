#pragma once
// Verified backups of an agent program's configuration files, taken before
// every change: one folder per backup under the data folder's
// "cli-tools-backups/<cli>", named by an id that always rises, holding a copy
// of each file and "backup.json" with their SHA-256 digests.
//
//   auto id = take_backup(context.data_dir, cli, BackupKind::PreAdd, cli_config_files(context,
//   cli)); auto files = verify_backup(context.data_dir, cli, *id, cli_config_files(context, cli));

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/cli_tools/agent_cli.h"
#include "util/error.h"

namespace boost::json {
class value;
}  // namespace boost::json

namespace qb::cli_tools {

// Two-space indented JSON, no trailing newline: the form backup records and
// restored configuration files are written in.
std::string pretty_json(const boost::json::value& v);

enum class BackupKind : std::uint8_t { PreAdd, PreRemove, PreRestore };
std::string_view to_string(BackupKind kind) noexcept;  // "pre-add", "pre-remove", "pre-restore"

struct BackupFileRecord {
  std::string source_path;
  std::string file_name;
  std::optional<std::string> sha256{};
  bool absent = false;
};

struct BackupRecord {
  std::int64_t schema = 1;
  std::string cli;
  std::string kind;
  std::string created_at;
  std::vector<BackupFileRecord> files;
};

struct VerifiedBackupFile {
  std::filesystem::path path;            // from the program's own current list
  std::optional<std::string> content{};  // nullopt: the file was absent
};

struct BackupListing {
  std::string id;
  BackupRecord record;
};

inline constexpr std::uint64_t kMaxBackupRecordBytes = 1048576;
inline constexpr std::uint64_t kMaxBackupCopyBytes = 67108864;
inline constexpr std::size_t kBackupsKept = 10;

std::filesystem::path backup_folder_for_cli(const std::filesystem::path& data_dir, AgentCli cli);
bool is_backup_id(std::string_view text);
bool is_plain_config_file_name(std::string_view name);
// Names with the id pattern, newest first; empty when the folder cannot be read.
std::vector<std::string> list_backup_ids(const std::filesystem::path& cli_folder);
Result<void> check_plain_folder(const std::filesystem::path& path);
Result<BackupRecord> read_backup_record(const std::filesystem::path& backup_folder, AgentCli cli);
// Newest first; invalid backups are left out.
std::vector<BackupListing> list_backups(const std::filesystem::path& data_dir, AgentCli cli);

// The new backup's id; `now_ms` is the clock in milliseconds since the epoch.
Result<std::string> take_backup(const std::filesystem::path& data_dir, AgentCli cli,
                                BackupKind kind, const std::vector<std::filesystem::path>& files);
Result<std::string> take_backup(const std::filesystem::path& data_dir, AgentCli cli,
                                BackupKind kind, const std::vector<std::filesystem::path>& files,
                                std::int64_t now_ms);

// Reads and checks every copy before anything may be restored from it.
Result<std::vector<VerifiedBackupFile>> verify_backup(
    const std::filesystem::path& data_dir, AgentCli cli, std::string_view id,
    const std::vector<std::filesystem::path>& current_files);

}  // namespace qb::cli_tools
