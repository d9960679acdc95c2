/*
 * Drives the workspace_save_to_history command end to end: real repositories, real hooks, a
 * migrated database and the shared admission state. A test prepares a work tree, sends a message
 * and the ticked paths through the command table, then checks the JSON answer against HEAD, the
 * reflog, the index and the log. A refusal is an ordinary answer with an "error" code, not a
 * failed command, and the tests check that the branch has not been moved by it. The fixture
 * registers its repository as "p1", which save() always uses.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/areas.h"
#include "core/command/table.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "gsd/admission.h"
#include "gsd/admission_lease.h"
#include "support/command_call.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json/codec.h"
#include "util/json/parse.h"
#include "util/process/job.h"
#include "util/rt/runtime.h"

namespace qb::workspace_git {
namespace {

namespace fs = std::filesystem;

// Git skips a hook that is not executable, hence the permissions. The stream is a temporary, so
// the script is flushed and closed before its mode changes and before git can run it.
void save_hook(const test::GitRepo& repo, const std::string& name, const std::string& body) {
  const fs::path path = repo / ".git" / "hooks" / name;
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// Holds what the command looks up at run time: the pool registry and the admission state, both
// placed in the shell. Later members use earlier ones, so their order must be kept; the
// directories come before the environment overrides and the database path.
class SaveToHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process::ignore_sigpipe();
    ASSERT_TRUE(db::migrate_database(db_path_));
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(shell_->managed.put(registry_));
    // The test keeps its own pointer to the same admission object, so it can occupy a project's
    // lease and have the command see it.
    ASSERT_TRUE(shell_->managed.put(admission_));
    commands::register_project_commands(table_);
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }

  // A repository with one commit (a.txt, b.txt), its own identity, registered as "p1".
  std::unique_ptr<test::GitRepo> project() {
    // The caller must keep the returned repository alive for as long as it saves, since the
    // database row holds just its path.
    auto repo = std::make_unique<test::GitRepo>();
    repo->git({"config", "user.name", "Saver"});
    repo->git({"config", "user.email", "saver@example.invalid"});
    repo->write("a.txt", "one\n");
    repo->write("b.txt", "bee\n");
    repo->commit_all("first");
    register_project("p1", repo->root());
    return repo;
  }

  // Parameter ?1 fills both id and name, so two bindings serve three columns.
  void register_project(const std::string& id, const fs::path& path) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("INSERT INTO projects (id, name, path) VALUES (?1, ?1, ?2)"));
      TRY(s.bind(1, id));
      TRY(s.bind(2, path.string()));
      return s.run();
    }));
  }

  // The save's answer object, as JSON text.
  std::string save(const std::string& message, const std::vector<std::string>& paths) {
    boost::json::object args;
    args["projectId"] = "p1";
    args["message"] = message;
    boost::json::array list;
    for (const auto& p : paths) list.emplace_back(p);
    args["paths"] = std::move(list);
    test::Answer a = test::call_command(table_, shell_, "workspace_save_to_history",
                                        json::to_string(args), std::chrono::seconds(40));
    // This holds for refusals too: the command succeeds and carries the refusal in its JSON. It
    // fails here if the call itself does.
    EXPECT_TRUE(a.ok) << a.json;
    return a.json;
  }
  // Falls back to an empty object when the answer is not a JSON object, so a test fails on its
  // missing "ok" key instead of on a bad cast.
  boost::json::object save_object(const std::string& message,
                                  const std::vector<std::string>& paths) {
    auto v = json::parse(save(message, paths));
    return v && v->is_object() ? v->as_object() : boost::json::object();
  }

  test::TempDir home_;
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  // Git also reads a user configuration from this directory, so moving HOME alone would not shut
  // out the developer's settings.
  test::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", (home_ / ".config").string()};
  test::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  test::TempDir data_;
  fs::path db_path_ = data_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<gsd::GsdAdmission> admission_ = std::make_shared<gsd::GsdAdmission>();
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  cmd::CommandTable table_;
};

// A value that is not a string is returned as JSON text, so a wrong type shows up as a readable
// mismatch.
std::string text_of(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::to_string(v);
}

// Rename detection is off, so a move appears as a D line and an A line; the empty format drops the
// commit header.
std::string names_in(const test::GitRepo& repo, const std::string& rev) {
  return repo.git({"show", "--no-renames", "--name-status", "--format=", rev});
}

TEST_F(SaveToHistoryTest, OnlyTheTickedPathsAreCommittedAndTheUsersOtherStagingStays) {
  test::LogCapture logs;
  auto repo = project();
  repo->write("a.txt", "two\n");
  repo->write("b.txt", "staged by the user\n");
  // b.txt is staged but not ticked below. A save that committed the user's whole index would take
  // it along.
  repo->git({"add", "b.txt"});
  repo->write("new.txt", "fresh\n");
  const std::string before = repo->git({"rev-parse", "HEAD"});

  // The padding around the message must be trimmed; the log and reflog checks below expect the
  // bare text.
  auto answer = save_object("  Save a and new\n", {"a.txt", "new.txt"});
  ASSERT_TRUE(answer.contains("ok")) << json::to_string(answer);
  const auto& ok = answer.at("ok").as_object();
  EXPECT_EQ(text_of(ok.at("code")), "saved");
  const std::string head = repo->git({"rev-parse", "HEAD"});
  EXPECT_EQ(text_of(ok.at("hash")), head);
  EXPECT_EQ(text_of(ok.at("shortHash")), head.substr(0, 7));
  EXPECT_FALSE(ok.contains("indexStalePaths"));
  EXPECT_EQ(repo->git({"rev-parse", "HEAD~1"}), before);
  EXPECT_EQ(names_in(*repo, "HEAD"), "M\ta.txt\nA\tnew.txt");
  EXPECT_EQ(repo->git({"log", "-1", "--format=%B"}), "Save a and new");
  EXPECT_EQ(repo->git({"reflog", "-1", "--format=%gs"}), "commit: Save a and new");
  // The user's staged b.txt is still staged and nothing else is.
  EXPECT_EQ(repo->git({"diff", "--cached", "--name-only"}), "b.txt");
  // M in the first column means b.txt is staged, with no further change in the work tree. a.txt
  // and new.txt are absent, so the user's index was refreshed for the saved paths.
  EXPECT_EQ(repo->git({"status", "--porcelain"}), "M  b.txt");
  const std::string text = logs.text();
  // The trace counts two saved paths, and one staged path outside the selection both before and
  // after: b.txt.
  EXPECT_TRUE(text.contains(
      R"("decision":"ok","detail":{"code":"saved","indexRefreshed":true,"paths":2,)"
      R"("postCommitFailed":false,"stagedOutsideAfter":1,"stagedOutsideBefore":1})"))
      << text;
}

TEST_F(SaveToHistoryTest, AMovedFileIsSavedAsBothNamesAndAnUnbornBranchGetsItsFirstCommit) {
  auto repo = project();
  // git mv stages a deletion of a.txt and an addition of moved.txt. Just the new name is ticked,
  // and the save has to add the old one, or the commit would contain both files.
  repo->git({"mv", "a.txt", "moved.txt"});
  auto answer = save_object("move it", {"moved.txt"});
  ASSERT_TRUE(answer.contains("ok")) << json::to_string(answer);
  EXPECT_EQ(names_in(*repo, "HEAD"), "D\ta.txt\nA\tmoved.txt");
  // Empty status also shows that no staged deletion of a.txt was left behind.
  EXPECT_EQ(repo->git({"status", "--porcelain"}), "");

  test::GitRepo fresh;
  fresh.git({"config", "user.name", "Saver"});
  fresh.git({"config", "user.email", "saver@example.invalid"});
  fresh.write("first.txt", "1\n");
  fresh.write("later.txt", "2\n");
  register_project("p2", fresh.root());
  // Built by hand because save() is tied to "p1" and this repository is registered as "p2".
  boost::json::object args{{"projectId", "p2"}, {"message", "start"}, {"paths", {"first.txt"}}};
  test::Answer a = test::call_command(table_, shell_, "workspace_save_to_history",
                                      json::to_string(args), std::chrono::seconds(40));
  ASSERT_TRUE(a.ok && a.json.contains(R"("code":"saved")")) << a.json;
  EXPECT_EQ(fresh.git({"ls-tree", "-r", "--name-only", "HEAD"}), "first.txt");
  EXPECT_EQ(fresh.git({"rev-list", "--count", "HEAD"}), "1");
  // Git words the reflog entry differently for a commit without a parent, and the save has to
  // match that.
  EXPECT_EQ(fresh.git({"reflog", "-1", "--format=%gs"}), "commit (initial): start");
  EXPECT_EQ(fresh.git({"status", "--porcelain"}), "?? later.txt");
}

// The hooks here stage an extra file, empty the message, or fail. In each case HEAD and the user's
// own index must come out as they went in.
TEST_F(SaveToHistoryTest, HooksRunAgainstThePrivateIndexAndTheirFailuresAreRefusals) {
  struct Case {
    const char* name;
    const char* hook;
    const char* body;
    const char* answer;
  };
  // The answers are prefixes, since headAfter follows them. The failing hook prints 20 lines and
  // then a blank one on stderr; the answer keeps the last eight non-blank lines, 13 to 20.
  const std::vector<Case> cases = {
      {"pre-commit stages an extra file", "pre-commit",
       "echo sneaky > extra.txt\ngit add extra.txt\n",
       R"({"error":"treeMismatch","extra":["extra.txt"])"},
      {"commit-msg empties the message", "commit-msg", ": > \"$1\"\n",
       R"({"error":"invalid","reason":"emptyMessage")"},
      {"failing hook", "pre-commit",
       "i=1; while [ $i -le 20 ]; do echo \"line $i\"; i=$((i+1)); done\necho >&2\nexit 1\n",
       R"({"error":"hookFailed","hookTail":["line 13","line 14","line 15","line 16","line 17",)"
       R"("line 18","line 19","line 20"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // project() registers "p1" anew for each case, so the previous row has to go first, or the id
    // would still lead to the previous repository.
    ASSERT_TRUE(pool_.run_sync([](db::Connection& conn) -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s, conn.prepare("DELETE FROM projects"));
      return s.run();
    }));
    auto repo = project();
    save_hook(*repo, c.hook, c.body);
    repo->write("a.txt", "two\n");
    const std::string before = repo->git({"rev-parse", "HEAD"});
    const std::string answer = save("change a", {"a.txt"});
    EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    EXPECT_TRUE(answer.contains(R"("headAfter":")" + before + "\"")) << answer;
    EXPECT_EQ(repo->git({"rev-parse", "HEAD"}), before);
    // Untracked files are left out because the first hook really creates extra.txt in the work
    // tree. Had its git add reached the user's index, an added entry would still show here.
    EXPECT_EQ(repo->git({"status", "--porcelain", "--untracked-files=no"}), " M a.txt");
  }
}

// Covers two effects of hooks that succeed: the message they rewrite is the one committed, and
// processes they leave running do not outlive the save.
TEST_F(SaveToHistoryTest, AHookThatRewritesTheMessageIsHonouredAndItsBackgroundChildEnds) {
  auto repo = project();
  const fs::path pid_file = home_ / "child.pid";
  const fs::path detached_file = home_ / "detached.pid";
  // The two blank lines come out as one in the commit, while the line starting with # survives:
  // whitespace is tidied but comment lines are kept.
  save_hook(*repo, "commit-msg", "printf 'Rewritten\\n\\n\\n# note\\n' > \"$1\"\n");
  // One sleep stays in the hook's session and the other gets its own through setsid. Ending just
  // the hook's process group would miss the second, so both pids are recorded.
  save_hook(*repo, "pre-commit",
            "sleep 300 &\necho $! > '" + pid_file.string() + "'\nsetsid sleep 300 &\necho $! > '" +
                detached_file.string() + "'\n");
  repo->write("a.txt", "two\n");
  auto answer = save_object("original", {"a.txt"});
  ASSERT_TRUE(answer.contains("ok")) << json::to_string(answer);
  EXPECT_EQ(repo->git({"log", "-1", "--format=%B"}), "Rewritten\n\n# note");
  for (const fs::path& file : {pid_file, detached_file}) {
    SCOPED_TRACE(file.filename().string());
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    // A positive pid proves that the hook ran and wrote its file; without this the check below
    // could pass for a process that never existed.
    ASSERT_GT(pid, 0);
    // Gone, or at most a zombie nobody has reaped yet.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // The stat line starts with the pid, the command name in brackets and the state, so two words
    // are skipped. "(sleep)" contains no space, which keeps this simple split correct.
    std::string skip, state;
    // If the process is gone its stat file cannot be opened, the reads fail and there is nothing
    // to check.
    if (stat >> skip >> skip >> state) {
      EXPECT_EQ(state, "Z");
    }
  }
}

TEST_F(SaveToHistoryTest, ABranchMovedDuringTheSaveIsHeadMoved) {
  auto repo = project();
  repo->write("b.txt", "other work\n");
  const std::string other = repo->commit_all("other");
  // The branch goes back to the first commit, but the object named by other stays in the
  // repository, ready for the hook to point at.
  repo->git({"reset", "--hard", "HEAD~1"});
  // The hook moves the branch after the save has begun. The save must notice that HEAD is not the
  // commit it started from, and must not overwrite the newer position.
  save_hook(*repo, "pre-commit", "git update-ref refs/heads/$(git symbolic-ref --short HEAD) " +
                                     other + "\n");
  repo->write("a.txt", "two\n");
  const std::string answer = save("change a", {"a.txt"});
  EXPECT_EQ(answer, R"({"error":"headMoved","headAfter":")" + other + "\"}");
  EXPECT_EQ(repo->git({"rev-parse", "HEAD"}), other);
}

TEST_F(SaveToHistoryTest, AnIndexLockHeldBrieflyIsWaitedOutAndOneHeldLongerIsLocked) {
  auto repo = project();
  // Git creates this file while it changes the index, so its mere presence, even empty, looks like
  // another git process at work.
  const fs::path lock = repo->root() / ".git" / "index.lock";
  repo->write("a.txt", "two\n");
  {
    std::ofstream(lock) << "";
    // The lock goes away after 100 ms, while the save is waiting. The jthread joins at the end of
    // the block, so the second half starts with no lock left over.
    std::jthread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      fs::remove(lock);
    });
    auto answer = save_object("quick lock", {"a.txt"});
    EXPECT_TRUE(answer.contains("ok")) << json::to_string(answer);
  }
  repo->write("a.txt", "three\n");
  const std::string before = repo->git({"rev-parse", "HEAD"});
  {
    std::ofstream(lock) << "";
    std::jthread release([&] {
      // One second is longer than the save is willing to wait, so it gives up while the lock is
      // still there. The two halves place its patience between 100 ms and 1 s.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      fs::remove(lock);
    });
    EXPECT_EQ(save("long lock", {"a.txt"}), R"({"error":"locked","headAfter":")" + before + "\"}");
  }
}

TEST_F(SaveToHistoryTest, RefusalsComeBackWithTheirCodesAndChangeNothing) {
  auto repo = project();
  // a.txt has a real change, so the cases that tick it are refused for their own reason. b.txt is
  // left untouched and serves as the stale path.
  repo->write("a.txt", "two\n");
  repo->write(".Planning/notes.md", "plan\n");
  struct Case {
    const char* name;
    const char* message;
    std::vector<std::string> paths;
    const char* answer;
    // An empty std::function tests as false, so cases without setup or cleanup can leave these two
    // out.
    std::function<void()> before = nullptr;
    std::function<void()> after = nullptr;
  };
  const std::string head = repo->git({"rev-parse", "HEAD"});
  // Declared ahead of the cases because their lambdas capture it by reference. It keeps the lease
  // taken by one lambda alive during the save, until the other resets it.
  std::optional<gsd::AdmissionLease> held;
  // "a/../a.txt" is refused although it would resolve to a changed file, and ".PLANNING\\notes.md"
  // is caught despite its case and backslash. The missing e-mail is noticed because the fixture's
  // HOME offers no other.
  const std::vector<Case> cases = {
      {"empty message", " \n\t", {"a.txt"}, R"({"error":"invalid","reason":"emptyMessage"})"},
      {"no paths", "m", {}, R"({"error":"invalid","reason":"noPaths"})"},
      {"dot-dot", "m", {"a/../a.txt"}, R"({"error":"invalid","reason":"badPath"})"},
      {"leading slash", "m", {"/etc/passwd"}, R"({"error":"invalid","reason":"badPath"})"},
      {"planning in any case", "m", {".PLANNING\\notes.md"},
       R"({"error":"invalid","reason":"planningPath"})"},
      {"stale", "m", {"b.txt"}, R"({"error":"stale"})"},
      {"lease held by a stage", "m", {"a.txt"}, R"({"error":"leaseRefused"})",
       [&] {
         // The guard ends with the lambda, so the mutex is free again when the save runs; what
         // remains is the entry in held_projects.
         std::lock_guard lock(admission_->mutex);
         admission_->table.held_projects.insert("p1");
       },
       [&] {
         std::lock_guard lock(admission_->mutex);
         admission_->table.held_projects.erase("p1");
       }},
      {"lease held by another save", "m", {"a.txt"}, R"({"error":"leaseRefused"})",
       [&] { held.emplace(std::move(gsd::take_admission_lease(admission_, "p1").value())); },
       [&] { held.reset(); }},
      {"no e-mail", "m", {"a.txt"}, R"({"error":"noIdentity"})",
       [&] { repo->git({"config", "--unset", "user.email"}); },
       [&] { repo->git({"config", "user.email", "saver@example.invalid"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    EXPECT_EQ(save(c.message, c.paths), c.answer);
    // Undoes the setup before the next case; a lease left held or an e-mail left unset would
    // change the later answers.
    if (c.after) c.after();
    EXPECT_EQ(repo->git({"rev-parse", "HEAD"}), head);
  }
  EXPECT_EQ(repo->git({"diff", "--cached", "--name-only"}), "");
}

TEST_F(SaveToHistoryTest, ConflictsAndARebaseInProgressAreRefused) {
  auto repo = project();
  // The name of the first branch depends on git's defaults, so it is asked for instead of assumed.
  const std::string base = repo->git({"symbolic-ref", "--short", "HEAD"});
  repo->git({"checkout", "-q", "-b", "side"});
  repo->write("a.txt", "side\n");
  repo->commit_all("side");
  repo->git({"checkout", "-q", base});
  repo->write("a.txt", "main\n");
  repo->commit_all("main");
  // Both branches changed the single line of a.txt, so the merge must stop with a conflict and
  // leave the repository in the middle of it.
  EXPECT_NE(repo->git_status({"merge", "side"}).status, 0);
  EXPECT_EQ(save("m", {"a.txt"}), R"({"error":"operationInProgress","operation":"merge"})");
  // The merge has to be cleared away first, or the checkout and rebase below could not start.
  repo->git({"merge", "--abort"});

  repo->git({"checkout", "-q", "side"});
  // Replaying the side commit onto the base branch hits the same conflict, this time leaving a
  // rebase unfinished.
  EXPECT_NE(repo->git_status({"rebase", base}).status, 0);
  EXPECT_EQ(save("m", {"a.txt"}), R"({"error":"operationInProgress","operation":"rebase"})");
}

TEST_F(SaveToHistoryTest, WithoutTheDatabaseTheSaveFailsAndIsTraced) {
  test::LogCapture logs;
  auto shell = std::make_shared<test::TestShell>();
  // This registry has no pool installed, while the admission state is present as usual, so the
  // missing database is what makes the save fail.
  ASSERT_TRUE(shell->managed.put(std::make_shared<db::PoolRegistry>()));
  ASSERT_TRUE(shell->managed.put(admission_));
  test::Answer a = test::call_command(table_, shell, "workspace_save_to_history",
                                      R"({"projectId":"p1","message":"m","paths":["a.txt"]})");
  EXPECT_EQ(a.json, R"({"error":"failed"})");
  const std::string text = logs.text();
  // The caller gets a bare "failed", but the log must still record the decision and the number of
  // paths asked for.
  EXPECT_TRUE(text.contains(R"("decision":"failed","detail":{"code":"failed","paths":1})"))
      << text;
}

}  // namespace
}  // namespace qb::workspace_git
