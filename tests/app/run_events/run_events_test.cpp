/*
 * Checks the work done on window and exit events: removing this process's handoff file, draining
 * dev servers and writing the away stamp. The first tests call remove_own_handoff directly on
 * files with different contents. The fixture then supplies hooks that count their calls and point
 * at a temporary folder, and sends events through on_run_event to see which of the three steps
 * ran.
 */
#include "app/run_events/run_events.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "support/temp_dir.h"

namespace qb::run_events {
namespace {

namespace fs = std::filesystem;

// A made-up id, passed in as a parameter, so the file contents can be fixed text and do not depend
// on the real process.
constexpr pid_t kOwnPid = 4242;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

TEST(HandoffFileAtExit, RemovedOnlyWhenOursOrUnreadable) {
  struct Case {
    const char* what;
    std::string content;
    bool removed;
  };
  // A file is kept if it carries a numeric app_pid of another process, here 999. Content that
  // names no owner is removed, and the string "4242" counts as no owner even though its digits
  // match.
  const Case cases[] = {
      {"names this process",
       R"({"bridge_port":5100,"connect_secret":"s","app_pid":4242,"app_version":"0.7.0","written_at":"2026-11-13T03:54:23Z"})",
       true},
      {"names another instance", R"({"bridge_port":5100,"app_pid":999})", false},
      {"invalid JSON", "{not json", true},
      {"no app_pid", R"({"bridge_port":5100})", true},
      {"app_pid not a number", R"({"app_pid":"4242"})", true},
      {"not an object", "[4242]", true},
  };
  for (const auto& c : cases) {
    test::TempDir tmp;
    write(tmp / "run/cli-connect.json", c.content);
    EXPECT_EQ(remove_own_handoff(tmp / "run", kOwnPid), c.removed) << c.what;
    EXPECT_EQ(fs::exists(tmp / "run/cli-connect.json"), !c.removed) << c.what;
  }
  test::TempDir empty;
  // The return value tells whether a file was removed, so a missing one gives false, not an error.
  EXPECT_FALSE(remove_own_handoff(empty / "run", kOwnPid)) << "no file";
}

// Out of descriptors nobody can tell whose the file is: a second studio's
// stays.
TEST(HandoffFileAtExit, KeptWhenItCannotBeReadForWantOfDescriptors) {
  test::TempDir tmp;
  write(tmp / "run/cli-connect.json", R"({"bridge_port":5100,"app_pid":999})");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Starts from a copy so that the hard limit stays as it was. Lowering just the soft limit is
  // what allows it to be raised again below.
  rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  // Opens descriptors until the system refuses, so the next open, the one in remove_own_handoff,
  // fails too. The low limit keeps this loop short.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
  const bool removed = remove_own_handoff(tmp / "run", kOwnPid);
  // The descriptors are released and the limit restored before the checks, so that a failing check
  // does not leave the process short of them.
  for (int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(removed);
  EXPECT_TRUE(fs::exists(tmp / "run/cli-connect.json"));
}

class RunEvents : public ::testing::Test {
 protected:
  // The lambdas refer to the fixture, so separately built hooks share the same counters. The drain
  // reports the running servers and sets them to 0: 2 on the first call, 0 on the next.
  RunEventHooks hooks() {
    return RunEventHooks{
        .local_data_dir = [this]() -> Result<fs::path> { return tmp.path(); },
        .own_pid = kOwnPid,
        .drain_dev_servers =
            [this] {
              ++drains;
              return std::exchange(running_servers, 0);
            },
        .away_stamp = [this] { ++stamps; },
    };
  }

  test::TempDir tmp;
  int drains = 0;
  int stamps = 0;
  std::size_t running_servers = 2;
};

TEST_F(RunEvents, CloseOfTheMainWindowStampsOnly) {
  write(tmp / "run/cli-connect.json", R"({"app_pid":4242})");
  on_run_event(hooks(), {RunEventKind::CloseRequested, "main"});
  on_run_event(hooks(), {RunEventKind::CloseRequested, "settings"});
  on_run_event(hooks(), {RunEventKind::Other, "main"});
  // Of the three events only the close request for "main" stamps: the second has another window
  // label and the third another kind.
  EXPECT_EQ(stamps, 1);
  EXPECT_EQ(drains, 0);
  EXPECT_TRUE(fs::exists(tmp / "run/cli-connect.json"));
}

TEST_F(RunEvents, ExitWorkRunsForBothExitEventsAndIsIdempotent) {
  write(tmp / "run/cli-connect.json", R"({"app_pid":4242})");
  on_run_event(hooks(), {RunEventKind::ExitRequested, ""});
  EXPECT_FALSE(fs::exists(tmp / "run/cli-connect.json"));
  EXPECT_EQ(running_servers, 0u);
  // The second event finds the file gone and no servers running. The drain and the stamp are
  // called again all the same, so both count 2.
  on_run_event(hooks(), {RunEventKind::Exit, ""});
  EXPECT_EQ(drains, 2);
  EXPECT_EQ(stamps, 2);
}

TEST_F(RunEvents, AnUnresolvableDataFolderOrMissingPartsDoNotStopTheExit) {
  write(tmp / "run/cli-connect.json", R"({"app_pid":4242})");
  RunEventHooks no_folder = hooks();
  // Replaces a single hook and leaves the others working, to show that a failed folder lookup
  // skips the handoff step alone.
  no_folder.local_data_dir = []() -> Result<fs::path> {
    return fail(ErrorKind::NotFound, "cannot resolve LOCALAPPDATA");
  };
  on_run_event(no_folder, {RunEventKind::Exit, ""});
  EXPECT_EQ(drains, 1) << "the servers are drained all the same";
  EXPECT_EQ(running_servers, 0u);
  EXPECT_EQ(stamps, 1);
  EXPECT_TRUE(fs::exists(tmp / "run/cli-connect.json")) << "no folder, so no handoff is touched";

  // With no hooks at all the events do nothing, and nothing else is touched.
  on_run_event(RunEventHooks{}, {RunEventKind::Exit, ""});
  on_run_event(RunEventHooks{}, {RunEventKind::CloseRequested, "main"});
  EXPECT_EQ(drains, 1);
  EXPECT_EQ(stamps, 1);
  EXPECT_TRUE(fs::exists(tmp / "run/cli-connect.json"));
}

}  // namespace
}  // namespace qb::run_events
