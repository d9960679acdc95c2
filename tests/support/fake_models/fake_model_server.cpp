/*
 * Accepts HTTP connections on a loopback port and answers them from a queue of prepared replies,
 * on one background thread. A coroutine per connection reads a request, has it recorded and
 * matched with a reply, then writes the answer whole or as timed chunks. The caller's threads and
 * the server thread share the script, the fallback and the recorded requests under one mutex, and
 * a condition variable wakes waiters after each recording. Replies go out in the order model calls
 * arrive, so a reply must be queued before the request meant to receive it.
 */
#include "support/fake_models/fake_model_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "support/fake_models/wire.h"

namespace qb::test::fake {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

Reply Reply::say(std::string text) {
  return Reply{.text = std::move(text)};
}

Reply Reply::call(std::string name, std::string input_json, std::string id) {
  return Reply{.tool_calls = {ToolCall{std::move(name), std::move(input_json), std::move(id)}}};
}

// respond() looks at the status first, so with any status but 200 the text and tool calls are not
// used.
Reply Reply::error(int status, std::string message) {
  return Reply{.status = status, .error_message = std::move(message)};
}

// serve() stores the names in lower case, so lowering the asked name is enough to match:
// "X-Api-Key" finds "x-api-key".
std::string RecordedRequest::header(std::string_view name) const {
  auto found = headers.find(lower(name));
  return found == headers.end() ? std::string() : found->second;
}

// Passing `ec` keeps the parser from throwing. An empty body is not JSON either, so a GET without
// one gives null.
boost::json::value RecordedRequest::json() const {
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  return ec ? boost::json::value(nullptr) : value;
}

// State shared by the caller's threads and the server thread. The mutex guards the script,
// fallback, recorded requests and serial; `port` is set before the thread starts and not changed
// after, so it needs no lock. `io` is declared before the acceptor, which is built on it and must
// be destroyed first.
struct FakeModelServer::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::deque<Reply> script;
  Reply fallback = Reply::say("Hello from the fake server.");
  std::vector<RecordedRequest> recorded;
  int serial = 0;

  // The socket is listening before the constructor returns, so a client can connect at once, even
  // if the thread has not yet begun to run.
  Impl() {
    // Port 0 lets the system pick a free one, which is read back after the bind.
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // The accept loop must be queued before the thread calls run(), which returns at once when
    // there is no work.
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    // Stopping makes run() return without waiting for open connections or pending delays. The join
    // must follow before the members the thread uses are destroyed.
    io.stop();
    thread.join();
  }

  // Each connection gets its own coroutine, so one that is waiting out a delay does not hold up
  // the others. An accept error ends the loop, while connections already open carry on.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  struct Answer {
    wire::Response response;
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds piece_delay{0};
  };

  // Records the request and decides the answer: the next scripted reply for
  // a model call, a fixed answer for the rest.
  Answer answer(RecordedRequest request, const http::request<http::string_body>& raw) {
    // Stays at its defaults unless respond() fills it for a model call, so other requests are
    // answered without delay.
    Reply reply;
    auto response = respond(std::move(request), raw, reply);
    return Answer{std::move(response), reply.delay, reply.piece_delay};
  }

  wire::Response respond(RecordedRequest request, const http::request<http::string_body>& raw,
                         Reply& reply) {
    const auto routed = wire::route_of(request.method, request.path);
    // Parsed before the lock, and before the request is moved into `recorded`.
    const auto body = request.json();
    int number = 0;
    {
      // Taking the reply, numbering the call and recording it happen under one lock, so the order
      // of recorded model calls matches the order in which replies were used.
      std::lock_guard lock(mutex);
      if (wire::is_model_call(routed.route)) {
        request.model_call = true;
        if (script.empty()) {
          // The fallback is copied because it must serve again; a scripted reply is moved out and
          // dropped from the queue.
          reply = fallback;
        } else {
          reply = std::move(script.front());
          script.pop_front();
        }
        number = ++serial;
      }
      recorded.push_back(std::move(request));
    }
    // Sent after the lock is released and before the answer is written, so a waiter can see a
    // request whose reply is still being held back.
    arrived.notify_all();

    using wire::Route;
    const bool anthropic =
        routed.route == Route::anthropic_messages || routed.route == Route::anthropic_count_tokens;
    const bool gemini = routed.route == Route::gemini_generate ||
                        routed.route == Route::gemini_stream ||
                        routed.route == Route::gemini_count_tokens;
    // A scripted error has already used up a serial: after one success and one error, the next
    // reply is number 3.
    if (wire::is_model_call(routed.route) && reply.status != 200) {
      if (anthropic) return wire::anthropic_error(reply.status, reply.error_message);
      if (gemini) return wire::gemini_error(reply.status, reply.error_message);
      return wire::openai_error(reply.status, reply.error_message);
    }
    switch (routed.route) {
      case Route::anthropic_messages:
        return wire::anthropic_reply(body, reply, number);
      case Route::anthropic_count_tokens:
        return wire::anthropic_count_tokens();
      case Route::openai_responses:
        return wire::openai_responses_reply(body, reply, number);
      case Route::openai_chat:
        return wire::openai_chat_reply(body, reply, number);
      case Route::openai_models:
        return wire::openai_models();
      case Route::gemini_generate:
        return wire::gemini_reply(routed.model, reply, false, false, number);
      case Route::gemini_stream: {
        // The query decides the framing, so this reads the full target; the path used for routing
        // has lost it.
        const bool sse = std::string_view(raw.target()).find("alt=sse") != std::string_view::npos;
        return wire::gemini_reply(routed.model, reply, true, sse, number);
      }
      case Route::gemini_count_tokens:
        return wire::gemini_count_tokens();
      case Route::gemini_models:
        return wire::gemini_models();
      case Route::unknown:
        break;
    }
    // An unrouted request is still recorded, and the message names its method and target to show
    // which call was not covered.
    return wire::openai_error(404, "fake server: no " + std::string(raw.method_string()) + " " +
                                       std::string(raw.target()));
  }

  // Waits on a timer instead of sleeping, since a sleep would stall every connection on the single
  // server thread.
  static asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    if (duration <= std::chrono::milliseconds::zero()) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    try {
      // Lives across requests because a read may take in bytes that belong to the next one. The
      // parser, in contrast, handles one message and is made anew each time.
      boost::beast::flat_buffer buffer;
      for (;;) {
        http::request_parser<http::string_body> parser;
        // Beast's default limits are much lower, and a request over the limit fails the read,
        // which ends the connection.
        parser.header_limit(1024 * 1024);
        parser.body_limit(512ull * 1024 * 1024);
        // The header is read alone so that an Expect can be answered before the body is sent. An
        // error here, such as a client closing an idle connection, ends the coroutine quietly.
        auto [ec, read] = co_await http::async_read_header(socket, buffer, parser,
                                                           asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // Clients that ask first (curl does for larger bodies) wait for this.
        if (boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          http::response<http::empty_body> go_on{http::status::continue_, 11};
          co_await http::async_write(socket, go_on, asio::use_awaitable);
        }
        co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
        auto raw = parser.release();

        RecordedRequest request;
        request.method = std::string(raw.method_string());
        request.target = std::string(raw.target());
        // Without a '?' find() gives npos and the whole target is kept; "/v1/messages?beta=true"
        // becomes "/v1/messages".
        request.path = request.target.substr(0, request.target.find('?'));
        // When a header is repeated, the last value replaces the earlier ones.
        for (const auto& field : raw)
          request.headers[lower(field.name_string())] = std::string(field.value());
        request.body = raw.body();
        const bool keep_alive = raw.keep_alive();

        auto [response, delay, piece_delay] = answer(std::move(request), raw);
        co_await pause(delay);
        if (!response.streamed()) {
          http::response<http::string_body> whole{static_cast<http::status>(response.status),
                                                  raw.version()};
          whole.set(http::field::content_type, response.content_type);
          for (const auto& [name, value] : response.headers) whole.set(name, value);
          whole.body() = std::move(response.body);
          whole.keep_alive(keep_alive);
          // Sets Content-Length from the body, so it has to come after the body is in place.
          whole.prepare_payload();
          co_await http::async_write(socket, whole, asio::use_awaitable);
        } else {
          // Only the header goes through the serializer; the chunks are written by hand so that
          // each event can be sent and delayed on its own.
          http::response<http::empty_body> head{static_cast<http::status>(response.status),
                                                raw.version()};
          head.set(http::field::content_type, response.content_type);
          for (const auto& [name, value] : response.headers) head.set(name, value);
          head.keep_alive(keep_alive);
          head.chunked(true);
          http::response_serializer<http::empty_body> serializer{head};
          co_await http::async_write_header(socket, serializer, asio::use_awaitable);
          for (std::size_t i = 0; i < response.events.size(); ++i) {
            // The first event follows the header directly, so four events have three pauses.
            if (i > 0) co_await pause(piece_delay);
            co_await asio::async_write(socket, http::make_chunk(asio::buffer(response.events[i])),
                                       asio::use_awaitable);
          }
          // The empty last chunk marks the end of the body; without it a client on a kept-open
          // connection would go on waiting.
          co_await asio::async_write(socket, http::make_chunk_last(), asio::use_awaitable);
        }
        if (!keep_alive) {
          boost::system::error_code ignored;
          socket.shutdown(tcp::socket::shutdown_send, ignored);
          co_return;
        }
      }
    } catch (const std::exception&) {
      // The client went away mid-answer; nothing to do.
    }
  }
};

// The constructor and destructor are defined here because unique_ptr needs the complete Impl.
FakeModelServer::FakeModelServer() : impl_(std::make_unique<Impl>()) {}
FakeModelServer::~FakeModelServer() = default;

std::uint16_t FakeModelServer::port() const noexcept {
  return impl_->port;
}

std::string FakeModelServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeModelServer::enqueue(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->script.push_back(std::move(reply));
}

void FakeModelServer::set_fallback(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(reply);
}

// Returns a copy made under the lock, so the caller can walk it while the server records more.
std::vector<RecordedRequest> FakeModelServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

std::vector<RecordedRequest> FakeModelServer::model_requests() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> calls;
  for (const auto& request : impl_->recorded)
    if (request.model_call) calls.push_back(request);
  return calls;
}

// Counts model calls since the server started, not since this call, and checks before sleeping, so
// calls that have already arrived satisfy it at once. On timeout it returns whether the count
// holds by then.
bool FakeModelServer::wait_for_model_requests(std::size_t count,
                                              std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->arrived.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::ranges::count_if(
               impl_->recorded, [](const auto& r) { return r.model_call; })) >= count;
  });
}

}  // namespace qb::test::fake
