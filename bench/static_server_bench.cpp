// The studio's static file server beside `python3 -m http.server` serving the
// same built game: eight clients each fetch the game's files one connection
// per request for a second, and the requests answered per second are
// compared. Both servers close the connection after each answer.
//   static_server_bench [--check] [--rounds N]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "play/dev_server/static_server.h"
#include "util/process/child.h"
#include "util/rt/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kClients = 8;
// This is both the clients' deadline and the divisor of the rate, so the two cannot drift apart.
constexpr auto kWindow = 1s;

// Returns the request targets, 23 in all: the page, the script, the style sheet and 20 sprites.
// The target "/" stands for index.html.
std::vector<std::string> write_game(const fs::path& root) {
  std::vector<std::string> files = {"/", "/assets/game.js", "/assets/style.css"};
  fs::create_directories(root / "assets");
  std::ofstream(root / "index.html") << std::string(2000, 'h');
  std::ofstream(root / "assets/game.js") << std::string(200 * 1024, 'j');
  std::ofstream(root / "assets/style.css") << std::string(8 * 1024, 'c');
  for (int i = 0; i < 20; ++i) {
    const std::string name = fmt::format("/assets/sprite{}.png", i);
    // The leading slash has to go: joining root with an absolute path would drop root and write to
    // /assets.
    std::ofstream(root / name.substr(1)) << std::string(16 * 1024, 'p');
    files.push_back(name);
  }
  return files;
}

// True only for a complete answer with status 200. A refused connection, a timeout or another
// status gives false, which lets main also use this to wait for a server to come up.
bool fetch(std::uint16_t port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A server that stops answering must cost the round, not hang it.
  timeval limit{2, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // Since the server is asked to close, the end of the stream marks the end of the answer and no
    // length header has to be parsed.
    const std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", target, port);
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[65536];
      // Twelve bytes hold exactly "HTTP/1.1 200".
      char head[12] = {};
      std::size_t total = 0;
      ssize_t n = 0;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        // Only the first read fills head. If it brings fewer than 12 bytes, the rest stays zero
        // and the status test fails.
        if (total == 0) std::copy_n(buf, std::min<ssize_t>(n, 12), head);
        total += static_cast<std::size_t>(n);
      }
      const std::string_view status(head, 12);
      // A final n of 0 is an orderly close, while -1 is a timeout or a reset, so a cut-off answer
      // is not counted. Both versions are accepted because Python's http.server answers with
      // HTTP/1.0 by default.
      ok = n == 0 && total > 12 &&
           (status.starts_with("HTTP/1.1 200") || status.starts_with("HTTP/1.0 200"));
    }
  }
  ::close(fd);
  return ok;
}

// Requests answered per second by the server on `port` under the load.
double answered_per_second(std::uint16_t port, const std::vector<std::string>& files) {
  std::atomic<long> answered{0};
  // One deadline is shared by all clients. It is checked before each request, so a fetch begun in
  // time still counts when it ends a little later.
  const auto until = std::chrono::steady_clock::now() + kWindow;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      // Each client starts at its own number and wraps around the list, so they do not all ask for
      // the same file at once: client 0 begins with "/", client 7 with sprite4.
      for (std::size_t i = static_cast<std::size_t>(c); std::chrono::steady_clock::now() < until; ++i)
        if (fetch(port, files[i % files.size()])) ++answered;
    });
  for (auto& t : clients) t.join();
  return static_cast<double>(answered.load()) /
         std::chrono::duration<double>(kWindow).count();
}

// The zeroed address asks for port 0, which lets the kernel pick an unused one; getsockname then
// reads it back. The socket is closed so that the Python server can bind the port itself.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  qb::bench::Bench bench(argc, argv, "the static file server beside python3 -m http.server");
  const fs::path root = fs::temp_directory_path() / fmt::format("qb-static-bench-{}", ::getpid());
  const auto files = write_game(root);
  qb::rt::Runtime runtime(4);
  auto ours = qb::play::start_static_site_server(root);
  if (!ours) {
    fmt::print(stderr, "static server: {}\n", ours.error().message());
    return 2;
  }
  const std::uint16_t base_port = free_port();
  auto python = qb::process::Child::spawn(qb::process::Command{
      .program = "python3",
      .args = {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(base_port), "--directory",
               root.string()}});
  if (!python) {
    fmt::print(stderr, "python3: {}\n", python.error().message());
    return 2;
  }
  // Python needs time to start, so its page is polled until it answers, with up to 500 pauses of
  // 10 ms, about 5 seconds. This keeps the start-up out of the measured rounds.
  for (int i = 0; i < 500 && !fetch(base_port, "/"); ++i) std::this_thread::sleep_for(10ms);
  const auto pairs = qb::bench::paired_rounds(
      bench.rounds(), [&] { return answered_per_second(ours->port, files); },
      [&] { return answered_per_second(base_port, files); });
  // More requests per second is better here, so the goal is a lower bound: ours must answer at
  // least as many as Python.
  bench.ratio("static server, requests answered per second", "req/s", pairs,
              qb::bench::Goal::at_least(1.0), {"ours", "python3 http.server"});
  // The server is stopped before the folder it serves is removed.
  python->kill();
  fs::remove_all(root);
  return bench.finish();
}
