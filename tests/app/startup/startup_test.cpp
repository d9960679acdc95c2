/*
 * Apart from the consent check, runs the real program as a separate process and judges it from
 * outside, by its exit code, standard error, log and the files it leaves. The helpers build
 * databases at a chosen migration and take snapshots of the data folder, which are compared after
 * runs that may change nothing. A database one migration too new often serves as a tripwire: exit
 * code 3 shows that start-up got as far as looking at it. The restore tests share a fixture with a
 * live database at migration 1.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/deep_link/instance_channel.h"
#include "app/startup/options.h"
#include "db/backup.h"
#include "db/connection.h"
#include "db/guard.h"
#include "db/migrate.h"
#include "db/migrations.h"
#include "db/restore.h"
#include "platform/single_instance.h"
#include "support/eventually.h"
#include "support/program.h"
#include "support/schema_db.h"
#include "util/rt/runtime.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using db::Connection;

// A small database of the real schema whose newest migration is `version`.
void make_db(const fs::path& path, std::int64_t version) {
  fs::create_directories(path.parent_path());
  auto conn = Connection::open(path);
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_TRUE(conn);
  // The version may be one past the newest known migration, which is how the tests get a database
  // from a newer build.
  test::migrate_to(*conn, version);
  ASSERT_TRUE(
      conn->exec("CREATE TABLE note(id INTEGER PRIMARY KEY, text TEXT);"
                 "INSERT INTO note(text) VALUES ('kept');"));
  // Closing lets SQLite settle its side files, so a snapshot taken next does not catch them
  // halfway.
  conn->close();
}

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  // Binary mode keeps the bytes as given. The temporary stream is closed at the end of the
  // statement, so a program started next reads the whole file.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every file under `dir` with its bytes.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  // Keys are relative to dir. A folder is entered with the value "/", so even a new empty folder
  // makes two snapshots differ.
  std::map<std::string, std::string> files;
  // With an error code, a folder that cannot be opened gives an empty map instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    files[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? read_file(e.path()) : "/";
  return files;
}

// Looks at direct entries only and compares the start of the name, since the rest of a backup's
// name is not known beforehand. A missing folder counts as no match.
bool exists_under(const fs::path& dir, std::string_view prefix) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(prefix)) return true;
  return false;
}

// The one message of a start-up stop reaches standard error (the dialog is
// off for tests) and the log.
void expect_message(const ProgramEnv& env, const ProgramResult& r, std::string_view message) {
  EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  EXPECT_NE(env.log_text().find(message), std::string::npos);
}

TEST(StartupOptions, ConsentIsGivenOnlyByExactlyOne) {
  // A null value stands for the unset variable. "01", " 1" and "1\n" would pass a numeric parse,
  // so they pin the rule down to an exact match with "1".
  struct Case {
    const char* value;
    bool consent;
  } cases[] = {{"1", true},     {nullptr, false}, {"", false},   {"0", false},
               {"true", false}, {"yes", false},   {"01", false}, {" 1", false},
               {"1 ", false},   {"1\n", false},   {"11", false}, {"\xff", false}};
  for (const Case& c : cases)
    EXPECT_EQ(app::telemetry_consent(c.value), c.consent) << (c.value ? c.value : "(unset)");
}

TEST(StartupProgram, RefusesANewerDatabaseWithoutChangingIt) {
  ProgramEnv env;
  make_db(env.db_file(), db::newest_known_migration() + 1);
  // Taken after make_db, so it shows the folder exactly as the program will find it.
  const auto before = files_in(env.data_dir());

  const ProgramResult r = env.run({});
  EXPECT_EQ(r.exit_code, 3) << r.err;
  expect_message(env, r, db::kNewerDatabaseMessage);
  EXPECT_NE(env.log_text().find(fmt::format(
                "newer database refused: quillbark.db is at migration {}, this build stops at {}",
                db::newest_known_migration() + 1, db::newest_known_migration())),
            std::string::npos);
  // Not a byte changed, and no backup, journal or write-ahead file appeared.
  EXPECT_TRUE(files_in(env.data_dir()) == before);
}

TEST(StartupProgram, GoesPastTheChecksOnADatabaseOfThisBuild) {
  ProgramEnv env;
  fs::create_directories(env.data_dir());
  {
    // Whatever the result holds is let go at the end of this scope, before the program opens the
    // same file.
    auto migrated = db::migrate_database(env.db_file());
    ASSERT_TRUE(migrated) << migrated.error().message();
  }
  const ProgramResult r = env.run({});
  // Only the window is missing: the tests have no display.
  EXPECT_EQ(r.exit_code, 101) << r.err;
  EXPECT_NE(r.err.find("error while building the application"), std::string::npos) << r.err;
  const std::string log = env.log_text();
  // A missing refusal would also fit a program that died early. The repair line and the backup
  // file show that the data steps really ran.
  EXPECT_EQ(log.find("newer database refused"), std::string::npos);
  EXPECT_NE(log.find("migration checksum repair: clean"), std::string::npos) << log;
  EXPECT_TRUE(exists_under(env.data_dir() / "backups", "quillbark.db.backup-")) << log;
  // The window stop is a stop with a panic record.
  EXPECT_NE(read_file(env.logs_dir() / "backend-panic.log").find("[thread main] panicked at "),
            std::string::npos);
}

// A stand-in agent program: `sleep` started under the name "claude".
class FakeAgent {
 public:
  FakeAgent(const fs::path& folder, std::optional<std::string> marker) {
    // Agents of one test share the folder, so the link may already be there. Going through it
    // gives the process a path ending in "claude" while it only sleeps.
    fs::create_directories(folder);
    const fs::path claude = folder / "claude";
    if (!fs::exists(claude)) fs::create_symlink("/bin/sleep", claude);
    // posix_spawn wants writable character pointers, hence the local strings. Sixty seconds is
    // longer than the 30 passed to the program run below, so an agent found ended did not simply
    // run out.
    std::string path = claude.string(), seconds = "60";
    std::string env = "QUILLBARK_SESSION_ID=" + marker.value_or("");
    char* argv[] = {path.data(), seconds.data(), nullptr};
    // The child inherits nothing from the test's environment. Without a marker the first entry is
    // already null, so the variable is absent rather than empty.
    char* envp[] = {marker ? env.data() : nullptr, nullptr};
    posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp);
  }
  // Ends and reaps the agents that the sweep left running, so none outlives the test.
  ~FakeAgent() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // True once it has ended (and is reaped).
  bool ended() {
    int status = 0;
    // waitpid gives 0 while the child runs and its pid once it has exited, which also reaps it. A
    // later call gets -1, and then signal 0 fails with ESRCH, so the answer stays true. Signal 0
    // alone would not do, as it still succeeds on an unreaped child.
    return ::waitpid(pid_, &status, WNOHANG) == pid_ || (::kill(pid_, 0) != 0 && errno == ESRCH);
  }

 private:
  pid_t pid_ = -1;
};

TEST(StartupProgram, EndsMarkedAgentsOfAnEarlierRunAndLeavesOthers) {
  // A newer database stops start-up before the window; a database the backup
  // refuses stops it from the data preparation beside the window. Both ends
  // come after the sweep.
  struct Case {
    const char* what;
    bool newer;
    int exit_code;
  };
  for (const Case& c : {Case{"refused before the window", true, 3},
                        Case{"stopped beside the window", false, 1}}) {
    SCOPED_TRACE(c.what);
    ProgramEnv env;
    // The pid keeps the marker apart from that of another test process running at the same time.
    const std::string earlier = "earlier-run-" + std::to_string(::getpid());
    FakeAgent marked(env.root() / "bin", earlier);
    FakeAgent unmarked(env.root() / "bin", std::nullopt);
    FakeAgent this_run(env.root() / "bin", std::string("this-run"));
    // posix_spawn returns once the child has been replaced by the program, so
    // the agents are already there to be found.

    if (c.newer)
      make_db(env.db_file(), db::newest_known_migration() + 1);
    else
      write_file(env.db_file(), std::string(8192, 'x'));
    // The program itself runs under the session id "this-run", the same one the third agent
    // carries, while the sweep is given the earlier run's marker.
    const ProgramResult r =
        env.run({}, std::chrono::seconds(30),
                {"-QUILLBARK_TEST_NO_ORPHAN_SWEEP", "QUILLBARK_SESSION_ID=this-run",
                 std::string("QUILLBARK_TEST_ORPHAN_SWEEP_ONLY_MARKER=") + earlier});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    // Waiting for the marked agent first gives the next two checks their meaning: the sweep has
    // acted by then, so agents still alive were passed over.
    EXPECT_TRUE(test::eventually([&] { return marked.ended(); })) << env.log_text();
    EXPECT_FALSE(unmarked.ended());
    EXPECT_FALSE(this_run.ended());
  }
}

TEST(StartupProgram, StopsWhenTheBootBackupFails) {
  ProgramEnv env;
  // These bytes lack the SQLite file header, so they cannot be backed up as a database.
  const std::string garbage(8192, 'x');
  write_file(env.db_file(), garbage);

  const ProgramResult r = env.run({});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  expect_message(env, r, db::kBackupFailedMessage);
  EXPECT_NE(env.log_text().find("DB backup failed; aborting startup"), std::string::npos);
  // EXPECT_TRUE around the comparison keeps a failure from printing both 8192-byte strings.
  EXPECT_TRUE(read_file(env.db_file()) == garbage);
}

TEST(StartupProgram, LoggingThatCannotStartStopsAt101) {
  ProgramEnv env;
  // A plain file in this place makes creating a folder beneath it fail for every user, root
  // included.
  write_file(env.local_dir(), "a file where the logs folder's parent should be");
  const ProgramResult r = env.run({});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("logging init failed"), std::string::npos) << r.err;
}

TEST(StartupProgram, SecondStartWhileTheLockIsHeldEndsWithoutTouchingTheData) {
  ProgramEnv env;
  // Without the lock this database would stop start-up with exit code 3.
  make_db(env.db_file(), db::newest_known_migration() + 1);
  const auto before = files_in(env.data_dir());
  // The test process plays the running instance and keeps the lock until the end of the test. The
  // outer result tells whether the attempt worked, the inner one whether the lock was obtained.
  auto held = platform::try_acquire_instance_lock_in(env.run_dir());
  ASSERT_TRUE(held && held->has_value());
  // The running instance starts listening only after the second start has
  // arrived (it may still be making its boot backup).
  rt::Runtime runtime{1};
  // Guards got, which the channel's callback fills from another thread. channel needs no lock: the
  // listener thread sets it and the test reads it only after the join.
  std::mutex mutex;
  std::vector<deep_link::HandOver> got;
  std::shared_ptr<deep_link::InstanceChannel> channel;
  // env.run returns only when the program has ended, so the listening has to begin on another
  // thread.
  std::thread late_listener([&] {
    const bool arrived = test::eventually(
        [&] { return env.log_text().find("another instance is running") != std::string::npos; },
        std::chrono::seconds(20));
    // Without a listener got stays empty, and the size check below reports the failure.
    if (!arrived) return;
    auto listening = deep_link::InstanceChannel::listen(env.run_dir(), [&](deep_link::HandOver h) {
      std::lock_guard lock(mutex);
      got.push_back(std::move(h));
    });
    if (listening) channel = *listening;
  });

  const ProgramResult r = env.run({"quillbark://open/x"});
  late_listener.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(got.size(), 1u) << "the link waited for the running instance";
    EXPECT_EQ(got[0].args.back(), "quillbark://open/x");
  }
  if (channel) channel->close();
  EXPECT_NE(env.log_text().find("another instance is running"), std::string::npos);
  // The check of the database would have logged this, so its absence shows that the lock was
  // looked at first.
  EXPECT_EQ(env.log_text().find("newer database"), std::string::npos);
  EXPECT_TRUE(files_in(env.data_dir()) == before);
}

TEST(StartupProgram, RunFolderIsPrivate) {
  ProgramEnv env;
  // The newer database is only a quick way to end the program, after it has made its run folder.
  make_db(env.db_file(), db::newest_known_migration() + 1);
  ASSERT_EQ(env.run({}).exit_code, 3);
  // The mask drops the set-id and sticky bits; the rest must be exactly 0700.
  EXPECT_EQ(fs::status(env.run_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(StartupProgram, BuildIdWritesTheIdentityFile) {
  ProgramEnv env;
  // Nothing here creates these two folders, so the program must make the whole path.
  const fs::path folder = env.root() / "out" / "nested";
  ProgramResult r = env.run({"--build-id", folder.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string file = read_file(folder / "quillbark-build-id.json");
  EXPECT_TRUE(file.starts_with("{\"sha\":")) << file;
  // Standard output repeats the identity; comparing only the start leaves room for a closing line
  // break.
  EXPECT_TRUE(r.out.starts_with(file)) << r.out;

  // Followed by an option, the file goes to the logs folder.
  r = env.run({"--build-id", "-x"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The same build must write the same bytes wherever the file goes.
  EXPECT_EQ(read_file(env.logs_dir() / "quillbark-build-id.json"), file);
  // A one-shot option never takes the lock nor looks at the data.
  EXPECT_FALSE(fs::exists(env.run_dir() / "quillbark.lock"));
}

TEST(StartupProgram, OneShotOptionsFollowTheirPrecedence) {
  // Pairs given in both orders show that rank decides, not position: --restore-backup and
  // --smoke-spike each win over --build-id. The restore names no file in either case, hence exit
  // code 2.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  } cases[] = {
      {{"--build-id", "--restore-backup="}, 2, db::restore_message(2)},
      {{"--restore-backup", "--build-id"}, 2, db::restore_message(2)},
      {{"--smoke-spike", "--build-id"}, 1, "--smoke-spike is not available in this build"},
      {{"--build-id", "--smoke-spike"}, 1, "--smoke-spike is not available in this build"},
      {{"--smoke", "scenario.json"}, 1, "--smoke is not available in this build"},
  };
  for (const Case& c : cases) {
    // A new environment for each case, so a file found below can only come from this run.
    ProgramEnv env;
    const ProgramResult r = env.run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << " " << c.args[1] << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The option that lost must not have run as well.
    EXPECT_FALSE(fs::exists(env.logs_dir() / "quillbark-build-id.json")) << c.args[0];
    EXPECT_FALSE(fs::exists(env.data_dir() / "backups")) << c.args[0];
  }
}

// Gives each test a live database at migration 1 and a snapshot of its folder. A backup at the
// newest migration can then be told from the live data by its number alone.
class RestoreProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    make_db(env_.db_file(), 1);
    live_before_ = files_in(env_.data_dir());
  }

  ProgramResult restore(const fs::path& backup) {
    return env_.run({"--restore-backup=" + backup.string()});
  }

  // Compares the whole folder, so a leftover aside folder or journal fails the test just as a
  // changed database does.
  void expect_unchanged() { EXPECT_TRUE(files_in(env_.data_dir()) == live_before_); }

  ProgramEnv env_;
  std::map<std::string, std::string> live_before_;
};

TEST_F(RestoreProgram, RestoresAGoodBackupAndKeepsThePreviousData) {
  const fs::path backup = env_.root() / "keep" / "good.db";
  make_db(backup, db::newest_known_migration());
  const ProgramResult r = restore(backup);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The message is checked only up to the folder of the previous data, whose full name is not
  // known beforehand.
  EXPECT_NE(r.err.find(fmt::format("Quillbark restored your data from {}. Your previous data is "
                                   "in ",
                                   backup.string())),
            std::string::npos)
      << r.err;
  // The live database is now the backup's (newest migration) and the old one (1) is aside.
  auto restored = db::read_db_max_migration(env_.db_file());
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, db::newest_known_migration());
  EXPECT_TRUE(exists_under(env_.data_dir(), "restore-aside-"));
  EXPECT_NE(env_.log_text().find("restore command: restored"), std::string::npos);
}

TEST_F(RestoreProgram, RefusalsEndWithTheirOwnCodeAndChangeNothing) {
  const std::string kNotOurs =
      "This file is not a Quillbark backup: it does not hold Quillbark's tables. Nothing was "
      "changed.";
  const fs::path newer = env_.root() / "newer.db";
  make_db(newer, db::newest_known_migration() + 1);
  const fs::path corrupt = env_.root() / "corrupt.db";
  write_file(corrupt, std::string(4096, 'z'));
  // Any sound SQLite file that is not ours.
  const fs::path foreign = env_.root() / "foreign.db";
  // The temporary connection is gone at the end of this statement, so the file is closed before
  // the program reads it.
  ASSERT_TRUE(Connection::open(foreign)->exec("CREATE TABLE note(text TEXT)"));
  // Code 1 covers a missing file and the live database itself, 2 a name that is absent or blank, 3
  // a newer backup, and 4 a file that is corrupt or lacks the expected tables. The file is named
  // both after an equals sign and as a separate argument.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  } cases[] = {
      {{"--restore-backup=" + (env_.root() / "missing.db").string()},
       1,
       "Quillbark could not restore that backup: the backup file "},
      {{"--restore-backup=" + env_.db_file().string()},
       1,
       "that file is your current Quillbark data, not a backup"},
      {{"--restore-backup"}, 2, db::restore_message(2)},
      {{"--restore-backup=  "}, 2, db::restore_message(2)},
      {{"--restore-backup", newer.string()}, 3, db::restore_message(3)},
      {{"--restore-backup", corrupt.string()}, 4, db::restore_message(4)},
      {{"--restore-backup", foreign.string()}, 4, kNotOurs},
  };
  // All cases run against the same live data, so each refusal must leave it intact for the next.
  for (const Case& c : cases) {
    const ProgramResult r = env_.run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    expect_unchanged();
  }
  EXPECT_NE(env_.log_text().find("restore command: not restored"), std::string::npos);
}

TEST_F(RestoreProgram, LiveDatabaseInUseEndsWithFive) {
  const fs::path backup = env_.root() / "good.db";
  make_db(backup, 1);
  auto holder = Connection::open(env_.db_file());
  ASSERT_TRUE(holder);
  // BEGIN EXCLUSIVE takes the lock at once, where a plain BEGIN would wait for the first access.
  ASSERT_TRUE(holder->exec("PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;"));

  const ProgramResult r = restore(backup);
  EXPECT_EQ(r.exit_code, 5) << r.err;
  EXPECT_NE(r.err.find(db::restore_message(5)), std::string::npos) << r.err;
  // In exclusive locking mode COMMIT alone does not release the file, so the connection is closed
  // too before the folders are compared.
  ASSERT_TRUE(holder->exec("COMMIT"));
  holder->close();
  expect_unchanged();
}

TEST_F(RestoreProgram, RunningInstanceCountsAsInUse) {
  const fs::path backup = env_.root() / "good.db";
  make_db(backup, 1);
  // No connection is open on the database here; the instance lock alone must lead to code 5.
  auto held = platform::try_acquire_instance_lock_in(env_.run_dir());
  ASSERT_TRUE(held && held->has_value());

  const ProgramResult r = restore(backup);
  EXPECT_EQ(r.exit_code, 5) << r.err;
  EXPECT_NE(r.err.find(db::restore_message(5)), std::string::npos) << r.err;
  expect_unchanged();

  // A restore that names no file is told so first, running studio or not.
  const ProgramResult unnamed = env_.run({"--restore-backup"});
  // Code 2 and not 5, although the lock is still held: the missing name is found before the lock
  // matters.
  EXPECT_EQ(unnamed.exit_code, 2) << unnamed.err;
  EXPECT_NE(unnamed.err.find(db::restore_message(2)), std::string::npos) << unnamed.err;
  expect_unchanged();
}

}  // namespace
}  // namespace qb::test
