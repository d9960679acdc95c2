/*
 * Runs a small HTTP CONNECT proxy on loopback that forwards bytes to one pinned host. open()
 * checks the addresses, makes the secret, starts listening and spawns accept_loop, which takes a
 * permit, accepts a connection and hands both to a serve_tunnel task. That task reads and checks
 * the request, connects to a pinned address and runs one pump per direction until both end. All
 * tasks share one TunnelState, whose pin, endpoints and secret are filled in before the listener
 * starts and only read afterwards.
 */
#include "util/net/pinned_tunnel.h"

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "util/hmac.h"
#include "util/net/loopback.h"
#include "util/rt/runtime.h"
#include "util/rt/semaphore.h"
#include "util/rt/task_group.h"
#include "util/text.h"

namespace qb::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Used both for the expected header and in proxy_url(); the two must agree or each request gets
// 407.
constexpr std::string_view kUser = "quillbark";

std::string base64(std::string_view text) {
  // Four characters for every three bytes begun, plus one for the NUL that EVP_EncodeBlock adds.
  // Five bytes need 4 * 2 + 1 = 9; the call returns 8 and the resize drops the NUL.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// extra must be whole header lines, each with its own line break, since it is placed straight
// before Content-Length.
std::string refusal(int status, std::string_view reason, std::string_view extra = {}) {
  return fmt::format("HTTP/1.1 {} {}\r\n{}Content-Length: 0\r\nConnection: close\r\n\r\n", status,
                     reason, extra);
}

struct Request {
  std::string method;
  std::string target;
  std::optional<std::string> authorization;
};

// Splits "CONNECT host:443 HTTP/1.1" at its first and last space, then looks through the headers
// for the credentials. Nullopt makes serve_tunnel answer 400; a request without credentials still
// parses, and gets 407 there.
std::optional<Request> parse_head(std::string_view head) {
  const auto line_end = head.find("\r\n");
  if (line_end == std::string_view::npos) return std::nullopt;
  const std::string_view line = head.substr(0, line_end);
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  // Equal positions mean a single space, so the target or the version is absent.
  if (first == std::string_view::npos || last == first) return std::nullopt;
  Request request{.method = std::string(line.substr(0, first)),
                  .target = std::string(line.substr(first + 1, last - first - 1)),
                  .authorization = std::nullopt};
  if (!line.substr(last + 1).starts_with("HTTP/1.")) return std::nullopt;
  for (std::size_t at = line_end + 2; at < head.size();) {
    const auto end = head.find("\r\n", at);
    // An empty line, where end equals at, closes the headers.
    if (end == std::string_view::npos || end == at) break;
    const std::string_view header = head.substr(at, end - at);
    at = end + 2;
    const auto colon = header.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // Header names are case-insensitive. Other headers are skipped, but one without a colon has
    // already failed the whole request.
    if (ascii_lower(header.substr(0, colon)) != "proxy-authorization") continue;
    // A repeated one is ambiguous: refused as if missing.
    if (request.authorization) return std::nullopt;
    std::string_view value = header.substr(colon + 1);
    // The value is later compared as a whole, so optional blanks around it must go first.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    request.authorization = std::string(value);
  }
  return request;
}

// "host:port" or "[v6]:port" naming exactly the pinned host and port.
bool names_pin(std::string_view target, const http::PinnedHost& pin) {
  // The last colon, because an IPv6 host has its own: "[::1]:443" splits into "[::1]" and "443".
  // The brackets stay part of the host that is compared.
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view port = target.substr(colon + 1);
  // Compared as text, so "0443" does not match port 443.
  if (port != std::to_string(pin.port)) return false;
  return ascii_lower(target.substr(0, colon)) == ascii_lower(pin.host);
}

// One byte stream of a tunnel, from one side to the other, until either ends.
rt::Task<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    auto [read_ec, n] =
        co_await from->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Bytes that arrived are passed on before the read's result is looked at. The next read waits
    // for this write, so a slow receiver slows the sender and memory stays at one buffer per
    // direction.
    if (n > 0) {
      auto [write_ec, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n),
                                                            asio::as_tuple(asio::use_awaitable));
      (void)written;
      // A failed write replaces even an end of stream, so both sockets get closed below.
      if (write_ec) read_ec = write_ec;
    }
    if (read_ec) {
      boost::system::error_code ignored;
      if (read_ec == asio::error::eof) {
        // A half close passes through: the other side may still answer.
        to->shutdown(tcp::socket::shutdown_send, ignored);
      } else {
        // Closing both also ends the pump of the other direction, whose pending read or write then
        // fails.
        from->close(ignored);
        to->close(ignored);
      }
      co_return;
    }
  }
}

}  // namespace

// Shared by the PinnedTunnel, the accept loop and each connection's task. Because the tasks held
// in it own a reference to it, it outlives the PinnedTunnel until they have ended.
struct detail::TunnelState {
  explicit TunnelState(TunnelLimits l) : limits(l), held(l.max_tunnels) {}
  http::PinnedHost pin;
  TunnelLimits limits;
  // One per connection accepted and not yet closed, whether a tunnel or still
  // sending its request. Beyond, the next one waits in the kernel's backlog
  // until one ends, so a flood from any local user costs this process no more
  // descriptors than that.
  rt::AsyncSemaphore held;
  std::string secret;
  std::string expected_authorization;
  std::vector<tcp::endpoint> endpoints;
  rt::TaskGroup tasks;
  std::atomic<std::size_t> tunnels{0};
};

namespace {

rt::Task<void> drain(std::shared_ptr<tcp::socket> client) {
  std::array<char, 4096> buffer;
  // Stops at end of stream, on an error or once 64 KiB have been read, so a client that keeps
  // sending cannot hold the task by volume; answer() adds the time limit.
  for (std::size_t total = 0; total < 64 * 1024;) {
    auto [ec, n] =
        co_await client->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    total += n;
  }
}

// A refusal, then the rest of what the client sent is read and dropped for a
// moment, so that closing does not reset the connection before the client
// read the answer.
rt::Task<void> answer(std::shared_ptr<tcp::socket> client, std::string text) {
  auto [ec, n] =
      co_await asio::async_write(*client, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return;
  boost::system::error_code ignored;
  // Tells the client that the answer is complete while its remaining bytes can still be read.
  client->shutdown(tcp::socket::shutdown_send, ignored);
  auto draining = drain(client);
  co_await rt::with_timeout(std::move(draining), std::chrono::seconds(1));
}

// Reads up to the blank line that ends the head; into may then also hold bytes beyond it. If max
// is reached without that line, the result is not_found. The shared pointers keep socket and
// buffer alive for as long as the read runs.
rt::Task<boost::system::error_code> read_head(std::shared_ptr<tcp::socket> client,
                                              std::shared_ptr<std::string> into, std::size_t max) {
  auto buffer = asio::dynamic_buffer(*into, max);
  auto [ec, n] = co_await asio::async_read_until(*client, buffer, "\r\n\r\n",
                                                 asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

rt::Task<boost::system::error_code> connect_one(std::shared_ptr<tcp::socket> socket,
                                                tcp::endpoint endpoint) {
  auto [ec] = co_await socket->async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// Ends with the tunnel; counts itself while it is connected.
rt::Task<void> serve_tunnel(std::shared_ptr<detail::TunnelState> state,
                            std::shared_ptr<tcp::socket> client,
                            rt::AsyncSemaphore::Permit permit) {
  (void)permit;  // held until the connection ends
  auto head = std::make_shared<std::string>();
  auto reading = read_head(client, head, state->limits.max_head_bytes);
  auto read = co_await rt::with_timeout(std::move(reading), state->limits.head_time);
  // Two layers: an empty result is the timeout, otherwise it holds the read's error code, which
  // tests true on failure.
  if (!read) co_return;  // too slow: dropped
  if (*read) {
    // Only an oversized head is answered; after other read errors the connection is just dropped.
    if (*read == asio::error::not_found)
      co_await answer(client, refusal(431, "Request Header Fields Too Large"));
    co_return;
  }
  // A successful read guarantees the blank line is present; the 4 counts its characters into the
  // head.
  const auto head_end = head->find("\r\n\r\n") + 4;
  const auto request = parse_head(std::string_view(*head).substr(0, head_end));
  if (!request) {
    co_await answer(client, refusal(400, "Bad Request"));
    co_return;
  }
  // Credentials are checked before method and target, so a client without the secret gets 407
  // whatever it asked for and learns nothing about the pin.
  if (!request->authorization ||
      !hmac_equal(*request->authorization, state->expected_authorization)) {
    co_await answer(client, refusal(407, "Proxy Authentication Required",
                                    "Proxy-Authenticate: Basic realm=\"quillbark\"\r\n"));
    co_return;
  }
  if (request->method != "CONNECT" || !names_pin(request->target, state->pin)) {
    co_await answer(client, refusal(403, "Forbidden"));
    co_return;
  }

  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<tcp::socket> upstream;
  // Addresses are tried in the order given, each with a new socket and its own time limit. With
  // the default 10 s, two silent addresses take about 20 s before the 502.
  for (const auto& endpoint : state->endpoints) {
    auto candidate = std::make_shared<tcp::socket>(executor);
    auto connecting = connect_one(candidate, endpoint);
    auto connected = co_await rt::with_timeout(std::move(connecting), state->limits.connect_time);
    if (connected && !*connected) {
      upstream = std::move(candidate);
      break;
    }
  }
  if (!upstream) {
    co_await answer(client, refusal(502, "Bad Gateway"));
    co_return;
  }
  state->tunnels.fetch_add(1);
  // Lowers the count on each way out from here, including the early returns below and a cancelled
  // task.
  struct Uncount {
    std::atomic<std::size_t>& tunnels;
    ~Uncount() { tunnels.fetch_sub(1); }
  } uncount{state->tunnels};

  auto [ec, n] = co_await asio::async_write(*client, asio::buffer(kEstablished),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return;
  // What the program sent after its request belongs to the tunnel already.
  if (head->size() > head_end) {
    const std::string early = head->substr(head_end);
    auto [early_ec, early_n] = co_await asio::async_write(*upstream, asio::buffer(early),
                                                          asio::as_tuple(asio::use_awaitable));
    (void)early_n;
    if (early_ec) co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  auto out = pump(client, upstream);
  auto in = pump(upstream, client);
  // Waits for both directions, so one side's end of stream does not cut off the other's answer.
  // Returning then releases the permit.
  co_await (std::move(out) && std::move(in));
}

rt::Task<void> accept_loop(std::shared_ptr<detail::TunnelState> state,
                           std::shared_ptr<tcp::acceptor> acceptor) {
  AcceptBackoff backoff;
  const auto executor = co_await asio::this_coro::executor;
  std::size_t accepted = 0;
  for (;;) {
    // The permit comes before the accept; that order is what leaves surplus connections in the
    // backlog. With the default of 32, the 33rd is not accepted until one ends.
    auto permit = co_await state->held.acquire();
    if (!permit) co_return;
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    // The accept was cancelled or the acceptor closed: the listener is meant to end. Other errors
    // are retried, after a pause if descriptors or memory ran out.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (const auto pause = backoff.pause(ec); pause.count() > 0) {
        asio::steady_timer timer(executor, pause);
        auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (waited == asio::error::operation_aborted) co_return;
      }
      continue;
    }
    auto client = std::make_shared<tcp::socket>(std::move(socket));
    // The permit moves into the connection's task, so its slot is taken until that task ends, not
    // just for this round of the loop.
    state->tasks.spawn(fmt::format("pinned tunnel {}", ++accepted),
                       serve_tunnel(state, std::move(client), std::move(*permit)));
  }
}

}  // namespace

PinnedTunnel::PinnedTunnel(std::shared_ptr<detail::TunnelState> state, std::uint16_t port)
    : state_(std::move(state)), port_(port) {}

// Dropping state_ alone would not stop anything, since the running tasks hold references to it;
// they have to be cancelled.
PinnedTunnel::~PinnedTunnel() {
  state_->tasks.cancel();
}

Result<std::shared_ptr<PinnedTunnel>> PinnedTunnel::open(http::PinnedHost pin,
                                                         TunnelLimits limits) {
  auto state = std::make_shared<detail::TunnelState>(limits);
  // Parses numeric text only and never looks up a name. One bad entry refuses the whole pin,
  // before any socket is opened.
  for (const auto& text : pin.addresses) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(text, ec);
    if (ec)
      return fail(ErrorKind::InvalidInput,
                  fmt::format("'{}' is not a numeric address. Nothing was opened.", text));
    state->endpoints.emplace_back(address, pin.port);
  }
  if (state->endpoints.empty())
    return fail(ErrorKind::InvalidInput,
                fmt::format("No address was given for '{}'. Nothing was opened.", pin.host));
  // Moved only after the last use of pin; later code must read state->pin.
  state->pin = std::move(pin);
  state->secret = random_hex(16);
  // The complete header value is built once, so checking a request is a single comparison, scheme
  // name included.
  state->expected_authorization = "Basic " + base64(fmt::format("{}:{}", kUser, state->secret));

  // Needs a current runtime. Acceptor and accept loop share this strand.
  const rt::Strand strand = rt::Runtime::current().new_strand();
  auto acceptor = std::make_shared<tcp::acceptor>(strand);
  auto port = listen_on_loopback(*acceptor);
  if (!port)
    return fail(ErrorKind::Io, fmt::format("The tunnel to '{}' could not listen on 127.0.0.1: {}. "
                                           "Nothing was opened.",
                                           state->pin.host, port.error().message()));
  state->tasks.spawn("pinned tunnel listener", strand, accept_loop(state, acceptor));
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<PinnedTunnel>(new PinnedTunnel(std::move(state), *port));
}

// The result contains the secret, so it belongs in the program's environment and not in logs.
std::string PinnedTunnel::proxy_url() const {
  return fmt::format("http://{}:{}@127.0.0.1:{}", kUser, state_->secret, port_);
}

// A momentary count of connections with an upstream; those still sending their request hold a
// permit but are not included.
std::size_t PinnedTunnel::open_tunnels() const {
  return state_->tunnels.load();
}

}  // namespace qb::net
