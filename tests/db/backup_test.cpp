/*
 * Runs the start-up backup against real SQLite files in a temporary directory. boot_db_backup_in
 * copies the live database to a file dated by day, checks the copy, adds one line to an ndjson log
 * and keeps the three newest dated copies. A failure returns an error that stops start-up, leaves
 * no new dated or partial file and keeps the earlier copies. Whether the connection from live() is
 * still open matters throughout: while it is, rows may sit only in the write-ahead log, and
 * closing it moves them into the main file. Later tests go below the start-up call to the view of
 * the main file and the byte comparison.
 */
#include "db/backup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "db/connection.h"
#include "db/main_file_view.h"
#include "db/sqlite.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qb::db {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Gives noon in local time, since the file names and log dates under test are local. tm counts
// years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
system_clock::time_point local_noon(int year, int month, int day) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  // A negative value lets mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  // The extra 250 ms give the log's timestamp a known fraction, seen below as 12:00:00.250.
  return system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(250);
}

// A file that cannot be opened gives an empty list, so callers assert the number of lines before
// they index it.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Writes a one-byte placeholder rather than a database, which is enough where only the file's name
// matters.
void touch(const fs::path& path) {
  std::ofstream(path) << "x";
}

class BackupTest : public ::testing::Test {
 protected:
  fs::path db() const { return dir_ / "quillbark.db"; }
  fs::path backups() const { return dir_ / "backups"; }
  // Opens the application database and seeds it, and can be called again on the same file without
  // duplicating rows. Version 7 is what the backup later reports as max_migration, and the parent
  // and child tables let a test create a foreign key violation. The caller owns the connection:
  // SQLite folds the write-ahead log into the main file and removes it when the last connection
  // closes cleanly.
  Connection live() {
    auto conn = Connection::open_app(db());
    EXPECT_TRUE(conn);
    EXPECT_TRUE(
        conn->exec("CREATE TABLE IF NOT EXISTS parent(id INTEGER PRIMARY KEY);"
                   "CREATE TABLE IF NOT EXISTS child(id INTEGER PRIMARY KEY, parent_id INTEGER "
                   "REFERENCES parent(id));"
                   "CREATE TABLE IF NOT EXISTS _schema_migrations(version BIGINT PRIMARY KEY);"
                   "INSERT OR IGNORE INTO _schema_migrations VALUES (7);"));
    return std::move(*conn);
  }
  test::TempDir dir_;
};

TEST_F(BackupTest, AFirstStartWithoutADatabaseTouchesNothing) {
  ASSERT_TRUE(boot_db_backup_in(dir_.path(), system_clock::now()));
  EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(BackupTest, MakesOneCheckedCopyPerDayIncludingUncheckpointedWrites) {
  Connection conn = live();
  ASSERT_TRUE(conn.exec("INSERT INTO parent VALUES (1), (2), (3)"));
  // The log has to exist at this point, or the three rows found in the copy would say nothing
  // about uncheckpointed writes.
  ASSERT_TRUE(fs::exists(dir_ / "quillbark.db-wal"));
  fs::create_directories(backups());
  touch(backups() / "quillbark.db.backup-2026-03-09.sqlite.partial");  // left by a crash

  const auto now = local_noon(2026, 3, 9);
  test::LogCapture log("info");
  ASSERT_TRUE(boot_db_backup_in(dir_.path(), now));
  EXPECT_EQ(
      log.count("DB backup created before migration (page copy, quick_check ok, foreign keys ok)"),
      1u);
  const fs::path dated = backups() / "quillbark.db.backup-2026-03-09.sqlite";
  ASSERT_TRUE(fs::exists(dated));
  EXPECT_FALSE(fs::exists(dated.string() + ".partial"));

  auto check = check_backup_copy(dated);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->passes());
  EXPECT_EQ(check->max_migration, 7);
  auto copy = Connection::open(dated, {.mode = OpenMode::ReadOnly});
  EXPECT_EQ(**copy->query_int64("SELECT count(*) FROM parent"), 3);

  auto lines = lines_of(backups() / "backup-log.ndjson");
  ASSERT_EQ(lines.size(), 1u);
  // The line is matched from both ends, leaving what follows the milliseconds in the date
  // unpinned. The doubled brace is fmt's escape for a literal one.
  EXPECT_TRUE(lines[0].starts_with(
      fmt::format(R"({{"bytes":{},"date":"2026-03-09T12:00:00.250)", check->bytes)))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(
      R"(,"file":"quillbark.db.backup-2026-03-09.sqlite","foreign_keys":0,"integrity":"ok","max_migration":7,"ok":true})"))
      << lines[0];

  // An hour later is still the same day, and the dated file already exists, so no second copy or
  // log line is made.
  ASSERT_TRUE(boot_db_backup_in(dir_.path(), now + std::chrono::hours(1)));
  EXPECT_EQ(lines_of(backups() / "backup-log.ndjson").size(), 1u) << "same day: nothing done";
}

TEST_F(BackupTest, KeepsTheThreeNewestDatedCopiesAndNothingElseIsDeleted) {
  { Connection conn = live(); }
  fs::create_directories(backups());
  // With the new copy there will be five dated files, so keeping three removes January 1 and 2.
  // The partial file and notes.txt do not have a dated copy's full name and must stay.
  for (auto day : {"2026-01-01", "2026-01-02", "2026-01-03", "2026-01-04"})
    touch(backups() / fmt::format("quillbark.db.backup-{}.sqlite", day));
  touch(backups() / "notes.txt");
  touch(backups() / "quillbark.db.backup-2026-01-01.sqlite.partial");

  ASSERT_TRUE(boot_db_backup_in(dir_.path(), local_noon(2026, 1, 5)));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(backups()))
    names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::ranges::sort(names);
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "backup-log.ndjson", "notes.txt", "quillbark.db.backup-2026-01-01.sqlite.partial",
                "quillbark.db.backup-2026-01-03.sqlite", "quillbark.db.backup-2026-01-04.sqlite",
                "quillbark.db.backup-2026-01-05.sqlite"}));
}

TEST_F(BackupTest, ACopyWithForeignKeyViolationsStopsStartUpAndKeepsEarlierCopies) {
  {
    Connection conn = live();
    // With enforcement off, SQLite accepts a child whose parent 42 does not exist. The pages are
    // sound, so the integrity check says ok and only the foreign key check can fail the copy.
    ASSERT_TRUE(conn.exec("PRAGMA foreign_keys = OFF; INSERT INTO child VALUES (1, 42);"));
  }
  fs::create_directories(backups());
  touch(backups() / "quillbark.db.backup-2026-01-01.sqlite");

  auto result = boot_db_backup_in(dir_.path(), local_noon(2026, 1, 5));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "the backup copy failed its checks (integrity: ok; foreign key violations: 1)");
  EXPECT_FALSE(fs::exists(backups() / "quillbark.db.backup-2026-01-05.sqlite"));
  EXPECT_FALSE(fs::exists(backups() / "quillbark.db.backup-2026-01-05.sqlite.partial"));
  EXPECT_TRUE(fs::exists(backups() / "quillbark.db.backup-2026-01-01.sqlite"));
  auto lines = lines_of(backups() / "backup-log.ndjson");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].ends_with(R"("foreign_keys":1,"integrity":"ok","max_migration":7,"ok":false})"))
      << lines[0];
}

// Both ways of copying: the online backup while the write-ahead log still
// holds pages, the main file's bytes once it is empty (the file still there,
// as a checkpoint that truncates it leaves it, or gone after a clean close).
TEST_F(BackupTest, TheDatedCopyHoldsEveryRowAsOneRollbackJournalFile) {
  enum class Log { holds_pages, empty, gone };
  for (Log log : {Log::holds_pages, Log::empty, Log::gone}) {
    SCOPED_TRACE(static_cast<int>(log));
    // Every pass backs up on the same date, so a dated copy left from the pass before would make
    // the next backup do nothing.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    {
      Connection conn = live();
      // 5000 rows fill several pages, so a copy that missed part of the log would show a wrong
      // count or fail its checks.
      ASSERT_TRUE(conn.exec(
          "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5000) "
          "INSERT INTO parent SELECT x FROM n"));
      if (log == Log::empty) {
        ASSERT_TRUE(conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
      }
      // The first two states need the connection open during the backup. The third is reached only
      // after the block ends and the close has removed the log, so its backup runs further down.
      if (log != Log::gone) {
        ASSERT_EQ(fs::file_size(dir_ / "quillbark.db-wal") > 0, log == Log::holds_pages);
        ASSERT_TRUE(boot_db_backup_in(dir_.path(), local_noon(2026, 2, 1)));
      }
    }
    if (log == Log::gone) {
      ASSERT_FALSE(fs::exists(dir_ / "quillbark.db-wal"));
      ASSERT_TRUE(boot_db_backup_in(dir_.path(), local_noon(2026, 2, 1)));
    }
    const fs::path dated = backups() / "quillbark.db.backup-2026-02-01.sqlite";
    std::ifstream file(dated, std::ios::binary);
    std::string header(100, '\0');
    file.read(header.data(), 100);
    // Bytes 18 and 19 of an SQLite header are the write and read format versions: 1 means a
    // rollback journal, 2 a write-ahead log. The live database has 2 in both, so the copy must
    // have been re-marked.
    EXPECT_EQ(header.substr(18, 2), std::string("\x01\x01")) << "file format versions";
    auto copy = Connection::open(dated, {.mode = OpenMode::ReadOnly});
    ASSERT_TRUE(copy);
    EXPECT_EQ(**copy->query_int64("SELECT count(*) FROM parent"), 5000);
    copy->close();
    // A copy still marked for a write-ahead log would need companion files, while this one must
    // stand alone even after it has been opened and read.
    EXPECT_FALSE(fs::exists(dated.string() + "-wal"));
  }
}

// The start-up copy's checks read the main file as its byte copy will be: a
// commit that only reached the write-ahead log is not part of it.
TEST_F(BackupTest, TheMainFileViewLeavesOutCommitsStillInTheLog) {
  Connection conn = live();
  ASSERT_TRUE(conn.exec("INSERT INTO parent VALUES (1), (2); PRAGMA wal_checkpoint(TRUNCATE);"));
  // Rows 1 and 2 are now in the main file. Turning off automatic checkpoints keeps row 3 in the
  // log, and conn must stay open because closing it would move that row across.
  ASSERT_TRUE(conn.exec("PRAGMA wal_autocheckpoint = 0; INSERT INTO parent VALUES (3);"));
  ASSERT_GT(fs::file_size(dir_ / "quillbark.db-wal"), 0u);

  // Declared before the reader, so it is destroyed after it.
  MainFileView view;
  auto reader = view.open_reader(db());
  ASSERT_TRUE(reader) << reader.error().message();
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader->get(), "SELECT count(*) FROM parent", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), 2) << "the view sees the main file alone";
  // SQLite will not fully close a connection that still has an open statement, so this comes
  // before the reader goes out of scope.
  sqlite3_finalize(stmt);
  EXPECT_EQ(**conn.query_int64("SELECT count(*) FROM parent"), 3);
  // A sound database answers quick_check with the single row "ok".
  auto rows = view_pragma_rows(reader->get(), "quick_check", db());
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, std::vector<std::string>{"ok"});
}

// The copy passes only as the very bytes that were checked: any other byte,
// a short or a long copy, or a header still marked for a write-ahead log
// fails; the header's format bytes, marked as the copy has them, do not.
TEST_F(BackupTest, TheReadBackPassesOnlyAnExactCopyOfTheCheckedBytes) {
  {
    Connection conn = live();
    ASSERT_TRUE(conn.exec("INSERT INTO parent VALUES (1), (2), (3);"));
  }
  std::string source;
  {
    std::ifstream in(db(), std::ios::binary);
    source.assign(std::istreambuf_iterator<char>(in), {});
  }
  // More than one 4096-byte page is needed, because a case below cuts a whole page off the end.
  ASSERT_GT(source.size(), 4096u);
  ASSERT_EQ(source.substr(18, 2), std::string("\x02\x02", 2)) << "a write-ahead-log database";
  std::string marked = source;
  // This is the form a good copy has: the source's bytes with only the two format bytes changed
  // from 2 to 1.
  marked[18] = marked[19] = 1;
  // A mismatch is reported by the range that was compared, not by the exact byte. For a file this
  // small that range is the whole file.
  const std::string whole = fmt::format("within the {} bytes from byte 0", source.size());
  const std::string sizes = fmt::format("holds {} bytes, the database {}", source.size() - 4096,
                                        source.size());
  auto changed = [&](std::size_t at) {
    std::string bytes = marked;
    // Flipping one bit guarantees that the byte differs, whatever value it had.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    return bytes;
  };
  struct Case {
    const char* what;
    std::string copy;
    std::string error;  // empty: the copy passes
  } cases[] = {
      {"the checked bytes, the header marked", marked, ""},
      {"the header still marked for the log", source, whole},
      {"the byte before the format bytes", changed(17), whole},
      {"the byte after them", changed(20), whole},
      {"the last byte", changed(marked.size() - 1), whole},
      {"a page short", marked.substr(0, marked.size() - 4096), sizes},
      {"a page long", marked + std::string(4096, '\0'),
       fmt::format("holds {} bytes, the database {}", source.size() + 4096, source.size())},
  };
  // One descriptor serves all the cases, so compare_copy must read from the first byte each time,
  // wherever an earlier call left off.
  int in = ::open(db().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  for (const auto& c : cases) {
    const fs::path path = dir_ / "copy";
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the file is reopened below.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.copy;
    int out = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    auto compared = compare_copy(in, static_cast<std::int64_t>(source.size()), out);
    ::close(out);
    if (c.error.empty()) {
      EXPECT_TRUE(compared) << c.what << ": " << compared.error().message();
    } else {
      ASSERT_FALSE(compared) << c.what;
      EXPECT_TRUE(compared.error().message().contains(c.error))
          << c.what << ": " << compared.error().message();
    }
  }
  ::close(in);
}

TEST_F(BackupTest, ACorruptPageFailsTheCheckStopsStartUpAndKeepsEarlierCopies) {
  {
    Connection conn = live();
    // 2000 rows of text make the table span many pages, so its leaves reach the end of the file.
    ASSERT_TRUE(
        conn.exec("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);"
                  "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) "
                  "INSERT INTO notes SELECT x, printf('note %d with some words', x) FROM n"));
  }
  // The last page is a leaf of the notes table: garbage over its cells.
  const auto size = fs::file_size(db());
  {
    std::fstream file(db(), std::ios::binary | std::ios::in | std::ios::out);
    // The connection is closed, so no log can hide the damage. Writing starts 8 bytes into the
    // last page, just past the leaf's header, where the cell pointers begin.
    file.seekp(static_cast<std::streamoff>(size - 4096 + 8));
    file << std::string(400, '\xff');
  }
  fs::create_directories(backups());
  touch(backups() / "quillbark.db.backup-2026-01-01.sqlite");

  auto result = boot_db_backup_in(dir_.path(), local_noon(2026, 1, 5));
  ASSERT_FALSE(result);
  EXPECT_TRUE(
      result.error().message().starts_with("the backup copy failed its checks (integrity: "))
      << result.error().message();
  // The prefix above would also match a failure over foreign keys alone. Ruling out "ok;" shows
  // that the integrity check itself failed.
  EXPECT_FALSE(
      result.error().message().starts_with("the backup copy failed its checks (integrity: ok;"));
  EXPECT_FALSE(fs::exists(backups() / "quillbark.db.backup-2026-01-05.sqlite"));
  EXPECT_FALSE(fs::exists(backups() / "quillbark.db.backup-2026-01-05.sqlite.partial"));
  EXPECT_TRUE(fs::exists(backups() / "quillbark.db.backup-2026-01-01.sqlite"));
  auto lines = lines_of(backups() / "backup-log.ndjson");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(R"(,"ok":false})")) << lines[0];
}

TEST_F(BackupTest, ACopyThatCannotBeMadeIsLoggedAndStopsStartUp) {
  std::ofstream(db()) << "this is not a database, just some text that is long enough";
  auto result = boot_db_backup_in(dir_.path(), local_noon(2026, 1, 5));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("backup of " + db().string() + " failed: "))
      << result.error().message();
  auto lines = lines_of(backups() / "backup-log.ndjson");
  ASSERT_EQ(lines.size(), 1u);
  // With no copy to measure, the line starts at the date and has no bytes, integrity, foreign key
  // or migration fields.
  EXPECT_TRUE(lines[0].starts_with(R"({"date":")")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(R"(,"file":"quillbark.db.backup-2026-01-05.sqlite","ok":false})"))
      << lines[0];
  EXPECT_EQ(std::distance(fs::directory_iterator(backups()), fs::directory_iterator()), 1)
      << "only the log remains";
}

}  // namespace
}  // namespace qb::db
