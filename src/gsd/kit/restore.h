#pragma once
// Putting a runtime's kit files back to what a backup recorded: what is
// there now is backed up first, then removed, the recorded files are copied
// back and each copy is checked again. Shared defaults files go back only
// when they are provably unchanged since the install the backup preceded.
// Blocking; the caller holds the kit's change slot.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gsd/kit/backup.h"
#include "gsd/kit/kit_locations.h"

namespace qb::gsd {

// "absent", "unreadable", or the file's SHA-256.
std::string kit_file_fingerprint(const std::filesystem::path& path);

struct SnapshotRestore {
  BackupRecord record;
  std::vector<std::string> kept_shared;
};

using CopyFunction = std::function<std::expected<std::string, int>(
    const std::filesystem::path& from, const std::filesystem::path& to)>;
// copy_file_hashed, created or truncated.
CopyFunction overwrite_copy();

std::expected<SnapshotRestore, RestoreError> restore_backup(
    const RuntimeKitLocation& location, const BackupRecord& expected,
    const std::filesystem::path& backup_folder, const std::filesystem::path& pre_restore_folder,
    const CopyFunction& copy);

}  // namespace qb::gsd
