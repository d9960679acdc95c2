#include "app/dev_bridge/dev_bridge.h"
#include "util/net/loopback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cctype>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <set>

#include "app/context/assets.h"
#include "workspace/media/media_grants.h"
#include "app/window/bridge_protocol.h"
#include "log/log.h"
#include "util/env/env.h"
#include "util/json/parse.h"
#include "util/json/write.h"
#include "util/rt/runtime.h"

namespace qb::dev_bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::dev_bridge";
constexpr std::string_view kCookie = "quillbark_dev";
constexpr std::string_view kScriptPath = "/__quillbark_dev/ipc.js";
constexpr std::string_view kSocketPath = "/__quillbark_dev/ws";
// The media files the workspace allowed, as the window's asset scheme serves
// them: "?path=" and the percent-encoded absolute path.
constexpr std::string_view kMediaPath = "/__quillbark_dev/media";
// 1 MiB for the body of an HTTP request; the line below allows 16 MiB for one WebSocket message,
// which is where the page's calls travel.
constexpr std::size_t kBodyLimit = 1 << 20;
constexpr std::size_t kMessageLimit = 16 << 20;
// How long stop() waits for the bridge's strand to close what is open.
constexpr auto kStopLimit = std::chrono::seconds(2);

// The comparison takes the same time wherever the first difference lies, so response times do not
// tell how much of a guessed token was right. The sizes must be compared first, since
// CRYPTO_memcmp reads a.size() bytes from both.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of one cookie in a Cookie header, "" when absent.
std::string_view cookie_value(std::string_view header, std::string_view name) {
  // Example: in "a=1; quillbark_dev=xyz" the first pair does not match, the second loses its
  // leading space, and "xyz" is returned. The result points into the header, which must outlive
  // it.
  while (!header.empty()) {
    const auto end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // The '=' right after the name keeps "quillbark_dev2=x" from matching "quillbark_dev". The
    // size test comes first so that the index stays within the pair.
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
  }
  return {};
}

// The value of one query parameter, "" when absent.
std::string_view query_value(std::string_view target, std::string_view name) {
  // The value is returned as it stands in the target, still percent-encoded, and as a view into
  // it. The first parameter of the name wins; a later one of the same name is not looked at.
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const auto end = query.find('&');
    std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
  }
  return {};
}

// Without a '?' find gives npos and substr returns the whole target.
std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// The page's side of the bridge: the same window.__quillbark_ipc the window
// injects, over a WebSocket. Calls wait until the socket is open; messages
// wait until the page takes them.
std::string ipc_script(std::string_view token) {
  // post() puts the token in front of each message, and on_message passes it on to parse_inbound
  // together with the expected one. Both waiting lists are emptied in order, so early messages
  // keep their sequence.
  std::string script = R"JS((() => {
  const token = "@TOKEN@";
  const socket = new WebSocket(`ws://${location.host}@SOCKET@`);
  const waiting = [];
  const unread = [];
  let receiver = null;
  const take = (message) => (receiver ? receiver(message) : unread.push(message));
  socket.addEventListener("open", () => {
    for (const message of waiting.splice(0)) socket.send(message);
  });
  socket.addEventListener("message", (event) => take(String(event.data)));
  window.__quillbark_ipc = Object.freeze({
    post(message) {
      const text = token + String(message);
      if (socket.readyState === WebSocket.OPEN) socket.send(text);
      else waiting.push(text);
    },
    setReceiver(fn) {
      receiver = fn;
      for (const message of unread.splice(0)) fn(message);
    },
    deliver(message) {
      take(String(message));
    },
  });
})();
)JS";
  // 7 and 8 are the lengths of the two placeholders. Each must occur in the script: a missing one
  // would make find return npos and replace throw.
  script.replace(script.find("@TOKEN@"), 7, token);
  script.replace(script.find("@SOCKET@"), 8, kSocketPath);
  return script;
}

std::string random_token() {
  return shell::new_token();
}

}  // namespace

// Declared ahead because Impl keeps shared pointers to it, while Socket itself needs the complete
// Impl.
class Socket;

// Owned by DevBridge. Connections, sockets, sinks and accept handlers hold it weakly and must lock
// it before each use, so none of them keeps a released bridge alive.
struct DevBridge::Impl : std::enable_shared_from_this<DevBridge::Impl> {
  Options options;
  std::string token = random_token();
  // Everything the bridge does runs on this one strand of the runtime.
  rt::Strand strand = rt::Runtime::current().new_strand();
  // Members are initialised in the order they are declared, so the strand must stay above the
  // acceptor and the timer that are built on it.
  tcp::acceptor acceptor{strand};
  asio::steady_timer accept_pause{strand};
  net::AcceptBackoff backoff;
  // HTTP connections open, and whether accepting waits for one to end; both
  // only touched on the strand.
  std::size_t connections = 0;
  // True while no accept is pending because the cap was reached. connection_ended() uses it to
  // start exactly one accept again.
  bool accept_waiting = false;
  // Set by start() once the listener has its port and before the first accept; origin() and host()
  // are wrong until then.
  unsigned short port = 0;
  // Guards `sockets`, which is used off the strand too: broadcast() copies it on the thread that
  // delivers an event.
  std::mutex sockets_mutex;
  std::set<std::shared_ptr<Socket>> sockets;
  std::atomic<bool> stopped{false};

  // The exact text a browser sends as Origin for this page; host() is the same for the Host
  // header. A page opened as "localhost" with the same port therefore does not match and is
  // refused.
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port); }
  std::string host() const { return fmt::format("127.0.0.1:{}", port); }

  void accept();
  void connection_ended();
  void broadcast(const std::string& message);
  void on_message(const std::shared_ptr<Socket>& socket, std::string text);
};

// One page's WebSocket. Everything on it runs on the bridge's strand; send()
// may be called from any thread.
class Socket : public std::enable_shared_from_this<Socket> {
 public:
  Socket(tcp::socket socket, std::weak_ptr<DevBridge::Impl> bridge)
      : ws_(std::move(socket)), bridge_(std::move(bridge)) {}

  void start(http::request<http::string_body> request) {
    ws_.read_message_max(kMessageLimit);
    // The request moves into a member so that it stays alive while the handshake that was started
    // with it is running.
    upgrade_ = std::move(request);
    ws_.async_accept(upgrade_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->closed();
      self->read();
    });
  }

  void send(std::string message) {
    // Posting brings the message onto the strand, where the queue and writing_ can be used without
    // a lock. The stream allows one write at a time, so a write is started only when none is
    // running; otherwise the handler of the running one picks the message up.
    asio::post(ws_.get_executor(), [self = shared_from_this(), message = std::move(message)] {
      self->outbox_.push_back(std::move(message));
      if (!self->writing_) self->write_next();
    });
  }

  // On the strand: what is pending on the socket ends aborted.
  void close() {
    beast::error_code ignored;
    // Closes the TCP socket without a WebSocket closing handshake. The pending read and write then
    // fail, and their handlers call closed().
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      // Any error, an ordinary close by the page included, ends the reading. No new operation is
      // started, so the Socket goes away when its last holder lets go.
      if (ec) return self->closed();
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (auto bridge = self->bridge_.lock()) bridge->on_message(self, std::move(text));
      // The next read starts only after on_message has returned, so the messages of one page are
      // handled in the order they were sent.
      self->read();
    });
  }

  void write_next() {
    writing_ = true;
    ws_.text(true);
    // The write reads straight from the front element, so it stays in the queue until the handler
    // runs. Appending to a deque leaves references to its elements valid, so send() may add more
    // in the meantime.
    ws_.async_write(asio::buffer(outbox_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->outbox_.pop_front();
                      // writing_ stays true here on purpose of the queue rule: later messages find
                      // a write marked as running and start none on the failed stream.
                      if (ec) return self->closed();
                      if (self->outbox_.empty()) {
                        self->writing_ = false;
                      } else {
                        self->write_next();
                      }
                    });
  }

  // Can run twice, once for the failed read and once for the failed write; the second erase finds
  // nothing. The handler's own shared pointer keeps the Socket alive while the set drops its one.
  void closed() {
    if (auto bridge = bridge_.lock()) {
      std::lock_guard lock(bridge->sockets_mutex);
      bridge->sockets.erase(shared_from_this());
    }
  }

  websocket::stream<tcp::socket> ws_;
  // Weak because the bridge's set owns the sockets; a shared pointer here would close a cycle and
  // neither would be freed.
  std::weak_ptr<DevBridge::Impl> bridge_;
  http::request<http::string_body> upgrade_;
  beast::flat_buffer buffer_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
};

namespace {

// One call of the page and the way back to its WebSocket. The first of resolve, reject and
// reject_coded wins, and the atomic flag makes that hold across threads. If the tab has closed
// meanwhile, the socket no longer locks and the answer is dropped.
class SocketPageCall final : public shell::PageCall {
 public:
  SocketPageCall(shell::InboundCall call, std::weak_ptr<Socket> socket)
      : call_(std::move(call)), socket_(std::move(socket)) {}

  // A view into call_, like args_json(): it is valid only while this object lives.
  std::string_view command() const noexcept override { return call_.cmd; }
  std::string_view args_json() const noexcept override { return call_.args_json; }
  void resolve(std::string value_json) override {
    if (answered_.exchange(true)) return;
    post(shell::reply_to(call_.id, std::move(value_json)));
  }
  void reject(std::string message) override {
    if (answered_.exchange(true)) return;
    post(shell::reply_error(call_.id, message));
  }
  void reject_coded(std::string message, std::string code, std::string sentence) override {
    if (answered_.exchange(true)) return;
    post(shell::reply_refusal(call_.id, message, code, sentence));
  }
  // A channel may outlive the call's reply (a session's events go on after
  // its start was answered); the page drops what it no longer listens to.
  void send_channel(std::uint64_t channel, std::string message_json) override {
    // Text that does not parse as JSON is dropped here and never reaches the page.
    if (auto message = json::Checked::parse(std::move(message_json)))
      post(shell::channel_message(channel, *message));
  }

 private:
  void post(std::string message) {
    if (auto socket = socket_.lock()) socket->send(std::move(message));
  }

  shell::InboundCall call_;
  std::weak_ptr<Socket> socket_;
  std::atomic<bool> answered_{false};
};

// May outlive the bridge: it holds it weakly, and an event delivered afterwards does nothing.
class BridgeSink final : public events::EventSink {
 public:
  explicit BridgeSink(std::weak_ptr<DevBridge::Impl> bridge) : bridge_(std::move(bridge)) {}
  void deliver_event(std::string event, json::Checked payload) override {
    auto bridge = bridge_.lock();
    if (!bridge) return;
    bridge->broadcast(shell::event_message(event, payload));
  }

 private:
  std::weak_ptr<DevBridge::Impl> bridge_;
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response plain(const Request& request, http::status status, std::string body) {
  Response response{status, request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  // Sets the Content-Length from the body, so it has to run after the body is in place, and again
  // when a caller changes the body.
  response.prepare_payload();
  return response;
}

// One HTTP connection: requests in turn until it closes or upgrades. It
// counts against the cap for as long as it lives.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::weak_ptr<DevBridge::Impl> bridge)
      : stream_(std::move(socket)), bridge_(std::move(bridge)) {}
  // Runs when the last handler lets go of the connection, whether after an error, a final response
  // or an upgrade, so each slot taken in accept() is given back once.
  ~Connection() {
    if (auto bridge = bridge_.lock()) bridge->connection_ended();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void read() {
    // A parser reads a single message, so each request gets a new one. buffer_ is kept across
    // requests, because it may already hold the first bytes of the next.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    // An idle keep-alive connection is closed rather than kept for good.
    if (auto bridge = bridge_.lock()) stream_.expires_after(bridge->options.limits.idle);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       // End of stream, the idle limit and a body over the limit all arrive here.
                       // Returning starts nothing new, which releases the connection and closes
                       // its socket.
                       if (ec) return;
                       self->handle(self->parser_->release());
                     });
  }

 private:
  // The order of the checks matters: the host, then a token in the URL, then the cookie, and only
  // after these the upgrade, the script, media and assets. Whatever is added below the cookie
  // check is reached only by a browser that has opened the URL with the token.
  void handle(Request request) {
    auto held_bridge = bridge_.lock();
    // A stopped bridge answers nothing more: the connection goes with this.
    if (!held_bridge || held_bridge->stopped) return;
    auto& bridge = *held_bridge;
    // Another name for this host is a page of another site reaching in.
    if (request[http::field::host] != bridge.host())
      return write(plain(request, http::status::forbidden, "Unknown host."));

    // A copy of its own, because `path` and `offered` are views into it.
    const std::string target(request.target());
    const std::string_view path = path_of(target);
    const std::string_view offered = query_value(target, "token");
    // A token in the URL decides the request alone, so a wrong one is refused even beside a good
    // cookie. With the right one, "/?token=abc" is answered with a 303 to "/" and the cookie
    // "quillbark_dev=abc", so the token leaves the address bar; other query parameters are dropped
    // with it.
    if (!offered.empty()) {
      if (!same_text(offered, bridge.token))
        return write(plain(request, http::status::forbidden, "Wrong token."));
      Response response = plain(request, http::status::see_other, "");
      response.set(http::field::location, std::string(path.empty() ? "/" : path));
      response.set(http::field::set_cookie,
                   fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, bridge.token));
      return write(std::move(response));
    }
    const std::string cookies(request[http::field::cookie]);
    if (!same_text(cookie_value(cookies, kCookie), bridge.token))
      return write(
          plain(request, http::status::forbidden, "Open the bridge's URL with its token."));

    if (websocket::is_upgrade(request)) {
      if (path != kSocketPath || request[http::field::origin] != bridge.origin())
        return write(plain(request, http::status::forbidden, "Not this page's socket."));
      // The idle limit is meant for HTTP; a WebSocket may be silent for as long as the page is
      // open.
      stream_.expires_never();
      // The TCP socket leaves this Connection, which ends once handle() and the read handler
      // return. An open WebSocket therefore does not count against max_connections.
      auto socket = std::make_shared<Socket>(stream_.release_socket(), bridge_);
      {
        std::lock_guard lock(bridge.sockets_mutex);
        // Entered before the handshake starts, so that closed() finds it to remove if the
        // handshake fails.
        bridge.sockets.insert(socket);
      }
      socket->start(std::move(request));
      return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head)
      return write(plain(request, http::status::method_not_allowed, "Only GET."));
    if (path == kScriptPath) {
      Response response = plain(request, http::status::ok, ipc_script(bridge.token));
      response.set(http::field::content_type, "text/javascript; charset=utf-8");
      response.prepare_payload();
      return write(std::move(response));
    }
    if (path == kMediaPath) return write(media(request, query_value(target, "path")));
    const auto& context = *bridge.options.context;
    auto served =
        context::serve_asset(context.assets, path, context.config.content_security_policy);
    if (!served) return write(plain(request, http::status::not_found, "No such page."));
    Response response{http::status::ok, request.version()};
    response.set(http::field::content_type, served->mime_type);
    response.set(http::field::cache_control, "no-store");
    response.keep_alive(request.keep_alive());
    if (served->content_security_policy) {
      response.set("Content-Security-Policy", *served->content_security_policy);
      // The page's bridge script comes first, before the front end's modules.
      const std::string tag = fmt::format("<script src=\"{}\"></script>", kScriptPath);
      // Inserted ahead of the first script tag of the page; content without one stays unchanged.
      // This has to happen before prepare_payload() below, or the Content-Length would be short by
      // the tag.
      if (auto at = served->content.find("<script"); at != std::string::npos)
        served->content.insert(at, tag);
    }
    response.body() = std::move(served->content);
    response.prepare_payload();
    write(std::move(response));
  }

  // Example: "%2Fhome%2Fa+b" becomes "/home/a b". A '+' stands for a space, so a real plus sign
  // has to arrive as "%2B". A '%' without two hex digits after it is kept as it is.
  static std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // The digits are checked before std::stoi sees them, since it throws on text that does not
      // start with a number.
      if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(text[i] == '+' ? ' ' : text[i]);
      }
    }
    return out;
  }

  // Goes by the text after the last dot, in lower case, so "A.PNG" is image/png. A name without a
  // dot, or with an extension not listed, is sent as plain bytes.
  static std::string_view media_type_of(std::string_view path) {
    const auto dot = path.rfind('.');
    std::string ext(dot == std::string_view::npos ? "" : path.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    if (ext == "wav") return "audio/wav";
    if (ext == "mp3") return "audio/mpeg";
    if (ext == "ogg") return "audio/ogg";
    if (ext == "m4a") return "audio/mp4";
    if (ext == "mp4") return "video/mp4";
    if (ext == "webm") return "video/webm";
    return "application/octet-stream";
  }

  // A granted media file, whole or the range asked for. A long file asked
  // for without a range is answered its first part, as a player expects.
  static Response media(const Request& request, std::string_view encoded) {
    const std::string file_path = percent_decoded(encoded);
    // The size and the contents are both read through this one descriptor, so a file put at the
    // same path later cannot change what is served.
    auto fd = workspace::media_grants().open_granted(file_path);
    if (!fd) return plain(request, http::status::forbidden, "The file was not allowed.");
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return plain(request, http::status::internal_server_error, "");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::string range(request[http::field::range]);
    std::optional<std::string_view> asked;
    // `asked` is a view into `range`, which must stay alive until answer_range has run. It stays
    // empty only for a request without a range on a file within the cap.
    if (!range.empty()) asked = range;
    else if (size > workspace::kRangeSliceCap) asked = "bytes=0-";
    auto answer = workspace::answer_range(asked, size);
    // A Range header that is not read is answered like none: a slice, never
    // the whole of a long recording in memory.
    if (answer.status == 200 && size > workspace::kRangeSliceCap)
      answer = workspace::answer_range("bytes=0-", size);
    auto bytes = workspace::read_range(fd->get(), answer);
    if (!bytes) return plain(request, http::status::internal_server_error, "");
    Response response{static_cast<http::status>(answer.status), request.version()};
    response.set(http::field::content_type, std::string(media_type_of(file_path)));
    response.set(http::field::cache_control, "no-store");
    response.set(http::field::accept_ranges, "bytes");
    // Each status other than 200 gets the header, so that the player knows which part of the file
    // it received.
    if (answer.status != 200) response.set(http::field::content_range, workspace::content_range_of(answer));
    response.keep_alive(request.keep_alive());
    response.body() = std::move(*bytes);
    response.prepare_payload();
    return response;
  }

  void write(Response response) {
    // async_write only refers to the response, so the handler holds it until the write has
    // finished.
    auto held = std::make_shared<Response>(std::move(response));
    http::async_write(stream_, *held,
                      [self = shared_from_this(), held](beast::error_code ec, std::size_t) {
                        if (ec || !held->keep_alive()) {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        // The next request is read only after this response is out, which keeps
                        // responses in the order of their requests.
                        self->read();
                      });
  }

  beast::tcp_stream stream_;
  std::weak_ptr<DevBridge::Impl> bridge_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

// The handlers hold the bridge weakly: once it is stopped and let go, its
// connections and pending operations go with it.
void DevBridge::Impl::accept() {
  if (stopped) return;
  // At the cap no accept is started, and further clients wait in the kernel's queue until
  // connection_ended() resumes.
  if (connections >= options.limits.max_connections) {
    accept_waiting = true;
    return;
  }
  // The new socket takes over the acceptor's executor, which is the strand. That is what puts the
  // handlers of Connection, and later of Socket, on it.
  acceptor.async_accept([weak = weak_from_this()](beast::error_code ec, tcp::socket socket) {
    auto self = weak.lock();
    if (!self || self->stopped) return;
    // Closing the acceptor ends the pending accept with this error; it is no failure to log or
    // retry.
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      if (self->backoff.should_log()) QB_WARN(kTarget, "accept failed", {"error", ec.message()});
      // Out of descriptors, the same accept fails again at once: wait for
      // some to be given back instead of spinning.
      if (const auto pause = self->backoff.pause(ec); pause.count() > 0) {
        self->accept_pause.expires_after(pause);
        // A cancelled wait arrives with an error, so stop() can cancel the timer without starting
        // another accept.
        self->accept_pause.async_wait([weak](beast::error_code waited) {
          auto bridge = weak.lock();
          if (bridge && !waited) bridge->accept();
        });
        return;
      }
    } else {
      // Counted before the Connection exists, because its destructor subtracts one. From here its
      // pending read holds it, as nothing else keeps a pointer to it.
      ++self->connections;
      std::make_shared<Connection>(std::move(socket), weak)->read();
    }
    self->accept();
  });
}

void DevBridge::Impl::connection_ended() {
  --connections;
  // Example with a cap of 2: the third accept is put off, and when one of the two connections ends
  // the count drops to 1 and accepting goes on. Without the flag, each connection that ends would
  // start another accept beside the one already pending.
  if (accept_waiting && connections < options.limits.max_connections) {
    accept_waiting = false;
    accept();
  }
}

void DevBridge::Impl::broadcast(const std::string& message) {
  std::vector<std::shared_ptr<Socket>> all;
  {
    std::lock_guard lock(sockets_mutex);
    // Copied so that the mutex is not held while the messages are queued; the shared pointers keep
    // a socket that closes meanwhile alive until send() has returned.
    all.assign(sockets.begin(), sockets.end());
  }
  for (const auto& socket : all) socket->send(message);
}

void DevBridge::Impl::on_message(const std::shared_ptr<Socket>& socket, std::string text) {
  if (stopped) return;
  auto call = shell::parse_inbound(text, token);
  // There is no call to answer when the message cannot be read, so the refusal shows only in the
  // log.
  if (!call) {
    QB_WARN(kTarget, "bridge message refused", {"reason", call.error().message()});
    return;
  }
  // Plugin operations are tried in a fixed order: the bridge's own "dev" ones, those a tab can
  // ignore, the plugin host, and last a rejection. Anything that is not a plugin operation goes to
  // the command table below.
  if (auto op = shell::parse_plugin_op(call->cmd)) {
    auto page_call = std::make_shared<SocketPageCall>(std::move(*call), socket);
    if (op->plugin == "dev" && op->op == "window_text") {
      // The task holds copies of the callback and the call but not the bridge, so it may still run
      // after stop(). Without a callback the page gets null instead of waiting forever.
      options.post_to_main([fetch = options.window_text, page_call] {
        if (!fetch) return page_call->resolve("null");
        fetch([page_call](std::string text) {
          std::string value;
          // resolve() expects JSON, so the plain text is written as a JSON string with its quotes
          // and escapes.
          json::Writer(value).string(text);
          page_call->resolve(std::move(value));
        });
      });
      return;
    }
    if (op->plugin == "dev" && op->op == "window_eval") {
      // Arguments that do not parse, are no object or lack a string "script" all end in the same
      // rejection, before anything is posted.
      auto args = json::parse(page_call->args_json());
      const auto* script =
          args && args->is_object() ? args->as_object().if_contains("script") : nullptr;
      if (script == nullptr || !script->is_string()) {
        page_call->reject("The call needs the script to run. Nothing was run.");
        return;
      }
      options.post_to_main(
          [run = options.window_eval, page_call, body = std::string(script->get_string())] {
            if (!run) return page_call->resolve("null");
            // The value is passed on unchanged, so the callback has to supply JSON.
            run(body, [page_call](std::string value) { page_call->resolve(std::move(value)); });
          });
      return;
    }
    // A browser tab has no window to move and listens to every event anyway.
    if (op->plugin == "window" ||
        (op->plugin == "event" && (op->op == "listen" || op->op == "unlisten"))) {
      page_call->resolve("null");
      return;
    }
    if (options.plugins && plugins::PluginHost::handles(op->plugin)) {
      // The bridge's page stands in for the window's own.
      auto allowed = options.context->permissions.authorize(
          op->plugin, op->op, options.context->config.window.label, context::OriginKind::Local);
      if (!allowed) {
        QB_WARN(kTarget, "page call refused", {"operation", page_call->command()});
        page_call->reject(allowed.error().message());
        return;
      }
      // Called directly on the strand, unlike the commands, which go through post_to_main. The
      // permission that authorize() returned goes along with the call.
      options.plugins->call(op->plugin, op->op, std::move(*allowed), page_call);
      return;
    }
    page_call->reject(fmt::format(
        "{}|{} is not available in the development bridge. Nothing was done.", op->plugin, op->op));
    return;
  }
  auto page_call = std::make_shared<SocketPageCall>(std::move(*call), socket);
  options.post_to_main([commands = options.commands, page_call] {
    shell::run_page_call(commands, page_call, kTarget);
  });
}

DevBridge::DevBridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevBridge::~DevBridge() {
  stop();
}

Result<std::shared_ptr<DevBridge>> DevBridge::start(Options options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  auto port = net::listen_on_loopback(impl->acceptor);
  if (!port)
    return fail(ErrorKind::Io, fmt::format("The development bridge could not listen on "
                                           "127.0.0.1: {}. Nothing was started.",
                                           port.error().message()));
  impl->port = *port;
  // Accepting starts on the strand, because the acceptor and the connection count may be used only
  // there.
  asio::dispatch(impl->strand, [impl] { impl->accept(); });
  return std::shared_ptr<DevBridge>(new DevBridge(std::move(impl)));
}

std::string DevBridge::url() const {
  return fmt::format("{}/?token={}", impl_->origin(), impl_->token);
}

// Each call makes a new sink; several sinks registered for the same events would deliver them to
// the page several times.
std::shared_ptr<events::EventSink> DevBridge::event_sink() const {
  return std::make_shared<BridgeSink>(impl_);
}

void DevBridge::stop() {
  // The first call does the work. A later one, such as that of the destructor after an explicit
  // stop(), returns at once and does not wait.
  if (impl_->stopped.exchange(true)) return;
  // Closed on the strand, where everything of the bridge runs: what is
  // pending ends aborted, and a keep-alive connection is dropped at its next
  // request or its idle limit.
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::dispatch(impl_->strand, [impl = impl_, closed] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->accept_pause.cancel();
    std::set<std::shared_ptr<Socket>> sockets;
    {
      std::lock_guard lock(impl->sockets_mutex);
      // Swapping empties the shared set under the lock, and the sockets are then closed without
      // it. The local set keeps them alive through the loop.
      sockets.swap(impl->sockets);
    }
    for (const auto& socket : sockets) socket->close();
    closed->set_value();
  });
  // On an io thread the close runs once this returns: waiting here could
  // hold the thread it needs.
  if (!rt::in_io_thread() && done.wait_for(kStopLimit) != std::future_status::ready)
    QB_WARN(kTarget, "the development bridge did not close within its limit");
}

bool requested() {
  // Only the exact value "1" turns the bridge on; an unset variable or a text such as "true"
  // leaves it off.
  return env::get(kEnableVariable) == "1";
}

// Returns null both when the bridge was not asked for and when it failed to start, so the
// application goes on without it in either case.
std::shared_ptr<DevBridge> start_if_requested(Options options) {
  if (!requested()) return nullptr;
  auto bridge = DevBridge::start(std::move(options));
  if (!bridge) {
    QB_WARN(kTarget, "the development bridge did not start", {"error", bridge.error().message()});
    return nullptr;
  }
  // The URL holds the token: it goes to the developer, never to the log.
  const std::string url = (*bridge)->url();
  if (const auto file = env::get(kUrlFileVariable); file && !file->empty()) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link, and O_TRUNC
    // removes the URL of an earlier run. A file created here gets a mode that lets only this user
    // read it.
    const int fd =
        ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    const std::string line = url + "\n";
    // A short write counts as a failure too, since part of a URL is of no use. The bridge keeps
    // running; only the warning tells that the file is not complete.
    const bool written =
        fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) ::close(fd);
    if (!written) QB_WARN(kTarget, "the development bridge's URL file could not be written");
  } else {
    std::fprintf(stderr, "Development bridge: %s\n", url.c_str());
    std::fflush(stderr);
  }
  QB_INFO(kTarget, "the development bridge is listening on 127.0.0.1");
  return std::move(*bridge);
}

}  // namespace qb::dev_bridge
