#include "core/mcp/http_post.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

namespace qb::mcp {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Bodies larger than this are not a bridge answer.
constexpr std::uint64_t kBodyLimit = 256ull * 1024 * 1024;

// How long a kept connection may wait for the next request: well inside the
// time the bridge gives a kept connection's next request (its 10 s head
// limit), so that the bridge never closes one as a request goes out on it.
constexpr auto kReuseWithin = std::chrono::seconds(4);

std::string describe(std::string_view what, const boost::system::error_code& ec) {
  return std::string(what) + ": " + ec.message();
}

// The one context every request's socket belongs to. Requests use the
// sockets' blocking operations, so nobody runs it; it only owns the sockets'
// registrations. Never destroyed: a call may still be ending at exit.
asio::io_context& client_context() {
  static auto* io = new asio::io_context(1);
  return *io;
}

boost::system::error_code last_error() {
  return {errno, asio::error::get_system_category()};
}

// Connects within the limit: a non-blocking connect, then a poll for it.
// Sets `timed_out` when the limit passed first.
boost::system::error_code connect_within(tcp::socket& socket, const tcp::endpoint& endpoint,
                                         std::chrono::milliseconds limit, bool& timed_out) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return ec;
  const int fd = socket.native_handle();
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    if (errno != EINPROGRESS) return last_error();
    pollfd ready{fd, POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int n = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      if (n > 0) break;
      if (n == 0) {
        timed_out = true;
        return {};
      }
      if (errno != EINTR) return last_error();
    }
    int failure = 0;
    socklen_t length = sizeof failure;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) return last_error();
    if (failure != 0) return {failure, asio::error::get_system_category()};
  }
  socket.non_blocking(false, ec);
  return ec;
}

// A blocking stream over a non-blocking socket that gives up at a deadline.
class DeadlineStream {
 public:
  using executor_type = tcp::socket::executor_type;

  DeadlineStream(tcp::socket& socket, std::chrono::steady_clock::time_point deadline)
      : socket_(socket), deadline_(deadline) {}

  executor_type get_executor() { return socket_.get_executor(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (;;) {
      const std::size_t n = socket_.read_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!wait(POLLIN, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (;;) {
      const std::size_t n = socket_.write_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!wait(POLLOUT, ec)) return 0;
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  bool wait(short events, boost::system::error_code& ec) {
    pollfd ready{socket_.native_handle(), events, 0};
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ec = asio::error::timed_out;
        return false;
      }
      const int n =
          ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) {
        ec = last_error();
        return false;
      }
    }
  }

  tcp::socket& socket_;
  std::chrono::steady_clock::time_point deadline_;
};

// Writes the request and reads the answer over `stream`. `reusable` is set
// when the answer was read whole and the bridge keeps the connection open.
template <class Stream>
HttpClient::Outcome exchange(Stream& stream, const http::request<http::string_body>& request,
                             bool read_error_bodies, bool& reusable) {
  HttpClient::Outcome out;
  reusable = false;
  boost::system::error_code ec;
  http::write(stream, request, ec);
  if (ec) {
    out.failure = {HttpFailure::Kind::Other, describe("error sending request", ec)};
    return out;
  }

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  http::read_header(stream, buffer, parser, ec);
  if (ec) {
    out.failure = {HttpFailure::Kind::Other, describe("error reading response", ec)};
    return out;
  }
  HttpAnswer answer;
  answer.status = static_cast<int>(parser.get().result_int());
  const bool success = answer.status >= 200 && answer.status <= 299;
  if (success || read_error_bodies) {
    http::read(stream, buffer, parser, ec);
    if (ec) {
      answer.body_error = describe("error reading a body from connection", ec);
    } else {
      reusable = parser.is_done() && parser.keep_alive() && buffer.size() == 0;
      answer.body = std::move(parser.get().body());
    }
  }
  out.answer = std::move(answer);
  return out;
}

// Whether a kept connection is still open at the bridge's end: one the
// bridge closed (or anything it sent unasked) reads as ready.
bool still_open(tcp::socket& socket) {
  pollfd ready{socket.native_handle(), POLLIN, 0};
  return ::poll(&ready, 1, 0) == 0;
}

bool no_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec.value() == ENFILE;
}

}  // namespace

struct HttpClient::Kept {
  std::mutex mutex;
  std::optional<tcp::socket> socket;
  std::uint16_t port = 0;
  std::chrono::steady_clock::time_point since;

  // The kept connection to `port` when it is fresh and still open.
  std::optional<tcp::socket> take(std::uint16_t wanted) {
    std::optional<tcp::socket> taken;
    {
      std::lock_guard lock(mutex);
      if (!socket) return std::nullopt;
      const bool fresh = port == wanted && std::chrono::steady_clock::now() - since < kReuseWithin;
      taken = std::exchange(socket, std::nullopt);
      if (!fresh) taken.reset();
    }
    if (taken && !still_open(*taken)) taken.reset();
    return taken;
  }

  // Keeps the newest connection; an older one closes.
  void give_back(tcp::socket returned, std::uint16_t to) {
    std::optional<tcp::socket> older;
    std::lock_guard lock(mutex);
    older = std::exchange(socket, std::move(returned));
    port = to;
    since = std::chrono::steady_clock::now();
  }
};

HttpClient::~HttpClient() = default;

HttpClient::HttpClient(HttpClientOptions options)
    : options_(options), kept_(std::make_unique<Kept>()) {
  // The context's reactor takes descriptors of its own when its first socket
  // is made: take them now, while there are some, rather than at a call made
  // when the process is out of them. A failure here is met again by post().
  try {
    tcp::socket warm(client_context());
  } catch (const std::exception&) {
  }
}

HttpClient::Outcome HttpClient::post(std::uint16_t port, std::string_view path,
                                     std::string_view bearer, std::string_view body,
                                     bool read_error_bodies,
                                     std::optional<std::chrono::milliseconds> time_limit) const {
  try {
    return send(port, path, bearer, body, read_error_bodies, time_limit);
  } catch (const boost::system::system_error& e) {
    Outcome out;
    out.failure = {HttpFailure::Kind::Connect, describe("error trying to connect", e.code()),
                   no_descriptors(e.code())};
    return out;
  } catch (const std::exception& e) {
    Outcome out;
    out.failure = {HttpFailure::Kind::Connect, std::string("error trying to connect: ") + e.what()};
    return out;
  }
}

HttpClient::Outcome HttpClient::send(std::uint16_t port, std::string_view path,
                                     std::string_view bearer, std::string_view body,
                                     bool read_error_bodies,
                                     std::optional<std::chrono::milliseconds> time_limit) const {
  Outcome out;
  const auto started = std::chrono::steady_clock::now();
  std::optional<tcp::socket> kept = kept_->take(port);
  const bool reused = kept.has_value();
  tcp::socket socket = reused ? std::move(*kept) : tcp::socket(client_context());
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);

  auto connect_limit = options_.connect_timeout;
  if (time_limit && (!connect_limit || *time_limit < *connect_limit)) connect_limit = time_limit;
  boost::system::error_code connected;
  bool timed_out = false;
  if (reused)
    socket.non_blocking(false, connected);
  else
    socket.open(endpoint.protocol(), connected);
  if (!connected && !reused) {
    if (connect_limit)
      connected = connect_within(socket, endpoint, *connect_limit, timed_out);
    else
      socket.connect(endpoint, connected);
  }
  if (timed_out) {
    out.failure = {HttpFailure::Kind::Connect,
                   "error trying to connect: connection timed out after " +
                       std::to_string(connect_limit->count()) + " ms"};
    return out;
  }
  if (connected) {
    out.failure = {HttpFailure::Kind::Connect, describe("error trying to connect", connected),
                   no_descriptors(connected)};
    return out;
  }

  http::request<http::string_body> request{http::verb::post, std::string(path), 11};
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // An empty bearer sends no credentials at all.
  if (!bearer.empty()) request.set(http::field::authorization, "Bearer " + std::string(bearer));
  request.set(http::field::content_type, "application/json");
  request.set(http::field::accept, "*/*");
  request.set(http::field::connection, "keep-alive");
  request.body() = std::string(body);
  request.prepare_payload();

  bool reusable = false;
  if (time_limit) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) {
      out.failure = {HttpFailure::Kind::Other, describe("error sending request", ec)};
      return out;
    }
    DeadlineStream stream(socket, started + *time_limit);
    out = exchange(stream, request, read_error_bodies, reusable);
  } else {
    out = exchange(socket, request, read_error_bodies, reusable);
  }
  if (reusable) {
    kept_->give_back(std::move(socket), port);
  } else {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  return out;
}

}  // namespace qb::mcp
