#pragma once
// The backups of one runtime, newest first, for the front end.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gsd/kit/backup.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::gsd {

// The records of the backup folders directly in `folder` whose id is their
// folder name; unreadable ones are left out. A missing folder lists nothing.
Result<std::vector<BackupRecord>> list_backups_in(const std::filesystem::path& folder);

// <backups>/<runtime>, and for claude <backups> itself too; only records of
// the runtime, by createdAt then id, both descending.
Result<std::vector<BackupRecord>> list_runtime_backups(const std::filesystem::path& backups,
                                                       std::string_view runtime);

struct GsdBackupDto {
  std::string id;
  std::string version;
  std::string created_at;
  std::string root_hash;
};
QB_JSON_RECORD(GsdBackupDto, field("id", &GsdBackupDto::id),
               field("version", &GsdBackupDto::version),
               field("createdAt", &GsdBackupDto::created_at),
               field("rootHash", &GsdBackupDto::root_hash))

// The command.
rt::Task<Result<std::vector<GsdBackupDto>>> gsd_backups_list(std::optional<std::string> runtime);

}  // namespace qb::gsd
