#include "capability/bridge_server.h"

#include "capability/bridge_http.h"
#include "util/net/loopback.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>

#include "capability/mcp_http.h"
#include "capability/prompts.h"
#include "log/log.h"
#include "util/rt/semaphore.h"
#include "util/rt/sleep.h"
#include "util/rt/task_group.h"

namespace qb::capability {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::capability";
// How long stop waits for the connections to end once cancelled.
constexpr auto kStopLimit = std::chrono::seconds(2);

rt::Task<void> serve_one(tcp::socket socket, std::shared_ptr<CapabilityState> state,
                         BridgeLimits limits, std::shared_ptr<KeptConnections> kept,
                         rt::AsyncSemaphore::Permit permit) {
  co_await serve_bridge_connection(std::move(socket), std::move(state), limits, std::move(kept));
  permit.release();
}

// What the accept loop and the connections share; each task holds it.
struct Listener {
  Listener(std::shared_ptr<CapabilityState> s, BridgeLimits l)
      : state(std::move(s)),
        limits(l),
        strand(rt::Runtime::current().new_strand()),
        acceptor(strand),
        connections(l.max_connections),
        kept(std::make_shared<KeptConnections>(l.max_kept)) {}

  std::shared_ptr<CapabilityState> state;
  BridgeLimits limits;
  rt::Strand strand;
  tcp::acceptor acceptor;
  rt::AsyncSemaphore connections;
  std::shared_ptr<KeptConnections> kept;
  rt::TaskGroup tasks;
};

rt::Task<void> accept_loop(std::shared_ptr<Listener> self) {
  net::AcceptBackoff backoff;
  std::chrono::steady_clock::time_point last_refusal_log{};
  for (;;) {
    auto permit = co_await self->connections.acquire();
    if (!permit) co_return;
    boost::system::error_code ec;
    rt::Strand strand = rt::Runtime::current().new_strand();
    tcp::socket socket(strand);
    co_await self->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted && !self->acceptor.is_open()) co_return;
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (backoff.should_log())
        QB_WARN(kTarget, "capability bridge accept failed", {"error", ec.message()});
      // Out of descriptors the same accept fails again at once: pause so the
      // loop does not spin while connections finish.
      if (const auto pause = backoff.pause(ec); pause.count() > 0) co_await rt::sleep_for(pause);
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
    self->tasks.spawn(
        "capability bridge connection", std::move(strand),
        serve_one(std::move(socket), self->state, self->limits, self->kept, std::move(*permit)));
  }
}

void close_listener(std::shared_ptr<Listener> listener, bool alone) {
  auto close = [listener] {
    boost::system::error_code ignored;
    listener->acceptor.close(ignored);
  };
  if (alone)
    close();
  else
    asio::post(listener->strand, std::move(close));
}

class Bridge final : public CapabilityBridge {
 public:
  Bridge(std::shared_ptr<CapabilityState> state, BridgeLimits limits)
      : listener_(std::make_shared<Listener>(std::move(state), limits)) {}

  ~Bridge() override { stop(); }

  Result<std::uint16_t> bind() {
    ASSIGN_OR_RETURN(port_, net::listen_on_loopback(listener_->acceptor));
    return port_;
  }

  void run() {
    listener_->tasks.spawn("capability bridge accept loop", listener_->strand,
                           accept_loop(listener_));
  }

  std::uint16_t port() const override { return port_; }

  void set_mcp_host(std::shared_ptr<McpHttpHost> host) { mcp_host_ = std::move(host); }

  void stop() override {
    if (stopped_.exchange(true)) return;
    if (mcp_host_) mcp_host_->stop();
    // A listener left open keeps completing connections that nobody serves:
    // close it, so a tool server calling now is refused at once. Once every
    // task has ended nothing else uses it; otherwise the close goes through
    // its strand. On an io thread only the cancel is asked for: the tasks
    // need the thread.
    const bool ended = !rt::in_io_thread() && listener_->tasks.cancel_and_wait(kStopLimit);
    if (!ended) listener_->tasks.cancel();
    if (!ended && !rt::in_io_thread())
      QB_WARN(kTarget, "capability bridge: connections still ending after the stop limit");
    close_listener(listener_, ended);
    listener_->state->app.set(nullptr);
    listener_->state->app_handle.set(nullptr);
  }

 private:
  std::shared_ptr<Listener> listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::shared_ptr<McpHttpHost> mcp_host_;
};

}  // namespace

namespace {

struct Bound {
  std::shared_ptr<Bridge> bridge;
  std::uint16_t port = 0;
  std::string secret;
};

// Everything of the start that touches the io context: it runs where the
// caller is, so that an io thread, not a blocking job, creates the sockets.
Result<Bound> bind_bridge(const std::shared_ptr<CapabilityState>& state,
                          std::shared_ptr<const ManagedState> app,
                          const BridgeStartOptions& options) {
  if (!rt::Runtime::installed())
    return fail(ErrorKind::Internal,
                "The capability bridge needs the runtime. It was not started.");
  auto bridge = std::make_shared<Bridge>(state, options.limits);
  ASSIGN_OR_RETURN(std::uint16_t port, bridge->bind());
  state->port.set(port);
  state->app.set(options.host ? options.host : std::make_shared<EventCapabilityHost>());
  state->app_handle.set(std::move(app));
  QB_INFO(kTarget, "capability bridge listener bound on loopback (127.0.0.1)", {"port", port});

  // Optional: without it, agents get the tool server program instead.
  std::weak_ptr<CapabilityState> weak_state = state;
  auto bearer_known = [weak_state](std::string_view bearer) {
    auto live = weak_state.lock();
    return live && bearer_is_known(*live, bearer);
  };
  if (auto host = start_mcp_http_host(port, options.mcp_limits, std::move(bearer_known)); host) {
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

  std::string secret = state->connect_secret.with([](std::optional<std::string>& s) {
    if (!s) s = new_uuid_v4();
    return *s;
  });
  return Bound{std::move(bridge), port, std::move(secret)};
}

// File work only: safe on a blocking thread.
void publish_handoff(const BridgeStartOptions& options, std::uint16_t port,
                     const std::string& secret) {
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
}

}  // namespace

Result<std::shared_ptr<CapabilityBridge>> start_capability_bridge(
    std::shared_ptr<CapabilityState> state, std::shared_ptr<const ManagedState> app,
    BridgeStartOptions options) {
  ASSIGN_OR_RETURN(Bound bound, bind_bridge(state, std::move(app), options));
  publish_handoff(options, bound.port, bound.secret);
  bound.bridge->run();
  return std::shared_ptr<CapabilityBridge>(bound.bridge);
}

rt::Task<Result<std::shared_ptr<CapabilityBridge>>> start_capability_bridge_on_runtime(
    std::shared_ptr<CapabilityState> state, std::shared_ptr<const ManagedState> app,
    BridgeStartOptions options) {
  auto bound = bind_bridge(state, std::move(app), options);
  if (!bound) co_return std::unexpected(bound.error());
  auto publish = [options, port = bound->port, secret = bound->secret] {
    publish_handoff(options, port, secret);
  };
  co_await rt::run_blocking(std::move(publish));
  bound->bridge->run();
  co_return std::shared_ptr<CapabilityBridge>(bound->bridge);
}

}  // namespace qb::capability
