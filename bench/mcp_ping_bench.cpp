// MCP `ping` through the real quillbark-mcp, bridge and dispatcher, beside
// baselines measured in the same run, each a program of its own speaking
// over a pipe pair:
//   - servers on the official TypeScript MCP SDK (bench/ts_mcp_baseline.mjs,
//     run with the `node` on PATH when QB_BENCH_TS_SDK_DIR names a folder
//     where the SDK is installed; the SDK is no part of this repository):
//     one whose ping answers by itself, one that forwards it to the same
//     bridge as quillbark-mcp does;
//   - a bare relay: a line in, one loopback HTTP exchange on a fresh
//     connection with a trivial responder, a line out (bare_mcp_relay.c).

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "capability/bridge_server.h"
#include "capability/prompts.h"

extern char** environ;

namespace {

using namespace qb::capability;

constexpr int kWarmUp = 500;
constexpr int kPerRound = 1000;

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

// A program on a pipe pair, asked one line at a time.
class LineChild {
 public:
  LineChild(std::vector<std::string> argv, std::vector<std::string> extra_env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (auto& e : extra_env) env.push_back(std::move(e));
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) pid_ = 0;
  }
  ~LineChild() {
    ::close(to_);
    ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool started() const { return pid_ > 0; }

  bool send(std::string_view line) { return write_all(to_, line); }
  std::optional<std::string> line() {
    for (;;) {
      if (auto at = buffer_.find('\n'); at != std::string::npos) {
        std::string out = buffer_.substr(0, at);
        buffer_.erase(0, at + 1);
        return out;
      }
      char chunk[8192];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// An MCP server child, initialised, answering `ping` tool calls.
class McpPinger {
 public:
  McpPinger(std::vector<std::string> argv, std::vector<std::string> env)
      : child_(std::move(argv), std::move(env)) {
    if (!child_.started()) return;
    child_.send(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
        "\n");
    auto answer = child_.line();
    ready_ = answer && answer->find("\"result\"") != std::string::npos;
    child_.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                "\n");
  }
  bool ready() const { return ready_; }

  // One call; false when the answer is not the tool's pong.
  bool ping() {
    const std::string call = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) +
                             R"(,"method":"tools/call","params":{"name":"ping","arguments":{}}})"
                             "\n";
    if (!child_.send(call)) return false;
    auto answer = child_.line();
    return answer && answer->find("pong") != std::string::npos;
  }

 private:
  LineChild child_;
  bool ready_ = false;
  long id_ = 0;
};

// A trivial HTTP responder on loopback for the bare relay: one answer per
// connection.
class Responder {
 public:
  Responder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Length: 24\r\nConnection: close\r\n\r\n"
        R"({"ok":true,"pong":true})"
        " ";
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      char chunk[4096];
      std::string got;
      while (got.find("\r\n\r\n{}") == std::string::npos) {
        const ssize_t n = ::read(conn, chunk, sizeof chunk);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
      }
      write_all(conn, reply);
      ::close(conn);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct Latencies {
  double p50 = 0, p99 = 0;
  bool ok = true;
};

template <class Ping>
Latencies measure(Ping&& ping, int calls) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(calls));
  Latencies out;
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!ping()) {
      out.ok = false;
      return out;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  std::ranges::sort(micros);
  out.p50 = micros[micros.size() / 2];
  out.p99 = micros[micros.size() * 99 / 100];
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  qb::bench::Bench bench(argc, argv,
                         "mcp_ping_bench: MCP ping through quillbark-mcp and the studio's bridge, "
                         "beside a TypeScript MCP SDK server and a bare relay");
  ::signal(SIGPIPE, SIG_IGN);
  qb::rt::Runtime runtime(qb::rt::Runtime::Options{.io_threads = 4});
  auto capability = std::make_shared<CapabilityState>();
  BridgeStartOptions options;
  options.handoff_place = []() -> qb::Result<HandoffPlace> {
    return qb::fail(qb::ErrorKind::Unavailable, "no handoff in the benchmark");
  };
  options.host = std::make_shared<NoHost>();
  auto bridge = start_capability_bridge(capability, nullptr, options);
  if (!bridge) {
    std::fprintf(stderr, "the bridge did not start: %s\n", bridge.error().message().c_str());
    return 2;
  }
  const std::string bearer = capability->mint_session_bearer("bench", std::nullopt);
  const std::vector<std::string> bridge_env = {
      "QUILLBARK_BRIDGE_PORT=" + std::to_string((*bridge)->port()),
      "QUILLBARK_BRIDGE_BEARER=" + bearer};

  McpPinger ours({QB_MCP_PROGRAM}, bridge_env);
  Responder responder;
  LineChild relay({QB_BARE_RELAY_PROGRAM, std::to_string(responder.port())}, {});
  auto relay_ping = [&] {
    return relay.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"
                      "\n") &&
           relay.line().value_or("").find("pong") != std::string::npos;
  };
  // The SDK servers: one whose ping answers by itself, one forwarding it.
  std::unique_ptr<McpPinger> sdk_local, sdk_forward;
  if (const char* sdk = std::getenv("QB_BENCH_TS_SDK_DIR"); sdk && *sdk) {
    sdk_local =
        std::make_unique<McpPinger>(std::vector<std::string>{"node", QB_TS_BASELINE}, bridge_env);
    sdk_forward = std::make_unique<McpPinger>(
        std::vector<std::string>{"node", QB_TS_BASELINE, "--forward"}, bridge_env);
  }
  if (!ours.ready() || !relay.started() ||
      (sdk_local && (!sdk_local->ready() || !sdk_forward->ready()))) {
    std::fprintf(stderr, "a server did not start\n");
    return 2;
  }

  auto ours_ping = [&] { return ours.ping(); };
  auto local_ping = [&] { return sdk_local->ping(); };
  auto forward_ping = [&] { return sdk_forward->ping(); };
  bool ok = measure(ours_ping, kWarmUp).ok && measure(relay_ping, kWarmUp).ok;
  if (sdk_local) ok = ok && measure(local_ping, kWarmUp).ok && measure(forward_ping, kWarmUp).ok;

  qb::bench::Pairs p50_local, p50_forward, p50_relay;
  std::vector<double> p99_ours;
  for (int round = 0; round < bench.rounds() && ok; ++round) {
    // Ours goes first and last in turn, so that neither side always meets
    // the warmer machine.
    Latencies ours_side;
    if (round % 2 == 0) ours_side = measure(ours_ping, kPerRound);
    const Latencies relay_side = measure(relay_ping, kPerRound);
    std::optional<Latencies> local_side, forward_side;
    if (sdk_local) {
      local_side = measure(local_ping, kPerRound);
      forward_side = measure(forward_ping, kPerRound);
    }
    if (round % 2 == 1) ours_side = measure(ours_ping, kPerRound);
    ok = ours_side.ok && relay_side.ok && (!local_side || (local_side->ok && forward_side->ok));
    p50_relay.add(ours_side.p50, relay_side.p50);
    if (local_side) {
      p50_local.add(ours_side.p50, local_side->p50);
      p50_forward.add(ours_side.p50, forward_side->p50);
    }
    p99_ours.push_back(ours_side.p99);
  }
  if (!ok) {
    std::fprintf(stderr, "a ping went unanswered\n");
    return 2;
  }
  if (sdk_local) {
    bench.ratio("MCP ping p50 against an SDK server answering by itself", "us", p50_local,
                qb::bench::Goal::at_most(0.8), {"quillbark-mcp", "SDK server"});
    bench.ratio("MCP ping p50 against an SDK server forwarding to the bridge", "us", p50_forward,
                qb::bench::Goal::at_most(0.8), {"quillbark-mcp", "SDK server"});
  } else {
    std::printf(
        "SKIP MCP ping p50 against TypeScript SDK servers: set QB_BENCH_TS_SDK_DIR to a folder "
        "where `npm install @modelcontextprotocol/sdk` ran\n");
  }
  bench.absolute("MCP ping p99", "us", p99_ours, qb::bench::Goal::at_most(1000));
  // At the last landing the SDK server answering by itself took 4.5x the
  // relay: its goal of 0.8x carried over, for a machine without the SDK.
  bench.ratio("MCP ping p50 against a bare relay", "us", p50_relay, qb::bench::Goal::at_most(3.6),
              {"quillbark-mcp", "bare pipe + TCP relay"});
  (*bridge)->stop();
  return bench.finish();
}
