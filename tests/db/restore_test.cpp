/*
 * Runs restores against a temporary data folder and checks the exit code, the message and the
 * bytes on disk. The set-up leaves a live database with its write-ahead log beside it, and a
 * backup with another number of rows, so a count tells whose data is in place. Refused and failed
 * restores must leave the folder as it was, which is proved by comparing snapshots taken before
 * and after. A successful one must move the old files into an aside folder.
 */
#include "db/restore.h"
#include "support/schema_db.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "db/connection.h"
#include "db/sqlite.h"
#include "support/temp_dir.h"

namespace qb::db {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// The newest schema version that the restore is told it can handle. Backups at version 60 are
// within it, and the one made at 79 must be refused.
constexpr std::int64_t kNewest = 78;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file below `dir` with its bytes: "exactly as before" means equal maps.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Folders are entered as "/", so a folder that was added or lost shows up even when it holds no
  // file.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    files[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? read_file(e.path()) : "/";
  return files;
}

// Builds the real schema up to `version` and adds two tables of its own; the number of parent rows
// later identifies the file. The assertions return only from this helper, so a failure here does
// not stop the calling test.
void make_db(const fs::path& path, std::int64_t version, int rows, bool fk_violation = false) {
  auto conn = Connection::open_app(path);
  ASSERT_TRUE(conn);
  test::migrate_to(*conn, version);
  ASSERT_TRUE(conn->exec(
      "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
      "CREATE TABLE child(id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id));"));
  for (int i = 0; i < rows; ++i) ASSERT_TRUE(conn->exec("INSERT INTO parent DEFAULT VALUES"));
  if (fk_violation) {
    // Enforcement is switched off for this connection only, so that SQLite accepts a child whose
    // parent 999 does not exist. The row stays in the file, which is then readable but fails a
    // foreign key check.
    ASSERT_TRUE(conn->exec("PRAGMA foreign_keys = OFF; INSERT INTO child VALUES (1, 999);"));
  }
}

class RestoreTest : public ::testing::Test {
 protected:
  // The live file ends with three parent rows, two from make_db and one inserted below, against
  // five in the backup.
  void SetUp() override {
    fs::create_directories(data_);
    make_db(live(), 70, 2);
    // Keep the -wal and -shm beside the live file, as a crashed program would.
    auto conn = Connection::open_app(live());
    int one = 1;
    // By default SQLite removes both files when the last connection closes, which would leave the
    // restore no log to move aside. The insert that follows puts something into the log.
    sqlite3_file_control(conn->raw(), "main", SQLITE_FCNTL_PERSIST_WAL, &one);
    ASSERT_TRUE(conn->exec("INSERT INTO parent DEFAULT VALUES"));
    conn->close();
    ASSERT_TRUE(fs::exists(data_ / "quillbark.db-wal"));
    make_db(backup(), 60, 5);
  }

  fs::path live() const { return data_ / "quillbark.db"; }
  fs::path backup() const { return dir_ / "backup.sqlite"; }

  // Adds the program name in front, as in a real argument list. An empty result means that no
  // restore was asked for. `now` can be fixed, because the name of the aside folder depends on it.
  std::optional<RestoreOutcome> restore(std::vector<std::string> args,
                                        system_clock::time_point now = system_clock::now()) {
    args.insert(args.begin(), "quillbark");
    return restore_backup_in(args, data_, kNewest, now);
  }

  test::TempDir dir_;
  fs::path data_ = dir_ / "data";
};

TEST_F(RestoreTest, OnlyTheOptionItselfTriggersARestore) {
  EXPECT_FALSE(restore({}));
  EXPECT_FALSE(restore({"--restore-backupx", backup().string()}));
  EXPECT_TRUE(is_restore_arg("--restore-backup"));
  EXPECT_TRUE(is_restore_arg("--restore-backup=x"));
  EXPECT_FALSE(is_restore_arg("--restore-backup-now"));
}

constexpr const char* kNotOurs =
    "This file is not a Quillbark backup: it does not hold Quillbark's tables. Nothing was "
    "changed.";

TEST_F(RestoreTest, RefusalsChangeNothing) {
  const fs::path garbage = dir_ / "garbage.sqlite";
  // The stream is a temporary, so the text is written out and the file closed by the end of this
  // statement.
  std::ofstream(garbage) << "not a database at all, only text";
  const fs::path newer = dir_ / "newer.sqlite";
  // Version 79 is one above kNewest, the smallest step that must be refused as too new.
  make_db(newer, 79, 1);
  const fs::path broken_keys = dir_ / "fk.sqlite";
  make_db(broken_keys, 60, 1, /*fk_violation=*/true);
  // Sound SQLite files that are not ours: no migration table, or no tables of ours.
  const fs::path foreign = dir_ / "foreign.sqlite";
  // The connection ends with the statement, so the file is closed before a restore looks at it.
  ASSERT_TRUE(Connection::open_app(foreign)->exec("CREATE TABLE note(text TEXT)"));
  const fs::path empty_ours = dir_ / "bookkeeping-only.sqlite";
  ASSERT_TRUE(Connection::open_app(empty_ours)
                  ->exec("CREATE TABLE _schema_migrations(version BIGINT PRIMARY KEY);"
                         "INSERT INTO _schema_migrations VALUES (60)"));
  // A real backup that lost one of the tables its version has.
  const fs::path no_ledger = dir_ / "no-ledger.sqlite";
  make_db(no_ledger, 60, 1);
  // The recorded version is still 60, so only a check of the tables themselves can tell that this
  // file is incomplete.
  ASSERT_TRUE(Connection::open_app(no_ledger)->exec("DROP TABLE planning_ledger"));
  // A sound backup left as the staging file of an interrupted restore.
  const fs::path staging = data_ / "quillbark.db.restoring";
  make_db(staging, 60, 1);

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  // The extra "." makes the path differ from the live one as text, so the refusal must recognise
  // the same file and not just the same spelling.
  const std::string live_path = (data_ / "." / "quillbark.db").string();
  // In these cases code 2 means no usable path after the option, 1 a path that cannot serve as a
  // backup, 3 a schema that is too new, and 4 a file that is damaged or not ours. An option such
  // as --smoke in the path's place is not taken for a file name.
  const std::vector<Case> cases = {
      {{"--restore-backup"}, 2, restore_message(2)},
      {{"--restore-backup="}, 2, restore_message(2)},
      {{"--restore-backup=   "}, 2, restore_message(2)},
      {{"--restore-backup", "--smoke"}, 2, restore_message(2)},
      {{"--restore-backup", (dir_ / "absent").string()},
       1,
       "Quillbark could not restore that backup: the backup file " + (dir_ / "absent").string() +
           " was not found."},
      {{"--restore-backup=" + dir_.path().string()},
       1,
       "Quillbark could not restore that backup: the backup file " + dir_.path().string() +
           " was not found."},
      {{"--restore-backup", live_path},
       1,
       "Quillbark could not restore that backup: that file is your current Quillbark data, not "
       "a backup."},
      {{"--restore-backup", staging.string()},
       1,
       "Quillbark could not restore that backup: that file is an unfinished restore, not a "
       "backup; copy it elsewhere first."},
      {{"--restore-backup", garbage.string()}, 4, restore_message(4)},
      {{"--restore-backup", broken_keys.string()}, 4, restore_message(4)},
      {{"--restore-backup", newer.string()}, 3, restore_message(3)},
      {{"--restore-backup", foreign.string()}, 4, kNotOurs},
      {{"--restore-backup", empty_ours.string()}, 4, kNotOurs},
      {{"--restore-backup", no_ledger.string()}, 4, kNotOurs},
  };
  // Taken after the staging file was made, so that file too must survive every refusal.
  const auto before = snapshot(data_);
  for (const auto& c : cases) {
    auto outcome = restore(c.args);
    ASSERT_TRUE(outcome) << c.args[0];
    EXPECT_EQ(outcome->exit_code, c.exit_code) << c.args.back();
    EXPECT_EQ(outcome->message, c.message) << c.args.back();
    // Compared after each case, so a change is reported against the case that caused it.
    EXPECT_EQ(snapshot(data_), before) << c.args.back();
  }
  EXPECT_EQ(restore_message(3),
            "This backup was made by a newer version of Quillbark, so this version cannot "
            "restore it. Nothing was changed.");
  EXPECT_EQ(restore_message(5),
            "Close Quillbark before you restore a backup. Nothing was changed.");
}

TEST_F(RestoreTest, LiveFilesInUseAreLeftAlone) {
  // The holder stays open until the test ends. The backup itself is good, so the open live file is
  // the only thing that stands in the way.
  auto holder = Connection::open_app(live());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->query_int64("SELECT count(*) FROM parent"));
  const auto before = snapshot(data_);
  auto outcome = restore({"--restore-backup", backup().string()});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->exit_code, 5);
  EXPECT_EQ(snapshot(data_), before);
}

TEST_F(RestoreTest, RestoresAndKeepsThePreviousFilesAside) {
  const auto old_db = read_file(live());
  const auto now = system_clock::now();
  auto outcome = restore({"--restore-backup=" + backup().string()}, now);
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->exit_code, 0) << outcome->message;

  fs::path aside;
  // The rest of the folder name comes from the time, so the folder is found by its prefix.
  for (const auto& e : fs::directory_iterator(data_))
    if (e.path().filename().string().starts_with("restore-aside-")) aside = e.path();
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(outcome->message, "Quillbark restored your data from " + backup().string() +
                                  ". Your previous data is in " + aside.string() + ".");
  EXPECT_EQ(read_file(aside / "quillbark.db"), old_db);
  EXPECT_TRUE(fs::exists(aside / "quillbark.db-wal"));
  // The old log belongs to the old database file and must not stay beside the restored one.
  EXPECT_FALSE(fs::exists(data_ / "quillbark.db-wal"));
  EXPECT_FALSE(fs::exists(data_ / "quillbark.db.restoring"));
  {
    // The scope closes this connection before the second restore, which would otherwise find the
    // live file in use and stop with code 5.
    auto conn = Connection::open(live(), {.mode = OpenMode::ReadOnly});
    EXPECT_EQ(**conn->query_int64("SELECT count(*) FROM parent"), 5);
  }

  // A second restore within the same second takes the next folder name.
  auto again = restore({"--restore-backup", backup().string()}, now);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->exit_code, 0) << again->message;
  // With the same `now` both restores want the same folder name, so the second adds "-1" and the
  // first set of old files is not overwritten.
  EXPECT_TRUE(fs::exists(aside.string() + "-1"));
}

TEST_F(RestoreTest, AFailedCopyPutsEveryLiveFileBackExactly) {
  // A folder in the way of the temporary copy makes the copy step fail.
  fs::create_directories(data_ / "quillbark.db.restoring" / "in-the-way");
  // The folder in the way holds another folder, so it cannot be removed as an empty one. It is
  // part of the snapshot and must survive as well.
  const auto before = snapshot(data_);
  auto outcome = restore({"--restore-backup", backup().string()});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->exit_code, 1);
  // Only the start is compared; it names the step that failed, and what follows the colon is left
  // open.
  EXPECT_TRUE(outcome->message.starts_with(
      "Quillbark could not restore that backup: copy the backup into the data folder: "))
      << outcome->message;
  // Equal maps mean more than restored contents: a leftover aside folder would be an extra key and
  // fail the comparison.
  EXPECT_EQ(snapshot(data_), before);
}

}  // namespace
}  // namespace qb::db
