// ping through the real quillbark-mcp, bridge and dispatcher, beside a bare
// round trip of the same shape (a line over a pipe, a fresh loopback TCP
// request and answer, a line back) measured in the same run.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capability/bridge_server.h"
#include "capability/prompts.h"

extern char** environ;

namespace qb::capability {
namespace {

constexpr int kWarmUp = 500;
constexpr int kMeasured = 5000;

class NoHost final : public CapabilityHost {
 public:
  bool emit_prompt(const PromptSpec&) override { return false; }
  void settle(std::string_view, std::string_view) override {}
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one line from `fd` into `line`, keeping what follows in `buffer`.
bool read_line(int fd, std::string& buffer, std::string& line) {
  for (;;) {
    if (auto at = buffer.find('\n'); at != std::string::npos) {
      line = buffer.substr(0, at);
      buffer.erase(0, at + 1);
      return true;
    }
    char chunk[8192];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

void report(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[static_cast<std::size_t>(q * (micros.size() - 1))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p90_us"] = at(0.90);
  state.counters["p99_us"] = at(0.99);
}

// Sends `ping` calls through the program and times each answer.
void BM_McpPingThroughTheStudio(benchmark::State& state) {
  auto capability = std::make_shared<CapabilityState>();
  BridgeStartOptions options;
  options.handoff_place = []() -> Result<HandoffPlace> {
    return fail(ErrorKind::Unavailable, "no handoff in the benchmark");
  };
  options.host = std::make_shared<NoHost>();
  auto bridge = start_capability_bridge(capability, nullptr, options);
  if (!bridge) {
    state.SkipWithError(bridge.error().message().c_str());
    return;
  }
  const std::string bearer = capability->mint_session_bearer("bench", std::nullopt);

  std::error_code ec;
  const auto program =
      std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path() /
      "quillbark-mcp" / "quillbark-mcp";
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return state.SkipWithError("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> env = {"QUILLBARK_BRIDGE_PORT=" + std::to_string((*bridge)->port()),
                                  "QUILLBARK_BRIDGE_BEARER=" + bearer};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) return state.SkipWithError("cannot start quillbark-mcp");

  std::string buffer, line;
  write_all(
      in[1],
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n");
  read_line(out[0], buffer, line);
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ping"}})"
      "\n";
  std::vector<double> micros;
  for (auto _ : state) {
    micros.clear();
    for (int i = 0; i < kWarmUp + kMeasured; ++i) {
      const auto start = std::chrono::steady_clock::now();
      write_all(in[1], call);
      if (!read_line(out[0], buffer, line) || line.find("pong") == std::string::npos)
        return state.SkipWithError(("unexpected answer: " + line).c_str());
      if (i >= kWarmUp)
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
  }
  ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  (*bridge)->stop();
  report(state, micros);
}
BENCHMARK(BM_McpPingThroughTheStudio)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same shape with nothing of ours in it: a relay thread reads a line from
// a pipe, makes one loopback HTTP exchange on a fresh connection with a
// trivial responder, and writes a line back.
void BM_BarePipeAndTcpRoundTrip(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::atomic<bool> stop{false};
  std::thread responder([&] {
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";
    while (!stop) {
      const int conn = ::accept(listener, nullptr, nullptr);
      if (conn < 0) break;
      char chunk[4096];
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(conn, chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
      }
      write_all(conn, reply);
      ::close(conn);
    }
  });
  int to_relay[2], from_relay[2];
  if (::pipe(to_relay) != 0 || ::pipe(from_relay) != 0) return state.SkipWithError("pipe");
  std::thread relay([&] {
    std::string buffer, line;
    while (read_line(to_relay[0], buffer, line)) {
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      write_all(s, "POST /invoke HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
      std::string answer;
      char chunk[4096];
      for (ssize_t n; (n = ::read(s, chunk, sizeof chunk)) > 0;)
        answer.append(chunk, static_cast<std::size_t>(n));
      ::close(s);
      write_all(from_relay[1], answer.substr(answer.find("\r\n\r\n") + 4) + "\n");
    }
    ::close(from_relay[1]);
  });
  std::string buffer, line;
  std::vector<double> micros;
  for (auto _ : state) {
    micros.clear();
    for (int i = 0; i < kWarmUp + kMeasured; ++i) {
      const auto start = std::chrono::steady_clock::now();
      write_all(to_relay[1], "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\"}\n");
      read_line(from_relay[0], buffer, line);
      if (i >= kWarmUp)
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
  }
  ::close(to_relay[1]);
  relay.join();
  stop = true;
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  responder.join();
  ::close(to_relay[0]);
  ::close(from_relay[0]);
  report(state, micros);
}
BENCHMARK(BM_BarePipeAndTcpRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qb::capability
