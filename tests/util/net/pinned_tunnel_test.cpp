// The tunnel through real sockets: a client speaking HTTP proxy requests to
// it, and a server on another loopback address standing for the checked
// host. The host's name resolves nowhere, so only the pin can reach it.

#include "util/net/pinned_tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/scripted_http_server.h"
#include "util/rt/task.h"

namespace qb::net {
namespace {

constexpr const char* kHost = "api.provider.test";
constexpr const char* kUpstreamAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A blocking client on 127.0.0.1; every read gives up after 10 s.
class TunnelClient {
 public:
  // A failed connect is only recorded, because gtest's ASSERT_ macros cannot be used in a
  // constructor; a test has to ask connected().
  explicit TunnelClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~TunnelClient() { ::close(fd_); }
  TunnelClient(const TunnelClient&) = delete;
  TunnelClient& operator=(const TunnelClient&) = delete;

  bool connected() const { return connected_; }
  // The whole limit goes into the microseconds field, so it must be above zero, which would mean
  // no limit, and below one second: 300 ms becomes {0, 300000}.
  void set_read_limit(std::chrono::milliseconds limit) const {
    timeval t{0, static_cast<suseconds_t>(limit.count() * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
  void close_now() {
    ::close(fd_);
    // Keeps the destructor from closing the same number again, which by then may belong to another
    // socket.
    fd_ = -1;
  }
  // A failed ASSERT_ ends only this helper, not the test that called it. MSG_NOSIGNAL makes a send
  // to a closed peer return an error instead of raising SIGPIPE.
  void send(const std::string& text) const {
    ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // Up to and with the first blank line, or what came before the close.
  std::string read_head() const {
    std::string got;
    // One byte is taken at a time so that nothing after the blank line is consumed; those bytes
    // stay in the socket for read_to_close().
    char c = 0;
    while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) got += c;
    return got;
  }
  // Everything until the other side closes.
  std::string read_to_close() const {
    std::string got;
    char buf[4096];
    // A close gives 0 and an error or the read limit gives -1; both end the loop, and the caller
    // gets what came before.
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Listens and never accepts.
class SilentListener {
 public:
  // Port 0 is bound, so the kernel picks a free one and getsockname() tells which. The kernel
  // completes handshakes for a listening socket by itself, so a client's connect succeeds although
  // nobody accepts it.
  explicit SilentListener(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::string tunnel_secret(const PinnedTunnel& tunnel) {
  const std::string url = tunnel.proxy_url();
  const auto colon = url.find(':', std::string("http://").size());
  return url.substr(colon + 1, url.find('@') - colon - 1);
}

// Base64 gives four characters for each three bytes begun, and EVP_EncodeBlock adds a closing NUL
// that it does not count. For the 42 bytes of "quillbark:" and a 32-character secret that is 4 *
// 14 + 1 = 57 bytes of room, cut back to 56.
std::string basic_credentials(const std::string& user_and_secret) {
  std::string out(4 * ((user_and_secret.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(user_and_secret.data()),
                                static_cast<int>(user_and_secret.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

// With no line end in the text, find() gives npos and the whole text comes back, so an unanswered
// client shows up as an empty status line.
std::string status_line(const std::string& head) {
  return head.substr(0, head.find("\r\n"));
}

// Sends one request per fresh connection through a single tunnel. Missing or wrong credentials get
// 407; with the right ones, anything but a CONNECT to the pinned name and port gets 403.
TEST(PinnedTunnel, TunnelsOnlyToItsPinnedHostAndOnlyForItsOwnSecret) {
  rt::Runtime rt(2);
  test::ScriptedHttpServer upstream({kUpstreamAnswer}, false, "127.0.0.3");
  const std::string port = std::to_string(upstream.port());
  auto tunnel =
      PinnedTunnel::open({.host = kHost, .port = upstream.port(), .addresses = {"127.0.0.3"}});
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  // Position 0 means that the URL starts with this text; tunnel_secret() relies on that shape.
  EXPECT_EQ((*tunnel)->proxy_url().find("http://quillbark:"), 0u);
  const std::string own = basic_credentials("quillbark:" + tunnel_secret(**tunnel));

  struct Case {
    const char* name;
    std::string request_line;
    std::optional<std::string> credentials;
    std::string status;
  };
  // The name is compared without regard to case. The pinned address itself is refused as a target:
  // a client has to ask for the name, and the tunnel alone turns it into an address.
  const std::vector<Case> cases = {
      {"the pinned host", "CONNECT api.provider.test:" + port, own,
       "HTTP/1.1 200 Connection established"},
      {"its name in other case", "CONNECT API.Provider.Test:" + port, own,
       "HTTP/1.1 200 Connection established"},
      {"no secret", "CONNECT api.provider.test:" + port, std::nullopt,
       "HTTP/1.1 407 Proxy Authentication Required"},
      {"another secret", "CONNECT api.provider.test:" + port,
       basic_credentials("quillbark:0123456789abcdef0123456789abcdef"),
       "HTTP/1.1 407 Proxy Authentication Required"},
      {"another host", "CONNECT metadata.google.internal:" + port, own, "HTTP/1.1 403 Forbidden"},
      {"an address", "CONNECT 127.0.0.3:" + port, own, "HTTP/1.1 403 Forbidden"},
      {"another port", "CONNECT api.provider.test:" + std::to_string(upstream.port() + 1), own,
       "HTTP/1.1 403 Forbidden"},
      {"a request to forward", "GET http://api.provider.test:" + port + "/v1", own,
       "HTTP/1.1 403 Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by all cases and its list of requests grows, so each case is judged by
    // the change from this count.
    const std::size_t reached_before = upstream.requests().size();
    TunnelClient client((*tunnel)->port());
    ASSERT_TRUE(client.connected());
    // The Host header names the pinned host in every case, so a 403 can only come from the request
    // line.
    std::string head = c.request_line + " HTTP/1.1\r\nHost: api.provider.test:" + port + "\r\n";
    if (c.credentials) head += "Proxy-Authorization: " + *c.credentials + "\r\n";
    client.send(head + "\r\n");
    EXPECT_EQ(status_line(client.read_head()), c.status);
    if (c.status.find(" 200 ") != std::string::npos) {
      // The tunnel carries the program's own bytes to the pinned address.
      client.send("GET /v1/models HTTP/1.1\r\nHost: api.provider.test\r\n\r\n");
      EXPECT_EQ(client.read_to_close(), kUpstreamAnswer);
      // Taken only after the answer was read to its end; any earlier the server might not yet have
      // seen the request.
      const auto reached = upstream.requests();
      ASSERT_EQ(reached.size(), reached_before + 1);
      // The first 18 bytes hold the method, the path and the start of the version, enough to show
      // that the program's own request arrived and not the CONNECT.
      EXPECT_EQ(reached.back().substr(0, 18), "GET /v1/models HTT");
    } else {
      // A refusal is a head alone, followed by a close, and the server must not have been reached
      // at all.
      EXPECT_EQ(client.read_to_close(), "");
      EXPECT_EQ(upstream.requests().size(), reached_before);
    }
  }
}

TEST(PinnedTunnel, TriesEachPinnedAddressInOrderAndTellsWhenNoneTakesIt) {
  rt::Runtime rt(2);
  // Linux treats the whole 127 range as local, so a connect to one of its addresses where nothing
  // listens is refused at once, and the next address is tried without waiting for a timeout.
  test::ScriptedHttpServer upstream({kUpstreamAnswer}, false, "127.0.0.3");
  struct Case {
    const char* name;
    std::vector<std::string> addresses;
    std::string status;
  };
  // Nothing listens at 127.0.0.4 and 127.0.0.5 on the upstream's port.
  const std::vector<Case> cases = {
      {"the first refuses, the second takes it",
       {"127.0.0.4", "127.0.0.3"},
       "HTTP/1.1 200 Connection established"},
      {"none takes it", {"127.0.0.4", "127.0.0.5"}, "HTTP/1.1 502 Bad Gateway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The address list is fixed when the tunnel is opened, so each case opens its own, and the
    // credentials below are read from that one.
    auto tunnel =
        PinnedTunnel::open({.host = kHost, .port = upstream.port(), .addresses = c.addresses});
    ASSERT_TRUE(tunnel) << tunnel.error().message();
    TunnelClient client((*tunnel)->port());
    client.send("CONNECT api.provider.test:" + std::to_string(upstream.port()) +
                " HTTP/1.1\r\nProxy-Authorization: " +
                basic_credentials("quillbark:" + tunnel_secret(**tunnel)) + "\r\n\r\n");
    EXPECT_EQ(status_line(client.read_head()), c.status);
  }
  // With no address to pin, open() has to fail; it must not fall back to looking the name up.
  auto none = PinnedTunnel::open({.host = kHost, .port = 443, .addresses = {}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "No address was given for 'api.provider.test'. Nothing was opened.");
}

// The limits are set small so that each can be reached quickly: 256 bytes for a request head and
// 300 ms for it to arrive. The blocks close each refused client before the next one connects.
TEST(PinnedTunnel, ALongSlowOrSurplusRequestIsRefusedAndDroppingItEndsItsTunnels) {
  rt::Runtime rt(2);
  // Connections wait in its backlog: a tunnel to it stays open and quiet.
  SilentListener upstream("127.0.0.3");
  auto tunnel =
      PinnedTunnel::open({.host = kHost, .port = upstream.port(), .addresses = {"127.0.0.3"}},
                         {.max_tunnels = 2,
                          .max_head_bytes = 256,
                          .head_time = std::chrono::milliseconds(300),
                          .connect_time = std::chrono::milliseconds(2000)});
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  {
    TunnelClient client((*tunnel)->port());
    // The padding alone passes the 256 bytes. The request also lacks credentials and names another
    // port, so the 431 shows that size is judged before either.
    client.send("CONNECT api.provider.test:443 HTTP/1.1\r\nX-Pad: " + std::string(300, 'x') +
                "\r\n\r\n");
    EXPECT_EQ(status_line(client.read_head()), "HTTP/1.1 431 Request Header Fields Too Large");
  }
  {
    // A head that never ends is dropped at its limit, unanswered.
    TunnelClient client((*tunnel)->port());
    // No blank line follows, so the head stays unfinished until the 300 ms are over. The client
    // would wait 10 s, so the close comes from the tunnel.
    client.send("CONNECT api.provider.test:443 HTTP/1.1\r\n");
    EXPECT_EQ(client.read_to_close(), "");
  }

  const std::string connect = "CONNECT api.provider.test:" + std::to_string(upstream.port()) +
                              " HTTP/1.1\r\nProxy-Authorization: " +
                              basic_credentials("quillbark:" + tunnel_secret(**tunnel)) +
                              "\r\n\r\n";
  TunnelClient open_one((*tunnel)->port());
  open_one.send(connect);
  ASSERT_EQ(status_line(open_one.read_head()), "HTTP/1.1 200 Connection established");
  // The two refused connections no longer count; only the established one does.
  EXPECT_EQ((*tunnel)->open_tunnels(), 1u);

  // This resets the pointer held inside the result: the tunnel object is gone while open_one is
  // still connected, and *tunnel must not be followed after this. The client then has to see its
  // connection end.
  tunnel->reset();
  EXPECT_EQ(open_one.read_to_close(), "");
}

// The head time is a full minute, so the silent clients are not dropped for slowness while the
// test runs. The order of connecting matters: the two that hold the places must come before the
// flood.
TEST(PinnedTunnel, AFloodOfLocalConnectionsWaitsInTheBacklogUntilAPlaceIsGivenBack) {
  rt::Runtime rt(2);
  test::ScriptedHttpServer upstream({kUpstreamAnswer}, false, "127.0.0.3");
  auto tunnel =
      PinnedTunnel::open({.host = kHost, .port = upstream.port(), .addresses = {"127.0.0.3"}},
                         {.max_tunnels = 2,
                          .max_head_bytes = 256,
                          .head_time = std::chrono::milliseconds(60'000),
                          .connect_time = std::chrono::milliseconds(2000)});
  ASSERT_TRUE(tunnel) << tunnel.error().message();
  // Any local user can connect: two that never send their request hold both places.
  TunnelClient first((*tunnel)->port());
  TunnelClient second((*tunnel)->port());
  // Held by pointer because a TunnelClient can be neither copied nor moved, which a growing vector
  // would need.
  std::vector<std::unique_ptr<TunnelClient>> flood;
  for (int i = 0; i < 50; ++i)
    flood.push_back(std::make_unique<TunnelClient>((*tunnel)->port()));
  // None of the flood is accepted (and so answered) while both are held.
  for (const auto& client : flood) ASSERT_TRUE(client->connected());
  // The kernel completes a connect before anyone accepts it, so being connected does not show that
  // a client was taken; silence has to show that it was not. The shorter limit makes that silence
  // cost 300 ms instead of 10 s.
  flood.back()->set_read_limit(std::chrono::milliseconds(300));
  EXPECT_EQ(flood.back()->read_head(), "");
  // Closes all but the oldest of the flood, which stands first in the queue and is the one to be
  // served next.
  flood.resize(1);

  // A place given back takes the next in the backlog, which gets its tunnel.
  first.close_now();
  // `second` still holds its place, so an answer can come only through the one that `first` gave
  // up. The request waits in the socket until the connection is accepted.
  flood.front()->send("CONNECT api.provider.test:" + std::to_string(upstream.port()) +
                      " HTTP/1.1\r\nProxy-Authorization: " +
                      basic_credentials("quillbark:" + tunnel_secret(**tunnel)) + "\r\n\r\n");
  EXPECT_EQ(status_line(flood.front()->read_head()), "HTTP/1.1 200 Connection established");
}

}  // namespace
}  // namespace qb::net
