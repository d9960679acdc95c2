/*
 * Runs a real capability bridge on loopback and talks to it over raw sockets, so replies are
 * compared byte for byte, headers included. The fixture starts the bridge with short deadlines,
 * mints a session bearer and reads the connect secret; /connect trades that secret for an external
 * bearer, and /invoke accepts either kind of bearer. Most helpers read until the bridge closes the
 * connection, while the keep-alive tests read a known number of bytes. The last test needs no
 * bridge and checks how a working folder is matched to a project.
 */
#include "capability/bridge_http.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <fstream>
#include <iterator>

#include "capability/bridge_server.h"
#include "capability/external_connect.h"
#include "capability_fixture.h"
#include "core/mcp/connect.h"
#include "support/log_capture.h"
#include "util/process/process_identity.h"
#include "version.h"

namespace qb::capability {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Builds the complete reply expected from the bridge, with the header order fixed. The length is
// taken from the body: {"ok":true} gives "Content-Length: 11". The close header is part of it, so
// a kept connection needs kept_reply instead.
std::string reply(int status, std::string_view reason, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The version comes from the program's own constant, so a new release does not break the
// comparisons.
std::string ping_reply() {
  return reply(
      200, "OK",
      std::string(R"({"ok":true,"result":{"pong":true,"version":")") + kProgramVersion + R"("}})");
}

class BridgeTest : public test_support::CapabilityFixture {
 protected:
  void SetUp() override {
    CapabilityFixture::SetUp();
    BridgeStartOptions options;
    // The handoff file goes below the test's temporary folder, so a run does not touch the one in
    // the user's own folders.
    options.handoff_place = [this]() -> Result<HandoffPlace> {
      return HandoffPlace{tmp_ / "local/Quillbark/run", {tmp_.path()}};
    };
    // Short limits keep the stalled-connection tests quick. They still have to leave time for a
    // whole request sent one byte at a time.
    options.limits.head_deadline = 300ms;
    options.limits.body_deadline = 300ms;
    options.host = host_;
    auto started = start_capability_bridge(state_, managed_, options);
    // A fatal failure here ends SetUp before bridge_ is assigned, which is why TearDown checks the
    // pointer.
    ASSERT_TRUE(started) << started.error().message();
    bridge_ = *started;
    bearer_ = state_->mint_session_bearer("session-1", std::nullopt);
    // The secret is dereferenced without a check, so it must have been set by the time the bridge
    // has started.
    secret_ = *state_->connect_secret.get();
  }
  void TearDown() override {
    // The pointer is also null after a test has moved the bridge out to drop it itself.
    if (bridge_) bridge_->stop();
  }

  // Sends the bytes (one per write when asked) and reads the reply to the end.
  std::string exchange(std::string_view request, bool byte_by_byte = false) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address_v4("127.0.0.1"), bridge_->port()});
    // Without this the system may join the small writes into larger packets, and the byte-by-byte
    // mode would no longer test many small reads.
    socket.set_option(tcp::no_delay(true));
    // Errors are left unchecked on purpose of the return value: the bridge may refuse and close
    // while the request is still being written, and the callers judge only the text that came
    // back.
    boost::system::error_code ec;
    if (byte_by_byte) {
      for (char c : request) asio::write(socket, asio::buffer(&c, 1), ec);
    } else {
      asio::write(socket, asio::buffer(request), ec);
    }
    std::string out;
    // This ends when the bridge closes. On a connection that is kept open it would return only
    // once the bridge gives up waiting for the next request.
    asio::read(socket, asio::dynamic_buffer(out), ec);
    return out;
  }
  std::string invoke(std::string_view body, std::string_view bearer) {
    return exchange("POST /invoke HTTP/1.1\r\nAuthorization: Bearer " + std::string(bearer) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    std::string(body));
  }
  // The extra text lands directly before the blank line that ends the head, so each header in it
  // must end with its own line break.
  std::string connect(std::string_view body, std::string_view secret, std::string extra = "") {
    return exchange("POST /connect HTTP/1.1\r\nAuthorization: Bearer " + std::string(secret) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" +
                    std::string(body));
  }
  // The bearer of a successful /connect.
  std::string connected_bearer(const std::string& cwd) {
    const std::string answer = connect(R"({"cwd":")" + cwd + R"(","client":"cli"})", secret_);
    const auto at = answer.find(R"({"bearer":")");
    EXPECT_NE(at, std::string::npos) << answer;
    // Stopping here matters: npos + 11 wraps round to 10, and the substr below would cut a piece
    // out of the headers.
    if (at == std::string::npos) return "";
    // The text {"bearer":" is 11 characters long and a bearer is 36. Rebuilding the whole reply
    // from the cut piece then proves that nothing else was in it, so a longer bearer would fail.
    const std::string bearer = answer.substr(at + 11, 36);
    EXPECT_EQ(answer, reply(200, "OK", R"({"bearer":")" + bearer + R"(","ok":true})"));
    return bearer;
  }

  std::shared_ptr<CapabilityBridge> bridge_;
  std::string bearer_;
  std::string secret_;
};

TEST_F(BridgeTest, StartsOnLoopbackAndHandsItsPortAndSecretOverInTheHandoffFile) {
  ASSERT_EQ(state_->port.get(), bridge_->port());
  // The studio's own /mcp endpoint listens on a port of its own.
  ASSERT_TRUE(state_->mcp_port.get());
  EXPECT_NE(*state_->mcp_port.get(), bridge_->port());
  std::ifstream in(tmp_ / "local/Quillbark/run/cli-connect.json");
  std::string text{std::istreambuf_iterator<char>(in), {}};
  auto handoff = boost::json::parse(text).as_object();
  EXPECT_EQ(handoff.at("bridge_port").to_number<int>(), bridge_->port());
  EXPECT_EQ(handoff.at("connect_secret").as_string(), secret_);
  EXPECT_EQ(handoff.at("app_pid").to_number<int>(), ::getpid());
  // The process id is written together with the executable and the start time, so a reader can
  // tell this process from a later one that was given the same id.
  const auto self = process::own_identity();
  ASSERT_TRUE(self);
  EXPECT_EQ(handoff.at("app_exe").as_string(), self->exe);
  EXPECT_EQ(handoff.at("app_start_time").to_number<std::uint64_t>(), self->start_time);
  // The file ends with the closing brace, with no line break after it.
  EXPECT_EQ(text.back(), '}');
}

TEST_F(BridgeTest, ProvesItHoldsTheSecretForAnyFreshChallengeWithoutTakingOne) {
  const std::string nonce(64, 'a');
  // No Authorization header is sent unless a case adds one through the extra text, which must end
  // with its own line break.
  const auto proof = [&](std::string_view body, std::string_view extra = "") {
    return exchange("POST /connect/proof HTTP/1.1\r\n" + std::string(extra) + "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
  };
  EXPECT_EQ(proof(R"({"nonce":")" + nonce + "\"}"),
            reply(200, "OK", R"({"proof":")" + mcp::connect_proof(secret_, nonce).value() + "\"}"));
  // A bearer is neither needed nor looked at.
  EXPECT_EQ(proof(R"({"nonce":")" + nonce + "\"}", "Authorization: Bearer nope\r\n"),
            reply(200, "OK", R"({"proof":")" + mcp::connect_proof(secret_, nonce).value() + "\"}"));
  // The proof changes with the secret and with the nonce, so an answer to one challenge is of no
  // use for another.
  EXPECT_NE(mcp::connect_proof(secret_, nonce).value(), mcp::connect_proof("other", nonce).value());
  EXPECT_NE(mcp::connect_proof(secret_, nonce).value(),
            mcp::connect_proof(secret_, std::string(64, 'b')).value());

  const std::string bad = reply(400, "Bad Request", R"({"ok":false,"error":"bad_request"})");
  // A nonce of 64 small letters passes above, while the same length in capitals is refused. So are
  // one that is too short, one of 129 characters, a number, a missing one and a body that is not
  // JSON.
  for (const std::string& body :
       {std::string(R"({"nonce":"abc"})"), R"({"nonce":")" + std::string(64, 'A') + "\"}",
        R"({"nonce":")" + std::string(129, 'a') + "\"}", std::string(R"({"nonce":1})"),
        std::string("{}"), std::string("nonce")})
    EXPECT_EQ(proof(body), bad) << body;
  // No body follows the declared 1025 bytes, so the answer must come from the length alone. A
  // bridge that waited for the body would hit its deadline and send nothing.
  EXPECT_EQ(exchange("POST /connect/proof HTTP/1.1\r\nContent-Length: 1025\r\n\r\n"),
            reply(400, "Bad Request", R"({"ok":false,"error":"body_too_large"})"));
}

TEST_F(BridgeTest, RoutesOnlyPostToTheTwoPathsByteForByte) {
  const std::string not_found =
      reply(404, "Not Found", R"({"ok":false,"result":{"error":"not_found"}})");
  // Checks the helper itself: 8 + 1 + 3 + 1 + 9 characters and the two of the line break make 24.
  ASSERT_EQ(not_found.substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
  const std::string auth = "Authorization: Bearer " + bearer_ + "\r\n";
  // The path must match exactly, so a trailing slash, a query or a capital letter gives 404 even
  // with a good bearer, and so does an empty head. The method may be in small letters. A body that
  // cannot be parsed counts as a call with an empty tool name, answered with 200.
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {"GET /invoke HTTP/1.1\r\n" + auth + "\r\n", not_found},
      {"POST /invoke/ HTTP/1.1\r\n" + auth + "\r\n", not_found},
      {"POST /invoke?x=1 HTTP/1.1\r\n" + auth + "\r\n", not_found},
      {"POST /Invoke HTTP/1.1\r\n" + auth + "\r\n", not_found},
      {"\r\n\r\n", not_found},
      {"post /invoke HTTP/1.1\r\n" + auth + "Content-Length: 15\r\n\r\n{\"tool\":\"ping\"}",
       ping_reply()},
      // No length: the body is empty, the tool name too.
      {"POST /invoke HTTP/1.1\r\n" + auth + "\r\n{\"tool\":\"ping\"}",
       reply(200, "OK", R"({"ok":false,"result":{"error":"no_such_tool","tool":""}})")},
      {"POST /invoke HTTP/1.1\r\n" + auth + "Content-Length: 7\r\n\r\nnotjson",
       reply(200, "OK", R"({"ok":false,"result":{"error":"no_such_tool","tool":""}})")},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.answer) << c.request;
}

TEST_F(BridgeTest, OnlyAKnownBearerInTheExactSchemeFormGetsIn) {
  const std::string unauthorized =
      reply(401, "Unauthorized", R"({"ok":false,"result":{"error":"unauthorized"}})");
  const std::string body = R"({"tool":"ping","args":{}})";
  // The tail begins right after a case's headers, so these must be empty or end with a line break.
  const std::string tail = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // The scheme is taken as "Bearer" or "bearer" but not in capitals, with spaces allowed around
  // the value. The value must match in full: 35 characters or 37 are refused. When the header is
  // repeated the last bearer counts, so a good one followed by "nope" is out, while a later Basic
  // header does not replace it.
  struct Case {
    std::string headers;
    bool in;
  } cases[] = {
      {"", false},
      {"Authorization: Bearer " + std::string(36, 'a') + "\r\n", false},
      {"Authorization: BEARER " + bearer_ + "\r\n", false},
      {"Authorization: Bearer" + bearer_ + "\r\n", false},
      {"Authorization: Bearer\r\n", false},
      {"Authorization: Bearer " + bearer_.substr(0, 35) + "\r\n", false},
      {"Authorization: Bearer " + bearer_ + "x\r\n", false},
      {"Authorization: Bearer " + bearer_ + "\r\n", true},
      {"aUTHORIZATION:    bearer   " + bearer_ + "   \r\n", true},
      {"Authorization: Bearer " + bearer_ + "\r\nAuthorization: Bearer nope\r\n", false},
      {"Authorization: Bearer nope\r\nAuthorization: Bearer " + bearer_ + "\r\n", true},
      {"Authorization: Bearer " + bearer_ + "\r\nAuthorization: Basic eA==\r\n", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exchange("POST /invoke HTTP/1.1\r\n" + c.headers + tail),
              c.in ? ping_reply() : unauthorized)
        << c.headers;
}

TEST_F(BridgeTest, ReadsHeadsAndBodiesWhateverTheirPaceWithinTheLimits) {
  const std::string body = R"({"tool":"ping"})";
  const std::string request = "POST /invoke HTTP/1.1\r\nAuthorization: Bearer " + bearer_ +
                              "\r\nContent-Length: 15\r\n\r\n" + body;
  EXPECT_EQ(exchange(request, true), ping_reply()) << "one byte per read";

  // These headers never reach a blank line. The refusal therefore has to come from the size read
  // so far, not from a finished head.
  EXPECT_EQ(exchange("POST /invoke HTTP/1.1\r\n" + std::string(70000, 'x')),
            reply(400, "Bad Request", R"({"ok":false,"result":{"error":"headers_too_large"}})"));

  // The text around the padding is 30 characters before it and 3 after, so 20000 - 33 letters make
  // a body of exactly 20000 bytes.
  const std::string big =
      R"({"tool":"ping","args":{"pad":")" + std::string(20000 - 33, 'p') + R"("}})";
  ASSERT_EQ(big.size(), 20000u);
  EXPECT_EQ(invoke(big, bearer_), ping_reply()) << "a 20000-byte body is read whole";

  // The later length counts; a length that is not a number counts as 0.
  EXPECT_EQ(exchange("POST /invoke HTTP/1.1\r\nAuthorization: Bearer " + bearer_ +
                     "\r\nContent-Length: 2\r\nContent-Length: +15\r\n\r\n" + body),
            ping_reply());
  EXPECT_EQ(exchange("POST /invoke HTTP/1.1\r\nAuthorization: Bearer " + bearer_ +
                     "\r\nContent-Length: 15x\r\n\r\n" + body),
            reply(200, "OK", R"({"ok":false,"result":{"error":"no_such_tool","tool":""}})"));

  // This is 8 * 1024 * 1024 + 1, one byte over 8 MiB.
  EXPECT_EQ(exchange("POST /invoke HTTP/1.1\r\nAuthorization: Bearer " + bearer_ +
                     "\r\nContent-Length: 8388609\r\n\r\n"),
            reply(400, "Bad Request", R"({"ok":false,"result":{"error":"body_too_large"}})"))
      << "refused before any body is read";
}

TEST_F(BridgeTest, StalledConnectionsAreClosedAtTheirDeadlineWithoutAReply) {
  const auto started = std::chrono::steady_clock::now();
  // This connection runs into the head limit, and the next one, whose head is complete, runs into
  // the body limit.
  EXPECT_EQ(exchange("POST /inv"), "") << "a head that never ends";
  EXPECT_EQ(exchange("POST /invoke HTTP/1.1\r\nAuthorization: Bearer " + bearer_ +
                     "\r\nContent-Length: 100\r\n\r\n{\"tool\""),
            "")
      << "a body that never ends is not dispatched";
  // The two waits take about 300 ms each. The wide margin allows for a slow machine and still
  // catches a limit that is not applied.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The bridge still serves.
  EXPECT_EQ(invoke(R"({"tool":"ping"})", bearer_), ping_reply());
}

// An address of this machine outside 127.0.0.0/8, if it has one.
std::optional<asio::ip::address_v4> non_loopback_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<asio::ip::address_v4> found;
  // The loop ends through its condition and not with a return, so the list is always freed below.
  for (ifaddrs* at = list; at != nullptr && !found; at = at->ifa_next) {
    // An interface may have no address at all, and the cast below is valid only for the IPv4
    // family.
    if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
    // The system gives the address in network byte order, while the Asio constructor takes the
    // number in host order.
    const asio::ip::address_v4 address(ntohl(in->sin_addr.s_addr));
    if (!address.is_loopback()) found = address;
  }
  ::freeifaddrs(list);
  return found;
}

TEST_F(BridgeTest, APeerFromOutsideLoopbackIsClosedWithoutAReply) {
  // A connection to 127.0.0.1 can come from another address of the machine,
  // or from the network where the system routes to loopback addresses.
  const auto outside = non_loopback_address();
  if (!outside) GTEST_SKIP() << "this machine has no address outside loopback";
  const std::string request = "POST /invoke HTTP/1.1\r\nAuthorization: Bearer " + bearer_ +
                              "\r\nContent-Length: 15\r\n\r\n{\"tool\":\"ping\"}";
  asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  // Binding before the connect fixes the source address that the bridge sees; port 0 lets the
  // system choose a free one.
  socket.bind({*outside, 0});
  boost::system::error_code ec;
  // Whether such a route exists depends on the machine, so a failure here skips the test.
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), bridge_->port()}, ec);
  if (ec) GTEST_SKIP() << "this system does not reach loopback from " << outside->to_string();
  asio::write(socket, asio::buffer(request), ec);
  std::string out;
  asio::read(socket, asio::dynamic_buffer(out), ec);
  EXPECT_EQ(out, "");
  // The same bytes from a loopback peer get an answer, so the silence above was due to the address
  // and not to the request.
  EXPECT_EQ(exchange(request), ping_reply()) << "a loopback peer is still served";
}

TEST_F(BridgeTest, AStoppedBridgeRefusesConnectionsInsteadOfLeavingThemHanging) {
  const auto port = bridge_->port();
  // TearDown stops the same bridge again, so stop has to accept a second call.
  bridge_->stop();
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  // A listener left open without an accept loop would let the system complete the connection, and
  // the client would then wait for a reply. Being refused shows that the listening socket is
  // closed.
  EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST_F(BridgeTest, ABridgeDroppedOnAnIoThreadMidRequestLeavesItsTasksSafe) {
  // On an io thread the stop only asks the accept loop and the connections to
  // end: they run on after the bridge object is gone.
  ASSERT_EQ(invoke(R"({"tool":"ping"})", bearer_), ping_reply()) << "the loop is accepting";
  const auto port = bridge_->port();
  asio::io_context io;
  tcp::socket half(io);
  half.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  // Only the request line is sent, without the blank line, so the bridge is still reading the head
  // when it is dropped.
  asio::write(half, asio::buffer(std::string_view("POST /invoke HTTP/1.1\r\n")));
  // The task takes the pointer by value, so the reset happens on the thread that runs the task and
  // not on the test's own thread.
  auto drop = [](std::shared_ptr<CapabilityBridge> bridge) -> rt::Task<void> {
    bridge.reset();
    co_return;
  };
  // The move leaves the fixture's pointer null, so TearDown does not stop the bridge a second
  // time.
  rt::block_on(drop(std::move(bridge_)));
  boost::system::error_code ec;
  std::string out;
  asio::read(half, asio::dynamic_buffer(out), ec);
  EXPECT_EQ(out, "") << "the request in progress ends without a reply";
  // The close may arrive as a normal end or as a reset, and either one ends the request.
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  auto alive = []() -> rt::Task<int> { co_return 7; };
  EXPECT_EQ(rt::block_on(alive()), 7) << "the runtime still runs";
}

TEST_F(BridgeTest, AnHttpClientGetsTheSameAnswer) {
  namespace http = boost::beast::http;
  asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), bridge_->port()));
  // Beast writes the HTTP version as a number, and 11 means HTTP/1.1.
  http::request<http::string_body> request{http::verb::post, "/invoke", 11};
  request.set(http::field::authorization, "Bearer " + bearer_);
  request.set(http::field::content_type, "application/json");
  request.body() = R"({"tool":"ping","args":{}})";
  // This sets the Content-Length from the body, so it has to come after the body is assigned.
  request.prepare_payload();
  http::write(stream, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response[http::field::connection], "close");
  EXPECT_EQ(response.body(), std::string(R"({"ok":true,"result":{"pong":true,"version":")") +
                                 kProgramVersion + R"("}})");
}

// Turns an expected reply into the one for a kept connection. "Connection: close" is 17 characters
// and its replacement 22, so the result is 5 longer and must be measured on its own. A text
// without that header makes replace throw.
std::string kept_reply(std::string whole) {
  const auto at = whole.find("Connection: close");
  return whole.replace(at, 17, "Connection: keep-alive");
}

// The connection value is passed through unchanged, so a test can try other letter cases and
// lists.
std::string ping_call(std::string_view bearer, std::string_view connection) {
  const std::string body = R"({"tool":"ping","args":{}})";
  return "POST /invoke HTTP/1.1\r\nAuthorization: Bearer " + std::string(bearer) +
         "\r\nConnection: " + std::string(connection) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Exactly `size` bytes of the answer; fewer when the bridge closed first.
std::string read_exactly(tcp::socket& socket, std::size_t size) {
  // A kept connection has no end to read up to, so the length must be known beforehand. Cutting
  // the string to the bytes that arrived makes an early close show up as a mismatch.
  std::string out(size, '\0');
  boost::system::error_code ec;
  out.resize(asio::read(socket, asio::buffer(out), ec));
  return out;
}

// A tool call that asks to keep its connection is answered on it, and more
// calls may follow on it, even in the same write; a call that does not ask
// gets the usual reply, and the connection closes.
TEST_F(BridgeTest, ToolCallsThatAskToKeepTheConnectionFollowOneAnotherOnIt) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), bridge_->port()});
  const std::string kept = kept_reply(ping_reply());
  asio::write(socket, asio::buffer(ping_call(bearer_, "keep-alive")));
  EXPECT_EQ(read_exactly(socket, kept.size()), kept);
  // Three calls go out in one write. The first is kept whatever the case of its letters, the
  // second closes, and the third is therefore left without an answer.
  asio::write(socket, asio::buffer(ping_call(bearer_, "Keep-Alive") +
                                   ping_call(bearer_, "close, keep-alive") +
                                   ping_call(bearer_, "keep-alive")));
  EXPECT_EQ(read_exactly(socket, kept.size()), kept);
  EXPECT_EQ(read_exactly(socket, ping_reply().size()), ping_reply())
      << "a connection header that also says close closes";
  // Reading on to the end shows both that the connection closes and that no third reply comes.
  boost::system::error_code ec;
  std::string rest;
  asio::read(socket, asio::dynamic_buffer(rest), ec);
  EXPECT_EQ(rest, "") << "what followed the closing call is never read";
}

// Only a tool call answered 200 keeps its connection; a kept one waits for
// its next request no longer than for a first one, and no more connections
// are kept than the limit allows.
TEST_F(BridgeTest, RefusalsCloseAndKeptConnectionsAreBoundedInTimeAndNumber) {
  // Both requests ask to keep the connection, yet the expected replies carry the close header.
  EXPECT_EQ(exchange(ping_call("not-a-bearer", "keep-alive")),
            reply(401, "Unauthorized", kInvokeUnauthorizedBody));
  EXPECT_EQ(exchange("POST /nowhere HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"),
            reply(404, "Not Found", kNotFoundBody));

  asio::io_context io;
  tcp::socket idle(io);
  idle.connect({asio::ip::make_address_v4("127.0.0.1"), bridge_->port()});
  asio::write(idle, asio::buffer(ping_call(bearer_, "keep-alive")));
  const std::string kept = kept_reply(ping_reply());
  ASSERT_EQ(read_exactly(idle, kept.size()), kept);
  // The clock starts only after the reply has been read, so the wait measured is the one for a
  // second request.
  const auto waited_from = std::chrono::steady_clock::now();
  boost::system::error_code ec;
  std::string rest;
  asio::read(idle, asio::dynamic_buffer(rest), ec);
  EXPECT_EQ(rest, "") << "closed without a reply at the head limit";
  // The limit is 300 ms, but the bridge may start its wait a little before this side starts its
  // clock, so the bound is set lower.
  EXPECT_GE(std::chrono::steady_clock::now() - waited_from, 250ms);

  // This bridge has a state of its own, so it needs a bearer minted from that state. Its handoff
  // place fails, and the start is still expected to succeed.
  auto other = std::make_shared<CapabilityState>();
  BridgeStartOptions options;
  options.handoff_place = []() -> Result<HandoffPlace> {
    return fail(ErrorKind::Unavailable, "no handoff here");
  };
  // One place is enough to show the limit with two connections.
  options.limits.max_kept = 1;
  options.host = host_;
  auto small = start_capability_bridge(other, nullptr, options);
  ASSERT_TRUE(small) << small.error().message();
  const std::string other_bearer = other->mint_session_bearer("session-2", std::nullopt);
  tcp::socket first(io), second(io);
  first.connect({asio::ip::make_address_v4("127.0.0.1"), (*small)->port()});
  second.connect({asio::ip::make_address_v4("127.0.0.1"), (*small)->port()});
  asio::write(first, asio::buffer(ping_call(other_bearer, "keep-alive")));
  // Waiting for this reply before the second call is sent makes sure that the first connection has
  // taken the place.
  EXPECT_EQ(read_exactly(first, kept.size()), kept);
  asio::write(second, asio::buffer(ping_call(other_bearer, "keep-alive")));
  // Being over the limit is no error: the call is answered as usual, and only the connection is
  // not kept.
  EXPECT_EQ(read_exactly(second, ping_reply().size()), ping_reply()) << "the one place is taken";
  (*small)->stop();
}

TEST_F(BridgeTest, ConnectTradesTheSecretForABearerWithinItsLimits) {
  fs::create_directories(tmp_ / "game/src");
  // The project must point at a real folder, because the match resolves the working folder on
  // disk.
  exec("UPDATE projects SET path = '" + (tmp_ / "game").string() + "' WHERE id = 'p1'");
  const std::string unauthorized =
      reply(401, "Unauthorized", R"({"ok":false,"error":"unauthorized"})");
  const std::string too_large =
      reply(400, "Bad Request", R"({"ok":false,"error":"body_too_large"})");
  const std::string bad = reply(400, "Bad Request", R"({"ok":false,"error":"bad_request"})");
  const std::string cwd = (tmp_ / "game/src").string();
  const std::string good = R"({"cwd":")" + cwd + R"(","client":" cli "})";

  EXPECT_EQ(connect(good, bearer_), unauthorized) << "a session bearer is not the secret";
  EXPECT_EQ(connect(good, ""), unauthorized);
  // 8193 is one byte over the limit, and no body follows, so the length alone decides.
  EXPECT_EQ(exchange("POST /connect HTTP/1.1\r\nAuthorization: Bearer " + secret_ +
                     "\r\nContent-Length: 8193\r\n\r\n"),
            too_large)
      << "refused before any body is read";
  EXPECT_EQ(connect(R"({"cwd":")" + cwd + "\"}", secret_), bad);
  EXPECT_EQ(connect(R"({"cwd":1,"client":"x"})", secret_), bad);
  // A repeated key is refused instead of letting one of the two values win.
  EXPECT_EQ(connect(R"({"cwd":"a","cwd":"b","client":"x"})", secret_), bad);
  // Anything but white space after the object spoils the body.
  EXPECT_EQ(connect(good + "x", secret_), bad);
  // The request itself is well formed here, so an unknown folder gives status 200 with ok set to
  // false, not a 400.
  EXPECT_EQ(connect(R"({"cwd":"/nowhere/at/all","client":"x"})", secret_),
            reply(200, "OK", R"({"ok":false,"error":"not_a_project"})"));

  // Exactly 8192 bytes are read; white space after the object is fine.
  std::string padded = R"({"cwd":")" + cwd + R"(","client":"x","extra":[1]})";
  // Filling up with spaces brings the body to the largest size that is accepted, without changing
  // the object.
  padded.resize(8192, ' ');
  const std::string answer = connect(padded, secret_);
  ASSERT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;

  const std::string bearer = connected_bearer(cwd);
  ASSERT_EQ(bearer.size(), 36u);
  // The table is reached only through this call, so the entry is copied out to be used afterwards.
  // If the bearer is not found, the empty key fails the prefix check below.
  const auto binding = state_->bearers.with([&](BearerTable& t) {
    for (auto& [key, b] : t)
      if (b.bearer == bearer) return std::make_pair(key, b);
    return std::make_pair(std::string(), BearerBinding{});
  });
  EXPECT_TRUE(binding.first.starts_with("ext-"));
  EXPECT_EQ(binding.second.project_id, "p1");
  // The binding keeps the project's registered folder, although the call came from src below it.
  EXPECT_EQ(binding.second.project_path, (tmp_ / "game").string());
  EXPECT_EQ(binding.second.client, "cli");
  EXPECT_EQ(invoke(R"({"tool":"ping"})", bearer), ping_reply());
}

TEST_F(BridgeTest, OnlyThe32MostRecentlyUsedExternalBindingsAreKept) {
  // The override makes the temporary folder itself the folder of p1, so each connect below
  // succeeds.
  state_->external_projects_override.set(ProjectFolders{{"p1", tmp_.path().string()}});
  std::vector<std::string> bearers;
  // These fill all 32 places, with the oldest at index 0.
  for (int i = 0; i < 32; ++i) bearers.push_back(connected_bearer(tmp_.path().string()));
  // Using the first one makes the second the oldest.
  EXPECT_EQ(invoke(R"({"tool":"ping"})", bearers[0]), ping_reply());
  // The 33rd binding pushes out the one used longest ago, which is now index 1.
  bearers.push_back(connected_bearer(tmp_.path().string()));
  const std::string unauthorized =
      reply(401, "Unauthorized", R"({"ok":false,"result":{"error":"unauthorized"}})");
  EXPECT_EQ(invoke(R"({"tool":"ping"})", bearers[1]), unauthorized);
  // The other 32 must all still work, the first one included, which was saved by being used.
  for (std::size_t i = 0; i < bearers.size(); ++i) {
    if (i == 1) continue;
    EXPECT_EQ(invoke(R"({"tool":"ping"})", bearers[i]), ping_reply()) << i;
  }
  // Session bindings never count and are never evicted.
  EXPECT_EQ(invoke(R"({"tool":"ping"})", bearer_), ping_reply());
  // The 33 are the 32 external bindings and the one session binding from SetUp.
  EXPECT_EQ(state_->bearers.with([](BearerTable& t) { return t.size(); }), 33u);
}

TEST_F(BridgeTest, ExternalCallsLeaveDecisionTraces) {
  // The capture has to begin before the calls whose lines are counted.
  test::LogCapture log;
  state_->external_projects_override.set(ProjectFolders{{"p1", tmp_.path().string()}});
  const std::string bearer = connected_bearer(tmp_.path().string());
  EXPECT_EQ(invoke(R"({"tool":"ping"})", bearer), ping_reply());
  invoke(R"({"tool":"nope"})", bearer);
  invoke(R"({"tool":"ping"})", bearer_);  // a session call leaves none
  const std::string text = log.text();
  // The quote that closes the subtype keeps this from also matching the line whose subtype ends in
  // "-ok". The keys are in alphabetical order, and the text has to match that.
  EXPECT_EQ(
      test::LogCapture::occurrences(
          text,
          R"({"client":"cli","ok":true,"project_id":"p1","subtype":"cli-tools-external-call","tool":"ping")"),
      1u);
  // A tool that does not exist still leaves a trace, with ok set to false.
  EXPECT_EQ(
      test::LogCapture::occurrences(
          text,
          R"({"client":"cli","ok":false,"project_id":"p1","subtype":"cli-tools-external-call","tool":"nope")"),
      1u);
  // A call that succeeds leaves this second line as well, which has no ok field.
  EXPECT_EQ(
      test::LogCapture::occurrences(
          text,
          R"({"client":"cli","project_id":"p1","subtype":"cli-tools-external-call-ok","tool":"ping")"),
      1u);
}

TEST(ConnectFolders, TheInnermostRegisteredFolderWinsAndLinksAreResolved) {
  test::TempDir tmp;
  const fs::path root = tmp.path();
  for (const char* dir : {"outer/inner/deep", "foo", "foobar", "trees/lane-1/src", "elsewhere"})
    fs::create_directories(root / dir);
  fs::create_directory_symlink(root / "outer/inner", root / "link");
  // Three of these entries lead to the same folder: inner, the same path with a trailing slash,
  // and the link. The cases expect "inner", the first one listed.
  const ProjectFolders projects = {{"outer", (root / "outer").string()},
                                   {"inner", (root / "outer/inner").string()},
                                   {"inner-again", (root / "outer/inner/").string()},
                                   {"foo", (root / "foo").string()},
                                   {"via-link", (root / "link").string()}};
  // A worktree stands for the project with the same id. There is no project "ghost", so its folder
  // matches nothing.
  const ProjectFolders worktrees = {{"foo", (root / "trees/lane-1").string()},
                                    {"ghost", (root / "elsewhere").string()}};
  // Folders are compared by whole names, so foobar is not inside foo. The path through
  // outer/missing would shorten to outer/inner as text, but it does not exist on disk and finds
  // nothing. Relative and empty paths find nothing either.
  struct Case {
    fs::path cwd;
    std::optional<std::string> project;
  } cases[] = {
      {root / "outer", "outer"},
      {root / "outer/inner/deep", "inner"},
      {root / "outer/inner/", "inner"},
      {root / "link/deep", "inner"},
      {root / "foobar", std::nullopt},
      {root / "foo", "foo"},
      {root / "trees/lane-1/src", "foo"},
      {root / "elsewhere", std::nullopt},
      {root / "outer/../nowhere", std::nullopt},
      {root / "outer/missing/../inner", std::nullopt},
      {"outer/inner", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto match = match_connect_folder(c.cwd.string(), projects, worktrees);
    EXPECT_EQ(match ? std::optional<std::string>(match->first) : std::nullopt, c.project) << c.cwd;
  }
  // The first part of a match is the project's id and the second its folder; here the second must
  // not be the worktree that was asked about.
  auto through_worktree =
      match_connect_folder((root / "trees/lane-1").string(), projects, worktrees);
  ASSERT_TRUE(through_worktree);
  EXPECT_EQ(through_worktree->second, (root / "foo").string()) << "the project's own folder";
  // The name is trimmed at both ends, and one with nothing left becomes "unknown".
  EXPECT_EQ(clean_client_name("  \t "), "unknown");
  EXPECT_EQ(clean_client_name("  claude-code "), "claude-code");
}

}  // namespace
}  // namespace qb::capability
