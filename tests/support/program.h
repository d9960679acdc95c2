#pragma once
// Runs the real quillbark program as a child process against private data
// folders, with no display, and collects its exit code and output.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/gtk_env.h"
#include "support/temp_dir.h"
#include "support/time_scale.h"

namespace qb::test {

// The program: $QUILLBARK_BIN, else <build>/src/quillbark beside <build>/tests.
inline std::filesystem::path quillbark_program() {
  if (const char* bin = std::getenv("QUILLBARK_BIN"); bin != nullptr && *bin != '\0') return bin;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return self.parent_path().parent_path() / "src" / "quillbark";
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct ProgramResult {
  int exit_code = -1;  // -1 when it did not exit normally
  int signal = 0;
  std::string out;
  std::string err;
};

// A home, roaming and local data folder of its own under a temporary folder.
class ProgramEnv {
 public:
  ProgramEnv() {
    for (const char* sub : {"home", "config", "data", "local"})
      std::filesystem::create_directories(root_ / sub);
  }

  std::filesystem::path root() const { return root_.path(); }
  // Where quillbark.db lives.
  std::filesystem::path data_dir() const { return root_ / "config" / "com.quillbark.studio"; }
  std::filesystem::path db_file() const { return data_dir() / "quillbark.db"; }
  std::filesystem::path local_dir() const { return root_ / "local" / "Quillbark"; }
  std::filesystem::path logs_dir() const { return local_dir() / "logs"; }
  std::filesystem::path run_dir() const { return local_dir() / "run"; }

  // Every daily log file's text, concatenated.
  std::string log_text() const {
    std::string all;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(logs_dir(), ec))
      if (entry.path().filename().string().starts_with("quillbark.log"))
        all += read_file(entry.path());
    return all;
  }

  // `extra_env` entries ("NAME=value") are added; "-NAME" removes a default.
  ProgramResult run(const std::vector<std::string>& args,
                    std::chrono::seconds limit = std::chrono::seconds(30),
                    const std::vector<std::string>& extra_env = {}) const {
    const std::string program = quillbark_program().string();
    // No display of any kind (the X11 backend and no DISPLAY): nothing here
    // may open a window.
    std::vector<std::string> env_text = gtk_test_env_entries(root_.path());
    env_text.insert(env_text.end(),
                    {
                        "HOME=" + (root_ / "home").string(),
                        "QUILLBARK_LOCAL_DATA_OVERRIDE=" + (root_ / "local").string(),
                        "QUILLBARK_TEST_NO_DIALOG=1",
                        // The sweep would reach marked processes of other tests on this machine.
                        "QUILLBARK_TEST_NO_ORPHAN_SWEEP=1",
                        "PATH=/usr/bin:/bin",
                    });
    for (const auto& e : extra_env) {
      if (e.starts_with("-")) {
        const std::string name = e.substr(1) + "=";
        std::erase_if(env_text, [&](const std::string& t) { return t.starts_with(name); });
      } else {
        env_text.push_back(e);
      }
    }
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const auto out_file = root_ / "stdout.txt";
    const auto err_file = root_ / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + program);

    ProgramResult result;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
    for (;;) {
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        throw std::runtime_error("quillbark did not end in time");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = read_file(out_file);
    result.err = read_file(err_file);
    return result;
  }

 private:
  TempDir root_;
};

}  // namespace qb::test
