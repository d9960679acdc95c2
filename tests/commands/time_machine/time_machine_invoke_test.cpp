/*
 * Runs the quillbark-invoke program as a child process, once per command, against a temporary data
 * folder and a real git repository. The calls build on each other: the first creates the database,
 * the test then writes a project row into it, and the later commands find the repository by that
 * project's id. Since each command is a new process, state passes between them through the disk,
 * as database rows, git refs and working files. The steps therefore cannot be reordered.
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

// The program built beside this test: <build>/src/quillbark-invoke.
fs::path time_machine_invoke_program() {
  // With an error code a failed read does not throw. The path is then empty, the loop does not
  // run, and the caller gets the empty path that means "not found".
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Climbing from the test's own folder makes its depth in the build tree irrelevant. For
  // /b/tests/x/t it tries /b/tests/x, /b/tests and /b, but not the root itself.
  for (fs::path dir = self.parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path())
    if (fs::exists(dir / "src" / "quillbark-invoke")) return dir / "src" / "quillbark-invoke";
  return {};
}

struct InvokeReply {
  // Stays -1 when the pipe or the spawn fails or a signal ends the child, so it cannot be mistaken
  // for a real exit status.
  int exit_code = -1;
  std::string out;
};

// One command through the program as a real child; its reply is one line.
InvokeReply invoke_time_machine(const fs::path& data, const std::string& name,
                                const std::string& args) {
  InvokeReply reply;
  int fds[2];
  if (::pipe(fds) != 0) return reply;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe, and its standard error is thrown away so that it
  // cannot mix with the reply.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // This vector owns the characters that argv points at, so it must stay unchanged until the spawn
  // has returned.
  std::vector<std::string> all{time_machine_invoke_program().string(), "--data-dir",
                               data.string(), name, args};
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent also gives up its write end here. While that stayed open, the read loop below would
  // never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return reply;
  }
  // Read to the end before waiting: a child with more output than the pipe holds would block on
  // writing while the parent blocked on waitpid.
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

// The program's own road, with no window: inspection, restore and restore
// point of a real repository.
TEST(TimeMachineInvoke, InspectsRestoresAndTagsThroughTheProgram) {
  if (time_machine_invoke_program().empty()) GTEST_SKIP() << "quillbark-invoke is not built";
  qb::rt::Runtime runtime{1};  // the test's own git runs
  qb::test::TempDir dir;
  const fs::path data = dir.path() / "data";
  ASSERT_EQ(invoke_time_machine(data, "app_build_info", "{}").exit_code, 0);
  // The database is searched for by name, so the test does not depend on where under the data
  // folder the program puts it.
  fs::path db_file;
  for (const auto& entry : fs::recursive_directory_iterator(data))
    if (entry.path().filename() == "quillbark.db") db_file = entry.path();
  ASSERT_FALSE(db_file.empty());

  qb::test::GitRepo repo;
  repo.write("a.txt", "one\n");
  const std::string head = repo.commit_all("first");
  // Makes the first commit checkpoint 1 of project p1, the state that the commands below compare
  // with and restore.
  repo.git({"update-ref", "refs/quillbark/checkpoints/p1/1", head});
  {
    auto conn = qb::db::Connection::open(db_file);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'p1', '" +
                           repo.root().string() + "')"));
  }
  // One tracked file is edited and one untracked file is added, which gives one entry of each kind
  // in the expected list.
  repo.write("a.txt", "edited in a shell\n");
  repo.write("new.txt", "untracked\n");
  const std::string files =
      R"([{"path":"a.txt","kind":"changed"},{"path":"new.txt","kind":"added"}])";

  InvokeReply last = invoke_time_machine(data, "checkpoint_last", R"({"projectId":"p1"})");
  ASSERT_EQ(last.exit_code, 0) << last.out;
  EXPECT_TRUE(last.out.ends_with(R"("files":)" + files + "}")) << last.out;

  InvokeReply point =
      invoke_time_machine(data, "project_restore_point_create", R"({"projectId":"p1"})");
  ASSERT_EQ(point.exit_code, 0) << point.out;
  ASSERT_TRUE(point.out.starts_with(R"({"name":"quillbark-restore-)")) << point.out;
  // The name starts at index 9, just after the nine characters {"name":" and runs up to the next
  // quote.
  const std::string tag = point.out.substr(9, point.out.find('"', 9) - 9);
  // The restore point also holds the file that was never added to git.
  EXPECT_EQ(repo.git({"show", tag + ":new.txt"}), "untracked");

  InvokeReply restored =
      invoke_time_machine(data, "checkpoint_restore_last",
                          R"({"projectId":"p1","files":)" + files + R"(,"deleteAdded":true})");
  ASSERT_EQ(restored.exit_code, 0) << restored.out;
  EXPECT_EQ(restored.out,
            R"({"restored":["a.txt"],"deleted":["new.txt"],"keptAdded":[],)"
            R"("beforeRestoreRef":"refs/quillbark/checkpoints/p1/before-restore/1"})");
  EXPECT_EQ(repo.read("a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(repo / "new.txt"));
  // The edit that the restore overwrote can still be read from the ref named in the reply.
  EXPECT_EQ(repo.git({"show", "refs/quillbark/checkpoints/p1/before-restore/1:a.txt"}),
            "edited in a shell");
  // The restore changes files and leaves the branch's commit where it was.
  EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head);

  // The same list is sent again, but the files now match the checkpoint, so it no longer describes
  // the current changes and is refused.
  InvokeReply stale =
      invoke_time_machine(data, "checkpoint_restore_last",
                          R"({"projectId":"p1","files":)" + files + R"(,"deleteAdded":true})");
  EXPECT_EQ(stale.exit_code, 1);
  EXPECT_EQ(stale.out,
            R"("The files changed after you confirmed. Open the restore again to see the current list.")");

  InvokeReply points =
      invoke_time_machine(data, "project_restore_point_list", R"({"projectId":"p1"})");
  ASSERT_EQ(points.exit_code, 0) << points.out;
  EXPECT_NE(points.out.find(R"("name":")" + tag + R"(")"), std::string::npos) << points.out;
}

}  // namespace
