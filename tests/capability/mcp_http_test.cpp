// The studio's /mcp endpoint over real loopback sockets, in front of the real
// bridge and dispatcher: sessions, the Host and Origin checks, and tool calls
// that carry their own bearer.

// Calls are written with designated initialisers that leave the rest default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "capability/bridge_server.h"
#include "capability/capability_fixture.h"
#include "support/time_scale.h"
#include "util/json/json.h"
#include "version.h"

namespace qb::capability {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct McpHttpAnswer {
  int status = 0;
  std::string session;
  std::string body;
};

struct Call {
  http::verb verb = http::verb::post;
  std::string target = "/mcp";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> host;  // none: "127.0.0.1:<port>"
};

McpHttpAnswer send(std::uint16_t port, const Call& call) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{call.verb, call.target, 11};
  req.set(http::field::host, call.host.value_or("127.0.0.1:" + std::to_string(port)));
  if (call.host && call.host->empty()) req.erase(http::field::host);
  req.set(http::field::content_type, "application/json");
  req.set(http::field::accept, "application/json, text/event-stream");
  for (const auto& [k, v] : call.headers) req.set(k, v);
  req.body() = call.body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  McpHttpAnswer a;
  a.status = res.result_int();
  if (auto it = res.find("mcp-session-id"); it != res.end()) a.session = std::string(it->value());
  a.body = res.body();
  return a;
}

constexpr std::string_view kInitializeRequest =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})";

class McpHttpHostTest : public test_support::CapabilityFixture {
 protected:
  void SetUp() override {
    CapabilityFixture::SetUp();
    start({});
  }
  void start(McpHttpLimits limits) {
    if (bridge_) bridge_->stop();
    BridgeStartOptions options;
    options.mcp_limits = limits;
    options.handoff_place = []() -> Result<HandoffPlace> {
      return fail(ErrorKind::NotFound, "no handoff in this test");
    };
    options.host = host_;
    auto started = start_capability_bridge(state_, managed_, options);
    ASSERT_TRUE(started) << started.error().message();
    bridge_ = *started;
    ASSERT_TRUE(state_->mcp_port.get().has_value());
    port_ = *state_->mcp_port.get();
  }
  void TearDown() override {
    if (bridge_) bridge_->stop();
  }

  std::string open_session() {
    const McpHttpAnswer a = send(port_, {.body = std::string(kInitializeRequest)});
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.session.size(), 36u);
    return a.session;
  }

  McpHttpAnswer post(const std::string& session, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Mcp-Session-Id", session);
    return send(port_, {.body = std::move(body), .headers = std::move(headers)});
  }

  std::shared_ptr<CapabilityBridge> bridge_;
  std::uint16_t port_ = 0;
};

TEST_F(McpHttpHostTest, ASessionInitialisesListsAllToolsAndEndsOnDelete) {
  const McpHttpAnswer init = send(port_, {.body = std::string(kInitializeRequest)});
  ASSERT_EQ(init.status, 200);
  EXPECT_EQ(init.body,
            std::string(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)"
                        R"("capabilities":{"tools":{}},"serverInfo":{"name":"quillbark-mcp",)"
                        R"("version":")") +
                kProgramVersion + R"("}}})");
  const std::string session = init.session;

  const McpHttpAnswer listed = post(session, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.session, session);
  auto tools = json::parse(listed.body);
  ASSERT_TRUE(tools);
  EXPECT_EQ(tools->at("result").at("tools").as_array().size(), 56u);

  // A notification has no answer.
  EXPECT_EQ(post(session, R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status, 202);

  EXPECT_EQ(
      send(port_, {.verb = http::verb::delete_, .headers = {{"Mcp-Session-Id", session}}}).status,
      200);
  EXPECT_EQ(post(session, R"({"jsonrpc":"2.0","id":3,"method":"ping"})").status, 404);
}

TEST_F(McpHttpHostTest, RequestsOutsideTheSessionRulesAreRefused) {
  const std::string session = open_session();
  struct Case {
    Call call;
    int status;
  };
  const Case cases[] = {
      {{.body = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"}, 400},
      {{.body = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
        .headers = {{"Mcp-Session-Id", "no-such-session"}}},
       404},
      {{.verb = http::verb::get, .headers = {{"Mcp-Session-Id", session}}}, 405},
      {{.verb = http::verb::delete_}, 400},
      {{.verb = http::verb::delete_, .headers = {{"Mcp-Session-Id", "no-such-session"}}}, 404},
      {{.target = "/other", .body = std::string(kInitializeRequest)}, 404},
      {{.target = "/mcpx", .body = std::string(kInitializeRequest)}, 404},
      {{.target = "/mcp/sub?x=1", .body = std::string(kInitializeRequest)}, 200},
      {{.body = "{not json", .headers = {{"Mcp-Session-Id", session}}}, 400},
      {{.body = R"({"jsonrpc":"2.0","id":2,"method":"ping"})",
        .headers = {{"Mcp-Session-Id", session}, {"MCP-Protocol-Version", "1999-01-01"}}},
       400},
  };
  for (const auto& c : cases)
    EXPECT_EQ(send(port_, c.call).status, c.status) << c.call.target << " " << c.call.body;
}

// What a web page reaching loopback through DNS rebinding would send is
// refused before it reaches the handler.
TEST_F(McpHttpHostTest, OnlyLoopbackHostsAndOriginsAreServed) {
  struct Case {
    std::string host;
    std::optional<std::string> origin;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1", std::nullopt, 200},
      {"localhost:5173", std::nullopt, 200},
      {"LocalHost", std::nullopt, 200},
      {"[::1]:8080", std::nullopt, 200},
      {"evil.example.com", std::nullopt, 403},
      {"localhost.evil.example.com", std::nullopt, 403},
      {"127.0.0.1.nip.io:80", std::nullopt, 403},
      {"localhost:80x", std::nullopt, 403},
      {"", std::nullopt, 403},
      {"localhost", "http://localhost:3000", 200},
      {"localhost", "https://[::1]", 200},
      {"localhost", "http://evil.example.com", 403},
      {"localhost", "http://localhost.evil.example.com", 403},
      {"localhost", "null", 403},
  };
  for (const auto& c : cases) {
    Call call{.body = std::string(kInitializeRequest), .host = c.host};
    if (c.origin) call.headers.emplace_back("Origin", *c.origin);
    EXPECT_EQ(send(port_, call).status, c.status) << c.host << " " << c.origin.value_or("-");
  }
}

TEST_F(McpHttpHostTest, EachToolCallUsesTheBearerOfItsOwnRequest) {
  const std::string session = open_session();
  const std::string bearer = state_->mint_session_bearer("session-1", std::string("p1"));
  const std::string call =
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"ping"}})";
  const std::string pong = std::string(R"({\"ok\":true,\"result\":{\"pong\":true,\"version\":\")") +
                           kProgramVersion + R"(\"}})";
  for (const char* scheme : {"Bearer ", "bearer "}) {
    const McpHttpAnswer a = post(session, call, {{"Authorization", scheme + bearer}});
    ASSERT_EQ(a.status, 200);
    EXPECT_NE(a.body.find(R"("text":")" + pong + "\""), std::string::npos) << a.body;
    EXPECT_NE(a.body.find(R"("isError":false)"), std::string::npos);
  }
  // Without a bearer, or with one the studio never minted, the call is a
  // tool error that says so plainly: no tool runs.
  const std::string no_bearer =
      R"(Quillbark refused this call: it carries no bearer. Send the Authorization header \"Bearer <token>\" with the token Quillbark gave this session. No tool ran.)";
  const std::string unknown_bearer =
      "Quillbark refused this call: its bearer is not one Quillbark gave out, or its session has "
      "ended. No tool ran.";
  struct Refusal {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string text;
  };
  const Refusal refusals[] = {
      {{}, no_bearer},
      {{{"Authorization", "Bearer "}}, no_bearer},
      {{{"Authorization", "Basic " + bearer}}, no_bearer},
      {{{"Authorization", "Bearer nope"}}, unknown_bearer},
  };
  for (const auto& r : refusals) {
    const McpHttpAnswer a = post(session, call, r.headers);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":")" +
                          r.text + R"("}],"isError":true}})");
  }
  EXPECT_TRUE(host_->prompts().empty());
  // A decoding failure is the tool's result too, and nothing is forwarded.
  const McpHttpAnswer bad = post(
      session,
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"supabase_link","arguments":{}}})",
      {{"Authorization", "Bearer " + bearer}});
  EXPECT_EQ(
      bad.body,
      R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"failed to deserialize parameters: missing field `projectRef`"}],"isError":true}})");
}

// Ids come back exactly as they were sent, numbers beyond 64 bits included,
// on every kind of answer.
TEST_F(McpHttpHostTest, IdsComeBackExactlyAsSent) {
  const std::string session = open_session();
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":18446744073709551616,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":-9223372036854775809,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":-9223372036854775809,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1E2,"method":"ping"})", 200,
       R"({"jsonrpc":"2.0","id":1E2,"result":{}})"},
      {R"({"jsonrpc":"1.0","id":18446744073709551616,"method":"ping"})", 400,
       R"({"error":{"code":-32600,"message":"Invalid Request"},"id":18446744073709551616,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551617,"method":"tools/call","params":{"name":"nope"}})",
       200,
       R"({"error":{"code":-32602,"message":"tool not found"},"id":18446744073709551617,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    const McpHttpAnswer a = post(session, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
  start({.max_calls = 0});
  const McpHttpAnswer busy = post(
      open_session(),
      R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"tools/call","params":{"name":"ping"}})");
  EXPECT_EQ(
      busy.body,
      R"({"error":{"code":-32000,"message":"server busy"},"id":18446744073709551616,"jsonrpc":"2.0"})");
}

// Sessions are capped (the least recently used one ends for a new one) and
// expire unused, so initialize calls without a bearer cannot grow memory.
TEST_F(McpHttpHostTest, SessionsAreCappedAndExpire) {
  start({.max_sessions = 2});
  const std::string first = open_session();
  const std::string second = open_session();
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  EXPECT_EQ(post(first, ping).status, 200);  // now the second is the least recently used
  const std::string third = open_session();
  EXPECT_EQ(post(second, ping).status, 404);
  EXPECT_EQ(post(first, ping).status, 200);
  EXPECT_EQ(post(third, ping).status, 200);

  start({.session_idle = std::chrono::milliseconds(0)});
  const std::string expired = open_session();
  EXPECT_EQ(post(expired, ping).status, 404);
}

// Sessions opened without a bearer cannot push out an agent's: a session
// whose tool call carried a bearer the studio gave out is never ended to make
// room, and with no other to end a new one is refused.
TEST_F(McpHttpHostTest, AnAgentsSessionOutlivesAFloodOfNewOnes) {
  start({.max_sessions = 2});
  const std::string agent = open_session();
  const std::string bearer = state_->mint_session_bearer("session-1", std::string("p1"));
  const std::string call =
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"ping"}})";
  ASSERT_EQ(post(agent, call, {{"Authorization", "Bearer " + bearer}}).status, 200);
  const std::string stranger = open_session();
  // A made-up bearer proves nothing.
  ASSERT_EQ(post(stranger, call, {{"Authorization", "Bearer nope"}}).status, 200);
  for (int i = 0; i < 5; ++i) (void)send(port_, {.body = std::string(kInitializeRequest)});
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  EXPECT_EQ(post(agent, ping).status, 200);
  EXPECT_EQ(post(stranger, ping).status, 404);

  // Both places held by agents: a new session is refused, theirs stay.
  const std::string second = open_session();
  const std::string second_bearer = state_->mint_session_bearer("session-2", std::string("p1"));
  ASSERT_EQ(post(second, call, {{"Authorization", "Bearer " + second_bearer}}).status, 200);
  const McpHttpAnswer refused = send(port_, {.body = std::string(kInitializeRequest)});
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("Too many sessions are open; no new session was opened."),
            std::string::npos)
      << refused.body;
  EXPECT_EQ(post(agent, ping).status, 200);
  EXPECT_EQ(post(second, ping).status, 200);
}

// Connections beyond the cap wait until idle ones are closed; the idle ones
// are closed after the idle limit.
TEST_F(McpHttpHostTest, ConnectionsBeyondTheCapWaitForIdleOnesToBeClosed) {
  start({.max_connections = 2, .idle = std::chrono::milliseconds(300)});
  asio::io_context io;
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port_);
  std::vector<asio::ip::tcp::socket> idle;
  for (int i = 0; i < 2; ++i) {
    idle.emplace_back(io);
    idle.back().connect(endpoint);
  }
  const McpHttpAnswer served = send(port_, {.body = std::string(kInitializeRequest)});
  EXPECT_EQ(served.status, 200);
  // The third was served only once an idle one had been closed; the other
  // is closed at its own limit.
  std::size_t closed_before = 0;
  for (auto& socket : idle) {
    socket.non_blocking(true);
    char byte;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    closed_before += ec == asio::error::eof;
  }
  EXPECT_GE(closed_before, 1u);
  for (auto& socket : idle) {
    socket.non_blocking(false);
    char byte;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
  }
}

// A keep-alive connection of the test's own: requests in turn, each answer
// awaited within a limit, so that a request left unanswered fails the test
// rather than hanging it.
class Peer {
 public:
  explicit Peer(std::uint16_t port) : port_(port), stream_(io_) {
    stream_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }

  std::optional<McpHttpAnswer> post(std::string body, const std::string& session = "") {
    http::request<http::string_body> req{http::verb::post, "/mcp", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set(http::field::content_type, "application/json");
    if (!session.empty()) req.set("Mcp-Session-Id", session);
    req.body() = std::move(body);
    req.prepare_payload();
    boost::system::error_code ec;
    http::write(stream_, req, ec);
    if (ec) return std::nullopt;
    http::response<http::string_body> res;
    bool read = false;
    http::async_read(stream_, buffer_, res,
                     [&](boost::system::error_code e, std::size_t) { read = !e; });
    if (!settle()) return std::nullopt;
    if (!read) return std::nullopt;
    McpHttpAnswer a;
    a.status = res.result_int();
    if (auto it = res.find("mcp-session-id"); it != res.end()) a.session = std::string(it->value());
    a.body = res.body();
    return a;
  }

 private:
  // Runs the pending operation to its end; false when the limit passed first.
  bool settle() {
    io_.restart();
    io_.run_for(test::scaled(std::chrono::milliseconds(5000)));
    if (!io_.stopped()) {
      stream_.cancel();
      io_.restart();
      io_.run();
      return false;
    }
    return true;
  }

  std::uint16_t port_;
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

// Peers that send a request now and then keep their connections, yet at the
// cap a new peer is served at once: a connection waiting for its next request
// is closed for it, and the others are served on.
TEST_F(McpHttpHostTest, AtTheCapAConnectionBetweenRequestsMakesRoomForANewPeer) {
  start({.max_connections = 3, .idle = std::chrono::hours(1)});
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  std::vector<std::unique_ptr<Peer>> peers;
  std::vector<std::string> sessions;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<Peer>(port_));
    const auto opened = peers.back()->post(std::string(kInitializeRequest));
    ASSERT_TRUE(opened);
    sessions.push_back(opened->session);
  }
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < peers.size(); ++i) {
      const auto answered = peers[i]->post(ping, sessions[i]);
      ASSERT_TRUE(answered) << round << " " << i;
      EXPECT_EQ(answered->status, 200);
    }
  }
  Peer newcomer(port_);
  const auto served = newcomer.post(std::string(kInitializeRequest));
  ASSERT_TRUE(served) << "a new peer was shut out";
  EXPECT_EQ(served->status, 200);
  std::size_t answered = 0;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const auto again = peers[i]->post(ping, sessions[i]);
    answered += again && again->status == 200;
  }
  EXPECT_EQ(answered, peers.size() - 1);
}

// Beyond the cap on calls a request is answered busy at once; a notification
// is never answered, so it gets 202 as always.
TEST_F(McpHttpHostTest, BeyondTheCallCapRequestsAreBusyAndNotificationsAccepted) {
  start({.max_calls = 0});
  const std::string session = open_session();
  const std::string bearer = state_->mint_session_bearer("session-1", std::string("p1"));
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"Authorization", "Bearer " + bearer}};
  const McpHttpAnswer busy = post(
      session, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"ping"}})", auth);
  EXPECT_EQ(busy.status, 200);
  EXPECT_EQ(busy.body,
            R"({"error":{"code":-32000,"message":"server busy"},"id":7,"jsonrpc":"2.0"})");
  const McpHttpAnswer notified =
      post(session, R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"ping"}})", auth);
  EXPECT_EQ(notified.status, 202);
  EXPECT_EQ(notified.body, "");
}

}  // namespace
}  // namespace qb::capability
