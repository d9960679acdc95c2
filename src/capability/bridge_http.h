#pragma once
// The bridge's wire protocol: a small HTTP/1.1 server on loopback that knows
// two requests, POST /connect (the connect secret and a folder traded for a
// bearer) and POST /invoke (one tool call on behalf of a bearer). One request
// per connection; the reply always carries a JSON body and closes it. The one
// exception is a tool call answered 200 whose request asked to keep the
// connection ("Connection: keep-alive"): its reply says "Connection:
// keep-alive" and the connection waits for the caller's next request, so a
// tool server's calls do not each pay for a new connection.
//
// Beyond the protocol itself a connection has limits, so that a peer cannot
// hold the bridge: the head must arrive within 10 s and a body within 30 s,
// and an /invoke body above 8 MiB is refused. The dispatch itself has no time
// limit (a prompt may wait for the user, some tools take minutes). A kept
// connection's next head has the same 10 s from the previous reply, and at
// most 64 connections are kept at once, so kept ones never crowd out new
// peers.

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capability/capability_state.h"
#include "util/rt/runtime.h"

namespace qb::capability {

inline constexpr std::size_t kMaxHeadBytes = 65536;
inline constexpr std::size_t kMaxConnectBody = 8192;
inline constexpr std::size_t kMaxProofBody = 1024;
inline constexpr std::size_t kReadChunk = 2048;

inline constexpr std::string_view kHeadersTooLargeBody =
    R"({"ok":false,"result":{"error":"headers_too_large"}})";
inline constexpr std::string_view kNotFoundBody = R"({"ok":false,"result":{"error":"not_found"}})";
inline constexpr std::string_view kInvokeUnauthorizedBody =
    R"({"ok":false,"result":{"error":"unauthorized"}})";
inline constexpr std::string_view kInvokeBodyTooLargeBody =
    R"({"ok":false,"result":{"error":"body_too_large"}})";
inline constexpr std::string_view kEncodeBody = R"({"ok":false,"result":{"error":"encode"}})";
inline constexpr std::string_view kConnectUnauthorizedBody =
    R"({"ok":false,"error":"unauthorized"})";
inline constexpr std::string_view kConnectBodyTooLargeBody =
    R"({"ok":false,"error":"body_too_large"})";
inline constexpr std::string_view kBadRequestBody = R"({"ok":false,"error":"bad_request"})";
inline constexpr std::string_view kNotAProjectBody = R"({"ok":false,"error":"not_a_project"})";
inline constexpr std::string_view kInternalErrorBody = R"({"ok":false,"error":"internal"})";

struct BridgeLimits {
  std::chrono::milliseconds head_deadline{10'000};
  std::chrono::milliseconds body_deadline{30'000};
  std::size_t max_invoke_body = 8 * 1024 * 1024;
  std::size_t max_connections = 512;
  std::size_t max_kept = 64;
};

// How many connections wait for a next request; shared by a listener's
// connections.
class KeptConnections {
 public:
  explicit KeptConnections(std::size_t limit) : limit_(limit) {}
  // Takes a place for one more kept connection; false at the limit.
  bool try_keep() {
    if (count_.fetch_add(1) < limit_) return true;
    count_.fetch_sub(1);
    return false;
  }
  void release() { count_.fetch_sub(1); }

 private:
  std::size_t limit_;
  std::atomic<std::size_t> count_{0};
};

struct RequestHead {
  std::string method;
  std::string path;
  std::optional<std::string> bearer;
  std::size_t content_length = 0;
  // A `connection` header named "keep-alive" (and not "close").
  bool keep_alive = false;
};

// The nonce of a proof request {"nonce": <16 to 128 hex digits>}, or none.
std::optional<std::string> parse_proof_nonce(std::string_view body);

// The offset of the first CR LF CR LF, if any.
std::optional<std::size_t> find_head_end(std::string_view buffer);
// The request line and the two headers that matter; the head without its
// final blank line or with it.
RequestHead parse_request_head(std::string_view head);
// An unsigned decimal with an optional "+", or 0.
std::size_t parse_content_length(std::string_view value);

// The whole reply: status line, the three headers, the body.
std::string bridge_reply(int status, std::string_view body, bool keep_alive = false);

// Whether a bearer the studio gave out is live; nothing is marked as used.
bool bearer_is_known(CapabilityState& state, std::string_view bearer);

// Serves one accepted connection to its end: one request, or the requests of
// a connection kept with `kept`'s places.
rt::Task<void> serve_bridge_connection(boost::asio::ip::tcp::socket socket,
                                       std::shared_ptr<CapabilityState> state, BridgeLimits limits,
                                       std::shared_ptr<KeptConnections> kept);

}  // namespace qb::capability
