/*
 * Makes the day's checked copy of the database at start-up. boot_db_backup_in has page_copy_backup
 * write a partial file, logs the result, then renames the file and prunes old copies.
 * page_copy_backup holds a read transaction on the source while one of two routes runs: the main
 * file's bytes are copied while they are checked, or the online backup runs first and its copy is
 * checked. Errors travel up as Result, but damage that a check finds is a BackupCheck value whose
 * passes() is false, so a caller has to test both.
 */
#include "db/backup.h"
#include "util/private_dirs.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <vector>

#include "db/guard.h"
#include "db/main_file_view.h"
#include "db/sqlite.h"
#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/json/write.h"

namespace qb::db {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark::db::backup";
// Between prefix and suffix stands a zero-padded year-month-day, so sorting the names sorts the
// copies by age; prune_backups depends on that.
constexpr std::string_view kDatedPrefix = "quillbark.db.backup-";
constexpr std::string_view kDatedSuffix = ".sqlite";
constexpr std::size_t kKeepBackups = 3;

std::tm local_tm(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

// RFC 3339 local time with its numeric offset; the fraction has 3, 6 or 9
// digits as needed, none when it is zero.
std::string rfc3339_local(std::chrono::system_clock::time_point t) {
  const std::tm tm = local_tm(t);
  const auto since_epoch = t.time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         since_epoch - std::chrono::floor<std::chrono::seconds>(since_epoch))
                         .count();
  std::string fraction;
  if (nanos != 0) {
    // The shortest exact form wins: 250,000,000 ns gives ".250", 250,500,000 gives ".250500" and 1
    // gives ".000000001".
    if (nanos % 1'000'000 == 0)
      fraction = fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      fraction = fmt::format(".{:06}", nanos / 1'000);
    else
      fraction = fmt::format(".{:09}", nanos);
  }
  // Seconds east of UTC. The sign is split off first so that hours and minutes both divide a
  // positive number: -12600 gives '-', 12600 / 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
  const long offset = tm.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  const long abs_offset = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction, sign,
                     abs_offset / 3600, (abs_offset % 3600) / 60);
}

// Best effort: a failure here is only a warning, so the log never decides whether the backup
// counts as made.
void append_backup_log(const fs::path& backup_dir, const std::string& line) {
  const fs::path path = backup_dir / kBackupLogName;
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) {
    QB_WARN(kTarget, "could not append to backup-log.ndjson", {"path", path.string()},
            {"error", std::error_code(errno, std::generic_category()).message()});
    return;
  }
  const std::string text = line + "\n";
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Saved before fclose, which may set errno itself. fclose is tested too, because buffered bytes
  // may reach the file only there and a full disk can show up that late.
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    QB_WARN(kTarget, "could not append to backup-log.ndjson", {"path", path.string()},
            {"error",
             std::error_code(written ? errno : write_errno, std::generic_category()).message()});
  }
}

// The lines of backup-log.ndjson; members in sorted order.
std::string failure_line(std::chrono::system_clock::time_point now, std::string_view error,
                         std::string_view file) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("date");
  w.string(rfc3339_local(now));
  w.key("error");
  w.string(error);
  w.key("file");
  w.string(file);
  w.key("ok");
  w.boolean(false);
  w.end_object();
  return out;
}

// Also written for a copy that failed its checks: "ok" is then false, and "integrity" and
// "foreign_keys" say why. A database without a migration gets null, so the member is present in
// every line.
std::string checked_line(std::chrono::system_clock::time_point now, std::string_view file,
                         const BackupCheck& c) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("bytes");
  w.number(c.bytes);
  w.key("date");
  w.string(rfc3339_local(now));
  w.key("file");
  w.string(file);
  w.key("foreign_keys");
  w.number(c.foreign_key_violations);
  w.key("integrity");
  w.string(c.integrity_text());
  w.key("max_migration");
  if (c.max_migration)
    w.number(*c.max_migration);
  else
    w.null();
  w.key("ok");
  w.boolean(c.passes());
  w.end_object();
  return out;
}

}  // namespace

// A sound file gives "ok"; several findings are joined into one line, as "first; second".
std::string BackupCheck::integrity_text() const {
  return fmt::format("{}", fmt::join(integrity, "; "));
}

namespace {

Result<std::vector<std::string>> pragma_rows(Connection& conn, std::string_view pragma,
                                             const fs::path& path) {
  std::vector<std::string> rows;
  auto stmt = conn.prepare(fmt::format("PRAGMA {}", pragma));
  // A failed prepare is folded into `row`, so it skips the loop and shares the error report below
  // with a failed step.
  Result<bool> row = stmt ? stmt->step() : std::unexpected(stmt.error());
  while (row && *row) {
    rows.push_back(stmt->column_text(0));
    row = stmt->step();
  }
  if (!row)
    return fail(row.error().kind(),
                fmt::format("{} on {}: {}", pragma, path.string(), row.error().message()));
  return rows;
}

struct ForeignKeysAndMigration {
  std::uint64_t violations = 0;
  std::optional<std::int64_t> max_migration;
};

// foreign_key_check returns one row per violation and none for a sound file, so the number of rows
// is the number of violations.
Result<ForeignKeysAndMigration> foreign_keys_and_migration(Connection& conn, const fs::path& path) {
  ASSIGN_OR_RETURN(auto violations, pragma_rows(conn, "foreign_key_check", path));
  ASSIGN_OR_RETURN(auto max_migration, read_max_migration(conn));
  return ForeignKeysAndMigration{violations.size(), max_migration};
}

}  // namespace

// An error means that a check could not run; a damaged file is still a successful result, with
// passes() false.
Result<BackupCheck> check_backup_copy(const fs::path& path, CheckDepth depth) {
  ASSIGN_OR_RETURN(Connection conn, open_read_only(path));
  BackupCheck check;
  Result<ForeignKeysAndMigration> rest = ForeignKeysAndMigration{};
  if (depth == CheckDepth::full) {
    ASSIGN_OR_RETURN(check.integrity, pragma_rows(conn, "integrity_check", path));
    rest = foreign_keys_and_migration(conn, path);
  } else {
    // Each check reads the whole file on one core: side by side they take
    // as long as the longer one.
    ASSIGN_OR_RETURN(Connection other, open_read_only(path));
    Result<std::vector<std::string>> rows = std::vector<std::string>{};
    {
      // The thread uses only `other` and this one only `conn`. The jthread joins at the end of the
      // block, so `rest` must not be read before that.
      std::jthread beside([&] { rest = foreign_keys_and_migration(other, path); });
      rows = pragma_rows(conn, "quick_check", path);
    }
    if (!rows) return std::unexpected(std::move(rows).error());
    check.integrity = std::move(*rows);
  }
  if (!rest) return std::unexpected(std::move(rest).error());
  check.foreign_key_violations = rest->violations;
  check.max_migration = rest->max_migration;
  conn.close();
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // An unreadable size becomes 0 and does not fail the check; passes() does not look at it.
  check.bytes = ec ? 0 : size;
  return check;
}

Result<BackupCheck> vacuum_into_backup(const fs::path& source, const fs::path& destination) {
  {
    // The inner block ends the statement and the source connection before the copy is opened for
    // its check, which runs at full depth by default.
    ASSIGN_OR_RETURN(Connection conn, open_read_only(source));
    auto stmt = conn.prepare("VACUUM INTO ?1");
    Result<void> done = stmt ? Result<void>() : std::unexpected(stmt.error());
    // Binding the path spares it any quoting. Each step runs only if the one before succeeded, so
    // `done` holds the first error.
    if (done) done = stmt->bind(1, destination.string());
    if (done) done = stmt->run();
    if (!done)
      return fail(done.error().kind(),
                  fmt::format("VACUUM INTO {}: {}", destination.string(), done.error().message()));
  }
  return check_backup_copy(destination);
}

namespace {

// Closes its descriptor on every return path; -1 means nothing is open. Errors of close are not
// seen, so written data has to go through flush first.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// pwrite may take only part of the data: if 60 of 100 bytes are written, the next round writes the
// last 40 at `at` + 60.
Result<void> write_all(int fd, const char* data, std::size_t size, off_t at) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrorKind::Io, errno_text(errno));
    data += n;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// The copy keeps the source's write-ahead-log mark out of its header: as a
// rollback-journal file it is one self-contained file however it is opened.
Result<void> mark_rollback_journal(int fd) {
  // Reads two bytes, changes them and writes them back in place. An empty source also ends here
  // with an error, since its copy has no two bytes to read.
  std::array<char, 2> versions{};
  if (::pread(fd, versions.data(), versions.size(), kFormatVersionsAt) != 2)
    return fail(ErrorKind::Io, "the copy has no database header");
  mark_rollback_journal_bytes(versions.data(), versions.size(), kFormatVersionsAt);
  if (::pwrite(fd, versions.data(), versions.size(), kFormatVersionsAt) != 2)
    return fail(ErrorKind::Io, errno_text(errno));
  return {};
}

// The source's bytes into `out`, the kernel copying them where it can, with
// the header of a rollback-journal file.
Result<void> copy_main_file(int in, std::int64_t size, int out) {
  // 4,194,304 bytes at most per round: a 10 MiB file takes rounds of 4, 4 and 2 MiB when each one
  // is filled.
  constexpr std::int64_t kChunk = 4 << 20;
  bool kernel_copy = true;
  std::vector<char> buffer;
  for (std::int64_t at = 0; at < size;) {
    const auto want = static_cast<std::size_t>(std::min(kChunk, size - at));
    ssize_t n = -1;
    if (kernel_copy) {
      // The kernel advances the offsets it is given, so it gets copies; `at` moves in one place
      // only, at the end of the round, for both ways of copying.
      off_t from = at, to = at;
      n = ::copy_file_range(in, &from, out, &to, want, 0);
      // Not across these file systems, or not by this kernel: by hand.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        // The switch holds for the rest of the file. The round is repeated at the same `at`, so
        // bytes the kernel already copied stay as they are.
        kernel_copy = false;
        continue;
      }
    } else {
      buffer.resize(want);
      n = ::pread(in, buffer.data(), want, at);
      if (n > 0) TRY(write_all(out, buffer.data(), static_cast<std::size_t>(n), at));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrorKind::Io, errno_text(errno));
    // Without this test a source that became shorter than `size` would keep the loop turning at
    // the same offset forever.
    if (n == 0) return fail(ErrorKind::Io, "the database file ended before its size");
    // Write-back starts behind the copy: the flush finds little left to write.
    ::sync_file_range(out, at, n, SYNC_FILE_RANGE_WRITE);
    at += n;
  }
  // Has to follow the loop, because the first chunk brings along the source's own version bytes.
  return mark_rollback_journal(out);
}

// The output connection closes on return, before backup_and_check opens the file by descriptor.
// With no journal a failed copy cannot be rolled back, so the file is then fit only for deletion.
Result<void> backup_api_copy(sqlite3* source, const fs::path& destination) {
  ASSIGN_OR_RETURN(Connection out, Connection::open(destination));
  // Flushed once, after the copy.
  TRY(out.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"));
  sqlite3_backup* backup = sqlite3_backup_init(out.raw(), "main", source, "main");
  if (backup == nullptr)
    return std::unexpected(sqlite_error(out.raw(), sqlite3_errcode(out.raw())));
  // -1 copies all remaining pages in a single step. finish must be called even after a failed
  // step, as it releases the backup object; the results are judged only afterwards.
  const int stepped = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE)
    return std::unexpected(sqlite_error(out.raw(), stepped == SQLITE_OK ? finished : stepped));
  if (finished != SQLITE_OK) return std::unexpected(sqlite_error(out.raw(), finished));
  return {};
}

// This is what puts the copy on disk. sync_file_range in copy_main_file merely starts the writing,
// and its result is ignored.
Result<void> flush(int fd) {
  if (::fdatasync(fd) != 0) return fail(ErrorKind::Io, errno_text(errno));
  return {};
}

// The newest migration and the size of a copy whose pages are checked.
Result<void> finish_check(const fs::path& path, BackupCheck& check) {
  // Fills only max_migration and bytes; the integrity rows and violations already in `check` come
  // from the source's pages.
  ASSIGN_OR_RETURN(Connection conn, open_read_only(path));
  ASSIGN_OR_RETURN(check.max_migration, read_max_migration(conn));
  conn.close();
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  check.bytes = ec ? 0 : size;
  return {};
}

// The checks of CheckDepth::quick on the source's main file as the view
// shows it, each on a connection of its own.
Result<BackupCheck> check_main_file(const fs::path& source) {
  // Declared before its readers, so it is destroyed after them. Both readers are opened before the
  // thread starts, so a failed open returns with no thread running.
  MainFileView view;
  ASSIGN_OR_RETURN(ViewReader pages, view.open_reader(source));
  ASSIGN_OR_RETURN(ViewReader keys, view.open_reader(source));
  Result<std::vector<std::string>> violations = std::vector<std::string>{};
  Result<std::vector<std::string>> rows = std::vector<std::string>{};
  {
    std::jthread beside(
        [&] { violations = view_pragma_rows(keys.get(), "foreign_key_check", source); });
    rows = view_pragma_rows(pages.get(), "quick_check", source);
  }
  if (!rows) return std::unexpected(std::move(rows).error());
  if (!violations) return std::unexpected(std::move(violations).error());
  BackupCheck check;
  check.integrity = std::move(*rows);
  check.foreign_key_violations = violations->size();
  return check;
}

// A copy's own failure comes first: it explains a check that could not run.
struct CopyOutcome {
  // The copy starts as a success and the check as an error, so an early return can never look like
  // a checked copy.
  Result<void> copied = {};
  Result<BackupCheck> check = fail(ErrorKind::Io, "not checked");
};

// With an empty write-ahead log the pages one read transaction sees are the
// main file's bytes, which the open transaction keeps from being
// checkpointed over. They are checked while the copy is made, read back
// against them and flushed; the copy passes as those bytes do.
CopyOutcome copy_and_check_main_file(int in, const fs::path& source, const fs::path& destination) {
  CopyOutcome made;
  Result<void>& copied = made.copied;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    copied = fail(ErrorKind::Io, errno_text(errno));
    return made;
  }
  Descriptor out;
  // O_EXCL refuses an existing file instead of overwriting it. The descriptor needs reading as
  // well as writing, because the header is patched and the copy compared through it.
  out.fd = ::open(destination.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out.fd < 0) {
    copied = fail(ErrorKind::Io, errno_text(errno));
    return made;
  }
  {
    // Until the outer block joins this thread, `copied` belongs to it and `made.check` to the
    // calling thread; neither reads the other's result earlier.
    std::jthread writer([&] {
      copied = copy_main_file(in, st.st_size, out.fd);
      if (!copied) return;
      // A dated name must never stand for a file a crash could leave unwritten.
      Result<void> flushed = {};
      {
        // Comparison and flush may overlap because both start after the last write, the header
        // mark included.
        std::jthread flush_beside([&] { flushed = flush(out.fd); });
        copied = compare_copy(in, st.st_size, out.fd);
      }
      // A failed comparison keeps its own error; the flush result counts only for a copy that
      // proved equal.
      if (copied) copied = std::move(flushed);
    });
    made.check = check_main_file(source);
  }
  // The copy is opened as a database only after it was written, compared and flushed. If that
  // fails, the check becomes an error while `copied` stays a success.
  if (made.copied && made.check) {
    if (auto finished = finish_check(destination, *made.check); !finished)
      made.check = std::unexpected(std::move(finished).error());
  }
  return made;
}

// Copies through the online backup, which reads the write-ahead log's pages
// too, then checks the copy beside its flush.
CopyOutcome backup_and_check(Connection& conn, const fs::path& destination) {
  CopyOutcome made;
  std::error_code ec;
  // The online backup would replace the content of an existing database, so the test comes first.
  if (fs::exists(destination, ec)) {
    made.copied = fail(ErrorKind::Io, "the copy exists already");
    return made;
  }
  made.copied = backup_api_copy(conn.raw(), destination);
  Descriptor out;
  if (made.copied) {
    out.fd = ::open(destination.c_str(), O_RDWR | O_CLOEXEC);
    if (out.fd < 0) made.copied = fail(ErrorKind::Io, errno_text(errno));
  }
  // Comes before the flush and the check, so that both see the final bytes.
  if (made.copied) made.copied = mark_rollback_journal(out.fd);
  if (!made.copied) return made;
  {
    // A flush error lands in `copied`, which page_copy_backup tests before it looks at the check.
    std::jthread beside([&] { made.copied = flush(out.fd); });
    made.check = check_backup_copy(destination, CheckDepth::quick);
  }
  return made;
}

}  // namespace

Result<void> compare_copy(int in, std::int64_t size, int out) {
  struct stat st {};
  if (::fstat(out, &st) != 0) return fail(ErrorKind::Io, errno_text(errno));
  // The loop reads only `size` bytes, so a copy with extra bytes at its end would go unnoticed
  // without this test.
  if (st.st_size != size)
    return fail(ErrorKind::Io, fmt::format("the copy holds {} bytes, the database {}",
                                           st.st_size, size));
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<char> source(kChunk), copy(kChunk);
  for (std::int64_t at = 0; at < size;) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, size - at));
    const ssize_t a = ::pread(in, source.data(), want, at);
    const ssize_t b = ::pread(out, copy.data(), want, at);
    if (a < 0 || b < 0) return fail(ErrorKind::Io, errno_text(errno));
    // The copy's header was changed on purpose. The same change to the source's buffer keeps a
    // write-ahead-log database from differing in its first chunk; the file itself is not touched.
    mark_rollback_journal_bytes(source.data(), static_cast<std::size_t>(a), at);
    // Equal lengths are established before memcmp, and a source that has ended is an error, not an
    // endless loop. With full chunks, a difference at byte 2,500,000 is reported from byte
    // 2,097,152.
    if (a == 0 || a != b ||
        std::memcmp(source.data(), copy.data(), static_cast<std::size_t>(a)) != 0)
      return fail(ErrorKind::Io, fmt::format("the copy differs from the database within the "
                                             "{} bytes from byte {}",
                                             want, at));
    at += a;
  }
  return {};
}

Result<BackupCheck> page_copy_backup(const fs::path& source, const fs::path& destination) {
  auto copy_failed = [&](const Error& error) {
    return fail(error.kind(),
                fmt::format("copy into {}: {}", destination.string(), error.message()));
  };
  // Closed only after the source's connections: a close of any descriptor on
  // the file drops the locks SQLite holds on it (POSIX locks belong to the
  // process and the file, not to the descriptor).
  Descriptor in;
  in.fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return copy_failed(Error(ErrorKind::Io, errno_text(errno)));
  auto conn = open_read_only(source);
  if (!conn) return copy_failed(conn.error());
  if (auto begun = conn->exec("BEGIN"); !begun) return copy_failed(begun.error());
  // A plain BEGIN takes no lock; the first read does. This query is run for that effect and its
  // count is ignored. It has to precede the look at the log's size, so that the choice is made
  // under the open transaction.
  if (auto read = conn->query_int64("SELECT count(*) FROM sqlite_schema"); !read)
    return copy_failed(read.error());
  std::error_code ec;
  const auto log_bytes = fs::file_size(source.string() + "-wal", ec);
  // A missing -wal file sets `ec` and counts as an empty log. A log with content may hold pages
  // newer than the main file's, so the main file alone would not do.
  CopyOutcome made = ec || log_bytes == 0 ? copy_and_check_main_file(in.fd, source, destination)
                                          : backup_and_check(*conn, destination);
  if (!made.copied) return copy_failed(made.copied.error());
  // Ends the read transaction, which had to last through copy and check. On any failure the
  // partial file is left for the caller to delete.
  if (auto ended = conn->exec("COMMIT"); !ended) return copy_failed(ended.error());
  conn->close();
  return std::move(made.check);
}

void delete_partial_backup(const fs::path& partial) {
  for (std::string_view suffix : {"", "-journal", "-wal", "-shm"}) {
    const fs::path path = partial.string() + std::string(suffix);
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    // remove returns false without an error when the file vanished in the meantime; that is the
    // wished result, so no warning follows.
    if (!fs::remove(path, ec) && ec) {
      QB_WARN(kTarget, "could not delete an unfinished backup copy", {"path", path.string()},
              {"error", ec.message()});
    }
  }
}

// Nothing is returned: a failed prune leaves extra copies behind but does not undo the backup just
// made.
void prune_backups(const fs::path& backup_dir) {
  std::error_code ec;
  if (!fs::exists(backup_dir, ec)) return;
  std::vector<fs::path> candidates;
  fs::directory_iterator it(backup_dir, ec);
  if (ec) {
    QB_WARN(kTarget, "backup prune (keep-last-N) failed; non-fatal",
            {"e", fmt::format("read backups dir {}: {}", backup_dir.string(), ec.message())});
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Both ends must match, which leaves out the log and names ending in ".partial".
    if (name.starts_with(kDatedPrefix) && name.ends_with(kDatedSuffix))
      candidates.push_back(it->path());
  }
  if (candidates.size() <= kKeepBackups) return;
  std::ranges::sort(candidates);
  // Of five copies, 0 and 1 are removed and 2 to 4 kept. Adding on the left avoids an unsigned
  // subtraction that could wrap.
  for (std::size_t i = 0; i + kKeepBackups < candidates.size(); ++i) {
    std::error_code rm;
    if (fs::remove(candidates[i], rm)) {
      QB_INFO(kTarget, "pruned old DB backup (keep-last-N)", {"path", candidates[i].string()});
    } else {
      QB_WARN(kTarget, "prune old DB backup failed; skipping", {"path", candidates[i].string()},
              {"e", rm ? rm.message() : std::string("the file was already gone")});
    }
  }
}

// Succeeds without a new copy when there is no database yet or the day's copy exists; in both
// cases nothing is logged or pruned.
Result<void> boot_db_backup_in(const fs::path& data_dir,
                               std::chrono::system_clock::time_point now) {
  if (auto made = create_private_dirs(data_dir); !made)
    return fail(ErrorKind::Io, fmt::format("create Quillbark dir {}: {}", data_dir.string(),
                                           made.error().message()));
  const fs::path db = data_dir / kDbFileName;
  std::error_code ec;
  if (!fs::exists(db, ec)) return {};

  const fs::path backup_dir = data_dir / "backups";
  fs::create_directories(backup_dir, ec);
  if (ec)
    return fail(ErrorKind::Io,
                fmt::format("create backups dir {}: {}", backup_dir.string(), ec.message()));

  const std::tm tm = local_tm(now);
  // tm_mon counts from 0 and tm_year from 1900; the seventh of March has tm_mon 2 and gives
  // "-03-07". The local date decides, so a new day starts at local midnight.
  const std::string name = fmt::format("{}{:04}-{:02}-{:02}{}", kDatedPrefix, tm.tm_year + 1900,
                                       tm.tm_mon + 1, tm.tm_mday, kDatedSuffix);
  const fs::path dst = backup_dir / name;
  // A copy gets its dated name only after passing, so its presence settles the day. A failed
  // attempt leaves no such name, and the next start tries again.
  if (fs::exists(dst, ec)) return {};

  const fs::path partial = dst.string() + ".partial";
  // Leftovers of an interrupted run would make both copy routes refuse the destination.
  delete_partial_backup(partial);
  auto check = page_copy_backup(db, partial);
  if (!check) {
    const std::string error = check.error().message();
    delete_partial_backup(partial);
    append_backup_log(backup_dir, failure_line(now, error, name));
    QB_ERROR(kTarget, "DB backup failed: could not make a consistent copy", {"error", error},
             {"src", db.string()});
    return fail(ErrorKind::Io, fmt::format("backup of {} failed: {}", db.string(), error));
  }
  // Logged before the verdict, so failed checks leave a line too. The line tells how the checks
  // went, not whether the rename succeeded.
  append_backup_log(backup_dir, checked_line(now, name, *check));
  if (!check->passes()) {
    delete_partial_backup(partial);
    QB_ERROR(kTarget,
             "DB backup failed its checks; the copy was deleted and every earlier backup "
             "is kept",
             {"integrity", check->integrity_text()},
             {"foreign_keys", check->foreign_key_violations});
    // Conflict sets a copy that failed its checks apart from one that could not be made, which is
    // Io. Returning here also skips the prune, so older copies survive.
    return fail(ErrorKind::Conflict,
                fmt::format("the backup copy failed its checks (integrity: {}; foreign key "
                            "violations: {})",
                            check->integrity_text(), check->foreign_key_violations));
  }
  // Both names lie in the same folder, so the rename moves no data and the dated name appears with
  // the whole file behind it.
  fs::rename(partial, dst, ec);
  if (ec) {
    delete_partial_backup(partial);
    return fail(ErrorKind::Io,
                fmt::format("name the checked backup {}: {}", dst.string(), ec.message()));
  }
  QB_INFO(kTarget,
          "DB backup created before migration (page copy, quick_check ok, foreign keys ok)",
          {"dst", dst.string()}, {"bytes", check->bytes},
          {"max_migration",
           check->max_migration ? fmt::format("{}", *check->max_migration) : std::string("none")});
  // Runs last, so the new copy is one of those kept and no older copy goes before its successor is
  // in place.
  prune_backups(backup_dir);
  return {};
}

Result<void> boot_db_backup() {
  ASSIGN_OR_RETURN(fs::path dir, platform::app_local_data_dir());
  return boot_db_backup_in(dir, std::chrono::system_clock::now());
}

}  // namespace qb::db
