#pragma once
// A JSON-RPC 2.0 client over a child's standard input and output, one message
// per line: the transport of the ACP turns. Free of the window, so the probe
// runner links it too.
//
//   auto rpc = JsonRpcConnection::make(LineReader(child.take_stdout()), child.take_stdin());
//   rpc->on_notification([](const std::string& method, const json::Value& params) -> Task<bool> {
//     ...; co_return true;  // consumed: later handlers do not see it
//   });
//   rpc->on_request("session/request_permission", answer_permission);
//   auto answer = co_await (rpc->serve() || rpc->request("initialize", params));
//
// Answers are matched to requests by id. A request from the peer that no
// handler takes is answered -32601; a notification is never answered. Each
// peer request runs on a task of its own, so a slow answer (a permission that
// waits for the user) never holds up the reading. Every wait is cancellable.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/process/line_reader.h"
#include "util/rt/async_mutex.h"
#include "util/rt/notify.h"
#include "util/rt/one_shot.h"

namespace qb::agents::acp {

// An error answer of the peer, or a failure of the connection itself (no code).
struct RpcError {
  std::optional<std::int64_t> code{};
  std::string message{};
  std::optional<boost::json::value> data{};
  // The connection ended (output closed or not writable) before the answer.
  bool closed = false;

  static RpcError local(std::string message, bool closed = false) {
    return RpcError{std::nullopt, std::move(message), std::nullopt, closed};
  }
};

inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInternalError = -32603;

using RpcAnswer = std::expected<boost::json::value, RpcError>;

class JsonRpcConnection : public std::enable_shared_from_this<JsonRpcConnection> {
 public:
  // True when the handler consumed the notification.
  using NotificationHandler = std::function<boost::asio::awaitable<bool>(
      const std::string& method, const boost::json::value& params)>;
  using RequestHandler =
      std::function<boost::asio::awaitable<RpcAnswer>(boost::json::value params)>;

  // `name` appears in log lines only.
  static std::shared_ptr<JsonRpcConnection> make(process::LineReader input,
                                                 boost::asio::writable_pipe output,
                                                 std::string name);
  ~JsonRpcConnection();
  JsonRpcConnection(const JsonRpcConnection&) = delete;
  JsonRpcConnection& operator=(const JsonRpcConnection&) = delete;

  // Register before serve(); handlers are asked in the order added.
  void on_notification(NotificationHandler handler);
  void on_request(std::string method, RequestHandler handler);

  // Sends a request and waits for its answer. Fails with a local error when the
  // line cannot be written or the peer's output ends first.
  boost::asio::awaitable<RpcAnswer> request(std::string method, boost::json::value params);
  // Sends a notification; false when it could not be written.
  boost::asio::awaitable<bool> notify(std::string method, boost::json::value params);

  // Reads the peer's messages until its output ends, then fails every open
  // request and waits (cancellably) for ever: race it against the work.
  boost::asio::awaitable<void> serve();

  // Whether the peer's output has ended.
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  struct Writer;

 private:
  JsonRpcConnection(process::LineReader input, boost::asio::writable_pipe output, std::string name);

  boost::asio::awaitable<void> dispatch(std::string line);
  void settle(std::int64_t id, RpcAnswer answer);
  void fail_pending(const std::string& why);

  process::LineReader input_;
  std::shared_ptr<Writer> writer_;
  std::string name_;
  std::vector<NotificationHandler> notification_handlers_;
  std::map<std::string, RequestHandler, std::less<>> request_handlers_;
  std::atomic<std::int64_t> next_id_{0};
  std::mutex pending_mutex_;
  std::map<std::int64_t, rt::OneShot<RpcAnswer>::Sender> pending_;
  std::atomic<bool> closed_{false};
  // Set when the connection goes: peer requests still running give up.
  std::shared_ptr<rt::AsyncEvent> gone_ = std::make_shared<rt::AsyncEvent>();
};

// "<message> (code <code>)", then "; data: <compact JSON>" when data came along.
std::string render_rpc_error(const RpcError& error);

}  // namespace qb::agents::acp
