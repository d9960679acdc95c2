/*
 * Checks the read-only git views against repositories built with real git, comparing JSON replies
 * and, in several tests, the trace lines left in the log. The fixture prepares a migrated
 * database, a command table and an empty repository registered as p1. A call goes through the
 * table, finds the folder by projectId and returns an answer, which ok and refused unwrap after
 * checking how it ended. A few tests skip the table and run status_summary or card_commits_in
 * directly, because those take the time and size limits as arguments. Tests that replace PATH do
 * so after the git steps they need.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "commands/areas.h"
#include "core/command/table.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "support/command_call.h"
#include "support/git_history.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json/codec.h"
#include "util/json/parse.h"
#include "util/json/write.h"
#include "util/process/job.h"
#include "util/rt/runtime.h"
#include "history/git/card_commits.h"
#include "history/git/project_views.h"
#include <cstdio>
#include <cstdlib>

namespace qb::git_views {
namespace {

namespace fs = std::filesystem;

class GitViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    process::ignore_sigpipe();
    ASSERT_TRUE(db::migrate_database(db_path_));
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(shell_->managed.put(registry_));
    commands::register_project_commands(table_);
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
    // The repository has no commit at this point, so a test sees an unborn main branch until it
    // makes one.
    register_project("p1", repo_.root());
  }

  // Stores the path unchecked, which lets tests register plain or missing folders. A failed
  // assertion leaves this helper but not the test that called it.
  void register_project(const std::string& id, const fs::path& path) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("INSERT INTO projects (id, name, path) VALUES (?1, ?1, ?2)"));
      TRY(s.bind(1, id));
      TRY(s.bind(2, path.string()));
      return s.run();
    }));
  }

  test::Answer call(const std::string& name, const std::string& args) {
    return test::call_command(table_, shell_, name, args, std::chrono::seconds(40));
  }
  // The reply of a command that resolves, as JSON text.
  std::string ok(const std::string& name, const std::string& args) {
    test::Answer a = call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << a.json;
    return a.json;
  }
  // The counterpart of ok for a command that rejects: returns the error as JSON text. A wrong
  // outcome is recorded and the test goes on, so the text is still compared.
  std::string refused(const std::string& name, const std::string& args) {
    test::Answer a = call(name, args);
    EXPECT_FALSE(a.ok) << name << " " << a.json;
    return a.json;
  }

  // Order matters, as members are built downwards and destroyed upwards. The environment is
  // redirected before repo_ runs git, and the runtime exists before the pool and outlives it.
  test::TempDir home_;
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  test::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  test::TempDir data_;
  fs::path db_path_ = data_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  cmd::CommandTable table_;
  test::GitRepo repo_;
};

constexpr const char* kGitViewsP1 = R"({"projectId":"p1"})";

TEST_F(GitViewsTest, DrawerHistoryBranchesAndStatusOfAnEmptyRepository) {
  // Created before the first call, so that the traces of the three views below are all in its
  // text.
  test::LogCapture logs;
  EXPECT_EQ(ok("workspace_git_history", kGitViewsP1), R"({"commits":[],"noCommits":true})");
  // An unborn branch has no ref and is not listed, while the status below can still name main
  // because HEAD points to it.
  EXPECT_EQ(ok("workspace_git_branches", kGitViewsP1), R"({"branches":[]})");
  repo_.write("new.txt", "n\n");
  const std::string status = ok("workspace_git_status", kGitViewsP1);
  EXPECT_TRUE(status.starts_with(R"({"branch":"main","entries":[{"status":"A","path":"new.txt")"))
      << status;
  // Traces are compared as raw text, so the order of the keys counts as well as their values.
  const std::string text = logs.text();
  EXPECT_TRUE(text.contains(
      R"("decision":"read","detail":{"co_authored":0,"commits":0,"no_commits":true},"project_id":"p1","subtype":"workspace-git-history")"))
      << text;
  EXPECT_TRUE(text.contains(
      R"("decision":"read","detail":{"branches":0,"current":false},"project_id":"p1","subtype":"workspace-git-branches")"))
      << text;
  EXPECT_TRUE(text.contains(
      R"("decision":"read","detail":{"behind":null,"entries":1,"numstat":true,"operation":"none","planning":0,"upstream":"noUpstream"})"))
      << text;
}

TEST_F(GitViewsTest, DrawerHistoryNamesCoAuthorsAndBranchesMarkTheCurrentOne) {
  test::LogCapture logs;
  repo_.write("a.txt", "a\n");
  repo_.commit_all("first");
  repo_.write("a.txt", "b\n");
  repo_.git({"add", "-A"});
  // The second trailer has an address but no name. It is left out of coAuthors, which keeps the
  // other two in the order they were written.
  repo_.git({"commit", "-q", "-m",
             "second\n\nCo-Authored-By: Ann Bee <ann@example.invalid>\nCo-Authored-By: <nobody@x>\n"
             "Co-Authored-By: Cy Dee <cy@example.invalid>"});
  repo_.git({"branch", "side"});
  const std::string head = repo_.git({"rev-parse", "HEAD"});
  const std::string time = repo_.git({"log", "-1", "--format=%ct"});
  const std::string history = ok("workspace_git_history", kGitViewsP1);
  EXPECT_TRUE(history.starts_with(R"({"commits":[{"hash":")" + head + R"(","shortHash":")" +
                                  head.substr(0, 7) + R"(","subject":"second","author":"Test","time":)" +
                                  time + R"(,"coAuthors":["Ann Bee","Cy Dee"]},)"))
      << history;
  EXPECT_TRUE(history.ends_with(R"("coAuthors":[]}],"noCommits":false})")) << history;
  EXPECT_EQ(ok("workspace_git_branches", kGitViewsP1),
            R"({"branches":[{"name":"main","current":true},{"name":"side","current":false}]})");

  // One commit ahead of an upstream: the status trace names the kind and
  // the commits behind.
  test::TempDir remote;
  // A bare repository serves as the remote. Pushing with -u makes it the upstream, so the next
  // local commit puts main exactly one ahead: n is 1 and behind is 0.
  repo_.git({"init", "-q", "--bare", (remote / "r.git").string()});
  repo_.git({"remote", "add", "origin", (remote / "r.git").string()});
  repo_.git({"push", "-q", "-u", "origin", "main"});
  repo_.write("a.txt", "c\n");
  repo_.commit_all("third");
  EXPECT_TRUE(ok("workspace_git_status", kGitViewsP1)
                  .contains(R"("upstream":{"kind":"ahead","n":1,"behind":0})"));

  // With HEAD detached no branch is current, so each one is marked false and the status gives null
  // as its branch.
  repo_.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(ok("workspace_git_branches", kGitViewsP1),
            R"({"branches":[{"name":"main","current":false},{"name":"side","current":false}]})");
  EXPECT_TRUE(ok("workspace_git_status", kGitViewsP1).starts_with(R"({"branch":null,)"));
  const std::string text = logs.text();
  // co_authored counts commits, not people: one of the two commits has co-authors, though it names
  // two.
  EXPECT_TRUE(text.contains(R"("detail":{"co_authored":1,"commits":2,"no_commits":false})"))
      << text;
  EXPECT_TRUE(text.contains(R"("decision":"read","detail":{"branches":2,"current":false})"))
      << text;
  EXPECT_TRUE(text.contains(
      R"("detail":{"behind":0,"entries":0,"numstat":true,"operation":"none","planning":0,"upstream":"ahead"})"))
      << text;
}

TEST_F(GitViewsTest, DrawerViewsOutsideARepositoryAndWithoutGit) {
  test::TempDir plain;
  register_project("plain", plain.path());
  const std::string args = R"({"projectId":"plain"})";
  {
    // Confined to this block, so the traces of the plain folder stay apart from those of the calls
    // without git further down.
    test::LogCapture plain_logs;
    for (const char* name :
         {"workspace_git_history", "workspace_git_branches", "workspace_git_status"})
      EXPECT_EQ(ok(name, args), R"({"notARepo":true})") << name;
    const std::string text = plain_logs.text();
    for (const char* trace :
         {R"("decision":"read","detail":{"not_a_repo":true},"project_id":"plain","subtype":"workspace-git-history")",
          R"("decision":"not-a-repo","detail":null,"project_id":"plain","subtype":"workspace-git-branches")",
          R"("decision":"not-a-repo","detail":null,"project_id":"plain","subtype":"workspace-git-status")"})
      EXPECT_TRUE(text.contains(trace)) << trace << "\n" << text;
  }
  // An unknown project is refused, whereas the folder without a repository resolved with notARepo.
  EXPECT_EQ(refused("workspace_git_history", R"({"projectId":"nope"})"),
            R"({"reason":"no-project","sentence":"Quillbark could not find the project folder."})");

  test::LogCapture logs;
  test::TempDir empty_path;
  // A PATH that holds one empty folder makes git impossible to find. The repository was built in
  // the fixture while git could still be reached.
  test::ScopedEnv path{"PATH", empty_path.path().string()};
  for (const char* name : {"workspace_git_history", "workspace_git_branches", "workspace_git_status"})
    EXPECT_EQ(refused(name, kGitViewsP1),
              R"({"reason":"no-git","sentence":"Git is not installed, or Quillbark cannot find it."})")
        << name;
  const std::string text = logs.text();
  EXPECT_TRUE(text.contains(
      R"("decision":"failed","detail":{"no_git":true},"project_id":"p1","subtype":"workspace-git-history")"))
      << text;
  EXPECT_TRUE(text.contains(
      R"("decision":"no-git","detail":null,"project_id":"p1","subtype":"workspace-git-branches")"))
      << text;
  EXPECT_TRUE(text.contains(
      R"("decision":"no-git","detail":null,"project_id":"p1","subtype":"workspace-git-status")"))
      << text;
}

TEST_F(GitViewsTest, HeadCountAndChangesInAWindow) {
  EXPECT_EQ(ok("workspace_repo_head_count", kGitViewsP1), "0");
  EXPECT_EQ(ok("workspace_repo_changes_since",
               R"({"projectId":"p1","sinceMs":0,"untilMs":9999999999999})"),
            R"({"commits":0,"files":0,"branch":"main","truncated":false})");

  // Times 1700000000 + i; one file touched three times, the rest once each.
  std::vector<test::HistoryCommit> commits;
  // Commit i is stamped 1700000000 + i. Commits 0 to 2 share one file and the other 500 have a
  // file each, so commit and file counts differ just where a window reaches into the first three.
  for (int i = 0; i < 503; ++i)
    commits.push_back({.time = 1700000000 + i,
                       .file = i < 3 ? "shared.txt" : "f" + std::to_string(i) + ".txt"});
  test::import_history(repo_.root(), commits);
  // Brings the index and working tree in line with the imported tip.
  repo_.git({"reset", "-q", "--hard"});
  // The count stops at 2: 503 commits give the same answer as two would.
  EXPECT_EQ(ok("workspace_repo_head_count", kGitViewsP1), "2");

  // A window takes in since_ms and leaves out until_ms. As commit i sits at 1700000000 + i
  // seconds, the window from 1700000002000 to 1700000003999 holds commits 2 and 3. They touch
  // shared.txt and f3.txt, hence two files.
  struct Window {
    long long since_ms, until_ms;
    const char* reply;
  };
  const Window cases[] = {
      // [0, 3): the three commits on shared.txt count one file.
      {1700000000000, 1700000003000, R"({"commits":3,"files":1,"branch":"main","truncated":false})"},
      // sinceMs inclusive, untilMs exclusive, to the millisecond.
      {1700000003000, 1700000004000, R"({"commits":1,"files":1,"branch":"main","truncated":false})"},
      {1700000003001, 1700000004000, R"({"commits":0,"files":0,"branch":"main","truncated":false})"},
      {1700000002000, 1700000003999, R"({"commits":2,"files":2,"branch":"main","truncated":false})"},
      // git's upper bound is rounded up to whole seconds; the millisecond filter still holds.
      {1700000003000, 1700000003001, R"({"commits":1,"files":1,"branch":"main","truncated":false})"},
      // exactly 500 commits: [3, 503).
      {1700000003000, 1700000503000, R"({"commits":500,"files":500,"branch":"main","truncated":false})"},
      // 501: [2, 503), the newest 500 counted.
      {1700000002000, 1700000503000, R"({"commits":500,"files":500,"branch":"main","truncated":true})"},
      // sinceMs 0 reaches git as the lowest bound and still counts everything.
      {0, 1700000003000, R"({"commits":3,"files":1,"branch":"main","truncated":false})"},
  };
  for (const Window& w : cases)
    EXPECT_EQ(ok("workspace_repo_changes_since",
                 R"({"projectId":"p1","sinceMs":)" + std::to_string(w.since_ms) +
                     R"(,"untilMs":)" + std::to_string(w.until_ms) + "}"),
              w.reply)
        << w.since_ms << " " << w.until_ms;

  test::TempDir plain;
  register_project("plain", plain.path());
  // This view refuses a folder without a repository, with a bare string as the error, where the
  // drawer views resolve with notARepo.
  EXPECT_EQ(refused("workspace_repo_head_count", R"({"projectId":"plain"})"), R"("not-a-repo")");
  EXPECT_EQ(refused("workspace_repo_head_count", R"({"projectId":"nope"})"), R"("failed")");
}

// Each change count leaves one trace: what it read, or why it failed.
TEST_F(GitViewsTest, ChangeCountsTraceWhatTheyReadAndWhyTheyFailed) {
  test::TempDir plain;
  register_project("plain", plain.path());
  // Names a folder that does not exist. It has to be told apart from an existing folder without a
  // repository: the reply is "failed", not "not-a-repo".
  register_project("gone", plain / "missing");
  struct Case {
    const char* project;
    bool ok;
    const char* reply;
    const char* trace;
  };
  const Case cases[] = {
      {"p1", true, R"({"commits":0,"files":0,"branch":"main","truncated":false})",
       R"("decision":"read","detail":{"commits":0,"files":0,"truncated":false},"project_id":"p1")"},
      {"plain", false, R"("not-a-repo")",
       R"("decision":"not-a-repo","detail":null,"project_id":"plain")"},
      {"gone", false, R"("failed")", R"("decision":"failed","detail":null,"project_id":"gone")"},
      {"nope", false, R"("failed")",
       R"("decision":"failed","detail":"project not found: nope","project_id":"nope")"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so a trace left by an earlier call cannot satisfy the check.
    test::LogCapture logs;
    const std::string args =
        std::string(R"({"projectId":")") + c.project + R"(","sinceMs":0,"untilMs":1})";
    EXPECT_EQ(c.ok ? ok("workspace_repo_changes_since", args)
                   : refused("workspace_repo_changes_since", args),
              c.reply)
        << c.project;
    const std::string text = logs.text();
    EXPECT_TRUE(text.contains(std::string(c.trace) + R"(,"subtype":"workspace-repo-changes")"))
        << c.project << "\n" << text;
  }
}

TEST_F(GitViewsTest, LogViewArgumentsAreRefusedBeforeAnyFolderLookup) {
  struct Case {
    const char* name;
    std::string args;
    const char* reason;
  };
  // No row has a known project, so a reply about the argument shows that it was checked before the
  // lookup. The last two rows have nothing wrong but the project and get no-project. Three hex
  // digits are too few and four are enough, in upper case as well. The long scope has 63 + 2 = 65
  // characters.
  const Case cases[] = {
      {"workspace_git_show_patch", R"({"projectId":"nope","sha":"abc","path":"a"})", "invalid-sha"},
      {"workspace_git_show_patch", R"({"projectId":"nope","sha":"HEAD","path":"a"})", "invalid-sha"},
      {"workspace_git_show_files", R"({"projectId":"nope","sha":"abcg"})", "invalid-sha"},
      {"workspace_git_show_patch", R"({"projectId":"nope","sha":"ABCD","path":"/a"})", "invalid-path"},
      {"workspace_git_show_patch", R"({"projectId":"nope","sha":"abcd","path":"a\\b"})", "invalid-path"},
      {"workspace_git_show_patch", R"({"projectId":"nope","sha":"abcd","path":"c:x"})", "invalid-path"},
      {"workspace_git_show_patch", R"({"projectId":"nope","sha":"abcd","path":"a/../b"})", "invalid-path"},
      {"workspace_git_show_patch", R"({"projectId":"nope","sha":"abcd","path":"a//b"})", "invalid-path"},
      {"workspace_git_log", R"({"projectId":"nope","scope":"1-2ab"})", "invalid-scope"},
      {"workspace_git_log", R"({"projectId":"nope","scope":")" + std::string(63, '1') + R"(-2"})",
       "invalid-scope"},
      {"workspace_git_show_patch", R"({"projectId":"nope","sha":"ABCD","path":"a"})", "no-project"},
      {"workspace_git_scope_counts", R"({"projectId":"nope"})", "no-project"},
  };
  for (const Case& c : cases) {
    const std::string reply = refused(c.name, c.args);
    EXPECT_TRUE(reply.starts_with(std::string(R"({"reason":")") + c.reason + "\""))
        << c.name << " " << c.args << " " << reply;
  }
}

TEST_F(GitViewsTest, PatchFilesAndScopeCountsOfRealCommits) {
  EXPECT_EQ(ok("workspace_git_scope_counts", kGitViewsP1), R"({"counts":{},"complete":true})");
  EXPECT_EQ(ok("workspace_git_log", R"({"projectId":"p1","scope":"1-1"})"),
            R"({"commits":[],"incomplete":false})");
  repo_.write("old.txt", std::string(2000, 'o') + "\n");
  {
    std::ofstream bin(repo_ / "pic.bin", std::ios::binary);
    // The length is passed because the literal starts with a NUL byte, at which a plain C string
    // would end. That byte is also what makes git treat the file as binary.
    bin << std::string("\0\1\2\3binary", 10);
  }
  std::string big;
  // The lines add up to 300890 bytes, more than the 262144 checked below even before the patch
  // puts a plus sign in front of each.
  for (int i = 0; i < 12000; ++i) big += "line " + std::to_string(i) + " of a long file\n";
  repo_.write("big.txt", big);
  repo_.commit_all("feat(3-01): add files");
  repo_.git({"mv", "old.txt", "new.txt"});
  repo_.commit_all("fix(3-01): rename");
  const std::string first = repo_.git({"rev-parse", "HEAD~1"});
  const std::string second = repo_.git({"rev-parse", "HEAD"});

  const std::string binary = ok("workspace_git_show_patch",
                                R"({"projectId":"p1","sha":")" + first + R"(","path":"pic.bin"})");
  EXPECT_EQ(binary, R"({"text":null,"truncated":false,"binary":true})");

  // The sha is shortened to its first four digits, the fewest the argument check lets through.
  auto patch = json::parse(ok("workspace_git_show_patch", R"({"projectId":"p1","sha":")" +
                                                             first.substr(0, 4) +
                                                             R"(","path":"big.txt"})"));
  ASSERT_TRUE(patch && patch->is_object());
  const std::string text(patch->as_object().at("text").as_string());
  EXPECT_TRUE(patch->as_object().at("truncated").as_bool());
  EXPECT_LT(text.size(), 262144u);
  // The text is cut back to the end of a whole line. The longest patch line here is 27 bytes with
  // its newline, so the cut loses fewer than 40 bytes, and the text still ends as a full line
  // does.
  EXPECT_GT(text.size(), 262144u - 40);
  EXPECT_TRUE(text.ends_with(" of a long file")) << text.substr(text.size() - 40);

  // The file was moved without a change, so it is reported as one rename at 100 percent with its
  // old path, not as a deletion and an addition.
  EXPECT_EQ(ok("workspace_git_show_files", R"({"projectId":"p1","sha":")" + second + "\"}"),
            R"({"files":[{"status":"R100","path":"new.txt","oldPath":"old.txt"}]})");
  EXPECT_EQ(ok("workspace_git_show_files", R"({"projectId":"p1","sha":")" + first + "\"}"),
            R"({"files":[{"status":"A","path":"big.txt"},{"status":"A","path":"old.txt"},)"
            R"({"status":"A","path":"pic.bin"}]})");
  // Well-formed hex that names no object here passes the argument check and fails in git, which
  // gives a reason of its own.
  EXPECT_EQ(refused("workspace_git_show_files", R"({"projectId":"p1","sha":"deadbeef"})"),
            R"({"reason":"git-failed","sentence":"Git could not read this project's history."})");

  // Two of these five subjects count, 10-2a and wip(3-01). A capital first letter, a space before
  // the bracket or a scope that is not numeric rules out the rest. With the two commits made
  // earlier, 3-01 comes to three.
  test::import_history(repo_.root(), {{.subject = "feat(10-2a): x"}, {.subject = "Feat(3-01): no"},
                                      {.subject = "feat (3-01): no"}, {.subject = "docs(notes): no"},
                                      {.subject = "wip(3-01): yes"}});
  EXPECT_EQ(ok("workspace_git_scope_counts", kGitViewsP1),
            R"({"counts":{"10-2a":1,"3-01":3},"complete":true})");
  const std::string log = ok("workspace_git_log", R"({"projectId":"p1","scope":"3-01"})");
  EXPECT_TRUE(log.starts_with(R"({"commits":[{"sha":")")) << log;
  // The newest commit comes first, so the imported wip subject is followed by another commit and
  // the first commit of the test ends the list.
  EXPECT_TRUE(log.contains(R"("subject":"wip(3-01): yes"},{"sha":")")) << log;
  EXPECT_TRUE(log.ends_with(R"("subject":"feat(3-01): add files"}],"incomplete":false})")) << log;

  test::TempDir plain;
  register_project("plain", plain.path());
  // The arguments are well formed, so each of these views gets as far as the folder and resolves
  // with notARepo.
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"workspace_git_show_patch", R"({"projectId":"plain","sha":"abcd","path":"a"})"},
           {"workspace_git_show_files", R"({"projectId":"plain","sha":"abcd"})"},
           {"workspace_git_scope_counts", R"({"projectId":"plain"})"},
           {"workspace_git_log", R"({"projectId":"plain","scope":"1-1"})"}})
    EXPECT_EQ(ok(name, args), R"({"notARepo":true})") << name;
}

// A merge's subject names no step of its own: neither scope view takes it.
// The change counts follow the first parent and count the merge by what it
// brought in.
TEST_F(GitViewsTest, MergesAreLeftOutOfScopeViewsAndCountedAlongTheFirstParent) {
  repo_.write("a.txt", "a\n");
  repo_.commit_all("chore: start");
  repo_.git({"checkout", "-q", "-b", "side"});
  repo_.write("b.txt", "b\n");
  repo_.commit_all("feat(5-01): side work");
  repo_.git({"checkout", "-q", "main"});
  repo_.write("c.txt", "c\n");
  repo_.commit_all("chore: main work");
  // main has moved on since side was created, so this makes a commit with two parents. Its subject
  // carries a scope on purpose, to show that it is still not counted.
  repo_.git({"merge", "-q", "--no-ff", "side", "-m", "feat(5-01): merge side"});
  EXPECT_EQ(ok("workspace_git_scope_counts", kGitViewsP1), R"({"counts":{"5-01":1},"complete":true})");
  const std::string log = ok("workspace_git_log", R"({"projectId":"p1","scope":"5-01"})");
  EXPECT_TRUE(log.ends_with(R"("subject":"feat(5-01): side work"}],"incomplete":false})")) << log;
  EXPECT_FALSE(log.contains("merge side")) << log;
  // Along the first parent there are three commits: the start, the work on main and the merge.
  // They bring in a.txt, c.txt and, through the merge, b.txt. The commit on side is not counted by
  // itself.
  EXPECT_EQ(ok("workspace_repo_changes_since",
               R"({"projectId":"p1","sinceMs":0,"untilMs":9999999999999})"),
            R"({"commits":3,"files":3,"branch":"main","truncated":false})");
}

TEST_F(GitViewsTest, ScopeCountsStopAtTwoThousandSubjects) {
  // Exactly 2000 subjects still count as complete. One more commit pushes the oldest out, which
  // leaves 1999 + 1 = 2000 counted and complete false.
  std::vector<test::HistoryCommit> commits(2000, {.subject = "feat(1-1): x"});
  test::import_history(repo_.root(), commits);
  EXPECT_EQ(ok("workspace_git_scope_counts", kGitViewsP1), R"({"counts":{"1-1":2000},"complete":true})");
  test::import_history(repo_.root(), {{.subject = "feat(1-2): newest"}});
  EXPECT_EQ(ok("workspace_git_scope_counts", kGitViewsP1),
            R"({"counts":{"1-1":1999,"1-2":1},"complete":false})");
}


TEST_F(GitViewsTest, RecentCommitsAndCommitDetail) {
  // Without a commit the list is empty and the detail is null; neither is an error.
  EXPECT_EQ(ok("project_recent_commits", R"({"projectId":"p1","limit":5})"), "[]");
  EXPECT_EQ(ok("project_commit_detail", R"({"projectId":"p1","sha":"abcdef1"})"), "null");
  // The tab has to come back inside the message and must not be taken for the end of a field.
  std::vector<test::HistoryCommit> commits(60, {.subject = "work\twith a tab"});
  test::import_history(repo_.root(), commits);
  repo_.git({"reset", "-q", "--hard"});
  // Returns 9999 for a reply that is not an array, a number that none of the checks expect.
  auto count = [&](std::uint32_t limit) {
    auto v = json::parse(ok("project_recent_commits",
                            R"({"projectId":"p1","limit":)" + std::to_string(limit) + "}"));
    return v && v->is_array() ? v->as_array().size() : 9999;
  };
  // The limit is held between 1 and 50: 0 still gives one commit, and 1000 gives 50 of the 60 that
  // exist.
  EXPECT_EQ(count(0), 1u);
  EXPECT_EQ(count(1000), 50u);
  const std::string head = repo_.git({"rev-parse", "HEAD"});
  EXPECT_EQ(ok("project_recent_commits", R"({"projectId":"p1","limit":1})"),
            R"([{"sha":")" + head +
                R"(","message":"work\twith a tab","author":"Importer","ts":"2023-11-14T22:13:20+00:00"}])");

  // A message whose last line reads like a status line stays message.
  repo_.write("a.txt", "a\n");
  repo_.write("gone.txt", "g\n");
  repo_.commit_all("setup");
  repo_.write("a.txt", "b\n");
  repo_.git({"rm", "-q", "gone.txt"});
  repo_.git({"mv", "a.txt", "b.txt"});
  // Gives b.txt the content that a.txt had in the parent commit. Compared with that parent it is
  // an exact rename, hence R100, although the working copy had changed in between.
  repo_.write("b.txt", "a\n");
  repo_.git({"add", "-A"});
  repo_.git({"commit", "-q", "-m", "Tidy up\n\nM\tnotes"});
  const std::string tip = repo_.git({"rev-parse", "HEAD"});
  const std::string detail = R"({"sha":")" + tip + R"(","author":"Test","ts":")" +
                             repo_.git({"log", "-1", "--format=%aI"}) +
                             R"(","message":"Tidy up\n\nM\tnotes","changes":[)"
                             R"({"status":"R100","path":"b.txt"},{"status":"D","path":"gone.txt"}]})";
  // The seven-digit prefix must give the same detail as the full sha, with the full sha in the
  // reply.
  EXPECT_EQ(ok("project_commit_detail", R"({"projectId":"p1","sha":")" + tip.substr(0, 7) + "\"}"),
            detail);
  EXPECT_EQ(ok("project_commit_detail", R"({"projectId":"p1","sha":")" + tip + "\"}"), detail);
  // Names that are not hex never reach git; a project without a row is null.
  // An annotated tag's id is hex too, but names no commit of its own.
  repo_.git({"tag", "-a", "v1", "-m", "a tag"});
  EXPECT_EQ(ok("project_commit_detail",
               R"({"projectId":"p1","sha":")" + repo_.git({"rev-parse", "v1"}) + "\"}"),
            "null");
  EXPECT_EQ(ok("project_commit_detail", R"({"projectId":"p1","sha":"HEAD"})"), "null");
  EXPECT_EQ(ok("project_commit_detail", R"({"projectId":"p1","sha":"--output=x"})"), "null");
  EXPECT_EQ(ok("project_commit_detail", R"({"projectId":"nope","sha":"abcd"})"), "null");
  EXPECT_EQ(ok("project_recent_commits", R"({"projectId":"nope","limit":3})"), "[]");
}

TEST_F(GitViewsTest, OriginSlugsOfGithubRemotes) {
  EXPECT_EQ(ok("project_origin_github_slug", kGitViewsP1), "null");
  struct Case {
    const char* url;
    const char* reply;
  };
  // The accepted forms drop a .git ending or a closing slash and keep the letter case of the
  // owner. Null is the answer for another host, the host in a different letter case, a percent
  // escape, and a path with fewer or more than two parts.
  const Case cases[] = {
      {"git@github.com:Owner/game.git", R"("Owner/game")"},
      {"ssh://git@github.com/Owner/game", R"("Owner/game")"},
      {"https://github.com/Owner/game/", R"("Owner/game")"},
      {"http://github.com/Owner/game", R"("Owner/game")"},
      {"https://github.example.com/Owner/game", "null"},
      {"https://gitlab.com/Owner/game", "null"},
      {"https://GitHub.com/Owner/game", "null"},
      {"https://github.com/Own%20er/game", "null"},
      {"https://github.com/Owner", "null"},
      {"https://github.com/Owner/game/extra", "null"},
  };
  // The remote has to exist first, because git refuses set-url for a name it does not know.
  repo_.git({"remote", "add", "origin", "https://example.invalid/x"});
  for (const Case& c : cases) {
    repo_.git({"remote", "set-url", "origin", c.url});
    EXPECT_EQ(ok("project_origin_github_slug", kGitViewsP1), c.reply) << c.url;
  }
  EXPECT_EQ(ok("project_origin_github_slug", R"({"projectId":"nope"})"), "null");
}

TEST_F(GitViewsTest, StatusCountsChangesAndIsUnknownWhenGitCannotAnswer) {
  EXPECT_EQ(ok("project_git_status", kGitViewsP1), R"({"clean":true,"changeCount":0})");
  repo_.write(".gitignore", "*.log\n");
  repo_.write("x.log", "ignored\n");
  repo_.write("new.txt", "untracked\n");
  // The two changes are the untracked .gitignore and new.txt; x.log is ignored and not counted.
  EXPECT_EQ(ok("project_git_status", kGitViewsP1), R"({"clean":false,"changeCount":2})");
  EXPECT_EQ(refused("project_git_status", R"({"projectId":"nope"})"), R"("project not found: nope")");
  test::TempDir plain;
  register_project("plain", plain.path());
  // A folder without a repository counts as clean with no changes. When git cannot be run, the
  // reply below has clean false and unknown true, so a caller has to look at unknown before
  // trusting the count.
  EXPECT_EQ(ok("project_git_status", R"({"projectId":"plain"})"), R"({"clean":true,"changeCount":0})");
  {
    test::TempDir empty_path;
    test::ScopedEnv path{"PATH", empty_path.path().string()};
    EXPECT_EQ(ok("project_git_status", kGitViewsP1), R"({"clean":false,"changeCount":0,"unknown":true})");
  }
  // A git that never answers: the limit ends it and the state stays unknown.
  test::TempDir fake;
  {
    std::ofstream script(fake / "git");
    // exec puts sleep in the place of the shell, so ending that one process ends the wait.
    script << "#!/bin/sh\nexec sleep 60\n";
  }
  fs::permissions(fake / "git", fs::perms::owner_all);
  // The fake git comes first in the search, and the system folders stay in it so that the script
  // can find sleep.
  test::ScopedEnv path{"PATH", fake.path().string() + ":/usr/bin:/bin"};
  const auto started = std::chrono::steady_clock::now();
  StatusSummary hung =
      rt::block_on(status_summary(repo_.root(), std::chrono::milliseconds(300)));
  EXPECT_TRUE(hung.unknown);
  EXPECT_FALSE(hung.clean);
  // Far more than the 300 ms limit, to allow for a slow machine, yet well below the 60 seconds of
  // the sleep, so waiting for the script to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(GitViewsTest, StatusPastItsOutputCapIsUnknown) {
  repo_.write("one.txt", "1\n");
  repo_.write("two.txt", "2\n");
  // "?? one.txt\0?? two.txt\0" is 22 bytes.
  StatusSummary whole = rt::block_on(status_summary(repo_.root(), std::chrono::seconds(30), 22));
  EXPECT_FALSE(whole.unknown);
  EXPECT_EQ(whole.change_count, 2u);
  // One byte less than the output needs. The result is unknown with a count of 0, not the single
  // entry that did fit whole.
  StatusSummary cut = rt::block_on(status_summary(repo_.root(), std::chrono::seconds(30), 21));
  EXPECT_TRUE(cut.unknown);
  EXPECT_FALSE(cut.clean);
  EXPECT_EQ(cut.change_count, 0u);
}

TEST_F(GitViewsTest, CardCommitsFromAnchorsAndTrailers) {
  EXPECT_EQ(ok("project_card_commits", kGitViewsP1), R"({"status":"ok","commits":[],"unavailableCount":0})");
  repo_.write("a.txt", "a\n");
  repo_.git({"add", "-A"});
  // Three lines look alike here. The lower-case one is passed over, the first "Cards:" line is
  // read, and the one after it is ignored. "(+3 more)" is taken off the ids and sets
  // cardIdsElided.
  repo_.git({"commit", "-q", "-m", "Land cards\n\ncards: lower\nCards: c1, c2 (+3 more)\nCards: later"});
  const std::string one = repo_.git({"rev-parse", "HEAD"});
  const std::string date = repo_.git({"log", "-1", "--format=%aI"});
  repo_.write("a.txt", "b\n");
  repo_.git({"add", "-A"});
  // "+x" is not a number, so the ending stays part of the second id, "c4 (+x more)", and nothing
  // is marked as elided.
  repo_.git({"commit", "-q", "-m", "Plain\n\nCards: c3, c4 (+x more)"});
  const std::string two = repo_.git({"rev-parse", "HEAD"});
  // A full-length id that no object here has. update-ref would refuse to point a ref at it. The
  // folder the file goes into was made by the update-ref calls, so they have to come first.
  const std::string gone(40, '7');
  repo_.git({"update-ref", "refs/quillbark/card-anchors/c1", one});
  repo_.git({"update-ref", "refs/quillbark/card-anchors/c2", one});
  repo_.git({"update-ref", "refs/quillbark/card-anchors/c3", two});
  // An anchor whose commit object is gone: written straight into the ref file.
  std::ofstream(repo_ / ".git/refs/quillbark/card-anchors/lost") << gone << "\n";
  const std::string meta_one = R"({"subject":"Land cards","authorDate":")" + date +
                               R"(","cardIds":["c1","c2"],"cardIdsElided":true})";
  // There is one row for each anchor, not for each commit, so c1 and c2 repeat the same commit.
  // The lost anchor keeps its row with commit null and is counted in unavailableCount.
  EXPECT_EQ(ok("project_card_commits", kGitViewsP1),
            R"({"status":"ok","commits":[)"
            R"({"cardId":"c1","sha":")" + one + R"(","commit":)" + meta_one + "},"
            R"({"cardId":"c2","sha":")" + one + R"(","commit":)" + meta_one + "},"
            R"({"cardId":"c3","sha":")" + two + R"(","commit":{"subject":"Plain","authorDate":")" +
                repo_.git({"log", "-1", "--format=%aI"}) +
                R"x(","cardIds":["c3","c4 (+x more)"],"cardIdsElided":false}},)x"
            R"({"cardId":"lost","sha":")" + gone + R"(","commit":null}],"unavailableCount":1})");

  test::TempDir plain;
  register_project("plain", plain.path());
  // A folder without a repository and an unknown project both resolve as unavailable with an empty
  // list, which differs from the "ok" of a repository without anchors.
  EXPECT_EQ(ok("project_card_commits", R"({"projectId":"plain"})"),
            R"({"status":"unavailable","commits":[],"unavailableCount":0})");
  EXPECT_EQ(ok("project_card_commits", R"({"projectId":"nope"})"),
            R"({"status":"unavailable","commits":[],"unavailableCount":0})");
}

TEST_F(GitViewsTest, CardCommitsKeepTheFirstFiveHundredAnchors) {
  repo_.write("a.txt", "a\n");
  const std::string head = repo_.commit_all("one");
  // Creates the anchors from k-from up to, but not including, k-to in one git run that reads its
  // commands from a file. Padding to four digits makes the order of the names match the order of
  // the numbers.
  auto anchors = [&](int from, int to) {
    std::string input;
    for (int i = from; i < to; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%04d", i);
      input += "create refs/quillbark/card-anchors/k" + std::string(name) + " " + head + "\n";
    }
    const fs::path file = repo_.root().parent_path() / "refs.txt";
    std::ofstream(file) << input;
    const std::string cmd = "cd '" + repo_.root().string() + "' && git update-ref --stdin < '" +
                            file.string() + "'";
    // The assertion returns from the lambda, not from the test, so a failure here shows up again
    // in the counts below.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  };
  anchors(0, 500);
  auto read = [&] {
    auto v = json::parse(ok("project_card_commits", kGitViewsP1));
    EXPECT_TRUE(v && v->is_object());
    return v->as_object();
  };
  auto all = read();
  EXPECT_EQ(all.at("status").as_string(), "ok");
  EXPECT_EQ(all.at("commits").as_array().size(), 500u);
  // Adds k0500 as anchor number 501. The reply keeps k0000 to k0499 and reports truncated; the
  // dropped anchor is not added to unavailableCount.
  anchors(500, 501);
  auto cut = read();
  EXPECT_EQ(cut.at("status").as_string(), "truncated");
  ASSERT_EQ(cut.at("commits").as_array().size(), 500u);
  EXPECT_EQ(cut.at("commits").as_array().back().as_object().at("cardId").as_string(), "k0499");
  EXPECT_EQ(cut.at("unavailableCount").to_number<std::uint64_t>(), 0u);

  // A listing past its cap still answers from its whole lines when they hold
  // 500 anchors; each line is 40 + 1 + 33 + 1 = 75 bytes.
  auto capped = [&](std::size_t cap) {
    return json::to_text(rt::block_on(card_commits_in(repo_.root().string(), cap)));
  };
  // 75 * 501 bytes hold the full listing. 75 * 500 + 10 cut the last line short but leave 500
  // whole ones, so the reply is the same. 75 * 499 + 10 leave 499, too few to stand for the first
  // 500, and the reply is unavailable with no partial list.
  EXPECT_EQ(capped(75 * 501), json::to_text(boost::json::value(cut)));
  EXPECT_EQ(capped(75 * 500 + 10), json::to_text(boost::json::value(cut)));
  EXPECT_EQ(capped(75 * 499 + 10), R"({"status":"unavailable","commits":[],"unavailableCount":0})");
}

}  // namespace
}  // namespace qb::git_views
