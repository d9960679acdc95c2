#pragma once
// One plain HTTP/1.1 POST to the studio's loopback bridge. A request blocks
// its thread and holds one descriptor, its socket: every socket belongs to
// one shared context, never a context of its own.
// Each request asks to keep its connection; when the answer agrees (the
// bridge does so after a tool call), the client keeps that one connection
// for its next request, which then costs no connect. A kept connection is
// used again only while it is fresh and the bridge has not closed it.
// Connect failures are told apart from later ones: only the former prove
// that the request never reached the bridge.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qb::mcp {

struct HttpAnswer {
  int status = 0;
  std::string body;
  // Set when the body could not be read after the head arrived.
  std::optional<std::string> body_error;
};

struct HttpFailure {
  enum class Kind { Connect, Other } kind = Kind::Other;
  std::string message;
  // The process had no descriptor left for the socket: nothing was sent.
  bool out_of_descriptors = false;
};

// Told while a request waits on the bridge, so that its thread can hand
// other work on: `ready` is called once when `fd` has input meanwhile.
struct WhileWaiting {
  int fd = -1;
  std::function<void()> ready;
};

struct HttpClientOptions {
  // None: wait as long as the system does.
  std::optional<std::chrono::milliseconds> connect_timeout;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` as JSON to 127.0.0.1:`port` `path` with "Authorization:
  // Bearer <bearer>" (no such header when `bearer` is empty). The body of an
  // answer whose status is outside 200-299 is read only when
  // `read_error_bodies` is set. Within `time_limit` when given (the whole
  // exchange), else no time limit on the answer. `while_waiting`, when
  // given, is told of input on its descriptor while the request waits. Never
  // throws: a failure of the system (no descriptor, no memory) is a failure
  // to connect.
  struct Outcome {
    std::optional<HttpAnswer> answer;
    HttpFailure failure;
  };
  Outcome post(std::uint16_t port, std::string_view path, std::string_view bearer,
               std::string_view body, bool read_error_bodies = false,
               std::optional<std::chrono::milliseconds> time_limit = std::nullopt,
               WhileWaiting* while_waiting = nullptr) const;

 private:
  Outcome send(std::uint16_t port, std::string_view path, std::string_view bearer,
               std::string_view body, bool read_error_bodies,
               std::optional<std::chrono::milliseconds> time_limit,
               WhileWaiting* while_waiting) const;
  // One exchange on the kept connection given, or on a new one when null;
  // with `unanswered`, told whether the peer cannot have taken the request.
  struct Socket;
  Outcome send_on(Socket* kept, std::chrono::steady_clock::time_point started, std::uint16_t port,
                  std::string_view path, std::string_view bearer, std::string_view body,
                  bool read_error_bodies, std::optional<std::chrono::milliseconds> time_limit,
                  WhileWaiting* while_waiting, bool* unanswered = nullptr) const;

  HttpClientOptions options_;
  // The connection kept for the next request, when there is one.
  struct Kept;
  std::unique_ptr<Kept> kept_;
};

}  // namespace qb::mcp
