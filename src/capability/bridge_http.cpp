/*
 * Serves HTTP requests on one accepted connection, strictly one after another: read the head, pick
 * the route, read the body within its cap, answer in JSON. The proof and connect routes check or
 * prove the shared secret and then close, while an invoke finds its caller by bearer in the
 * state's table and runs a tool through the dispatcher. Only an answered invoke can leave the
 * connection open, and bytes already read past its body then start the next request. A deadline
 * covers each read phase by closing the socket, which the reading coroutine sees as an ended
 * stream.
 */
#include "capability/bridge_http.h"

// g++ 12 reports Asio's own frame deallocation in the larger coroutines of
// this file as a mismatched new/delete: a false positive of its inliner.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <limits>
#include <utility>
#include <vector>

#include "capability/dispatcher.h"
#include "capability/external_connect.h"
#include "core/decision_trace/decision_trace.h"
#include "core/mcp/connect.h"
#include "core/permission/permission_level.h"
#include "log/log.h"
#include "util/json/parse.h"
#include "util/json/write.h"
#include "util/text.h"

namespace qb::capability {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::capability";

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// A status not listed still gets a phrase, so the status line stays well formed.
std::string_view reason_text(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Error";
  }
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Closes the connection when the current phase overruns its limit. One wait
// runs at a time: arming and disarming only move the due time, so a request
// costs no timer operation of its own; the wait wakes at the due time it was
// started for and looks again then. Used on the connection's strand only,
// which the timer's handler runs on too; it holds the socket weakly, so a
// late expiry never touches a finished connection.
class Deadline {
 public:
  Deadline(asio::any_io_executor ex, std::weak_ptr<tcp::socket> socket)
      : state_(std::make_shared<State>(std::move(ex), std::move(socket))) {}
  // The timer's handler shares the state, so it can still run after this object is gone; it then
  // sees the cancellation error and returns.
  ~Deadline() { state_->timer.cancel(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Say a phase is armed at 0 s for 10 s, ends at 1 s, and the next is armed at 2 s for 10 s. The
  // running wait ends at 10 s, before the new due time of 12 s, so nothing is restarted; at 10 s
  // the handler finds the due time still ahead and waits on until 12 s.
  void arm(std::chrono::milliseconds limit) {
    State& s = *state_;
    s.due = Clock::now() + limit;
    if (s.waiting && s.timer.expiry() <= *s.due) return;
    // No wait runs, or it would wake too late: (re)start it.
    s.timer.expires_at(*s.due);
    // Moving the expiry cancelled the wait that was running; the new generation given here makes
    // that wait's handler step aside.
    wait(state_);
  }
  // The timer keeps running; if nothing is armed by the time it wakes, the handler finds no due
  // time and lets the wait end.
  void disarm() { state_->due.reset(); }
  bool expired() const { return state_->expired; }

 private:
  using Clock = asio::steady_timer::clock_type;
  struct State {
    State(asio::any_io_executor ex, std::weak_ptr<tcp::socket> s)
        : timer(std::move(ex)), socket(std::move(s)) {}
    asio::steady_timer timer;
    std::weak_ptr<tcp::socket> socket;
    std::optional<Clock::time_point> due;
    // Tells a handler whether its wait is still the current one; without it a cancelled handler
    // would clear the waiting flag of its successor.
    std::uint64_t generation = 0;
    bool waiting = false;
    bool expired = false;
  };

  static void wait(std::shared_ptr<State> state) {
    state->waiting = true;
    const std::uint64_t generation = ++state->generation;
    state->timer.async_wait([state, generation](boost::system::error_code ec) {
      // A wait started since has taken over.
      if (generation != state->generation) return;
      // Cleared before the checks below, so that after a quiet end the next arm knows it has to
      // start a wait.
      state->waiting = false;
      if (ec || !state->due) return;
      if (Clock::now() < *state->due) {
        state->timer.expires_at(*state->due);
        wait(state);
        return;
      }
      // Set once and not reset, since the socket is closed with it. It lets the body reader tell
      // an overrun from a client that stopped sending.
      state->expired = true;
      if (auto s = state->socket.lock()) {
        boost::system::error_code ignored;
        s->shutdown(tcp::socket::shutdown_both, ignored);
        s->close(ignored);
      }
    });
  }

  std::shared_ptr<State> state_;
};

// The next bytes, at most `want`; none at the end of the stream or on an error.
// The socket is non-blocking (BridgeConnection): what is already there is
// taken, and what fits is written, at once; only a read that has to wait, or
// the rest of a write, goes through the runtime, which would hand the
// coroutine to another of its threads on the way back.
bool would_block(const boost::system::error_code& ec) {
  // Both codes are asked for because a platform may give them different values.
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The next bytes, at most `want`; none at the end of the stream or on an error.
rt::Task<std::optional<std::string>> read_some(std::shared_ptr<tcp::socket> socket,
                                               std::size_t want) {
  // The chunk limit bounds the allocation even when the wanted size comes from a client's content
  // length.
  std::string chunk(std::min(want, kReadChunk), '\0');
  boost::system::error_code ec;
  std::size_t n = socket->read_some(asio::buffer(chunk), ec);
  if (would_block(ec))
    n = co_await socket->async_read_some(asio::buffer(chunk),
                                         asio::redirect_error(asio::use_awaitable, ec));
  // End of stream, a network error and a close by the deadline all look the same to the caller.
  if (ec || n == 0) co_return std::nullopt;
  chunk.resize(n);
  co_return chunk;
}

// The reply is taken by value because the coroutine's frame must keep the bytes alive while the
// write is suspended.
rt::Task<void> send_reply(std::shared_ptr<tcp::socket> socket, std::string reply) {
  boost::system::error_code ec;
  std::size_t done = socket->write_some(asio::buffer(reply), ec);
  if (ec && !would_block(ec)) co_return;
  // If 200 of 300 bytes went out at once, the remaining 100 are written from offset 200. When the
  // socket would block, nothing was taken and the whole reply goes this way.
  if (done < reply.size())
    co_await asio::async_write(*socket, asio::buffer(reply.data() + done, reply.size() - done),
                               asio::redirect_error(asio::use_awaitable, ec));
  // A failed write ends the connection silently.
}

// The reply is built, the body copied, before this returns.
rt::Task<void> write_reply(std::shared_ptr<tcp::socket> socket, int status, std::string_view body) {
  return send_reply(std::move(socket), bridge_reply(status, body));
}

// The binding a bearer selects: every binding is compared, in constant time.
struct Caller {
  std::string session_key;
  std::optional<std::string> project_id;
  std::optional<std::string> client;
  std::optional<std::string> project_path;
};

// The loop does not stop at a match, so its length does not depend on where the bearer sits in the
// table. The fields are copied out so that no pointer into the table outlives the call.
std::optional<Caller> authenticate(CapabilityState& state, std::string_view bearer) {
  return state.bearers.with([&](BearerTable& table) -> std::optional<Caller> {
    BearerBinding* matched = nullptr;
    const std::string* key = nullptr;
    for (auto& [session_key, binding] : table) {
      if (constant_time_equal(binding.bearer, bearer)) {
        matched = &binding;
        key = &session_key;
      }
    }
    if (matched == nullptr) return std::nullopt;
    // Only a matched bearer is stamped, so the stamp records accepted use.
    matched->last_used = next_use_stamp();
    return Caller{*key, matched->project_id, matched->client, matched->project_path};
  });
}

}  // namespace

// Answers without touching the last-used stamp, so asking does not count as use. The `|=` keeps
// comparing after a match.
bool bearer_is_known(CapabilityState& state, std::string_view bearer) {
  return state.bearers.with([&](BearerTable& table) {
    bool known = false;
    for (const auto& [session_key, binding] : table)
      known |= constant_time_equal(binding.bearer, bearer);
    return known;
  });
}

namespace {

std::string invoke_result_json(const CapabilityAnswer& answer) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("ok");
  w.boolean(answer.ok);
  w.key("result");
  w.value(answer.result);
  w.end_object();
  return out;
}

// The caller must have a client: it is read without a check, and the invoke route tests for it
// first.
void trace_external_call(const Caller& caller, const std::string& tool, bool ok) {
  boost::json::object call;
  call["client"] = *caller.client;
  call["ok"] = ok;
  if (caller.project_id) {
    call["project_id"] = *caller.project_id;
  } else {
    call["project_id"] = nullptr;
  }
  call["tool"] = tool;
  decision_trace::record_decision_trace("cli-tools-external-call", call);
  // A successful ping leaves a second record under its own name, without the ok field; this is why
  // the first call passes a copy.
  if (ok && tool == "ping") {
    call.erase("ok");
    decision_trace::record_decision_trace("cli-tools-external-call-ok", std::move(call));
  }
}

}  // namespace

// Accepts 16 to 128 lower-case hex digits and nothing else: 15 digits, or an upper-case A, give no
// nonce and so a 400.
std::optional<std::string> parse_proof_nonce(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* nonce = parsed->as_object().if_contains("nonce");
  if (nonce == nullptr || !nonce->is_string()) return std::nullopt;
  const std::string_view text = nonce->get_string();
  if (text.size() < 16 || text.size() > 128) return std::nullopt;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return std::string(text);
}

// Gives the offset where the blank line's marker starts, so the body begins four bytes later: for
// "GET / HTTP/1.1" followed by the marker that is 14, and the body starts at 18.
std::optional<std::size_t> find_head_end(std::string_view buffer) {
  if (buffer.size() < 4) return std::nullopt;
  const auto at = buffer.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

// A value that is not a plain number counts as zero, meaning no body: "+12" gives 12, while "12x",
// "-1" and an empty value give 0.
std::size_t parse_content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return 0;
  std::size_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    const std::size_t digit = static_cast<std::size_t>(c - '0');
    // Tested before multiplying, because the product itself could wrap. If the maximum were 255
    // and n were 25, digit 5 passes, as 250 / 10 is 25, and digit 6 does not, as 249 / 10 is 24.
    if (n > (std::numeric_limits<std::size_t>::max() - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

// Reads the method and path from the first line and three headers from the rest; the protocol
// version is not looked at. When a content length or connection header is repeated, the later one
// replaces the earlier.
RequestHead parse_request_head(std::string_view head) {
  RequestHead parsed;
  bool first = true;
  std::size_t start = 0;
  // The head comes without its closing line break, so the last line runs to the end of the text;
  // the start then moves past the size and ends the loop.
  while (start <= head.size()) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(start, end - start);
    start = end + 2;
    if (first) {
      first = false;
      std::size_t i = 0;
      // A missing token becomes an empty string, which matches no route and ends in a 404.
      for (std::string* token : {&parsed.method, &parsed.path}) {
        while (i < line.size() && is_ascii_space(line[i])) ++i;
        const std::size_t from = i;
        while (i < line.size() && !is_ascii_space(line[i])) ++i;
        *token = std::string(line.substr(from, i - from));
      }
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = ascii_lower(trim_white_space(line.substr(0, colon)));
    const std::string_view value = trim_white_space(line.substr(colon + 1));
    if (name == "authorization") {
      // The value is already trimmed, so a scheme with nothing after it has lost its space,
      // matches neither prefix and leaves the bearer unset.
      for (std::string_view scheme : {"Bearer ", "bearer "}) {
        if (value.starts_with(scheme)) {
          parsed.bearer = std::string(trim_white_space(value.substr(scheme.size())));
          break;
        }
      }
    } else if (name == "content-length") {
      parsed.content_length = parse_content_length(value);
    } else if (name == "connection") {
      // The header is a comma-separated list, and close wins: "keep-alive, close" does not keep
      // the connection.
      bool keep = false, close = false;
      for (std::size_t from = 0; from <= value.size();) {
        std::size_t comma = value.find(',', from);
        if (comma == std::string_view::npos) comma = value.size();
        const std::string token = ascii_lower(trim_white_space(value.substr(from, comma - from)));
        keep |= token == "keep-alive";
        close |= token == "close";
        from = comma + 1;
      }
      parsed.keep_alive = keep && !close;
    }
  }
  return parsed;
}

// The length counts the bytes of the body; on a kept connection it is what tells the client where
// this reply ends.
std::string bridge_reply(int status, std::string_view body, bool keep_alive) {
  std::string reply = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: "
      "{}\r\n\r\n",
      status, reason_text(status), body.size(), keep_alive ? "keep-alive" : "close");
  reply.append(body);
  return reply;
}

namespace {

// One connection across its requests.
struct BridgeConnection {
  explicit BridgeConnection(tcp::socket accepted)
      : socket(std::make_shared<tcp::socket>(std::move(accepted))),
        deadline(socket->get_executor(), socket) {
    boost::system::error_code ignored;
    // The direct reads and writes rely on this: on a blocking socket they would hold up the
    // runtime's thread instead of reporting that they would block.
    socket->non_blocking(true, ignored);
  }

  // Must stay declared before the deadline, whose initializer uses it.
  std::shared_ptr<tcp::socket> socket;
  Deadline deadline;
  // What arrived after the end of the last request.
  std::string buffer;
  // It holds one of the kept places while it waits for its next request.
  bool kept = false;
};

// Gives a kept connection's place back once its next request is in, or when
// it ends without one.
struct KeptPlace {
  // The exchange in release makes a second call harmless, so the explicit release and the
  // destructor can both run while the place is given back once.
  std::shared_ptr<KeptConnections> places;
  bool held = false;
  void release() {
    if (std::exchange(held, false)) places->release();
  }
  ~KeptPlace() { release(); }
};

enum class After { Close, Keep };

rt::Task<After> serve_request(std::shared_ptr<BridgeConnection> connection,
                              std::shared_ptr<CapabilityState> state, BridgeLimits limits,
                              std::shared_ptr<KeptConnections> kept) {
  const auto socket = connection->socket;
  Deadline& deadline = connection->deadline;
  // Takes over the place claimed at the end of the previous request; from here every way out of
  // this function gives it back.
  KeptPlace place{kept, std::exchange(connection->kept, false)};

  // The head; a kept connection's next one may have begun in the last read.
  deadline.arm(limits.head_deadline);
  // The deadline is already armed, so the time a kept connection sits idle counts against the
  // limit for its next head.
  std::string buffer = std::exchange(connection->buffer, {});
  buffer.reserve(kReadChunk);
  std::size_t head_end = 0;
  for (;;) {
    if (auto end = find_head_end(buffer)) {
      head_end = *end;
      break;
    }
    // Checked before each further read, so the buffer holds at most the limit plus one chunk.
    if (buffer.size() > kMaxHeadBytes) {
      deadline.disarm();
      co_await write_reply(socket, 400, kHeadersTooLargeBody);
      co_return After::Close;
    }
    auto got = co_await read_some(socket, kReadChunk);
    if (!got) co_return After::Close;
    buffer.append(*got);
  }
  deadline.disarm();
  // Given back before the request is worked on, so a long tool call does not occupy a place meant
  // for idle connections.
  place.release();
  RequestHead head = parse_request_head(std::string_view(buffer).substr(0, head_end));
  // Bytes that came in with the head are the start of the body and may reach into a following
  // request.
  std::string body = buffer.substr(head_end + 4);
  buffer.clear();
  buffer.shrink_to_fit();

  const bool post = equals_ascii_nocase(head.method, "POST");
  const bool is_connect = post && head.path == "/connect";
  const bool is_invoke = post && head.path == "/invoke";
  const bool is_proof = post && head.path == mcp::kConnectProofPath;
  // An unknown route is answered without reading its body; closing the connection disposes of
  // whatever the client still sends.
  if (!is_connect && !is_invoke && !is_proof) {
    co_await write_reply(socket, 404, kNotFoundBody);
    co_return After::Close;
  }

  // The body, up to the content length, within the body deadline; `cap` is
  // the most the route takes.
  auto read_body = [&](std::size_t cap) -> rt::Task<bool> {
    // This coroutine refers to locals of the enclosing one, so each call has to be awaited while
    // they live. With the whole body already in, no deadline is armed.
    if (body.size() >= head.content_length) co_return true;
    deadline.arm(limits.body_deadline);
    while (body.size() < head.content_length && body.size() <= cap) {
      // Asks for no more than is missing, so bytes of a later request can only have come in with
      // the head.
      auto got = co_await read_some(socket, head.content_length - body.size());
      if (!got) break;
      body.append(*got);
    }
    deadline.disarm();
    // False means the deadline passed. A client that closes early still gives true, and its short
    // body goes on to the parser.
    co_return !deadline.expired();
  };

  if (is_proof) {
    // Anyone on this machine may ask: the answer proves the secret is held
    // here without giving away anything that would let one connect.
    const auto secret = state->connect_secret.get();
    if (!secret) {
      co_await write_reply(socket, 401, kConnectUnauthorizedBody);
      co_return After::Close;
    }
    // The declared length is refused before reading; the second size check below covers bytes that
    // arrived along with the head.
    if (head.content_length > kMaxProofBody) {
      co_await write_reply(socket, 400, kConnectBodyTooLargeBody);
      co_return After::Close;
    }
    if (!co_await read_body(kMaxProofBody)) co_return After::Close;
    if (body.size() > kMaxProofBody) {
      co_await write_reply(socket, 400, kConnectBodyTooLargeBody);
      co_return After::Close;
    }
    // Cuts off what lies past the declared length, so the parser sees this body alone.
    if (body.size() > head.content_length) body.resize(head.content_length);
    const auto nonce = parse_proof_nonce(body);
    if (!nonce) {
      co_await write_reply(socket, 400, kBadRequestBody);
      co_return After::Close;
    }
    const auto proof = mcp::connect_proof(*secret, *nonce);
    if (!proof) {
      QB_ERROR(kTarget, "capability bridge: the connect proof could not be computed",
               {"error", proof.error().context()});
      co_await write_reply(socket, 500, kInternalErrorBody);
      co_return After::Close;
    }
    std::string reply;
    json::Writer w(reply);
    w.begin_object();
    w.key("proof");
    w.string(*proof);
    w.end_object();
    co_await write_reply(socket, 200, reply);
    co_return After::Close;
  }

  if (is_connect) {
    const auto secret = state->connect_secret.get();
    // A missing header, an unset secret and a wrong bearer get the same answer. The order matters
    // too: both values must exist before they are compared.
    if (!head.bearer || !secret || !constant_time_equal(*head.bearer, *secret)) {
      co_await write_reply(socket, 401, kConnectUnauthorizedBody);
      co_return After::Close;
    }
    if (head.content_length > kMaxConnectBody || body.size() > kMaxConnectBody) {
      co_await write_reply(socket, 400, kConnectBodyTooLargeBody);
      co_return After::Close;
    }
    if (!co_await read_body(kMaxConnectBody)) co_return After::Close;
    if (body.size() > kMaxConnectBody) {
      co_await write_reply(socket, 400, kConnectBodyTooLargeBody);
      co_return After::Close;
    }
    if (body.size() > head.content_length) body.resize(head.content_length);
    auto request = parse_connect_request(body);
    if (!request) {
      co_await write_reply(socket, 400, kBadRequestBody);
      co_return After::Close;
    }
    auto bearer =
        co_await bind_external_launcher(state, std::move(request->cwd), std::move(request->client));
    // Answered with 200, so the client learns of the refusal from the body and not from the
    // status.
    if (!bearer) {
      co_await write_reply(socket, 200, kNotAProjectBody);
      co_return After::Close;
    }
    std::string reply;
    json::Writer w(reply);
    w.begin_object();
    w.key("bearer");
    w.string(*bearer);
    w.key("ok");
    w.boolean(true);
    w.end_object();
    co_await write_reply(socket, 200, reply);
    co_return After::Close;
  }

  // POST /invoke
  std::optional<Caller> caller;
  // The caller is identified before the body is read, so a request without a known bearer is
  // refused on its head alone.
  if (head.bearer) caller = authenticate(*state, *head.bearer);
  if (!caller) {
    co_await write_reply(socket, 401, kInvokeUnauthorizedBody);
    co_return After::Close;
  }
  if (head.content_length > limits.max_invoke_body) {
    co_await write_reply(socket, 400, kInvokeBodyTooLargeBody);
    co_return After::Close;
  }
  if (!co_await read_body(limits.max_invoke_body)) co_return After::Close;
  std::string next_request;
  if (body.size() > head.content_length) {
    // With a content length of 20 and 35 bytes in hand, the first 20 are this body and the other
    // 15 open the next request.
    next_request = body.substr(head.content_length);
    body.resize(head.content_length);
  }

  // A body that is not JSON or not an object is not refused here: the call goes to the dispatcher
  // with its tool name and arguments left at their defaults.
  boost::json::value request = nullptr;
  if (auto parsed = json::parse(body)) request = std::move(*parsed);
  body.clear();
  CapabilityCall call;
  if (const auto* object = request.if_object()) {
    if (const auto* tool = object->if_contains("tool"); tool && tool->is_string())
      call.tool = std::string(tool->get_string());
    if (const auto* args = object->if_contains("args")) call.args = *args;
  }
  auto app = state->app_handle.get();
  // The default stands unless there is both an app handle and a project to ask about. The level is
  // fetched for each invoke, not remembered with the bearer.
  call.permission_level = std::string(agents::kDefaultPermissionLevel);
  if (app && caller->project_id) {
    std::string level = co_await agents::fetch_permission_level(app, *caller->project_id);
    call.permission_level = std::move(level);
  }
  call.state = state;
  call.bearer = std::move(*head.bearer);
  // Copied from the caller, not moved, because the trace after the dispatch still reads these
  // fields.
  call.project_id = caller->project_id;
  call.session_key = caller->session_key;
  call.client = caller->client;
  call.project_path = caller->project_path;
  // Copied out because the call is moved into the dispatcher and the trace needs the name
  // afterwards.
  const std::string tool = call.tool;

  CapabilityAnswer answer = co_await dispatch_capability_tool(std::move(call));

  if (caller->client) trace_external_call(*caller, tool, answer.ok);
  std::string reply;
  // Turning the result into JSON may throw; caught here, the client still gets a reply, and the
  // trace above has already recorded the tool's own outcome.
  try {
    reply = invoke_result_json(answer);
  } catch (const std::exception&) {
    reply = std::string(kEncodeBody);
  }
  // The place is asked for last, so none is taken for a client that did not want to be kept.
  // Without a counter of places, or with none free, the reply announces the close.
  const bool keep = head.keep_alive && kept && kept->try_keep();
  co_await send_reply(socket, bridge_reply(200, reply, keep));
  if (!keep) co_return After::Close;
  // Only a kept connection carries the surplus bytes over; on a close they are dropped.
  connection->buffer = std::move(next_request);
  // Hands the claimed place to the next round, whose guard picks it up and gives it back.
  connection->kept = true;
  co_return After::Keep;
}

}  // namespace

rt::Task<void> serve_bridge_connection(tcp::socket accepted, std::shared_ptr<CapabilityState> state,
                                       BridgeLimits limits, std::shared_ptr<KeptConnections> kept) {
  auto connection = std::make_shared<BridgeConnection>(std::move(accepted));
  // The loop waits for each request to finish, so the buffer and deadline have one user at a time.
  // Once it ends, the connection is released, which cancels the timer and closes the socket.
  while (co_await serve_request(connection, state, limits, kept) == After::Keep) {
  }
}

}  // namespace qb::capability
