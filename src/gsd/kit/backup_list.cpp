/*
 * Finds the backups of one runtime on disk and returns them in display order to a front-end
 * command. The command checks the runtime first, then hands the disk work to run_blocking; there
 * the folders are scanned, the records filtered by their own runtime field and sorted. Records
 * come from read_backup_record, not load_backup, so being listed does not mean that a backup's
 * copies have been checked. Nothing is kept between calls.
 */
#include "gsd/kit/backup_list.h"

#include <dirent.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "gsd/kit/kit_locations.h"
#include "log/log.h"
#include "util/text.h"

namespace qb::gsd {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "gsd";

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Byte order, a prefix before the longer text.
bool bytes_less(std::string_view a, std::string_view b) {
  // Plain char may be signed: byte 0xC3 would then compare as -61 and sort before 'a', so both
  // sides are compared as unsigned.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

}  // namespace

Result<std::vector<BackupRecord>> list_backups_in(const fs::path& folder) {
  std::unique_ptr<DIR, CloseDir> dir(::opendir(folder.c_str()));
  if (!dir) {
    if (errno == ENOENT) return std::vector<BackupRecord>{};
    return fail(ErrorKind::Io, "cannot list the backups: " + errno_text(errno));
  }
  std::vector<BackupRecord> out;
  while (true) {
    // readdir returns null both at the end and on failure, and sets errno only on failure; a value
    // left by an earlier call would turn a normal end into an error.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return fail(ErrorKind::Io, "cannot list the backups: " + errno_text(errno));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto record = read_backup_record(folder / name);
    // Scanning the base folder for claude also meets the per-runtime folders; having no matching
    // record of their own, they are skipped here instead of failing the whole list.
    if (!record || record->id != name) continue;
    out.push_back(std::move(*record));
  }
  return out;
}

Result<std::vector<BackupRecord>> list_runtime_backups(const fs::path& backups,
                                                       std::string_view runtime) {
  ASSIGN_OR_RETURN(std::vector<BackupRecord> records,
                   list_backups_in(backups / std::string(runtime)));
  if (runtime == "claude") {
    ASSIGN_OR_RETURN(std::vector<BackupRecord> direct, list_backups_in(backups));
    for (auto& record : direct) records.push_back(std::move(record));
  }
  std::erase_if(records, [&](const BackupRecord& r) { return r.runtime != runtime; });
  std::stable_sort(records.begin(), records.end(),
                   [](const BackupRecord& a, const BackupRecord& b) {
                     // Times are compared as text, which follows time order only while they share
                     // one fixed-width format. Swapped arguments give the descending order.
                     if (a.created_at != b.created_at)
                       return bytes_less(b.created_at, a.created_at);
                     return bytes_less(b.id, a.id);
                   });
  return records;
}

rt::Task<Result<std::vector<GsdBackupDto>>> gsd_backups_list(std::optional<std::string> runtime) {
  const std::string id = runtime.value_or("claude");
  const RuntimeRow* row = runtime_by_id(id);
  if (!row || !has_kit_runtime(*row))
    co_return fail(ErrorKind::InvalidInput, "GSD has no runtime for this agent");
  // The job owns its copy of the agent id, so it needs nothing from this coroutine's frame while
  // it runs.
  auto job = [adapter = std::string(row->agent_id)]() -> Result<std::vector<GsdBackupDto>> {
    ASSIGN_OR_RETURN(fs::path backups, kit_backups_dir());
    ASSIGN_OR_RETURN(std::vector<BackupRecord> records, list_runtime_backups(backups, adapter));
    std::vector<GsdBackupDto> out;
    for (auto& r : records)
      out.push_back(
          {std::move(r.id), std::move(r.version), std::move(r.created_at), std::move(r.root_hash)});
    return out;
  };
  Result<std::vector<GsdBackupDto>> reply = co_await rt::run_blocking(std::move(job));
  if (reply)
    QB_INFO(kTarget,
            fmt::format("gsd command: gsd_backups_list returned {} backups", reply->size()));
  else
    QB_ERROR(kTarget, "gsd command: gsd_backups_list FAILED: " + reply.error().message());
  co_return reply;
}

}  // namespace qb::gsd
