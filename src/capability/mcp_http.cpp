#include "capability/mcp_http.h"
#include "util/net/loopback.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/mcp/mcp_server.h"
#include "log/log.h"
#include "util/json/parse.h"
#include "util/text.h"
#include "util/uuid.h"

namespace qb::capability {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::capability";
constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;
constexpr auto kIdleLimit = std::chrono::minutes(5);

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
};

class Host final : public McpHttpHost, public std::enable_shared_from_this<Host> {
 public:
  explicit Host(std::uint16_t bridge_port) : bridge_port_(bridge_port), acceptor_(io_) {}
  ~Host() override { stop(); }

  Result<std::uint16_t> bind() {
    ASSIGN_OR_RETURN(port_, net::listen_on_loopback(acceptor_));
    return port_;
  }

  void run() {
    asio::co_spawn(asio::make_strand(io_), accept_loop(this), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  std::uint16_t port() const override { return port_; }

  void stop() override {
    if (stopped_.exchange(true)) return;
    io_.stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  // A tool call may wait minutes for the user, and its forwarding blocks: it
  // runs on a thread of its own, and its answer comes back on the
  // connection's strand. The thread keeps the host (and its I/O context)
  // alive until it has posted.
  static asio::awaitable<std::optional<std::string>> answer_off_thread(
      std::shared_ptr<Host> host, std::shared_ptr<Session> session, json::Value message,
      std::optional<std::string> authorization) {
    auto initiate = [host = std::move(host), session = std::move(session),
                     message = std::move(message),
                     authorization = std::move(authorization)](auto handler) mutable {
      auto work = asio::make_work_guard(asio::get_associated_executor(handler));
      std::thread([host, session, message = std::move(message),
                   authorization = std::move(authorization), handler = std::move(handler),
                   work = std::move(work)]() mutable {
        auto answer =
            mcp::answer_message(*session->server, session->peer, message, std::move(authorization));
        auto ex = work.get_executor();
        asio::post(ex, [handler = std::move(handler), answer = std::move(answer)]() mutable {
          std::move(handler)(std::move(answer));
        });
        work.reset();
        host.reset();
      }).detach();
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(std::optional<std::string>)>(std::move(initiate),
                                                                              asio::use_awaitable);
  }

  std::shared_ptr<Session> find_session(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }

  std::pair<std::string, std::shared_ptr<Session>> open_session() {
    auto session = std::make_shared<Session>();
    auto server = std::make_shared<mcp::ToolServer>();
    // The bearer travels with each request; this one is empty on purpose.
    server->client = std::make_shared<mcp::HttpClient>();
    server->bridge_port = bridge_port_;
    session->server = std::move(server);
    std::string id = new_uuid_v4();
    std::lock_guard lock(mutex_);
    sessions_.emplace(id, session);
    return {std::move(id), std::move(session)};
  }

  static asio::awaitable<Response> handle(Host* self, Request req) {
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
      std::lock_guard lock(self->mutex_);
      if (self->sessions_.erase(session_id) == 0)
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
    if (!parsed->is_object())
      co_return rpc_refusal(req, http::status::bad_request, -32600, "Invalid Request");
    const auto* method = parsed->get_object().if_contains("method");
    const bool initialize = method && method->is_string() && method->get_string() == "initialize";

    std::shared_ptr<Session> session;
    if (session_id.empty()) {
      if (!initialize)
        co_return rpc_refusal(req, http::status::bad_request, -32000,
                              "Bad Request: Mcp-Session-Id header is required");
      std::tie(session_id, session) = self->open_session();
    } else {
      session = self->find_session(session_id);
      if (!session)
        co_return rpc_refusal(req, http::status::not_found, -32001, "Session not found");
    }

    std::optional<std::string> authorization;
    if (const auto header = req.find(http::field::authorization); header != req.end())
      authorization = std::string(header->value());
    // Only a tool call waits on the bridge; everything else is answered here.
    const bool tool_call = method && method->is_string() && method->get_string() == "tools/call";
    std::optional<std::string> answer;
    if (tool_call)
      answer = co_await answer_off_thread(self->shared_from_this(), session, std::move(*parsed),
                                          std::move(authorization));
    else
      answer = mcp::answer_message(*session->server, session->peer, *parsed, std::nullopt);
    Response res = answer ? reply(req, http::status::ok, std::move(*answer))
                          : reply(req, http::status::accepted);
    res.set("Mcp-Session-Id", session_id);
    co_return res;
  }

  static asio::awaitable<void> serve(Host* self, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      // A connection that sends nothing for this long is closed; the wait for
      // a tool call's answer is not bounded by it.
      stream.expires_after(kIdleLimit);
      co_await http::async_read(stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      stream.expires_never();
      Request req = parser.release();
      Response res = co_await handle(self, std::move(req));
      const bool keep = res.keep_alive();
      stream.expires_after(kIdleLimit);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  static asio::awaitable<void> accept_loop(Host* self) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(asio::make_strand(self->io_));
      co_await self->acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!self->acceptor_.is_open()) co_return;
        if (ec == asio::error::operation_aborted) co_return;
        QB_ERROR(kTarget, "quillbark MCP HTTP host exited", {"error", ec.message()});
        co_return;
      }
      // Loopback peers only, as for the bridge.
      const auto peer = socket.remote_endpoint(ec);
      if (ec || !peer.address().is_loopback()) {
        socket.close(ec);
        continue;
      }
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serve(self, std::move(socket)), asio::detached);
    }
  }

  std::uint16_t bridge_port_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace

Result<std::shared_ptr<McpHttpHost>> start_mcp_http_host(std::uint16_t bridge_port) {
  auto host = std::make_shared<Host>(bridge_port);
  ASSIGN_OR_RETURN(std::uint16_t port, host->bind());
  (void)port;
  host->run();
  return std::shared_ptr<McpHttpHost>(host);
}

}  // namespace qb::capability
