/*
 * Starts the server program as a child with pipes in place of its three standard streams, and
 * gives tests a line-based JSON-RPC client over them. Requests are written as text to the input
 * pipe; line() cuts replies out of a buffer that keeps bytes read past a line feed, and message()
 * and request() parse what line() returns. Replies are taken in the order they arrive and are not
 * matched to ids, so a test with several calls in flight must sort them itself. finish() closes
 * the input, drains both outputs and reaps the child, and rest_out() and err_text() hold nothing
 * before it.
 */
#pragma once
// The real quillbark-mcp as a child process: lines in on its standard input,
// lines out of its standard output, its standard error and exit status.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "util/json/json.h"

namespace qb::mcp::test {

inline std::filesystem::path mcp_program() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Two folders up from the running test program, then down into the sibling: /b/tests/run gives
  // /b/quillbark-mcp/quillbark-mcp.
  return self.parent_path().parent_path() / "quillbark-mcp" / "quillbark-mcp";
}

class McpChild {
 public:
  // `env` is the whole environment ("NAME=value"); `cwd` its working folder.
  McpChild(std::vector<std::string> args, std::vector<std::string> env,
           std::optional<std::filesystem::path> cwd = std::nullopt) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. With a copy of its own input's
    // write end, the child would never see that input end. The dup2 actions below clear the flag
    // on 0, 1 and 2.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    const std::string program = mcp_program().string();
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These arrays point into argv_text and env, so neither may change before posix_spawn returns.
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) throw std::runtime_error("cannot start " + program);
  }
  ~McpChild() {
    close_input();
    // An empty status_ means finish() has not reaped the child. It is killed first, so that
    // waitpid cannot block on a server that is still running.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  McpChild(const McpChild&) = delete;
  McpChild& operator=(const McpChild&) = delete;

  // A write may take just part of the bytes, so it goes on from where the last one stopped. A
  // failed assertion leaves this function but not the calling test.
  void send(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  void send_line(std::string_view line) { send(std::string(line) + "\n"); }
  pid_t pid() const { return pid_; }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The next line of standard output, or none when it ended or the time ran out.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // One deadline covers the whole line, however many reads it takes.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string out = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      // At the end of output an unfinished line stays in buffer_, where finish() picks it up.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  json::Value message(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto text = line(limit);
    if (!text) return nullptr;
    auto parsed = json::parse(*text);
    EXPECT_TRUE(parsed) << *text;
    return parsed ? *parsed : json::Value(nullptr);
  }
  // Sends a request and answers the message that comes back.
  json::Value request(int id, std::string_view method, std::string_view params = "{}") {
    send_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" +
              std::string(method) + R"(","params":)" + std::string(params) + "}");
    return message();
  }
  json::Value initialize(std::string_view version = "2025-06-18",
                         std::string_view client = "test-client") {
    auto answer = request(0, "initialize",
                          R"({"protocolVersion":")" + std::string(version) +
                              R"(","capabilities":{},"clientInfo":{"name":")" +
                              std::string(client) + R"(","version":"1"}})");
    send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    return answer;
  }

  // Closes standard input and waits for the exit; the rest of the output
  // and standard error are collected.
  int finish() {
    close_input();
    std::string rest;
    while (auto l = line()) rest += *l + "\n";
    rest_out_ = rest + buffer_;
    char chunk[4096];
    for (ssize_t n; (n = ::read(err_, chunk, sizeof chunk)) > 0;)
      err_text_.append(chunk, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
    // A child ended by a signal has no exit code and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& rest_out() const { return rest_out_; }
  const std::string& err_text() const { return err_text_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buffer_;
  std::string rest_out_, err_text_;
  std::optional<int> status_;
};

inline std::string text(const json::Value& v) {
  return json::to_text(v);
}

}  // namespace qb::mcp::test
