// One /invoke of ping over loopback while fifty prompted calls wait, a fresh
// connection each time as the tool server makes them, beside a bare HTTP
// server on its own thread that reads the same request and writes a fixed
// reply. Each round's figure is the median of its calls.
//   capability_bridge_bench [--check] [--rounds N]
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "capability/bridge_server.h"
#include "capability/prompts.h"
#include "util/rt/runtime.h"

namespace qb::capability {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int kCalls = 300;

// Shows every prompt and never answers, so the calls behind them stay pending.
class SilentHost final : public CapabilityHost {
 public:
  bool emit_prompt(const PromptSpec&) override { return true; }
  void settle(std::string_view, std::string_view) override {}
};

std::string request(const std::string& bearer, const std::string& body) {
  return "POST /invoke HTTP/1.1\r\nAuthorization: Bearer " + bearer +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The head, then as many body bytes as it announces.
std::string read_reply(tcp::socket& socket) {
  std::string reply;
  boost::system::error_code ec;
  const std::size_t head = asio::read_until(socket, asio::dynamic_buffer(reply), "\r\n\r\n", ec);
  if (ec) return reply;
  std::size_t length = 0;
  if (auto at = reply.find("Content-Length: "); at != std::string::npos && at < head)
    length = std::strtoul(reply.c_str() + at + 16, nullptr, 10);
  if (reply.size() < head + length)
    asio::read(socket, asio::dynamic_buffer(reply),
               asio::transfer_exactly(head + length - reply.size()), ec);
  return reply;
}

// Microseconds of one call on a new connection.
double call_us(asio::io_context& io, const tcp::endpoint& endpoint, const std::string& text) {
  const auto start = std::chrono::steady_clock::now();
  tcp::socket socket(io);
  socket.connect(endpoint);
  asio::write(socket, asio::buffer(text));
  const std::string reply = read_reply(socket);
  if (!reply.starts_with("HTTP/1.1 200")) {
    std::fprintf(stderr, "reply: %s\n", reply.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

double median_us(asio::io_context& io, const tcp::endpoint& endpoint, const std::string& text) {
  std::vector<double> us;
  for (int i = 0; i < kCalls; ++i) us.push_back(call_us(io, endpoint, text));
  return bench::spread(std::move(us)).median;
}

// The least an HTTP server can do for the same call, one connection at a time.
class BareServer {
 public:
  BareServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~BareServer() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(client_io_);
    poke.connect(endpoint(), ec);
    thread_.join();
  }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  void serve() {
    const std::string body = R"({"ok":true,"result":{"pong":true}})";
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    while (!stop_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) continue;
      std::string in;
      const std::size_t head = asio::read_until(socket, asio::dynamic_buffer(in), "\r\n\r\n", ec);
      if (ec) continue;
      std::size_t length = 0;
      if (auto at = in.find("Content-Length: "); at != std::string::npos && at < head)
        length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
      if (in.size() < head + length)
        asio::read(socket, asio::dynamic_buffer(in),
                   asio::transfer_exactly(head + length - in.size()), ec);
      asio::write(socket, asio::buffer(reply), ec);
    }
  }
  asio::io_context io_, client_io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace
}  // namespace qb::capability

int main(int argc, char** argv) {
  using namespace qb::capability;
  qb::bench::Bench bench(argc, argv,
                         "/invoke of ping through the capability bridge beside a bare HTTP "
                         "server.");
  qb::rt::Runtime rt(2);
  auto capability = std::make_shared<CapabilityState>();
  BridgeStartOptions options;
  options.handoff_place = []() -> qb::Result<HandoffPlace> {
    return qb::fail(qb::ErrorKind::Unavailable, "no handoff in the benchmark");
  };
  options.host = std::make_shared<SilentHost>();
  auto bridge = start_capability_bridge(capability, nullptr, options);
  if (!bridge) {
    std::fprintf(stderr, "%s\n", bridge.error().message().c_str());
    return 1;
  }
  // A view shows the prompts, and git_pull is served, so that the prompted
  // calls wait for an answer.
  capability->hosts.with([](auto& hosts) { hosts["bench-project"] = 1; });
  capability->serve_every_arm_override.set(true);
  const std::string bearer = capability->mint_session_bearer("bench", std::nullopt);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), (*bridge)->port());

  asio::io_context io;
  std::vector<tcp::socket> waiting;
  const std::string prompted = request(bearer, R"({"tool":"git_pull","args":{}})");
  for (int i = 0; i < 50; ++i) {
    waiting.emplace_back(io).connect(endpoint);
    asio::write(waiting.back(), asio::buffer(prompted));
  }
  for (int i = 0; capability->pending.with([](const auto& p) { return p.size(); }) < 50; ++i) {
    if (i == 10000) {
      std::fprintf(stderr, "the prompted calls never became pending\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  BareServer bare;
  const std::string ping = request(bearer, R"({"tool":"ping","args":{}})");
  auto pairs = qb::bench::paired_rounds(
      bench.rounds(), [&] { return median_us(io, endpoint, ping); },
      [&] { return median_us(io, bare.endpoint(), ping); });
  bench.ratio("/invoke of ping on a new connection, fifty prompts pending", "us", pairs,
              qb::bench::Goal::at_most(1.5), {"capability bridge", "bare HTTP server"});
  waiting.clear();
  (*bridge)->stop();
  return bench.finish();
}
