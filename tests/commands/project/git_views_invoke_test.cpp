/*
 * Starts the quillbark-invoke program as a child process for each command and checks the line it
 * prints against a real repository. The first call makes the program create its data folder; the
 * test then finds the database in it and inserts a project row, which the later calls name by id.
 * Since each call is a new process, the calls share nothing but the files on disk. The test is
 * skipped when the program is not found near the test executable.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "db/connection.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Climbs from the running executable towards the root and takes the first folder that holds
// src/quillbark-invoke. For /b/tests/run it tries /b/tests, then /b. An unreadable link gives an
// empty path, so the loop does not run and the result is empty.
fs::path git_views_invoke_program() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  for (fs::path dir = self.parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path())
    if (fs::exists(dir / "src" / "quillbark-invoke")) return dir / "src" / "quillbark-invoke";
  return {};
}

// The exit code stays -1 when the pipe or the spawn fails, or when a signal ended the child.
struct GitViewsInvokeReply {
  int exit_code = -1;
  std::string out;
};

// One command through the program as a real child; its reply is one line.
GitViewsInvokeReply invoke_git_view(const fs::path& data, const std::string& name,
                                    const std::string& args) {
  GitViewsInvokeReply reply;
  int fds[2];
  if (::pipe(fds) != 0) return reply;
  posix_spawn_file_actions_t actions;
  // These steps run in the child, in this order: stdout becomes the pipe, the read end is closed,
  // and stderr goes to /dev/null so that log output cannot mix with the reply.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> all{git_views_invoke_program().string(), "--data-dir", data.string(),
                               name, args};
  std::vector<char*> argv;
  // The pointers refer to the strings in all, which must not change or go away before the spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return reply;
  }
  // Reading ends at end of file, which can come because the parent has already closed its write
  // end. Reading before waitpid matters too: a child with more output than the pipe holds would
  // otherwise block while the parent waits for it.
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    reply.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) reply.exit_code = WEXITSTATUS(status);
  if (reply.out.ends_with('\n')) reply.out.pop_back();
  return reply;
}

// Every read-only git view is bound in the program and answers from a real
// repository.
TEST(GitViewsInvoke, EveryViewAnswersThroughTheProgram) {
  if (git_views_invoke_program().empty()) GTEST_SKIP() << "quillbark-invoke is not built";
  qb::rt::Runtime runtime{1};
  qb::test::TempDir dir;
  const fs::path data = dir.path() / "data";
  // Run for its side effect, since it makes the program create the database that is searched for
  // below.
  ASSERT_EQ(invoke_git_view(data, "app_build_info", "{}").exit_code, 0);
  fs::path db_file;
  for (const auto& entry : fs::recursive_directory_iterator(data))
    if (entry.path().filename() == "quillbark.db") db_file = entry.path();
  ASSERT_FALSE(db_file.empty());

  qb::test::GitRepo repo;
  repo.write("a.txt", "one\n");
  repo.commit_all("feat(4-01): first");
  repo.write("a.txt", "two\n");
  const std::string head = repo.commit_all("fix(4-01): second\n\nCards: c1");
  repo.git({"update-ref", "refs/quillbark/card-anchors/c1", head});
  repo.git({"remote", "add", "origin", "git@github.com:maker/game.git"});
  repo.write("b.txt", "new\n");
  {
    // The block closes this connection before the program opens the same file.
    auto conn = qb::db::Connection::open(db_file);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'p1', '" +
                           repo.root().string() + "')"));
  }
  const std::string p1 = R"("projectId":"p1")";
  struct Case {
    std::string name;
    std::string args;
    std::string starts;
  };
  // Expected values follow from the setup: two commits that both touch a.txt give commits 2 and
  // files 1, and the untracked b.txt gives changeCount 1. Replies are compared by prefix because
  // dates and the like differ from run to run.
  const std::vector<Case> cases{
      {"workspace_git_history", "{" + p1 + "}", R"({"commits":[{"hash":")" + head},
      {"workspace_git_branches", "{" + p1 + "}", R"({"branches":[{"name":"main","current":true}]})"},
      {"workspace_git_status", "{" + p1 + "}", R"({"branch":"main","entries":[{"status":"A","path":"b.txt")"},
      {"workspace_repo_head_count", "{" + p1 + "}", "2"},
      {"workspace_repo_changes_since", "{" + p1 + R"(,"sinceMs":0,"untilMs":99999999999999})",
       R"({"commits":2,"files":1,"branch":"main","truncated":false})"},
      {"workspace_git_log", "{" + p1 + R"(,"scope":"4-01"})", R"({"commits":[{"sha":")" + head},
      {"workspace_git_scope_counts", "{" + p1 + "}", R"({"counts":{"4-01":2},"complete":true})"},
      {"workspace_git_show_files", "{" + p1 + R"(,"sha":")" + head + "\"}",
       R"({"files":[{"status":"M","path":"a.txt"}]})"},
      {"workspace_git_show_patch", "{" + p1 + R"(,"sha":")" + head + R"(","path":"a.txt"})",
       R"({"text":"diff --git a/a.txt b/a.txt)"},
      {"project_recent_commits", "{" + p1 + R"(,"limit":1})", R"([{"sha":")" + head},
      {"project_commit_detail", "{" + p1 + R"(,"sha":")" + head + "\"}", R"({"sha":")" + head},
      {"project_origin_github_slug", "{" + p1 + "}", R"("maker/game")"},
      {"project_git_status", "{" + p1 + "}", R"({"clean":false,"changeCount":1})"},
      {"project_card_commits", "{" + p1 + "}",
       R"({"status":"ok","commits":[{"cardId":"c1","sha":")" + head},
  };
  for (const Case& c : cases) {
    GitViewsInvokeReply r = invoke_git_view(data, c.name, c.args);
    EXPECT_EQ(r.exit_code, 0) << c.name << " " << r.out;
    EXPECT_TRUE(r.out.starts_with(c.starts)) << c.name << " " << r.out;
  }
}

}  // namespace
