/*
 * Runs the built command program as a child process for each call and checks its exit code and the
 * line it prints. The first call creates the database under a temporary data directory, and the
 * test then opens that file itself to add, and at the end delete, a project. The calls share
 * nothing but the data directory, so a value read back must have been stored there. The test is
 * skipped when the program has not been built.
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
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The program built beside this test: <build>/src/quillbark-invoke.
fs::path projects_invoke_program() {
  // Climbs from the directory of the test binary: for /b/tests/x it tries /b/tests and then /b. If
  // the link cannot be read the path is empty, the loop does not run and the empty result makes
  // the test skip.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  for (fs::path dir = self.parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path())
    if (fs::exists(dir / "src" / "quillbark-invoke")) return dir / "src" / "quillbark-invoke";
  return {};
}

// The exit code stays -1 when the pipe or the spawn fails or a signal ends the child, which no
// normal exit status can be mistaken for.
struct ProjectsInvokeReply {
  int exit_code = -1;
  std::string out;
};

// One command through the program as a real child; its reply is one line.
ProjectsInvokeReply projects_invoke(const fs::path& data, const std::string& name,
                                    const std::string& args) {
  ProjectsInvokeReply reply;
  int fds[2];
  if (::pipe(fds) != 0) return reply;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end becomes the child's standard output, and its standard error is discarded so that
  // log text cannot mix with the reply.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> all{projects_invoke_program().string(), "--data-dir", data.string(),
                               name, args};
  // These pointers refer to the strings in all, which must stay unchanged until the spawn has
  // returned. The list has to end in a null pointer.
  std::vector<char*> argv;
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
  char buf[4096];
  // The read reports the end only when no write end is open, so the parent had to close its own
  // first. Reading before waiting also keeps a reply larger than the pipe's buffer from blocking
  // the child for good.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    reply.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) reply.exit_code = WEXITSTATUS(status);
  if (reply.out.ends_with('\n')) reply.out.pop_back();
  return reply;
}

// The view state, modes, collaborators and pieces through the program's own
// road, each call a process of its own over one database.
TEST(ProjectsInvoke, SettersModesAndPiecesThroughTheProgram) {
  if (projects_invoke_program().empty()) GTEST_SKIP() << "quillbark-invoke is not built";
  qb::test::TempDir dir;
  const fs::path data = dir.path() / "data";
  ASSERT_EQ(projects_invoke(data, "app_build_info", "{}").exit_code, 0);
  fs::path db_file;
  // The program chooses where below the data directory the database lies, so it is searched for by
  // file name.
  for (const auto& entry : fs::recursive_directory_iterator(data))
    if (entry.path().filename() == "quillbark.db") db_file = entry.path();
  ASSERT_FALSE(db_file.empty());
  {
    // The inner block closes this connection before the next child opens the same database.
    auto conn = qb::db::Connection::open(db_file);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'P', '/tmp/p1')"));
  }
  ASSERT_EQ(projects_invoke(data, "project_state_get", R"({"projectId":"p1"})").exit_code, 0);

  struct Step {
    const char* command;
    const char* args;
    int exit_code;
    // Null means that only the exit code is checked.
    const char* out;
  };
  // The steps run in order over one database: the deploy mode read back is the one set just
  // before, and the final piece list is empty because the refused upsert stored nothing. An
  // unknown project has the kind web instead of an error.
  const Step steps[] = {
      {"project_state_set_conversation_width", R"({"projectId":"p1","width":100})", 0, "null"},
      {"project_state_set_conversation_width", R"({"projectId":"p1","width":480.5})", 1, nullptr},
      {"project_state_set_model_strategy", R"({"projectId":"p1","strategy":"Smart"})", 0, "null"},
      {"project_state_set_workspace_view", R"({"projectId":"p1","view":"Chat"})", 1,
       R"x("invalid workspace_view 'Chat'; expected one of chat/course/preview/pieces/memory/health/design/bible/art (T-13-05 layer 1 rejection)")x"},
      {"project_set_deploy_mode", R"({"projectId":"p1","deployMode":"web"})", 0, "null"},
      {"project_get_deploy_mode", R"({"projectId":"p1"})", 0, R"("web")"},
      {"project_get_project_kind", R"({"projectId":"nobody"})", 0, R"("web")"},
      {"project_collaborators_set",
       R"({"projectId":"p1","collaborators":[{"email":"a@x","role":"Owner"}]})", 1,
       R"("invalid collaborator role: must be Admin or Member")"},
      {"piece_upsert", R"({"projectId":"p1","kind":"Auth"})", 1,
       R"x("invalid piece kind 'Auth'; expected one of auth/database/payments/email/storage/push/cron/autotest (T-15-03 layer 1 rejection)")x"},
      {"piece_list_by_project", R"({"projectId":"p1"})", 0, "[]"},
  };
  for (const auto& s : steps) {
    ProjectsInvokeReply got = projects_invoke(data, s.command, s.args);
    EXPECT_EQ(got.exit_code, s.exit_code) << s.command << " " << s.args << ": " << got.out;
    if (s.out != nullptr) {
      EXPECT_EQ(got.out, s.out) << s.command << " " << s.args;
    }
  }

  ProjectsInvokeReply state = projects_invoke(data, "project_state_get", R"({"projectId":"p1"})");
  // The width 100 was accepted but reads back as 320, and the refused 480.5 left no trace. In the
  // same way the strategy Smart reads back as max.
  EXPECT_NE(state.out.find(R"("conversationWidth":320)"), std::string::npos) << state.out;
  EXPECT_NE(state.out.find(R"("modelStrategy":"max")"), std::string::npos) << state.out;

  ProjectsInvokeReply first = projects_invoke(data, "piece_upsert", R"({"projectId":"p1","kind":"cron"})");
  ProjectsInvokeReply again = projects_invoke(data, "piece_upsert", R"({"projectId":"p1","kind":"cron"})");
  ASSERT_EQ(first.exit_code, 0) << first.out;
  ASSERT_EQ(again.exit_code, 0) << again.out;
  // The same id and creation time: everything up to "updatedAt".
  const auto head = [](const std::string& row) { return row.substr(0, row.find(R"("updatedAt")")); };
  EXPECT_EQ(head(again.out), head(first.out));
  {
    auto conn = qb::db::Connection::open(db_file);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->exec("PRAGMA foreign_keys = ON; DELETE FROM projects WHERE id = 'p1'"));
  }
  EXPECT_EQ(projects_invoke(data, "piece_list_by_project", R"({"projectId":"p1"})").out, "[]");
}

}  // namespace
