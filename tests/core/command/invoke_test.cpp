/*
 * Starts the built program as a child process and checks its exit code, standard output and, in
 * one test, standard error. Each run goes through one helper that spawns the program, drains its
 * output under a time limit and then reaps it. The fixture skips a test when no program is found
 * and gives each test its own temporary folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "db/connection.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The program is built beside this test: <build>/src/quillbark-invoke, or
// wherever QB_INVOKE_PROGRAM points.
fs::path invoke_program() {
  if (const char* p = std::getenv("QB_INVOKE_PROGRAM"); p && *p) return p;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Climbs from the test's own folder and takes the first match: from build/tests/core it tries
  // build/tests/core/src, build/tests/src, then build/src. If the link cannot be read, self is
  // empty, the loop does not run and the empty path makes the fixture skip.
  for (fs::path dir = self.parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
    fs::path candidate = dir / "src" / "quillbark-invoke";
    if (fs::exists(candidate)) return candidate;
  }
  return {};
}

struct ChildRun {
  // Stays -1 when the child could not be started or was ended by a signal; a normal exit gives 0
  // to 255, so the two cannot be confused.
  int exit_code = -1;
  std::string out;
  std::string err;  // only when asked for
};

// Runs the program as a real child with a time limit, collecting standard output.
ChildRun run(const std::vector<std::string>& args, const fs::path& err_file = {}) {
  ChildRun result;
  fs::path program = invoke_program();
  int fds[2];
  if (::pipe(fds) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  const std::string err_path = err_file.empty() ? "/dev/null" : err_file.string();
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> all{program.string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers reach into the strings of all, so the list must be complete before this loop
  // and must outlive the spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent's own write end is closed next; while it stayed open, the read below would never
  // report end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return result;
  }
  auto deadline = std::chrono::steady_clock::now() + qb::test::scaled(std::chrono::seconds(20));
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // Waking at least every 100 ms lets the loop check the deadline even when the child prints
    // nothing.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    result.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  // The kill comes before the wait, or waitpid would block on a child still running at the limit.
  // Death by signal leaves exit_code at -1.
  if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (!err_file.empty()) {
    // Read only after the child has been reaped, when it can write no more.
    std::ifstream in(err_file, std::ios::binary);
    result.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return result;
}

class QuillbarkInvoke : public ::testing::Test {
 protected:
  void SetUp() override {
    if (invoke_program().empty()) GTEST_SKIP() << "quillbark-invoke is not built";
  }
  qb::test::TempDir dir;
};

TEST_F(QuillbarkInvoke, PrintsTheOneReplyAndExitsByItsKind) {
  ChildRun ok = run({"--data-dir", dir.path().string(), "app_build_info", "{}"});
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_TRUE(ok.out.starts_with("{\"sha\":\"")) << ok.out;
  EXPECT_NE(ok.out.find(",\"soloBeta\":true}\n"), std::string::npos) << ok.out;

  ChildRun error = run({"--data-dir", dir.path().string(), "ledger_list", "{}"});
  EXPECT_EQ(error.exit_code, 1);
  EXPECT_EQ(error.out,
            "\"invalid args `projectId` for command `ledger_list`: command ledger_list missing "
            "required key projectId\"\n");

  ChildRun unknown = run({"--data-dir", dir.path().string(), "App_build_info", "{}"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_EQ(unknown.out, "\"Command App_build_info not found\"\n");
}

TEST_F(QuillbarkInvoke, APathWithANulIsRefusedNotCutShort) {
  // "/etc" is a folder: a path cut at its NUL would answer true.
  ChildRun cut =
      run({"--data-dir", dir.path().string(), "is_directory", R"({"path":"/etc\u0000/passwd"})"});
  EXPECT_EQ(cut.exit_code, 1);
  EXPECT_EQ(cut.out, "\"refused path '/etc\\\\0/passwd': a path cannot hold a NUL character\"\n");
  ChildRun whole = run({"--data-dir", dir.path().string(), "is_directory", R"({"path":"/etc"})"});
  EXPECT_EQ(whole.exit_code, 0);
  EXPECT_EQ(whole.out, "true\n");
}

TEST_F(QuillbarkInvoke, CreatesAProjectAndPrintsTheEventsACrewChangeSends) {
  const fs::path data = dir.path() / "data";
  const fs::path game = dir.path() / "game";
  const std::string create = R"({"payload":{"destination":")" + game.string() + R"(","name":"G"}})";
  ChildRun made = run({"--data-dir", data.string(), "project_create_blank", create});
  ASSERT_EQ(made.exit_code, 0) << made.out;
  ASSERT_TRUE(made.out.starts_with(R"({"projectId":")")) << made.out;
  // The prefix checked above is 14 characters long, so the id is the 36 characters after it.
  const std::string project = made.out.substr(14, 36);
  ChildRun again = run({"--data-dir", data.string(), "project_create_blank", create});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "\"INSERT projects: UNIQUE constraint failed: projects.path\"\n");

  fs::path db_file;
  for (const auto& entry : fs::recursive_directory_iterator(data))
    if (entry.path().filename() == "quillbark.db") db_file = entry.path();
  ASSERT_FALSE(db_file.empty());
  {
    // The inner scope drops this connection before the program opens the same database again.
    auto conn = qb::db::Connection::open(db_file);
    ASSERT_TRUE(conn);
    // Card c1 is blocked by a refused seat whose role uses copilot; changing that role to claude
    // below must move the card to up-next and report it as an event on standard error.
    ASSERT_TRUE(conn->exec(
        R"(UPDATE projects SET role_order_json = '["reviewer"]', role_config_json = '{"reviewer":{"agent":"copilot"}}', )"
        R"(course_phases_json = '[{"id":"p","name":"P","state":"active","cards":[{"id":"c1","title":"T","status":"blocked","role":"reviewer","blockedSource":"seat-refused"}]}]')"));
  }
  const fs::path err = dir.path() / "stderr.txt";
  ChildRun reseat = run({"--data-dir", data.string(), "project_set_role_config",
                         R"({"projectId":")" + project +
                             R"(","preset":"solo","roleOrderJson":"[\"reviewer\"]",)"
                             R"("roleConfigJson":"{\"reviewer\":{\"agent\":\"claude\"}}"})"},
                        err);
  EXPECT_EQ(reseat.exit_code, 0) << reseat.out;
  EXPECT_EQ(reseat.out, "null\n");
  EXPECT_NE(reseat.err.find("event quillbark://course-card-changed: {\"projectId\":\"" + project +
                            R"(","cardId":"c1","status":"up-next"})"),
            std::string::npos)
      << reseat.err;
}

TEST_F(QuillbarkInvoke, RefusesBadUsage) {
  // In turn: no --data-dir, no command, arguments that are not valid JSON, and one argument too
  // many.
  EXPECT_EQ(run({"app_build_info"}).exit_code, 2);
  EXPECT_EQ(run({"--data-dir", dir.path().string()}).exit_code, 2);
  EXPECT_EQ(run({"--data-dir", dir.path().string(), "app_build_info", "{"}).exit_code, 2);
  EXPECT_EQ(run({"--data-dir", dir.path().string(), "app_build_info", "{}", "extra"}).exit_code, 2);
}

}  // namespace
