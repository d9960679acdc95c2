#pragma once
// Puts an agent program's configuration back to one of its backups, after
// the whole backup has been verified and every target checked; for Claude
// Code only the mcpServers key of the current file goes back.
//
//   auto restored = restore_backup(cli, context, id);
//   auto outcome = roll_back_failed_change(cli, context, "add", pre_change, failed);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "agents/cli_tools/backup.h"
#include "agents/cli_tools/config_edit.h"
#include "agents/cli_tools/context.h"
#include "agents/cli_tools/outcome.h"

namespace qb::cli_tools {

struct RestoreError {
  enum class Kind : std::uint8_t { BackupRejected = 0, UnsafeTarget = 1, WriteFailed = 2 };
  Kind kind = Kind::BackupRejected;
  std::string text;  // the verifier's or safety check's message, or the file's display name

  friend bool operator==(const RestoreError&, const RestoreError&) = default;
};

template <class T>
using RestoreResult = std::expected<T, RestoreError>;

RestoreResult<void> restore_backup(AgentCli cli, const CliToolsContext& context,
                                   std::string_view id);
RestoreResult<void> restore_config_file(const VerifiedBackupFile& file,
                                        const std::filesystem::path& guard_root,
                                        const WriteGuard& guard);

// The fingerprint and backup taken just before a change.
struct PreChange {
  std::string fingerprint;
  std::string backup_id;
};

// Rolls a failed change back to its backup. The current files are backed up
// first (pre-restore); when the file changed outside our entry since the
// change began, it is left as it is and the answer is rollback_failed naming
// that backup, so another program's change is never erased.
RegistrationOutcome roll_back_failed_change(AgentCli cli, const CliToolsContext& context,
                                            std::string_view operation, const PreChange& pre_change,
                                            RegistrationOutcome failed);

}  // namespace qb::cli_tools
