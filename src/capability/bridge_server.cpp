#include "capability/bridge_server.h"
#include "util/net/loopback.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <random>
#include <thread>

#include "capability/mcp_http.h"
#include "capability/prompts.h"
#include "log/log.h"
#include "util/rt/semaphore.h"

namespace qb::capability {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::capability";

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec.value() == ENFILE;
}

rt::Task<void> serve_one(tcp::socket socket, std::shared_ptr<CapabilityState> state,
                         BridgeLimits limits, rt::AsyncSemaphore::Permit permit) {
  co_await serve_bridge_connection(std::move(socket), std::move(state), limits);
  permit.release();
}

class Bridge final : public CapabilityBridge, public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(std::shared_ptr<CapabilityState> state, BridgeLimits limits)
      : state_(std::move(state)),
        limits_(limits),
        acceptor_(io_),
        connections_(limits.max_connections) {}

  ~Bridge() override { stop(); }

  Result<std::uint16_t> bind() {
    ASSIGN_OR_RETURN(port_, net::listen_on_loopback(acceptor_));
    return port_;
  }

  void run() {
    asio::co_spawn(asio::make_strand(io_), accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  std::uint16_t port() const override { return port_; }

  void set_mcp_host(std::shared_ptr<McpHttpHost> host) { mcp_host_ = std::move(host); }

  void stop() override {
    if (stopped_.exchange(true)) return;
    if (mcp_host_) mcp_host_->stop();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    // A listener left open keeps completing connections that nobody serves:
    // close it, so a tool server calling now is refused at once.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    state_->app.set(nullptr);
    state_->app_handle.set(nullptr);
  }

 private:
  rt::Task<void> accept_loop() {
    std::minstd_rand jitter(std::random_device{}());
    std::chrono::steady_clock::time_point last_log{};
    std::chrono::steady_clock::time_point last_refusal_log{};
    for (;;) {
      auto permit = co_await connections_.acquire();
      if (!permit) co_return;
      boost::system::error_code ec;
      tcp::socket socket(asio::make_strand(io_));
      co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted && !acceptor_.is_open()) co_return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_log >= std::chrono::seconds(1)) {
          last_log = now;
          QB_WARN(kTarget, "capability bridge accept failed", {"error", ec.message()});
        }
        // Out of descriptors the same accept fails again at once: pause so the
        // loop does not spin while connections finish.
        if (out_of_descriptors(ec)) {
          asio::steady_timer pause(io_, std::chrono::milliseconds(50 + jitter() % 51));
          co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        continue;
      }
      // Only this machine's loopback may speak to the bridge: the listener's
      // address alone does not ensure it, as another address of the machine,
      // or the network where the system routes to loopback, can reach it.
      // A peer already gone has no address and is simply dropped.
      const auto peer = socket.remote_endpoint(ec);
      if (ec || !peer.address().is_loopback()) {
        const auto now = std::chrono::steady_clock::now();
        if (!ec && now - last_refusal_log >= std::chrono::seconds(1)) {
          last_refusal_log = now;
          QB_WARN(kTarget, "capability bridge refused a peer outside loopback",
                  {"peer", peer.address().to_string()});
        }
        socket.close(ec);
        continue;
      }
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serve_one(std::move(socket), state_, limits_, std::move(*permit)),
                     asio::detached);
    }
  }

  std::shared_ptr<CapabilityState> state_;
  BridgeLimits limits_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  rt::AsyncSemaphore connections_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  std::shared_ptr<McpHttpHost> mcp_host_;
};

}  // namespace

Result<std::shared_ptr<CapabilityBridge>> start_capability_bridge(
    std::shared_ptr<CapabilityState> state, std::shared_ptr<const ManagedState> app,
    BridgeStartOptions options) {
  auto bridge = std::make_shared<Bridge>(state, options.limits);
  ASSIGN_OR_RETURN(std::uint16_t port, bridge->bind());
  state->port.set(port);
  state->app.set(options.host ? options.host : std::make_shared<EventCapabilityHost>());
  state->app_handle.set(std::move(app));
  QB_INFO(kTarget, "capability bridge listener bound on loopback (127.0.0.1)", {"port", port});

  // Optional: without it, agents get the tool server program instead.
  if (auto host = start_mcp_http_host(port); host) {
    state->mcp_port.set((*host)->port());
    QB_INFO(kTarget, "quillbark MCP HTTP host bound on loopback (127.0.0.1)",
            {"mcp_port", (*host)->port()}, {"invoke_port", port});
    bridge->set_mcp_host(std::move(*host));
  } else {
    QB_WARN(
        kTarget,
        "quillbark MCP HTTP host failed to bind \xE2\x80\x94 continuing without it (/invoke gate "
        "still active)",
        {"error", host.error().message()});
  }

  const std::string secret = state->connect_secret.with([](std::optional<std::string>& s) {
    if (!s) s = new_uuid_v4();
    return *s;
  });

  if (auto place = options.handoff_place(); !place) {
    QB_WARN(kTarget, "cli connect handoff skipped: no local data root",
            {"error", place.error().message()});
  } else {
    auto written =
        write_handoff_file(*place, make_handoff(port, secret, std::chrono::system_clock::now()));
    if (written) {
      QB_INFO(kTarget, "cli connect handoff written", {"path", written->string()}, {"port", port});
    } else {
      QB_WARN(kTarget, "cli connect handoff write failed - shell CLIs cannot reach this app run",
              {"error", written.error().message()});
    }
  }

  bridge->run();
  return std::shared_ptr<CapabilityBridge>(bridge);
}

}  // namespace qb::capability
