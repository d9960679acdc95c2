// The bridge and /mcp in a process of their own at a desktop's 1,024
// descriptors, flooded from outside with idle connections as any local user
// could: the process and both listeners live on, and a bearer's tool call,
// on a connection opened before the flood and on one opened after it, is
// answered.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "version.h"

namespace qb::capability {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The host as a child: its "ready" line read, its input held open until the end.
class BridgeHost {
 public:
  // Starts the host with two pipes as its standard input and output, then blocks until it has
  // printed one line. The ports and the bearer are usable once the constructor returns.
  BridgeHost(int nofile, int idle_ms, const std::filesystem::path& dir) {
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of the child. Were the write end of its input
    // inherited, closing in_ here would never give the child an end of input.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry close-on-exec, so descriptors 0 and 1 survive into the
    // host.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {QB_BRIDGE_HOST, std::to_string(nofile),
                                     std::to_string(idle_ms), dir.string()};
    // argv points into the strings of args, which must therefore stay alive and unchanged until
    // the spawn; the list ends with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, QB_BRIDGE_HOST, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start the bridge host");
    std::string line;
    char c;
    pollfd p{out_, POLLIN, 0};
    // Reads byte by byte so that nothing past the newline is taken. Each byte may take up to 30
    // seconds; a timeout, an error or the end of output stops the loop with whatever has arrived.
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0 &&
           ::read(out_, &c, 1) == 1)
      line += c;
    // The line holds a leading word, the bridge port, the MCP port and the bearer. From an empty
    // line nothing is extracted and both ports stay 0, which the test takes as a failed start.
    std::istringstream words(line);
    std::string ready;
    words >> ready >> bridge_port >> mcp_port >> bearer;
  }
  ~BridgeHost() {
    // Covers a test that stops early: a host not yet waited for is killed and reaped, so it does
    // not outlive the test.
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    ::close(out_);
  }
  // Signal 0 delivers nothing and only asks whether the pid exists. ended_ matters because a
  // reaped pid can be given to another process.
  bool alive() const { return ::kill(pid_, 0) == 0 && !ended_; }
  // Ends its input and answers its exit status.
  int finish() {
    ::close(in_);
    // Keeps the destructor from closing this number again, since it may by then belong to another
    // descriptor.
    in_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ended_ = true;
    // A host ended by a signal has no exit status and answers -1, so it cannot pass for a normal
    // exit with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::uint16_t bridge_port = 0;
  std::uint16_t mcp_port = 0;
  std::string bearer;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool ended_ = false;
};

// Connects without waiting for the listener to accept: the flood's sockets.
int open_idle(std::uint16_t port) {
  // Non-blocking, so connect returns at once and the kernel finishes the handshake. The caller
  // owns the descriptor and closes it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

struct McpAnswer {
  int status = 0;
  std::string session;
  std::string body;
};

// Sends one request and blocks for its answer. The stream stays open, so a later call can reuse
// the connection; an empty session or bearer leaves its header out.
McpAnswer post(beast::tcp_stream& stream, std::uint16_t port, const std::string& body,
               const std::string& session, const std::string& bearer) {
  http::request<http::string_body> req{http::verb::post, "/mcp", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::content_type, "application/json");
  req.set(http::field::accept, "application/json, text/event-stream");
  if (!session.empty()) req.set("Mcp-Session-Id", session);
  if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  stream.expires_after(std::chrono::seconds(40));
  http::read(stream, buffer, res);
  McpAnswer a{static_cast<int>(res.result_int()), {}, res.body()};
  // session stays empty when the answer has no such header.
  if (auto it = res.find("mcp-session-id"); it != res.end()) a.session = std::string(it->value());
  return a;
}

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"flood","version":"1"}}})";
constexpr std::string_view kPing =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"ping"}})";

TEST(ListenerFlood, IdleConnectionsAtADesktopLimitLeaveTheStudioAnsweringABearersCall) {
  // The flood's own sockets need descriptors of this process.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // A process may raise its soft limit up to the hard one without privileges.
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  constexpr int kFlood = 1100;
  // Two floods of 1100 sockets need 2200 descriptors; the further 100 are for everything else open
  // here, so the limit must exceed 2300.
  ASSERT_GT(own.rlim_cur, 2u * kFlood + 100) << "this test needs a higher hard limit";

  test::TempDir dir;
  BridgeHost host(1024, 2000, dir.path());
  ASSERT_NE(host.mcp_port, 0) << "the host did not start";
  // The tool's result is JSON text inside a JSON string, so its quotes arrive escaped; the raw
  // string keeps those backslashes.
  const std::string pong = std::string(R"({\"ok\":true,\"result\":{\"pong\":true,\"version\":\")") +
                           kProgramVersion + R"(\"}})";

  asio::io_context io;
  const asio::ip::tcp::endpoint mcp(asio::ip::make_address("127.0.0.1"), host.mcp_port);
  beast::tcp_stream early(io);
  early.connect(mcp);
  // Initialising needs no bearer; the tool calls below carry one.
  const McpAnswer init = post(early, host.mcp_port, std::string(kInitialize), "", "");
  ASSERT_EQ(init.status, 200) << init.body;

  std::vector<int> flood;
  // Each listener gets 1100 connections, so either flood alone exceeds the host's 1024
  // descriptors.
  for (int i = 0; i < kFlood; ++i) flood.push_back(open_idle(host.mcp_port));
  for (int i = 0; i < kFlood; ++i) flood.push_back(open_idle(host.bridge_port));

  // Uses the connection and session from before the flood, so this call needs no new accept.
  const McpAnswer called =
      post(early, host.mcp_port, std::string(kPing), init.session, host.bearer);
  EXPECT_EQ(called.status, 200);
  EXPECT_NE(called.body.find(pong), std::string::npos) << called.body;

  // A peer arriving after the flood is served once idle ones were closed.
  beast::tcp_stream late(io);
  late.connect(mcp);
  const McpAnswer again = post(late, host.mcp_port, std::string(kInitialize), "", "");
  ASSERT_EQ(again.status, 200) << again.body;
  const McpAnswer late_call =
      post(late, host.mcp_port, std::string(kPing), again.session, host.bearer);
  EXPECT_NE(late_call.body.find(pong), std::string::npos) << late_call.body;

  // The flood stays open until both calls are answered; closing it sooner would free the host's
  // descriptors early.
  for (int fd : flood) ::close(fd);
  EXPECT_TRUE(host.alive());
  // Closing the host's input asks it to end; status 0 shows that it left by itself after the
  // flood.
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace qb::capability
