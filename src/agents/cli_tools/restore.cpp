/*
 * Brings configuration files back to the state held in a backup. restore_backup verifies the
 * backup, then either puts every listed file back whole or, for Claude, swaps one key inside the
 * file as it is now. Content is written through edit_config_file under a WriteGuard and then read
 * back, so success means the disk was seen to hold it. roll_back_failed_change uses the same path
 * after a failed change, but first backs up the present files and compares fingerprints.
 */
#include "agents/cli_tools/restore.h"

#include <fmt/format.h>
#include <unistd.h>
#include <boost/json.hpp>

#include <cerrno>

#include "agents/cli_tools/config_edit.h"
#include "agents/cli_tools/config_paths.h"
#include "agents/cli_tools/fingerprint.h"
#include "agents/cli_tools/safe_file.h"
#include "util/hashed_copy.h"
#include "util/json/parse.h"
#include "util/text.h"

namespace qb::cli_tools {
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace {

using Kind = RestoreError::Kind;

std::unexpected<RestoreError> error(Kind kind, std::string text) {
  return std::unexpected(RestoreError{kind, std::move(text)});
}

// A path that ends in a slash has no file name, so the message falls back to a general phrase.
std::string display_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.empty() ? "the file" : valid_utf8(name);
}

RestoreResult<void> checked(const fs::path& target, const fs::path& root) {
  auto ok = check_config_target(target, root);
  if (!ok) return error(Kind::UnsafeTarget, ok.error().message());
  return {};
}

// The path is dereferenced unchecked: restore_backup has already turned away a context without
// one.
RestoreResult<void> restore_claude(const CliToolsContext& context,
                                   const std::vector<VerifiedBackupFile>& files) {
  const auto path = cli_config_path(context, AgentCli::Claude);
  const fs::path root = config_guard_root(context);
  const auto match = std::find_if(files.begin(), files.end(), [&](const VerifiedBackupFile& f) {
    return normalised_path_text(f.path) == normalised_path_text(*path);
  });
  if (match == files.end()) return error(Kind::BackupRejected, "the backup holds no Claude config");
  // Stays empty when the backup recorded no file, or its document has no mcpServers; the key must
  // then be absent after the restore.
  std::optional<bj::value> wanted;
  if (match->content) {
    std::string text = valid_utf8(*match->content);
    while (text.starts_with(kBom)) text.erase(0, kBom.size());
    auto doc = json::parse(text);
    if (!doc) return error(Kind::BackupRejected, "the backup is not valid JSON");
    if (doc->is_object()) {
      if (const auto* servers = doc->as_object().if_contains("mcpServers")) wanted = *servers;
    }
  }
  TRY(checked(*path, root));
  const WriteGuard guard{AgentCli::Claude, context.lock_wait, {}, root};
  // Set inside the edit when the backup holds a file but none exists now. There is nothing to
  // merge into, so the whole backup file is written, after this edit has returned, because
  // restore_config_file runs an edit of its own under the same guard.
  bool whole_file = false;
  auto edit = [&](const std::optional<std::string>& bytes) -> Result<ConfigEdit> {
    if (!bytes) {
      whole_file = match->content.has_value();
      return ConfigEdit::keep();
    }
    std::string text = *bytes;
    if (!is_valid_utf8(text)) return fail(ErrorKind::InvalidInput, "not UTF-8");
    strip_bom(text);
    auto doc = json::parse(text);
    // A current file that cannot be parsed is refused rather than replaced, since its other
    // settings would be lost.
    if (!doc || !doc->is_object()) return fail(ErrorKind::InvalidInput, "not a JSON object");
    bj::object object = doc->as_object();
    if (wanted) {
      object["mcpServers"] = *wanted;
    } else {
      object.erase("mcpServers");
    }
    // The file did not exist at backup time, so it goes again if nothing else is in it:
    // {"mcpServers":{}} is removed, while {"mcpServers":{},"theme":1} stays as {"theme":1}.
    if (!match->content && object.empty()) return ConfigEdit::remove();
    std::string out = pretty_json(object);
    out += "\n";
    return ConfigEdit::write(std::move(out));
  };
  if (!edit_config_file(guard, *path, edit)) return error(Kind::WriteFailed, ".claude.json");
  if (whole_file) return restore_config_file(*match, root, guard);
  // Read back: only mcpServers must be as wanted.
  auto now = read_config_text(*path);
  if (!now) return error(Kind::WriteFailed, ".claude.json");
  std::optional<bj::value> have;
  if (*now) {
    auto doc = json::parse(**now);
    if (!doc || !doc->is_object()) return error(Kind::WriteFailed, ".claude.json");
    if (const auto* servers = doc->as_object().if_contains("mcpServers")) have = *servers;
  }
  // Two empty values are equal, so a missing file passes when no servers were wanted.
  if (have != wanted) return error(Kind::WriteFailed, ".claude.json");
  return {};
}

}  // namespace

// A backup entry without content means the file was absent, so restoring it is a delete; otherwise
// the bytes are written and compared by hash.
RestoreResult<void> restore_config_file(const VerifiedBackupFile& file, const fs::path& guard_root,
                                        const WriteGuard& guard) {
  TRY(checked(file.path, guard_root));
  if (!file.content) {
    // A file that is already gone is the wanted state, not an error.
    if (::unlink(file.path.c_str()) != 0 && errno != ENOENT)
      return error(Kind::WriteFailed, display_name(file.path));
    return {};
  }
  std::error_code ec;
  if (!fs::exists(file.path.parent_path(), ec)) {
    fs::create_directories(file.path.parent_path(), ec);
    if (ec) return error(Kind::WriteFailed, display_name(file.path));
    // The first check ran while the folder was missing, so the target is checked again now that it
    // exists.
    TRY(checked(file.path, guard_root));
  }
  const std::string content = *file.content;
  auto edit = [&](const std::optional<std::string>&) -> Result<ConfigEdit> {
    return ConfigEdit::write(content);
  };
  if (!edit_config_file(guard, file.path, edit))
    return error(Kind::WriteFailed, display_name(file.path));
  auto digest = sha256_hex_of_file(extended_length_path(file.path));
  if (!digest || *digest != sha256_hex(content))
    return error(Kind::WriteFailed, display_name(file.path));
  return {};
}

RestoreResult<void> restore_backup(AgentCli cli, const CliToolsContext& context,
                                   std::string_view id) {
  if (cli == AgentCli::Claude && !cli_config_path(context, cli))
    return error(Kind::BackupRejected, "no config path");
  auto verified = verify_backup(context.data_dir, cli, id, cli_config_files(context, cli));
  if (!verified) return error(Kind::BackupRejected, verified.error().message());
  if (cli == AgentCli::Claude) return restore_claude(context, *verified);
  const fs::path root = config_guard_root(context);
  // Every target is checked before the first write, so an unsafe second file stops the restore
  // while the first is still untouched.
  for (const auto& file : *verified) TRY(checked(file.path, root));
  const WriteGuard guard{cli, context.lock_wait, {}, root};
  for (const auto& file : *verified) TRY(restore_config_file(file, root, guard));
  return {};
}

// After a successful rollback the original failure is returned unchanged, so the caller still sees
// why the change failed.
RegistrationOutcome roll_back_failed_change(AgentCli cli, const CliToolsContext& context,
                                            std::string_view operation, const PreChange& pre_change,
                                            RegistrationOutcome failed) {
  const std::optional<std::string> failed_text =
      failed.reason ? failed.reason->cli_text : std::optional<std::string>{};
  auto rollback_failed = [&](std::optional<std::string> text) {
    log_step(operation, cli, "rollback failed");
    RegistrationOutcome out = failed_outcome(Condition::RollbackFailed);
    out.reason->cli_text = text ? reason_text(*text) : std::nullopt;
    return out;
  };
  // The files as they are now, whatever happens next.
  auto kept =
      take_backup(context.data_dir, cli, BackupKind::PreRestore, cli_config_files(context, cli));
  if (!kept) return rollback_failed(failed_text);
  auto now = config_fingerprint(cli, context);
  // Only a fingerprint that was read and differs stops the rollback; if none can be computed, the
  // restore goes on.
  if (now && *now != pre_change.fingerprint) {
    return rollback_failed(
        fmt::format("{}{}Another program changed the file during the {}, so it was left as it is; "
                    "its state is kept in "
                    "backup {}.",
                    failed_text.value_or(""), failed_text ? " " : "", operation, *kept));
  }
  if (!restore_backup(cli, context, pre_change.backup_id)) return rollback_failed(failed_text);
  log_step(operation, cli, "rolled back");
  return failed;
}

}  // namespace qb::cli_tools
