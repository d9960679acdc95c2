/*
 * Speaks plain HTTP/1.1 to a model server over loopback, with a new connection for each request. A
 * probe turns the user's URL into a port, Host header and path, then needs only the answer's
 * status; a prewarm sends a JSON body and also reads the answer, to quote it in an error. Both go
 * through one exchange that reports socket errors in its result, and both are bounded by a timeout
 * at the call, since the exchange sets none itself.
 */
#include "agents/models/local_adapter.h"

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include <chrono>

#include "platform/machine_figures.h"
#include "util/json/write.h"
#include "util/rt/runtime.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete; the pair is Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The status means something only when ec is clear; it stays 0 if connecting, writing or reading
// the header fails.
struct Exchange {
  boost::system::error_code ec;
  unsigned status = 0;
  std::string body;
};

// One request to 127.0.0.1:port; the body is read only when `want_body`.
rt::Task<Exchange> exchange(std::uint16_t port, http::request<http::string_body> request,
                            bool want_body) {
  Exchange out;
  tcp::socket socket(co_await asio::this_coro::executor);
  // Sends each operation's error into out.ec instead of throwing. The next operation overwrites
  // it, so it is tested after each step.
  auto redeem = asio::redirect_error(asio::use_awaitable, out.ec);
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), redeem);
  if (out.ec) co_return out;
  // Sets Content-Length from the body, so it has to run after the body is filled and before the
  // write.
  request.prepare_payload();
  co_await http::async_write(socket, request, redeem);
  if (out.ec) co_return out;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Caps the answer held in memory at 1 MiB (1 << 20 = 1,048,576 bytes).
  parser.body_limit(1 << 20);
  if (want_body) {
    co_await http::async_read(socket, buffer, parser, redeem);
    // A non-2xx answer's body is only quoted; a short one is still its answer.
    if (out.ec && !parser.is_header_done()) co_return out;
    // Callers test ec before the status, so it is cleared to let the status decide.
    out.ec = {};
    out.body = parser.get().body();
  } else {
    // The header is enough for a probe; an unread body goes away with the socket on return.
    co_await http::async_read_header(socket, buffer, parser, redeem);
    if (out.ec) co_return out;
  }
  out.status = parser.get().result_int();
  co_return out;
}

// The errors a probe takes as nobody listening, answered with false; others become an Io failure.
// The timed_out here is the socket's own, apart from the limit set by with_timeout.
bool no_connection(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::network_unreachable ||
         ec == asio::error::host_unreachable || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::timed_out;
}

// The number with its standard phrase, as in "404 Not Found"; the phrase the server sent is not
// used.
std::string status_text(unsigned status) {
  return fmt::format("{} {}", status,
                     std::string_view(http::obsolete_reason(static_cast<http::status>(status))));
}

}  // namespace

Result<LocalProbeTarget> local_probe_target(const std::string& host) {
  auto url = boost::urls::parse_uri(host);
  if (!url)
    return fail(ErrorKind::InvalidInput,
                fmt::format("local_adapter_connect: invalid host URL '{}': {}", host,
                            url.error().message()));
  // A URL without an authority yields an empty host, which the next test refuses. The comparison
  // is exact, so "[::1]" is refused too.
  const std::string host_part = url->has_authority() ? std::string(url->host()) : std::string();
  if (host_part != "127.0.0.1" && host_part != "localhost")
    return fail(
        ErrorKind::InvalidInput,
        fmt::format("local_adapter_connect: refused non-loopback host '{}' (T-22-01)", host_part));
  if (url->scheme() != "http")
    return fail(ErrorKind::InvalidInput,
                fmt::format("local_adapter_connect: only http:// is served by local model "
                            "servers, not '{}'",
                            host));
  const std::uint16_t port = url->has_port() ? url->port_number() : 80;
  // port_number gives 0 for a port it cannot fit in 16 bits, so this one test refuses such a port
  // as well as a literal 0.
  if (url->has_port() && port == 0)
    return fail(ErrorKind::InvalidInput,
                fmt::format("local_adapter_connect: invalid host URL '{}': bad port", host));
  std::string path(url->encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += port == kLmStudioPort ? "/v1/models" : "/api/tags";
  // The Host header keeps the host as the user wrote it, although the connection goes to
  // 127.0.0.1.
  return LocalProbeTarget{port, std::string(url->encoded_host_and_port()), std::move(path)};
}

rt::Task<Result<bool>> local_adapter_connect(std::string host) {
  auto target = local_probe_target(host);
  if (!target) co_return std::unexpected(target.error());
  http::request<http::string_body> request{http::verb::get, target->target, 11};
  request.set(http::field::host, target->host_header);
  auto asking = exchange(target->port, std::move(request), false);
  // Two seconds cover connect, write and header together; running out means no server rather than
  // an error.
  auto answer = co_await rt::with_timeout(std::move(asking), 2s);
  if (!answer) co_return false;
  if (answer->ec) {
    if (no_connection(answer->ec)) co_return false;
    co_return fail(ErrorKind::Io,
                   fmt::format("local_adapter_connect failed: {}", answer->ec.message()));
  }
  co_return answer->status >= 200 && answer->status <= 299;
}

rt::Task<Result<void>> local_adapter_prewarm_at(std::string model, std::uint16_t port) {
  std::string body;
  {
    // The writer works on body, so this scope ends it before body is moved into the request.
    json::Writer w(body);
    w.begin_object();
    w.key("model");
    w.string(model);
    w.key("messages");
    w.begin_array();
    w.end_array();
    w.key("keep_alive");
    w.string("5m");
    w.key("stream");
    w.boolean(false);
    w.end_object();
  }
  http::request<http::string_body> request{http::verb::post, "/api/chat", 11};
  request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  request.set(http::field::content_type, "application/json");
  request.body() = std::move(body);
  auto asking = exchange(port, std::move(request), true);
  auto answer = co_await rt::with_timeout(std::move(asking), 60s);
  // Unlike the probe, a prewarm reports silence as a failure.
  if (!answer) co_return fail(ErrorKind::Timeout, "prewarm POST failed: operation timed out");
  if (answer->ec)
    co_return fail(ErrorKind::Io, fmt::format("prewarm POST failed: {}", answer->ec.message()));
  if (answer->status < 200 || answer->status > 299)
    co_return fail(ErrorKind::Io, fmt::format("prewarm POST returned status {}: {}",
                                              status_text(answer->status), answer->body));
  co_return Result<void>{};
}

rt::Task<Result<void>> local_adapter_prewarm(std::string model) {
  auto warming = local_adapter_prewarm_at(std::move(model), kOllamaPort);
  co_return co_await std::move(warming);
}

Result<LocalMachineCheck> local_adapter_system_check() {
  const platform::MachineFigures figures = platform::read_machine_figures();
  constexpr double kGiB = 1073741824.0;
  // Bytes over 2^30: 17,179,869,184 bytes come out as 16.0.
  return LocalMachineCheck{static_cast<double>(figures.total_ram_bytes) / kGiB,
                           static_cast<double>(figures.available_ram_bytes) / kGiB, figures.cpu_count};
}

}  // namespace qb::agents
