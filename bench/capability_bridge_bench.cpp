#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "capability/bridge_server.h"
#include "capability/prompts.h"
#include "util/rt/runtime.h"

namespace qb::capability {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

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

// One /invoke of ping over loopback per iteration, a fresh connection each
// time as the tool server makes them, while 50 prompted calls wait.
void BM_InvokePingWithPendingPrompts(benchmark::State& state) {
  rt::Runtime rt(2);
  auto capability = std::make_shared<CapabilityState>();
  BridgeStartOptions options;
  options.handoff_place = []() -> Result<HandoffPlace> {
    return fail(ErrorKind::Unavailable, "no handoff in the benchmark");
  };
  options.host = std::make_shared<SilentHost>();
  auto bridge = start_capability_bridge(capability, nullptr, options);
  if (!bridge) {
    state.SkipWithError(bridge.error().message().c_str());
    return;
  }
  const std::string bearer = capability->mint_session_bearer("bench", std::nullopt);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), (*bridge)->port());

  asio::io_context io;
  std::vector<tcp::socket> waiting;
  const std::string prompted = request(bearer, R"({"tool":"git_pull","args":{}})");
  for (int i = 0; i < 50; ++i) {
    waiting.emplace_back(io).connect(endpoint);
    asio::write(waiting.back(), asio::buffer(prompted));
  }
  while (capability->pending.with([](const auto& p) { return p.size(); }) < 50)
    std::this_thread::yield();

  const std::string ping = request(bearer, R"({"tool":"ping","args":{}})");
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    tcp::socket socket(io);
    socket.connect(endpoint);
    asio::write(socket, asio::buffer(ping));
    std::string reply;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(reply), ec);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    benchmark::DoNotOptimize(reply);
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  waiting.clear();
  (*bridge)->stop();
}
BENCHMARK(BM_InvokePingWithPendingPrompts)->Iterations(5000)->UseRealTime();

}  // namespace
}  // namespace qb::capability
