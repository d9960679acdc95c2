#pragma once
// The HTTP client for streamed answers (server-sent events and the like), on
// libcurl: HTTP/2 where the server offers it, proxies from the environment
// the program started with (environment_proxy.h), TLS against the system
// trust store, no redirects followed (a request that carries a key must not
// be sent on to another host).
//
//   CO_ASSIGN_OR_RETURN(auto response, co_await http::send_streaming(std::move(request)));
//   if (response->status() / 100 != 2) ...           // the body is never read then
//   for (;;) {
//     http::BodyPiece piece = co_await response->next();
//     if (piece.kind != http::BodyPiece::Kind::Data) break;   // End or Error
//     consume(piece.data);
//   }
//
// The transfer runs on a blocking thread and hands its pieces over; it waits
// while more than `max_buffered_bytes` are received but not taken, and it is
// abandoned when no byte arrives within `idle_limit`. Dropping the response
// stops the transfer.
//
// A consumer that only turns each piece into something else (a parser) takes
// the body on the transfer's own thread instead, so that no piece crosses
// threads and it hands on only what it made of them:
//
//   response->deliver_to(sink);              // sink->data(piece) ..., then sink->end(...)
//   co_await response->finished();           // the idle limit still holds

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace qb::http {

// A host name the request connects to at these addresses without a lookup of
// its own, so it reaches what a check before it judged. The name is matched
// as written in the URL (percent escapes decoded, case ignored).
struct PinnedHost {
  std::string host;
  std::uint16_t port = 443;
  // Numeric, IPv4 or IPv6 (without brackets); at least one.
  std::vector<std::string> addresses;

  bool operator==(const PinnedHost&) const = default;
};

struct StreamRequest {
  std::string method = "POST";
  std::string url{};
  // Sent in this order after the ones the client adds itself (Host and the like).
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::chrono::milliseconds connect_timeout{30'000};
  // No byte for this long, before the head or between body pieces, ends the transfer.
  std::chrono::milliseconds idle_limit{120'000};
  std::size_t max_buffered_bytes = 1 << 20;
  std::vector<PinnedHost> pinned_hosts{};
};

struct BodyPiece {
  enum class Kind { Data, End, Error };
  Kind kind = Kind::End;
  // The bytes for Data, the failure's text for Error.
  std::string data{};
};

// Takes a body on the transfer's thread, in place of next().
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The next piece of the body; false stops the transfer. May wait (the
  // thread is a blocking one), which holds the transfer back meanwhile.
  virtual bool data(std::string_view piece) = 0;
  // Once, after the last piece: End, or Error with the failure's text (also
  // when data() stopped the transfer or the response was dropped).
  virtual void end(BodyPiece::Kind kind, std::string_view why) = 0;
};

class StreamingResponse {
 public:
  struct Transfer;
  explicit StreamingResponse(std::shared_ptr<Transfer> transfer, int status);
  StreamingResponse(const StreamingResponse&) = delete;
  StreamingResponse& operator=(const StreamingResponse&) = delete;
  ~StreamingResponse();

  int status() const noexcept { return status_; }
  // The next piece of the body. After End or Error there is nothing more.
  // Cancellable (the transfer goes on until the response is dropped).
  boost::asio::awaitable<BodyPiece> next();
  // The whole body goes to `sink` instead, on the transfer's thread; next()
  // is not used then. Call it at most once, before any next().
  void deliver_to(std::shared_ptr<BodySink> sink);
  // After deliver_to: none once sink->end() has returned. When no byte
  // arrives within the idle limit (while the sink is not busy with a piece)
  // the transfer is stopped and the failure's text returned at once; the
  // sink's end then follows on the transfer's thread. Cancellable (the
  // transfer goes on until the response is dropped).
  boost::asio::awaitable<std::optional<std::string>> finished();
  // Stops the transfer; what was already received can still be taken.
  void abort();

 private:
  std::shared_ptr<Transfer> transfer_;
  int status_ = 0;
};

// Sends the request and waits for the response head. Any status is a
// response; a failure to connect, send or receive the head, or a header that
// HTTP does not allow, is an Error whose context says why (kind Timeout when
// the idle limit passed). Cancelling the wait stops the transfer.
boost::asio::awaitable<Result<std::unique_ptr<StreamingResponse>>> send_streaming(
    StreamRequest request);

// True for a header name of token characters and a value without control
// characters other than tab.
bool valid_header(std::string_view name, std::string_view value);

}  // namespace qb::http
