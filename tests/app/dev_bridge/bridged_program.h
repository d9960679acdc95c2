#pragma once
// The real program under the test's X display with its development bridge on,
// confined to a private data folder: the Chromium tests drive its page.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/program.h"

namespace qb::test {

// The program with its window on the test's display and the bridge on.
class BridgedProgram {
 public:
  explicit BridgedProgram(const ProgramEnv& env, std::vector<std::string> extra_env = {})
      : url_file_(env.root() / "bridge-url") {
    const std::string program = quillbark_program().string();
    std::vector<std::string> env_text = {
        "HOME=" + (env.root() / "home").string(),
        "XDG_CONFIG_HOME=" + (env.root() / "config").string(),
        "XDG_DATA_HOME=" + (env.root() / "data").string(),
        "QUILLBARK_LOCAL_DATA_OVERRIDE=" + (env.root() / "local").string(),
        "QUILLBARK_TEST_NO_DIALOG=1",
        "QUILLBARK_TEST_NO_ORPHAN_SWEEP=1",
        "QUILLBARK_DEV_BRIDGE=1",
        "QUILLBARK_DEV_BRIDGE_URL_FILE=" + url_file_.string(),
        "WEBKIT_DISABLE_COMPOSITING_MODE=1",
        "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",
        "DISPLAY=" + std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""),
        "PATH=/usr/bin:/bin",
    };
    for (auto& entry : extra_env) {
      const auto name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(env_text, [&](const std::string& e) { return e.starts_with(name); });
      env_text.push_back(std::move(entry));
    }
    std::filesystem::remove(url_file_);
    std::vector<std::string> args = {program};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
  }
  ~BridgedProgram() { kill_now(); }

  // As a user quits: the window's exit work runs. True when it ended in time.
  bool quit() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill_now();
    return false;
  }
  // The same process, not ended (a restart keeps it).
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  // As a crash or `kill -9` ends it.
  void kill_now() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The bridge's URL once it is listening; "" when it never did.
  std::string url() const {
    std::string url;
    eventually(
        [&] {
          url = read_file(url_file_);
          return url.ends_with('\n');
        },
        std::chrono::seconds(30));
    while (!url.empty() && url.back() == '\n') url.pop_back();
    return url;
  }

 private:
  std::filesystem::path url_file_;
  pid_t pid_ = -1;
};

}  // namespace qb::test
