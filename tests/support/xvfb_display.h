#pragma once
// A private X server for tests that open real windows. Uses the display the
// test already has; otherwise starts Xvfb, which picks a free display number
// itself (-displayfd), and stops it at the end.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "util/env/env.h"

extern char** environ;

namespace qb::test {

class XvfbDisplay {
 public:
  static constexpr const char* kXvfb = "/usr/bin/Xvfb";

  static bool available() { return std::getenv("DISPLAY") != nullptr || access(kXvfb, X_OK) == 0; }

  // Empty text on success, else why no display could be had.
  std::string start() {
    if (const char* d = std::getenv("DISPLAY"); d && *d) return {};
    std::string number;
    if (auto problem = spawn("1920x1080x24", number); !problem.empty()) return problem;
    // The live variable for GTK and the test's own code, the override for
    // the code under test and its children.
    setenv("DISPLAY", (":" + number).c_str(), 1);
    display_.emplace("DISPLAY", ":" + number);
    return {};
  }

  // A server of its own with this screen ("1280x800x24") whatever display the
  // test has, for the programs the test starts: its name (":N"), or "" when it
  // could not be started. The test's own environment is left as it is.
  std::string start_own(const std::string& screen) {
    std::string number;
    if (!spawn(screen, number).empty()) return {};
    own_ = true;
    return ":" + number;
  }

  ~XvfbDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      if (own_) return;
      // The next test of this program starts a server of its own.
      display_.reset();
      unsetenv("DISPLAY");
    }
  }

 private:
  std::string spawn(const std::string& screen, std::string& number) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const std::string fd_text = std::to_string(fds[1]);
    const char* argv[] = {kXvfb,       "-displayfd",    fd_text.c_str(), "-screen",
                          "0",         screen.c_str(),  "-nolisten",     "tcp",
                          "-nolisten", "unix-abstract", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, kXvfb, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return "Xvfb could not be started";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < deadline) {
      char c;
      const ssize_t n = read(fds[0], &c, 1);
      if (n == 1) {
        if (c == '\n') break;
        number += c;
      } else if (n == 0) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    close(fds[0]);
    if (number.empty()) return "Xvfb did not report a display";
    return {};
  }

  pid_t pid_ = -1;
  bool own_ = false;
  std::optional<env::ScopedOverride> display_;
};

}  // namespace qb::test
