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

// The one context every request's socket belongs to. Requests wait on their
// sockets themselves, so nobody runs it; it only owns the sockets'
// registrations. Never destroyed: a call may still be ending at exit.
asio::io_context& client_context() {
  static auto* io = new asio::io_context(1);
  return *io;
}

boost::system::error_code last_error() {
  return {errno, asio::error::get_system_category()};
}

// Waits on a non-blocking socket: until the deadline when there is one, and
// telling the watch, once, when its descriptor has input meanwhile.
class Waiter {
 public:
  Waiter(int socket, std::optional<std::chrono::steady_clock::time_point> deadline,
         WhileWaiting* watch)
      : socket_(socket), deadline_(deadline), watch_(watch) {}

  // True once the socket is ready for `events`; false with `ec` set (timed
  // out, or the poll failed).
  bool wait(short events, boost::system::error_code& ec) {
    for (;;) {
      int timeout = -1;
      if (deadline_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          ec = asio::error::timed_out;
          return false;
        }
        timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
      }
      pollfd ready[2] = {{socket_, events, 0}, {watch_ ? watch_->fd : -1, POLLIN, 0}};
      const int n = ::poll(ready, watch_ ? 2 : 1, timeout);
      if (n < 0 && errno != EINTR) {
        ec = last_error();
        return false;
      }
      if (n <= 0) continue;
      if (watch_ && ready[1].revents != 0) std::exchange(watch_, nullptr)->ready();
      if (ready[0].revents != 0) return true;
    }
  }

 private:
  int socket_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  WhileWaiting* watch_;
};

// A non-blocking connect, then a wait for it. Sets `timed_out` when the
// waiter's deadline passed first.
boost::system::error_code connect_waiting(tcp::socket& socket, const tcp::endpoint& endpoint,
                                          Waiter& waiter, bool& timed_out) {
  const int fd = socket.native_handle();
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) return {};
  if (errno != EINPROGRESS) return last_error();
  boost::system::error_code ec;
  if (!waiter.wait(POLLOUT, ec)) {
    if (ec == asio::error::timed_out) {
      timed_out = true;
      return {};
    }
    return ec;
  }
  int failure = 0;
  socklen_t length = sizeof failure;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) return last_error();
  if (failure != 0) return {failure, asio::error::get_system_category()};
  return {};
}

// A blocking stream over a non-blocking socket, waiting through a Waiter.
class WaitingStream {
 public:
  using executor_type = tcp::socket::executor_type;

  WaitingStream(tcp::socket& socket, Waiter& waiter) : socket_(socket), waiter_(waiter) {}

  executor_type get_executor() { return socket_.get_executor(); }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (;;) {
      const std::size_t n = socket_.read_some(buffers, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (!waiter_.wait(POLLIN, ec)) return 0;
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
      if (!waiter_.wait(POLLOUT, ec)) return 0;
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
  tcp::socket& socket_;
  Waiter& waiter_;
};

// Writes the request and reads the answer over `stream`. `reusable` is set
// when the answer was read whole and the bridge keeps the connection open.
// `unanswered` is set when the peer cannot have taken the request: it could
// not be written whole, or the peer reset the connection before a byte of
// the answer came (a reset, unlike a plain end, says it left some of the
// request unread; a peer that read it all and then closed may have run it).
template <class Stream>
HttpClient::Outcome exchange(Stream& stream, const http::request<http::string_body>& request,
                             bool read_error_bodies, bool& reusable, bool& unanswered) {
  HttpClient::Outcome out;
  reusable = false;
  unanswered = false;
  boost::system::error_code ec;
  http::write(stream, request, ec);
  if (ec) {
    unanswered = ec != asio::error::timed_out;
    out.failure = {HttpFailure::Kind::Other, describe("error sending request", ec)};
    return out;
  }

  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  http::read_header(stream, buffer, parser, ec);
  if (ec) {
    unanswered = buffer.size() == 0 && !parser.got_some() &&
                 (ec == asio::error::connection_reset || ec == asio::error::broken_pipe);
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

struct HttpClient::Socket {
  tcp::socket socket;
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
                                     std::optional<std::chrono::milliseconds> time_limit,
                                     WhileWaiting* while_waiting) const {
  try {
    return send(port, path, bearer, body, read_error_bodies, time_limit, while_waiting);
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
                                     std::optional<std::chrono::milliseconds> time_limit,
                                     WhileWaiting* while_waiting) const {
  const auto started = std::chrono::steady_clock::now();
  std::optional<tcp::socket> kept = kept_->take(port);
  if (!kept)
    return send_on(nullptr, started, port, path, bearer, body, read_error_bodies, time_limit,
                   while_waiting);
  Socket reused{std::move(*kept)};
  bool unanswered = false;
  Outcome out = send_on(&reused, started, port, path, bearer, body, read_error_bodies, time_limit,
                        while_waiting, &unanswered);
  // The bridge ended the kept connection as the request went out on it,
  // before reading it whole: it cannot have run the call, so the call goes
  // again on a new connection. One it read and ended unanswered is not sent
  // again: it may have run.
  if (unanswered)
    out = send_on(nullptr, started, port, path, bearer, body, read_error_bodies, time_limit,
                  while_waiting);
  return out;
}

HttpClient::Outcome HttpClient::send_on(Socket* kept, std::chrono::steady_clock::time_point started,
                                        std::uint16_t port, std::string_view path,
                                        std::string_view bearer, std::string_view body,
                                        bool read_error_bodies,
                                        std::optional<std::chrono::milliseconds> time_limit,
                                        WhileWaiting* while_waiting, bool* unanswered) const {
  Outcome out;
  const bool reused = kept != nullptr;
  tcp::socket socket = reused ? std::move(kept->socket) : tcp::socket(client_context());
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);

  auto connect_limit = options_.connect_timeout;
  if (time_limit && (!connect_limit || *time_limit < *connect_limit)) connect_limit = time_limit;
  boost::system::error_code connected;
  bool timed_out = false;
  if (!reused) socket.open(endpoint.protocol(), connected);
  if (!connected) socket.non_blocking(true, connected);
  if (!connected && !reused) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (connect_limit) deadline = started + *connect_limit;
    Waiter waiter(socket.native_handle(), deadline, while_waiting);
    connected = connect_waiting(socket, endpoint, waiter, timed_out);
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

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (time_limit) deadline = started + *time_limit;
  Waiter waiter(socket.native_handle(), deadline, while_waiting);
  WaitingStream stream(socket, waiter);
  bool reusable = false;
  bool silent = false;
  out = exchange(stream, request, read_error_bodies, reusable, silent);
  if (unanswered) *unanswered = silent;
  if (reusable) {
    kept_->give_back(std::move(socket), port);
  } else {
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }
  return out;
}

}  // namespace qb::mcp
