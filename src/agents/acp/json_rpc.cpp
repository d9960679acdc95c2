/*
 * Matches JSON-RPC answers to requests over a pair of line-based pipes and serves the peer's own
 * calls. A request registers a one-shot sender under a fresh id and then writes its line; the
 * reading loop in serve() later finds that sender by id and completes it, so serve() must run for
 * answers to arrive. The same loop hands notifications to handlers in turn and starts a detached
 * task for each peer request it has a handler for. All output goes through one shared Writer, and
 * the end of the input fails whatever is still open.
 */
#include "agents/acp/json_rpc.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <utility>

#include "log/log.h"
#include "util/json/parse.h"
#include "util/json/write.h"
#include "util/rt/runtime.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents::acp {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {
constexpr std::string_view kTarget = "quillbark_lib::commands::agents::acp";
}  // namespace

// Held by shared pointer because requests and peer answers keep it in their coroutines and may
// outlast the connection. `pipe` and `broken` are touched only while `mutex` is held.
struct JsonRpcConnection::Writer {
  explicit Writer(asio::writable_pipe p) : pipe(std::move(p)) {}
  rt::AsyncMutex mutex;
  asio::writable_pipe pipe;
  // Never reset: after a failed write part of a line may already be in the pipe, and anything sent
  // after it would be read as its continuation.
  bool broken = false;
};

namespace {

using Writer = JsonRpcConnection::Writer;

// One message, one line: written whole before the next one is taken.
asio::awaitable<bool> write_line(std::shared_ptr<Writer> writer, std::string line) {
  line.push_back('\n');
  auto guard = co_await writer->mutex.lock();
  // Tested after the lock is taken, since the writer ahead in the queue may have failed while this
  // one waited.
  if (writer->broken) co_return false;
  // The tuple form returns the error as a value instead of throwing. The buffer only refers to
  // `line`, which stays alive because the coroutine owns it by value.
  auto [ec, written] = co_await asio::async_write(writer->pipe, asio::buffer(line),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec || written != line.size()) {
    writer->broken = true;
    co_return false;
  }
  co_return true;
}

// `member` is "result" or "error". The id goes back as the JSON value that came in, so a string id
// stays a string.
std::string message_text(const bj::value& id, std::string_view member, const bj::value& body) {
  bj::object message;
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message[member] = body;
  return json::to_text(message);
}

// Errors made locally have no code, and the reply needs one, so they go out as kInternalError. The
// `closed` flag stays on this side.
bj::value error_object(const RpcError& error) {
  bj::object out;
  out["code"] = error.code.value_or(kInternalError);
  out["message"] = error.message;
  if (error.data) out["data"] = *error.data;
  return out;
}

// Holds the writer and the `gone` event but not the connection, so a handler that waits long does
// not keep the connection alive and its destructor can still signal this task.
asio::awaitable<void> answer_peer(std::shared_ptr<Writer> writer,
                                  std::shared_ptr<rt::AsyncEvent> gone,
                                  JsonRpcConnection::RequestHandler handler, bj::value id,
                                  bj::value params, std::string method) {
  using namespace asio::experimental::awaitable_operators;
  auto work = handler(std::move(params));
  auto outcome = co_await (std::move(work) || gone->wait());
  // Index 1 means `gone` won the race; the handler has then been cancelled and no answer is
  // written.
  if (outcome.index() == 1) {
    QB_DEBUG(kTarget, "acp: the connection went while a peer request was being answered",
             {"method", method});
    co_return;
  }
  RpcAnswer answer = std::move(std::get<0>(outcome));
  std::string line = answer ? message_text(id, "result", *answer)
                            : message_text(id, "error", error_object(answer.error()));
  auto write = write_line(writer, std::move(line));
  if (!co_await std::move(write))
    QB_DEBUG(kTarget, "acp: the answer to a peer request could not be written", {"method", method});
}

asio::awaitable<void> refuse_peer(std::shared_ptr<Writer> writer, bj::value id,
                                  std::string method) {
  RpcError error{kMethodNotFound, "Method not found", bj::value(bj::object{{"method", method}})};
  auto write = write_line(std::move(writer), message_text(id, "error", error_object(error)));
  co_await std::move(write);
}

// Ids are sent as int64, so a string, a fraction or a value above INT64_MAX cannot belong to a
// request of this side.
std::optional<std::int64_t> integer_id(const bj::value& id) {
  if (id.is_int64()) return id.get_int64();
  if (id.is_uint64() && id.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(id.get_uint64());
  return std::nullopt;
}

// Tolerates incomplete errors: an object without a usable code or message leaves those fields at
// their defaults, and an error that is not an object becomes the message as JSON text.
RpcError error_from(const bj::value& value) {
  RpcError error;
  if (const auto* object = value.if_object()) {
    if (const auto* code = object->if_contains("code")) {
      if (code->is_int64()) error.code = code->get_int64();
      if (code->is_uint64()) error.code = static_cast<std::int64_t>(code->get_uint64());
    }
    if (const auto* message = object->if_contains("message"); message && message->is_string())
      error.message = std::string(message->get_string());
    if (const auto* data = object->if_contains("data")) error.data = *data;
  } else {
    error.message = json::to_text(value);
  }
  return error;
}

// Both failures set `closed`, which lets a caller tell a lost connection from an error the peer
// answered with.
asio::awaitable<RpcAnswer> request_on(std::shared_ptr<Writer> writer,
                                      rt::OneShot<RpcAnswer>::Receiver answer, std::string line,
                                      std::string method) {
  auto write = write_line(writer, std::move(line));
  if (!co_await std::move(write)) {
    co_return std::unexpected(RpcError::local(
        "the ACP agent no longer reads its input (" + method + " was not sent)", true));
  }
  auto got = co_await answer.wait();
  if (!got) {
    co_return std::unexpected(
        RpcError::local("the ACP connection closed before " + method + " was answered", true));
  }
  co_return std::move(*got);
}

}  // namespace

std::shared_ptr<JsonRpcConnection> JsonRpcConnection::make(process::LineReader input,
                                                           asio::writable_pipe output,
                                                           std::string name) {
  // The constructor is private, which rules out make_shared. Shared ownership is required, as
  // serve() calls shared_from_this().
  return std::shared_ptr<JsonRpcConnection>(
      new JsonRpcConnection(std::move(input), std::move(output), std::move(name)));
}

JsonRpcConnection::JsonRpcConnection(process::LineReader input, asio::writable_pipe output,
                                     std::string name)
    : input_(std::move(input)),
      writer_(std::make_shared<Writer>(std::move(output))),
      name_(std::move(name)) {}

JsonRpcConnection::~JsonRpcConnection() {
  // Running peer answers and waiting requests hold parts of the connection, not the connection
  // itself, so they can still exist here and have to be released.
  gone_->set();
  fail_pending("the ACP connection was dropped");
}

void JsonRpcConnection::on_notification(NotificationHandler handler) {
  notification_handlers_.push_back(std::move(handler));
}

void JsonRpcConnection::on_request(std::string method, RequestHandler handler) {
  // A second handler for the same method replaces the first, unlike notification handlers, which
  // add up.
  request_handlers_[std::move(method)] = std::move(handler);
}

// Not a coroutine itself: the id is taken and the sender registered at the call, while the line is
// written only once the result is awaited. Registering first means even an immediate answer finds
// its sender.
asio::awaitable<RpcAnswer> JsonRpcConnection::request(std::string method, bj::value params) {
  const std::int64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  auto [sender, receiver] = rt::OneShot<RpcAnswer>::make();
  bool already_closed = false;
  {
    std::lock_guard lock(pending_mutex_);
    // Read under the lock that fail_pending() takes after `closed_` is set. A sender is therefore
    // either added in time to be failed there, or this check sees the closure; testing outside the
    // lock could leave a request waiting for ever.
    already_closed = closed();
    if (!already_closed) pending_.emplace(id, std::move(sender));
  }
  if (already_closed) {
    // This lambda must stay free of captures: the closure is gone at the end of the statement,
    // before the coroutine runs.
    return []() -> asio::awaitable<RpcAnswer> {
      co_return std::unexpected(RpcError::local("the ACP agent closed its output", true));
    }();
  }
  bj::object message;
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = method;
  message["params"] = std::move(params);
  return request_on(writer_, std::move(receiver), json::to_text(message), std::move(method));
}

asio::awaitable<bool> JsonRpcConnection::notify(std::string method, bj::value params) {
  bj::object message;
  message["jsonrpc"] = "2.0";
  message["method"] = std::move(method);
  message["params"] = std::move(params);
  return write_line(writer_, json::to_text(message));
}

asio::awaitable<void> JsonRpcConnection::serve() {
  // The connection is passed as a parameter, not captured, so the coroutine frame owns a reference
  // and keeps it alive while serving.
  return [](std::shared_ptr<JsonRpcConnection> conn) -> asio::awaitable<void> {
    {
      // Whether the output ended or the serve was cancelled, no answer comes any more.
      struct Finish {
        JsonRpcConnection* conn;
        ~Finish() {
          // The flag goes up before the open requests are failed, in the order that request()
          // relies on.
          conn->closed_.store(true, std::memory_order_release);
          conn->fail_pending("the ACP agent closed its output");
        }
      } finish{conn.get()};
      while (auto line = co_await conn->input_.next()) {
        if (line->empty()) continue;
        // Each line is handled to its end before the next is read, which keeps notifications in
        // order but means a slow notification handler holds up answers too.
        auto handled = conn->dispatch(std::move(*line));
        co_await std::move(handled);
      }
    }
    // Nothing sets this event, so the wait ends only by cancellation. In a race with a request,
    // the end of the output then surfaces as that request's own error, not as serve() finishing
    // first.
    auto never = std::make_shared<rt::AsyncEvent>();
    co_await never->wait();
  }(shared_from_this());
}

asio::awaitable<void> JsonRpcConnection::dispatch(std::string line) {
  auto parsed = json::parse(line);
  // A line that cannot be read is dropped and the connection goes on; the log gets its size, not
  // its text.
  if (!parsed || !parsed->is_object()) {
    QB_WARN(kTarget, "acp: a line from the agent is not a JSON-RPC message; skipped",
            {"connection", name_}, {"bytes", line.size()});
    co_return;
  }
  bj::object& message = parsed->as_object();
  const bj::value* method = message.if_contains("method");
  const bj::value* id = message.if_contains("id");
  // `method` is tested first, so a message that has one is never taken for an answer, whatever
  // else it holds.
  if (method != nullptr && method->is_string()) {
    std::string name(method->get_string());
    bj::value params = message.contains("params") ? message.at("params") : bj::value();
    // A null id counts as no id: the message is treated as a notification and gets no answer.
    if (id != nullptr && !id->is_null()) {
      auto handler = request_handlers_.find(name);
      if (handler == request_handlers_.end()) {
        QB_DEBUG(kTarget, "acp: the agent asked for a method this client does not offer",
                 {"method", name});
        auto refusal = refuse_peer(writer_, *id, name);
        co_await std::move(refusal);
        co_return;
      }
      rt::spawn_detached("acp peer request " + name, answer_peer(writer_, gone_, handler->second,
                                                                 *id, std::move(params), name));
      co_return;
    }
    // The loop stays suspended inside the vector while a handler runs, so adding a handler
    // meanwhile could invalidate it; hence registration before serve().
    for (auto& handler : notification_handlers_) {
      auto handled = handler(name, params);
      if (co_await std::move(handled)) co_return;
    }
    co_return;
  }
  if (id == nullptr || (!message.contains("result") && !message.contains("error"))) {
    QB_WARN(kTarget, "acp: a message from the agent is neither a request nor an answer; skipped",
            {"connection", name_});
    co_return;
  }
  auto number = integer_id(*id);
  if (!number) {
    QB_WARN(kTarget, "acp: an answer carries an id this client never sent; skipped",
            {"connection", name_});
    co_return;
  }
  // When both members are present, the error decides.
  if (const auto* error = message.if_contains("error"))
    settle(*number, std::unexpected(error_from(*error)));
  else
    settle(*number, message.at("result"));
}

void JsonRpcConnection::settle(std::int64_t id, RpcAnswer answer) {
  std::optional<rt::OneShot<RpcAnswer>::Sender> sender;
  {
    std::lock_guard lock(pending_mutex_);
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      // The sender is moved out and its entry erased under the lock, so a second answer with the
      // same id finds nothing and is only logged. Sending waits until the lock is released.
      sender.emplace(std::move(it->second));
      pending_.erase(it);
    }
  }
  if (!sender) {
    QB_WARN(kTarget, "acp: an answer for a request that is not open; skipped",
            {"connection", name_}, {"id", id});
    return;
  }
  std::move(*sender).send(std::move(answer));
}

void JsonRpcConnection::fail_pending(const std::string& why) {
  std::map<std::int64_t, rt::OneShot<RpcAnswer>::Sender> open;
  {
    std::lock_guard lock(pending_mutex_);
    // Swapping empties the map in one step and lets the senders fire without the lock, which a
    // woken caller may need for a new request. A repeated call finds nothing left, so serve() and
    // the destructor can both make it.
    open.swap(pending_);
  }
  for (auto& [id, sender] : open)
    std::move(sender).send(std::unexpected(RpcError::local(why, true)));
}

// A refused call might read: Method not found (code -32601); data: {"method":"x"}. A local error
// has neither code nor data and shows its message alone.
std::string render_rpc_error(const RpcError& error) {
  std::string text = error.message;
  if (error.code) text += " (code " + std::to_string(*error.code) + ")";
  if (error.data) text += "; data: " + json::to_text(*error.data);
  return text;
}

}  // namespace qb::agents::acp
