#include "capability/mcp_http.h"
#include "util/net/loopback.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/mcp/mcp_server.h"
#include "log/log.h"
#include "util/json/parse.h"
#include "util/rt/semaphore.h"
#include "util/rt/sleep.h"
#include "util/rt/task_group.h"
#include "util/text.h"
#include "util/uuid.h"

namespace qb::capability {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

static_assert(McpHttpLimits{}.max_calls == mcp::kMaxConcurrentCalls);

constexpr std::string_view kTarget = "quillbark_lib::capability";
constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;
// How long stop waits for connections to end once cancelled.
constexpr auto kStopLimit = std::chrono::seconds(2);

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The host name of a Host header or of an Origin's authority, without its
// port: "[::1]:8080" gives "::1", "localhost:1" gives "localhost".
std::optional<std::string> host_name(std::string_view authority) {
  if (authority.empty()) return std::nullopt;
  std::string_view rest;
  std::string_view name;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    name = authority.substr(1, close - 1);
    rest = authority.substr(close + 1);
  } else if (std::ranges::count(authority, ':') > 1) {
    name = authority;  // a bare IPv6 address
  } else {
    const auto colon = authority.find(':');
    name = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || rest.size() == 1 || rest.size() > 6) return std::nullopt;
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  return lower(name);
}

bool loopback_name(const std::optional<std::string>& name) {
  return name && (*name == "localhost" || *name == "127.0.0.1" || *name == "::1");
}

// An Origin names loopback when its scheme is http or https and its host is
// a loopback name; "null" and every other origin do not.
bool loopback_origin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!lower(origin).starts_with(scheme)) continue;
    std::string_view authority = origin.substr(scheme.size());
    if (authority.ends_with('/')) authority.remove_suffix(1);
    if (authority.find('/') != std::string_view::npos) return false;
    return loopback_name(host_name(authority));
  }
  return false;
}

constexpr std::string_view kKnownVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18",
                                               "2025-11-25"};

Response reply(const Request& req, http::status status, std::string body = {},
               std::string_view content_type = "application/json") {
  Response res{status, req.version()};
  res.keep_alive(req.keep_alive());
  if (!body.empty()) res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response rpc_refusal(const Request& req, http::status status, int code, std::string_view message) {
  return reply(req, status, mcp::error_line(nullptr, code, message));
}

// One MCP session: what its client told the handler, and the handler.
struct Session {
  std::shared_ptr<const mcp::ToolServer> server;
  mcp::McpPeer peer;
  // A tool call on it carried a bearer the studio gave out.
  std::atomic<bool> proven{false};
};

// One connection; its stream is used only on the connection's strand.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // Waiting for a request, on the strand's side: only then may another
  // task's wish to close it cancel the read.
  bool reading = false;
  // A request of it arrived; under the list's lock.
  bool used = false;
};

// What the serving tasks share: each holds it, so it outlives the handle
// while a task unwinds.
struct Served {
  Served(std::uint16_t port, McpHttpLimits l, std::function<bool(std::string_view)> known)
      : bridge_port(port),
        limits(l),
        bearer_known(std::move(known)),
        strand(rt::Runtime::current().new_strand()),
        acceptor(strand),
        connections(l.max_connections) {}

  struct Entry {
    std::shared_ptr<Session> session;
    std::chrono::steady_clock::time_point used;
  };

  std::uint16_t bridge_port;
  McpHttpLimits limits;
  std::function<bool(std::string_view)> bearer_known;
  rt::Strand strand;
  tcp::acceptor acceptor;
  rt::AsyncSemaphore connections;
  rt::TaskGroup tasks;
  // Tool calls waiting on the bridge; beyond the cap a call is answered busy.
  std::atomic<std::size_t> calls{0};
  std::mutex mutex;
  std::map<std::string, Entry> sessions;
  // Connections waiting for their next request, the longest waiting first.
  std::list<std::shared_ptr<Connection>> waiting;
  // A peer waits to be admitted and no connection could be closed for it:
  // the next one to finish a request closes instead of waiting for another.
  bool room_wanted = false;

  // False when the connection is to close so that a waiting peer gets its
  // place; otherwise it is on the list until its next request arrives.
  bool await_request(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex);
    if (std::exchange(room_wanted, false)) return false;
    waiting.push_back(connection);
    return true;
  }

  // False when the connection was taken off the list to be closed: its
  // request, if one arrived whole, is still answered, and then it closes.
  bool request_arrived(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex);
    const auto it = std::ranges::find(waiting, connection);
    if (it == waiting.end()) return false;
    waiting.erase(it);
    connection->used = true;
    return true;
  }

  // At the cap, with a peer in the system's queue: closes the oldest
  // connection that never sent a request, else the one that has waited
  // longest for its next, or, with none waiting, asks the next to finish a
  // request to close.
  void make_room() {
    std::shared_ptr<Connection> oldest;
    {
      std::lock_guard lock(mutex);
      if (waiting.empty()) {
        room_wanted = true;
        return;
      }
      auto it = std::ranges::find_if(waiting, [](const auto& c) { return !c->used; });
      if (it == waiting.end()) it = waiting.begin();
      oldest = std::move(*it);
      waiting.erase(it);
    }
    auto close = [oldest] {
      if (oldest->reading) oldest->stream.cancel();
    };
    asio::post(oldest->stream.get_executor(), std::move(close));
  }

  void room_made() {
    std::lock_guard lock(mutex);
    room_wanted = false;
  }

  std::shared_ptr<Session> find_session(const std::string& id) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    auto it = sessions.find(id);
    if (it == sessions.end()) return nullptr;
    if (now - it->second.used >= limits.session_idle) {
      sessions.erase(it);
      return nullptr;
    }
    it->second.used = now;
    return it->second.session;
  }

  bool end_session(const std::string& id) {
    std::lock_guard lock(mutex);
    return sessions.erase(id) > 0;
  }

  std::pair<std::string, std::shared_ptr<Session>> open_session() {
    auto session = std::make_shared<Session>();
    auto server = std::make_shared<mcp::ToolServer>();
    // The bearer travels with each request; this one is empty on purpose.
    server->client = std::make_shared<mcp::HttpClient>();
    server->bridge_port = bridge_port;
    server->bearer_per_request = true;
    session->server = std::move(server);
    std::string id = new_uuid_v4();
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex);
    std::erase_if(sessions, [&](const auto& entry) {
      return now - entry.second.used >= limits.session_idle;
    });
    if (sessions.size() >= limits.max_sessions) {
      auto oldest = sessions.end();
      for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if (it->second.session->proven.load()) continue;
        if (oldest == sessions.end() || it->second.used < oldest->second.used) oldest = it;
      }
      if (oldest == sessions.end()) return {};
      sessions.erase(oldest);
    }
    sessions.emplace(id, Entry{session, now});
    return {std::move(id), std::move(session)};
  }
};

// A tool call may wait minutes for the user, and its forwarding blocks: it
// runs on a blocking worker, at most mcp::kMaxConcurrentCalls at once.
rt::Task<std::optional<std::string>> answer_tool_call(std::shared_ptr<Served> served,
                                                      std::shared_ptr<Session> session,
                                                      json::Value message, std::string text,
                                                      mcp::RpcId id,
                                                      std::optional<std::string> authorization) {
  if (served->calls.fetch_add(1) >= served->limits.max_calls) {
    served->calls.fetch_sub(1);
    co_return mcp::server_busy_line(id);
  }
  // The slot is given back when the job is done with, even when the wait
  // for it was abandoned.
  struct CallSlot {
    explicit CallSlot(std::shared_ptr<Served> s) : served(std::move(s)) {}
    CallSlot(const CallSlot&) = delete;
    CallSlot& operator=(const CallSlot&) = delete;
    ~CallSlot() { served->calls.fetch_sub(1); }
    std::shared_ptr<Served> served;
  };
  auto slot = std::make_shared<CallSlot>(served);
  auto job = [session, message = std::move(message), text = std::move(text),
              authorization = std::move(authorization), slot]() mutable {
    return mcp::answer_message(*session->server, session->peer, message, text,
                               std::move(authorization));
  };
  slot.reset();
  auto answered = co_await rt::run_blocking(std::move(job));
  if (answered) co_return std::move(*answered);
  if (answered.error().kind() == ErrorKind::Cancelled)
    throw boost::system::system_error(asio::error::operation_aborted);
  QB_ERROR(kTarget, "quillbark MCP HTTP host: a tool call failed",
           {"error", answered.error().context()});
  co_return mcp::error_line(id, -32603, "Internal error");
}

rt::Task<Response> handle(std::shared_ptr<Served> self, Request req) {
  const std::string_view target(req.target().data(), req.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/mcp" && !path.starts_with("/mcp/")) co_return reply(req, http::status::not_found);

  const auto host_header = req.find(http::field::host);
  if (host_header == req.end() || !loopback_name(host_name(std::string_view(
                                      host_header->value().data(), host_header->value().size()))))
    co_return reply(req, http::status::forbidden, "Forbidden: the Host is not a loopback name",
                    "text/plain");
  if (const auto origin = req.find(http::field::origin); origin != req.end()) {
    if (!loopback_origin(std::string_view(origin->value().data(), origin->value().size())))
      co_return reply(req, http::status::forbidden, "Forbidden: the Origin is not loopback",
                      "text/plain");
  }
  if (const auto version = req.find("mcp-protocol-version"); version != req.end()) {
    const std::string_view v(version->value().data(), version->value().size());
    if (std::ranges::find(kKnownVersions, v) == std::end(kKnownVersions))
      co_return rpc_refusal(req, http::status::bad_request, -32000,
                            "Bad Request: Unsupported protocol version: " + std::string(v));
  }

  std::string session_id;
  if (const auto header = req.find("mcp-session-id"); header != req.end())
    session_id = std::string(header->value());

  if (req.method() == http::verb::delete_) {
    if (session_id.empty())
      co_return rpc_refusal(req, http::status::bad_request, -32000,
                            "Bad Request: Mcp-Session-Id header is required");
    if (!self->end_session(session_id))
      co_return rpc_refusal(req, http::status::not_found, -32001, "Session not found");
    co_return reply(req, http::status::ok);
  }
  if (req.method() != http::verb::post) {
    Response res = reply(req, http::status::method_not_allowed);
    res.set(http::field::allow, "POST, DELETE");
    co_return res;
  }

  auto parsed = json::parse(req.body());
  if (!parsed) co_return rpc_refusal(req, http::status::bad_request, -32700, "Parse error");
  const mcp::Incoming incoming = mcp::classify_message(*parsed, req.body());
  if (incoming.kind == mcp::Incoming::Kind::Invalid)
    co_return reply(req, http::status::bad_request, incoming.refusal);
  const bool initialize = incoming.method == "initialize";

  std::shared_ptr<Session> session;
  if (session_id.empty()) {
    if (!initialize)
      co_return rpc_refusal(req, http::status::bad_request, -32000,
                            "Bad Request: Mcp-Session-Id header is required");
    std::tie(session_id, session) = self->open_session();
    if (!session)
      co_return rpc_refusal(req, http::status::service_unavailable, -32000,
                            "Too many sessions are open; no new session was opened.");
  } else {
    session = self->find_session(session_id);
    if (!session) co_return rpc_refusal(req, http::status::not_found, -32001, "Session not found");
  }

  std::optional<std::string> authorization;
  if (const auto header = req.find(http::field::authorization); header != req.end())
    authorization = std::string(header->value());
  // Only a tool call waits on the bridge; everything else is answered here.
  // A notification is never answered, so it takes no call's place either.
  const bool tool_call =
      incoming.kind == mcp::Incoming::Kind::Request && incoming.method == "tools/call";
  if (tool_call && authorization && self->bearer_known && !session->proven.load()) {
    for (std::string_view scheme : {"Bearer ", "bearer "}) {
      if (authorization->starts_with(scheme) &&
          self->bearer_known(std::string_view(*authorization).substr(scheme.size())))
        session->proven.store(true);
    }
  }
  std::optional<std::string> answer;
  if (tool_call)
    answer = co_await answer_tool_call(self, session, std::move(*parsed), req.body(), incoming.id,
                                       std::move(authorization));
  else
    answer =
        mcp::answer_message(*session->server, session->peer, *parsed, req.body(), std::nullopt);
  Response res = answer ? reply(req, http::status::ok, std::move(*answer))
                        : reply(req, http::status::accepted);
  res.set("Mcp-Session-Id", session_id);
  co_return res;
}

rt::Task<void> serve(std::shared_ptr<Served> self, tcp::socket socket,
                     rt::AsyncSemaphore::Permit permit) {
  auto connection = std::make_shared<Connection>(std::move(socket));
  beast::tcp_stream& stream = connection->stream;
  beast::flat_buffer buffer;
  for (;;) {
    if (!self->await_request(connection)) break;
    boost::system::error_code ec;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    // A connection that sends nothing for this long is closed; the wait for
    // a tool call's answer is not bounded by it.
    stream.expires_after(self->limits.idle);
    connection->reading = true;
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    connection->reading = false;
    const bool stays = self->request_arrived(connection);
    if (ec) break;
    stream.expires_never();
    Request req = parser.release();
    Response res = co_await handle(self, std::move(req));
    if (!stays) res.keep_alive(false);
    const bool keep = res.keep_alive();
    stream.expires_after(self->limits.idle);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep) break;
  }
  self->request_arrived(connection);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
  permit.release();
}

rt::Task<void> accept_loop(std::shared_ptr<Served> self) {
  net::AcceptBackoff backoff;
  for (;;) {
    // At the cap, further peers wait in the system's queue and hold no
    // descriptor of this process. A peer that keeps its connection by
    // sending a request now and then must not shut every later one out, so
    // once a peer is queued a connection waiting for a request makes room:
    // one that never sent any first, then the one that has waited longest.
    auto permit = self->connections.try_acquire();
    if (!permit) {
      boost::system::error_code ec;
      co_await self->acceptor.async_wait(tcp::acceptor::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
      if (!self->acceptor.is_open()) co_return;
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (!ec) self->make_room();
      permit = co_await self->connections.acquire();
      if (!permit) co_return;
      self->room_made();
    }
    boost::system::error_code ec;
    rt::Strand strand = rt::Runtime::current().new_strand();
    tcp::socket socket(strand);
    co_await self->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!self->acceptor.is_open()) co_return;
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (backoff.should_log())
        QB_WARN(kTarget, "quillbark MCP HTTP host: accept failed", {"error", ec.message()});
      if (const auto pause = backoff.pause(ec); pause.count() > 0) co_await rt::sleep_for(pause);
      continue;
    }
    // Loopback peers only, as for the bridge.
    const auto peer = socket.remote_endpoint(ec);
    if (ec || !peer.address().is_loopback()) {
      socket.close(ec);
      continue;
    }
    self->tasks.spawn("quillbark MCP HTTP connection", std::move(strand),
                      serve(self, std::move(socket), std::move(*permit)));
  }
}

class Host final : public McpHttpHost {
 public:
  Host(std::uint16_t bridge_port, McpHttpLimits limits,
       std::function<bool(std::string_view)> bearer_known)
      : served_(std::make_shared<Served>(bridge_port, limits, std::move(bearer_known))) {}
  ~Host() override { stop(); }

  Result<std::uint16_t> bind() {
    ASSIGN_OR_RETURN(port_, net::listen_on_loopback(served_->acceptor));
    return port_;
  }

  void run() {
    served_->tasks.spawn("quillbark MCP HTTP host", served_->strand, accept_loop(served_));
  }

  std::uint16_t port() const override { return port_; }

  void stop() override {
    if (stopped_.exchange(true)) return;
    // Once every task has ended nothing else uses the listener; otherwise
    // its close goes through its strand. On an io thread only the cancel is
    // asked for: the tasks need the thread.
    const bool ended = !rt::in_io_thread() && served_->tasks.cancel_and_wait(kStopLimit);
    if (!ended) served_->tasks.cancel();
    if (!ended && !rt::in_io_thread())
      QB_WARN(kTarget, "quillbark MCP HTTP host: connections still ending after the stop limit");
    auto close = [served = served_] {
      boost::system::error_code ignored;
      served->acceptor.close(ignored);
    };
    if (ended)
      close();
    else
      asio::post(served_->strand, std::move(close));
  }

 private:
  std::shared_ptr<Served> served_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace

Result<std::shared_ptr<McpHttpHost>> start_mcp_http_host(
    std::uint16_t bridge_port, McpHttpLimits limits,
    std::function<bool(std::string_view)> bearer_known) {
  if (!rt::Runtime::installed())
    return fail(ErrorKind::Internal, "The MCP endpoint needs the runtime. It was not started.");
  auto host = std::make_shared<Host>(bridge_port, limits, std::move(bearer_known));
  ASSIGN_OR_RETURN(std::uint16_t port, host->bind());
  (void)port;
  host->run();
  return std::shared_ptr<McpHttpHost>(host);
}

}  // namespace qb::capability
