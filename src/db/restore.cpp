/*
 * Replaces the live database with a backup named on the command line and reports an exit code with
 * a message. The backup is vetted and the live database probed for other users before any file
 * moves. Then the live files go into a fresh aside folder, the backup is vacuumed to a staging
 * name, renamed into place and checked again. From the first move on, the list of moved names
 * drives the undo, so a failed step puts back exactly what had been moved.
 */
#include "db/restore.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

#include "db/backup.h"
#include "db/connection.h"
#include "db/guard.h"
#include "db/migrate.h"
#include "db/migrations.h"
#include "db/sqlite.h"
#include "log/log.h"
#include "platform/data_dirs.h"

namespace qb::db {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark::db::restore";
// Lives in the data folder itself, so the final rename stays within one directory and never has to
// copy data.
constexpr std::string_view kRestoringName = "quillbark.db.restoring";
// The -wal and -shm files must travel with the main file: left behind, they would sit beside a
// different database.
constexpr std::string_view kLiveNames[] = {"quillbark.db", "quillbark.db-wal", "quillbark.db-shm"};
constexpr std::chrono::milliseconds kProbeBusyTimeout{250};
// Only for codes that have a fixed text; code 1 would get an empty message here, so it goes
// through failed() instead.
RestoreOutcome outcome(int code) {
  return RestoreOutcome{code, restore_message(code)};
}

// The reason lands mid-sentence and the full stop is added here, so callers pass it without one.
RestoreOutcome failed(std::string_view reason) {
  return RestoreOutcome{1, fmt::format("Quillbark could not restore that backup: {}.", reason)};
}

// Empty text counts as blank. Reading bytes as unsigned char matters because std::isspace is
// undefined for negative values.
bool blank(std::string_view text) {
  for (unsigned char c : text)
    if (!std::isspace(c)) return false;
  return true;
}

enum class Probe { Free, InUse, Error };

// Whether another connection (in this or another process) has the live
// database open: an exclusive lock in exclusive locking mode is refused while
// any reader holds its shared lock. The connection skips the checkpoint on
// close, so the probe leaves the files as they were.
Probe probe_in_use(const fs::path& db, std::string& error) {
  auto conn = Connection::open(
      db, OpenOptions{
              .mode = OpenMode::ReadWrite, .untrusted = true, .busy_timeout = kProbeBusyTimeout});
  if (!conn) {
    error = conn.error().message();
    return Probe::Error;
  }
  int ignored = 0;
  // Set before the first statement, so it is in force whichever return below closes the
  // connection.
  sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &ignored);
  // The locking mode has to come first: in WAL mode a plain BEGIN EXCLUSIVE gets along with
  // readers and would miss them.
  auto locked = conn->exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;");
  if (!locked) {
    // Only a Conflict means someone else holds the database; other failures keep their text for
    // the caller's message.
    if (locked.error().kind() == ErrorKind::Conflict) return Probe::InUse;
    error = locked.error().message();
    return Probe::Error;
  }
  return Probe::Free;
}

// The tables a database at `version` holds: those its migrations leave, as
// a fresh database in memory shows them.
Result<std::vector<std::string>> tables_at(std::int64_t version) {
  ASSIGN_OR_RETURN(Connection conn, Connection::open(":memory:"));
  std::vector<MigrationEntry> list;
  // Backward entries are left out and the version is inclusive: for version 3, forward entries 1
  // to 3 run and 4 does not.
  for (const MigrationEntry& entry : migrations())
    if (entry.kind == MigrationKind::Forward && entry.version <= version) list.push_back(entry);
  TRY(apply_migrations(conn, list));
  // An underscore is a wildcard in LIKE, so it is escaped to leave out only names that really
  // begin with "sqlite_".
  ASSIGN_OR_RETURN(auto stmt, conn.prepare("SELECT name FROM sqlite_master WHERE type = 'table' "
                                           "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"));
  std::vector<std::string> names;
  for (;;) {
    ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    names.push_back(stmt.column_text(0));
  }
  return names;
}

// Whether the file holds every table a database of its migration version
// has. Opened read-only and untrusted, as every file from outside.
Result<bool> has_its_tables(const fs::path& path, std::int64_t version) {
  ASSIGN_OR_RETURN(const std::vector<std::string> expected, tables_at(version));
  ASSIGN_OR_RETURN(Connection conn, open_read_only(path));
  // Only missing tables count. Extra tables in the backup are ignored, and columns are not
  // compared.
  for (const std::string& table : expected) {
    ASSIGN_OR_RETURN(
        auto stmt, conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1"));
    TRY(stmt.bind(1, table));
    ASSIGN_OR_RETURN(const bool found, stmt.step());
    if (!found) return false;
  }
  return true;
}

// The file named after the option; none when it is missing or blank.
std::optional<std::string> restore_value(std::span<const std::string> args, std::size_t index) {
  // The caller must pass an index that is_restore_arg accepted. A longer argument then has "="
  // right after the option, and the + 1 below skips it: "--restore-backup=a.db" gives "a.db".
  const std::string& trigger = args[index];
  std::optional<std::string> value;
  if (trigger.size() > kRestoreOption.size())
    value = trigger.substr(kRestoreOption.size() + 1);
  else if (index + 1 < args.size())
    value = args[index + 1];
  // A following argument such as "--verbose" is taken as another option, not as a file name, in
  // the "=" form too.
  if (!value || blank(*value) || value->starts_with("--")) return std::nullopt;
  return value;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

// Judges only the first restore argument. No value means either that no restore was asked for or
// that a file was named.
std::optional<RestoreOutcome> restore_name_refusal(std::span<const std::string> args) {
  for (std::size_t index = 0; index < args.size(); ++index)
    if (is_restore_arg(args[index])) {
      if (restore_value(args, index)) return std::nullopt;
      return outcome(2);
    }
  return std::nullopt;
}

// The "=" is part of the prefix, so a longer option that merely begins with the same text does not
// match.
bool is_restore_arg(std::string_view arg) {
  return arg == kRestoreOption || arg.starts_with(fmt::format("{}=", kRestoreOption));
}

bool is_file_in_use_error(const std::error_code& error) {
  return error == std::errc::device_or_resource_busy || error == std::errc::text_file_busy;
}

// Codes 0 and 1 have no fixed text, as their messages carry paths or reasons and are built where
// they arise.
std::string restore_message(int exit_code) {
  switch (exit_code) {
    case 2:
      return "Name the backup file to restore after --restore-backup. Nothing was changed.";
    case 3:
      return "This backup was made by a newer version of Quillbark, so this version cannot "
             "restore it. Nothing was changed.";
    case 4:
      return "This backup did not pass the integrity check. Nothing was changed.";
    case 5:
      return "Close Quillbark before you restore a backup. Nothing was changed.";
    default:
      return {};
  }
}

// Goes in reverse order of the moves, so the main database file returns last, after its -wal and
// -shm. A failed rename is logged and the rest still go back; the stuck file then keeps the aside
// folder alive.
void move_back_from_aside(const fs::path& data_dir, const fs::path& aside_dir,
                          const std::vector<std::string>& moved) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    std::error_code ec;
    fs::rename(aside_dir / *it, data_dir / *it, ec);
    if (ec) {
      QB_ERROR(kTarget,
               "restore: could not move a file back from the aside folder; it is still there",
               {"file", *it}, {"aside", aside_dir.string()}, {"error", ec.message()});
    }
  }
  std::error_code ec;
  fs::remove(aside_dir, ec);  // only succeeds when empty
}

// Gives no value only when the arguments hold no restore option, which restore_backup relies on.
std::optional<RestoreOutcome> restore_backup_in(std::span<const std::string> args,
                                                const fs::path& data_dir,
                                                std::int64_t newest_migration,
                                                std::chrono::system_clock::time_point now) {
  std::size_t index = 0;
  while (index < args.size() && !is_restore_arg(args[index])) ++index;
  if (index == args.size()) return std::nullopt;

  const std::optional<std::string> value = restore_value(args, index);
  if (!value) return outcome(2);

  const fs::path backup = *value;
  const fs::path live = data_dir / kDbFileName;
  std::error_code ec;
  if (!fs::is_regular_file(backup, ec))
    return failed(fmt::format("the backup file {} was not found", *value));
  {
    // Canonical paths see through relative names and symlinks. With no live file yet, canonical()
    // sets b and the comparison is skipped.
    std::error_code a, b;
    const fs::path backup_canonical = fs::canonical(backup, a);
    const fs::path live_canonical = fs::canonical(live, b);
    if (!a && !b && backup_canonical == live_canonical)
      return failed("that file is your current Quillbark data, not a backup");
    // The restore clears its staging file before copying; restoring from that
    // very file would delete the backup.
    std::error_code c;
    // The staging file usually does not exist, which weakly_canonical accepts and canonical would
    // report as an error.
    const fs::path staging_canonical = fs::weakly_canonical(data_dir / kRestoringName, c);
    if (!a && !c && backup_canonical == staging_canonical)
      return failed("that file is an unfinished restore, not a backup; copy it elsewhere first");
  }

  // A check that could not run and one that found damage give the same answer.
  auto check = check_backup_copy(backup);
  if (!check || !check->integrity_ok()) return outcome(4);
  // An equal version passes: with 12 as the newest known migration, a backup at 12 is accepted and
  // one at 13 refused.
  if (check->max_migration && *check->max_migration > newest_migration) return outcome(3);
  // Any SQLite file passes the checks above. One without our migration table
  // or our tables is no backup of ours.
  if (!check->max_migration) return RestoreOutcome{4, std::string(kNotQuillbarkDataMessage)};
  auto ours = has_its_tables(backup, *check->max_migration);
  if (!ours) return outcome(4);
  if (!*ours) return RestoreOutcome{4, std::string(kNotQuillbarkDataMessage)};
  // A backup with foreign-key violations would be refused by the next start's
  // own backup, which stops start-up: refuse it now, before anything moves.
  if (check->foreign_key_violations > 0) return outcome(4);

  if (fs::exists(live, ec)) {
    std::string error;
    // The probe's connection is closed by the time it returns, so it does not hold the files that
    // are renamed below.
    switch (probe_in_use(live, error)) {
      case Probe::InUse:
        return outcome(5);
      case Probe::Error:
        return failed(fmt::format("cannot open {} to check it: {}", live.string(), error));
      case Probe::Free:
        break;
    }
  }

  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 5 March 2024, 09:07:02 local time gives
  // "restore-aside-20240305-090702".
  const std::string stamp =
      fmt::format("restore-aside-{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  fs::path aside;
  // A second restore within the same second finds its name taken and tries the suffixes -1 to -99.
  for (int n = 0; n < 100 && aside.empty(); ++n) {
    const fs::path candidate = data_dir / (n == 0 ? stamp : fmt::format("{}-{}", stamp, n));
    std::error_code mk;
    // True only when this call made the folder, so the aside folder starts out empty. An existing
    // folder gives false without an error, and the loop moves on.
    if (fs::create_directory(candidate, mk)) {
      aside = candidate;
    } else if (mk) {
      return failed(fmt::format("create {}: {}", candidate.string(), mk.message()));
    }
  }
  if (aside.empty()) return failed("could not choose a free restore-aside folder name");

  std::vector<std::string> moved;
  for (std::string_view name : kLiveNames) {
    const fs::path from = data_dir / name;
    if (!fs::exists(from, ec)) continue;
    std::error_code mv;
    fs::rename(from, aside / name, mv);
    if (mv) {
      move_back_from_aside(data_dir, aside, moved);
      // The files are moved back before this answer, since its text says that nothing was changed.
      if (is_file_in_use_error(mv)) return outcome(5);
      return failed(fmt::format("move {} aside: {}", from.string(), mv.message()));
    }
    // Recorded only after the rename worked, so an undo never looks for a file that stayed in
    // place.
    moved.emplace_back(name);
  }

  const fs::path restoring = data_dir / kRestoringName;
  // Callers clear the staging or live names first, so the old files return to a folder without
  // remains of the attempt.
  auto undo = [&](std::string reason) {
    move_back_from_aside(data_dir, aside, moved);
    return failed(reason);
  };
  // VACUUM INTO, never a byte copy: a backup that still has a -wal beside it
  // keeps its newest pages, and the result is one self-contained file.
  delete_partial_backup(restoring);
  // VACUUM INTO refuses a target that already has content, hence the removal just before. Writing
  // to the staging name means an interrupted copy never bears the live name.
  auto copied = vacuum_into_backup(backup, restoring);
  if (!copied) {
    delete_partial_backup(restoring);
    return undo(fmt::format("copy the backup into the data folder: {}", copied.error().message()));
  }
  // The live name was vacated by the moves above, so this overwrites nothing.
  fs::rename(restoring, live, ec);
  if (ec) {
    delete_partial_backup(restoring);
    return undo(fmt::format("put the backup in place: {}", ec.message()));
  }
  auto restored = check_backup_copy(live);
  if (!restored || !restored->integrity_ok()) {
    const std::string reason =
        !restored
            ? fmt::format("the restored file could not be checked: {}", restored.error().message())
            : fmt::format("the restored file failed the integrity check: {}",
                          restored->integrity_text());
    // All three names go, as the check may have left a -wal or -shm that must not meet the old
    // database when it returns.
    for (std::string_view name : kLiveNames) remove_quietly(data_dir / name);
    return undo(reason);
  }
  // The aside folder is kept after success, so the previous data can still be recovered by hand.
  return RestoreOutcome{0, fmt::format("Quillbark restored your data from {}. Your previous data "
                                       "is in {}.",
                                       *value, aside.string())};
}

std::optional<RestoreOutcome> restore_backup(std::span<const std::string> args) {
  bool asked = false;
  for (const auto& arg : args) asked = asked || is_restore_arg(arg);
  // Leaves before the data folder is looked up, so a start without the option cannot fail on that.
  if (!asked) return std::nullopt;
  auto dir = platform::app_local_data_dir();
  if (!dir) {
    QB_ERROR(kTarget, "restore command: no data folder", {"error", dir.error().message()});
    return RestoreOutcome{
        1, fmt::format("Quillbark could not find its data folder: {}.", dir.error().message())};
  }
  auto result =
      restore_backup_in(args, *dir, newest_known_migration(), std::chrono::system_clock::now());
  // Reading the result unchecked relies on the test above: a restore argument is present, so
  // restore_backup_in returns a value.
  if (result->exit_code == 0)
    QB_INFO(kTarget, "restore command: restored", {"exit_code", result->exit_code},
            {"result", result->message});
  else
    QB_WARN(kTarget, "restore command: not restored", {"exit_code", result->exit_code},
            {"result", result->message});
  return result;
}

}  // namespace qb::db
