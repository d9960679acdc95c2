/*
 * Runs whole endpoint turns against HTTP servers on the local machine and compares the resulting
 * events as JSON text. The turn tests go through one helper, which starts the turn, drains its
 * event stream and then waits for the sentinel child. A server gets its replies before the turn
 * starts, and its recorded requests are read after the turn has ended. A refused or unreachable
 * endpoint still counts as a started turn, so those tests look for the failure among the events
 * and not in the returned result. The last test needs no server: it checks how a seat is resolved,
 * using a scratch credential store.
 */
#include "agents/endpoint_turn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/credentials/credential_store.h"
#include "support/fake_models/fake_model_server.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"
#include "util/rt/notify.h"
#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

using namespace std::chrono_literals;
using test::fake::FakeModelServer;
using test::fake::Reply;

// Serves two kinds of check: it must turn up in the request header and the resolved seat, and it
// must not turn up in captured logs.
constexpr std::string_view kKey = "sk-or-test-4f9a1c2e";

// Compared as whole text, so field order and number format are part of what the tests fix.
const std::string kSessionStart =
    R"({"type":"sessionStart","data":{"sessionId":"openai-compat:grok","agentId":"openai-compat","model":"grok-4.3","providerId":"grok"}})";
const std::string kSuccess =
    R"({"type":"result","data":{"subtype":"success","inputTokens":0,"outputTokens":0,"totalCostUsd":0.0,"durationMs":0,"agentId":"openai-compat"}})";

// Everything but the address is fixed, so the expected bodies and events can be constants. The
// quotes in the prompt force the request body to escape them. No hosts are pinned here.
EndpointTurnInputs inputs_for(std::string base_url) {
  return EndpointTurnInputs{.provider_id = "grok",
                            .model = "grok-4.3",
                            .base_url = std::move(base_url),
                            .key = std::string(kKey),
                            .headers = {{"HTTP-Referer", "https://quillbark.app"},
                                        {"X-OpenRouter-Title", "Quillbark"},
                                        {"X-Title", "Quillbark"}},
                            .prompt = "Make the ship \"jump\"."};
}

// What remains of a launch once its stream has been drained, copied out so the checks can run
// after the launch is gone.
struct Turn {
  std::vector<std::string> events;
  std::vector<std::string> trace_argv;
  bool sentinel = false;
};

// Starts the turn and reads its events to the end of the stream.
rt::Task<Result<Turn>> run_turn(EndpointTurnInputs inputs) {
  // A turn that cannot be started returns its error here. A provider's refusal does not take this
  // path; it arrives later as events.
  CO_ASSIGN_OR_RETURN(EndpointLaunch launch, co_await start_endpoint_turn(std::move(inputs)));
  Turn turn;
  turn.trace_argv = launch.trace_argv;
  turn.sentinel = launch.sentinel;
  // An empty value marks the end of the stream. Events are turned to text as they come, which
  // keeps the reader moving while the turn is still producing.
  while (auto event = co_await launch.event_stream->next())
    turn.events.push_back(events::agent_event_to_json(*event));
  // The wait comes after the stream has ended, so no event is left unread while this task is held
  // up.
  co_await launch.sentinel_child.wait();
  co_return turn;
}

// Holds the runtime for the length of each test. The tests call block_on without naming it, so a
// test that runs a turn has to use this fixture.
struct EndpointTurn : ::testing::Test {
  rt::Runtime runtime{2};
};

TEST_F(EndpointTurn, StreamsTheAnswerOfTheFakeServer) {
  FakeModelServer server;
  server.enqueue(Reply::say("Jumping now."));
  // The base address ends in two slashes on purpose: "/v1//" must still give
  // "/v1/chat/completions", with no empty part in between.
  auto turn = rt::block_on(run_turn(inputs_for(server.base_url() + "/v1//")));
  ASSERT_TRUE(turn) << turn.error().message();
  // The traced arguments carry just the agent and provider names, so neither the key nor the
  // prompt shows up in them.
  EXPECT_EQ(turn->trace_argv, std::vector<std::string>{"openai-compat:grok"});
  EXPECT_TRUE(turn->sentinel);
  // At least a start, one piece of text and a result. The number of text pieces depends on how the
  // server splits the answer, so it is not fixed.
  ASSERT_GE(turn->events.size(), 3u);
  EXPECT_EQ(turn->events.front(), kSessionStart);
  EXPECT_EQ(turn->events.back(), kSuccess);

  auto calls = server.model_requests();
  // Exactly one request: a silent second attempt would show up here.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/v1/chat/completions");
  EXPECT_EQ(
      calls[0].body,
      R"({"model":"grok-4.3","messages":[{"role":"user","content":"Make the ship \"jump\"."}],"stream":true})");
  EXPECT_EQ(calls[0].header("authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(calls[0].header("content-type"), "application/json");
  EXPECT_EQ(calls[0].header("x-title"), "Quillbark");
}

TEST_F(EndpointTurn, SendsTheHeadersInTheirOrder) {
  // This server sends raw bytes, so the request can be checked as it was on the wire, including
  // header order, which a lookup by name cannot show.
  qb::test::ScriptedHttpServer server(
      {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n",
       "data: [DONE]\n\n"});
  auto turn = rt::block_on(run_turn(inputs_for(server.url("/api/v1/"))));
  ASSERT_TRUE(turn);
  // A stream that holds nothing but the end marker is a success with no text events in between.
  EXPECT_EQ(turn->events, (std::vector<std::string>{kSessionStart, kSuccess}));
  const std::string sent = server.requests().at(0);
  EXPECT_TRUE(sent.starts_with("POST /api/v1/chat/completions HTTP/1.1\r\n")) << sent;
  std::size_t at = 0;
  for (std::string_view header :
       {"\r\nAuthorization: Bearer ", "\r\nContent-Type: application/json\r\n",
        "\r\nHTTP-Referer: https://quillbark.app\r\n", "\r\nX-OpenRouter-Title: Quillbark\r\n",
        "\r\nX-Title: Quillbark\r\n"}) {
    const std::size_t found = sent.find(header, at);
    ASSERT_NE(found, std::string::npos) << header << " in\n" << sent;
    // Each search starts after the last match, which enforces the order. It moves on by one
    // character and not by the whole match, because the line break that closes one header is also
    // the one that opens the next pattern; skipping the full match would miss a header that
    // follows directly.
    at = found + 1;
  }
}

// The checked host's addresses travel with the seat, and the request goes to
// them even where the system's lookup of the name answers otherwise.
TEST_F(EndpointTurn, TheRequestConnectsToTheAddressesTheCheckPinned) {
  const std::vector<std::string> done = {
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n",
      "data: [DONE]\n\n"};
  // The two servers share a port and differ in their address alone, so whichever receives the
  // request shows which address was used. This one is created first because its port is then given
  // to the other.
  qb::test::ScriptedHttpServer looked_up(done);  // where "localhost" resolves
  const std::uint16_t port = looked_up.port();
  qb::test::ScriptedHttpServer pinned(done, /*hold_open=*/false, "127.0.0.2", port);

  EndpointSeat seat{
      .provider_id = "grok",
      .model = "grok-4.3",
      .base_url = "http://localhost:" + std::to_string(port) + "/v1",
      .pinned_hosts = {{.host = "localhost", .port = port, .addresses = {"127.0.0.2"}}},
      .key = std::string(kKey),
      .headers = {}};
  // The seat goes through the same conversion the turn uses, so pins lost on the way would send
  // the request to the looked-up server.
  auto turn = rt::block_on(run_turn(endpoint_turn_inputs(std::move(seat), "hi")));
  ASSERT_TRUE(turn) << turn.error().message();
  EXPECT_EQ(turn->events, (std::vector<std::string>{kSessionStart, kSuccess}));
  ASSERT_EQ(pinned.requests().size(), 1u);
  EXPECT_TRUE(pinned.requests()[0].starts_with("POST /v1/chat/completions HTTP/1.1\r\n"));
  // The pinned server answering is not enough; the other must have seen nothing, which rules out a
  // first try at the looked-up address.
  EXPECT_TRUE(looked_up.requests().empty());
}

TEST_F(EndpointTurn, ARefusedRequestEndsTheTurnWithTheKindOfItsStatus) {
  struct Case {
    int status;
    std::string error_kind;
    std::string subtype;
  };
  // The status decides both the error kind and what may be done next. 500 and 404 share one kind,
  // so the subtype is what sets them apart: the first may be retried, the second may not. 401 and
  // 403 both ask the user to act.
  const Case cases[] = {
      {401, "openai_wire_auth_rejected", R"("subtype":{"requiresAction":)"},
      {403, "openai_wire_auth_rejected", R"("subtype":{"requiresAction":)"},
      {429, "openai_wire_rate_limited",
       R"("subtype":{"capacityFailure":{"code":"429","disposition":"isTheFailure"}})"},
      {500, "openai_wire_status_failure",
       R"("subtype":{"retryableFailure":{"code":"500","disposition":"isTheFailure"}})"},
      {404, "openai_wire_status_failure",
       R"("subtype":{"nonRetryableFailure":{"code":"404","disposition":"isTheFailure"}})"},
  };
  qb::test::LogCapture log;
  FakeModelServer server;
  for (const auto& c : cases) {
    // One reply for one turn: the queue is filled just before each request, so a status cannot
    // slip over into the next case.
    server.enqueue(Reply::error(c.status, "refused by the test"));
    auto turn = rt::block_on(run_turn(inputs_for(server.base_url() + "/v1")));
    ASSERT_TRUE(turn) << c.status;
    // The session start, the error with its kind, and the result with its subtype, in that order.
    ASSERT_EQ(turn->events.size(), 3u) << c.status;
    EXPECT_EQ(turn->events[0], kSessionStart);
    EXPECT_NE(turn->events[1].find("\"errorKind\":\"" + c.error_kind + "\""), std::string::npos)
        << turn->events[1];
    EXPECT_NE(turn->events[2].find(c.subtype), std::string::npos) << turn->events[2];
    // The provider's own body is never read into the turn.
    EXPECT_EQ(turn->events[2].find("refused by the test"), std::string::npos);
  }
  const std::string text = log.text();
  // One line for each of the five refusals, counted over the whole loop because the capture was
  // opened before it.
  EXPECT_EQ(qb::test::LogCapture::count(text, "openai-compat provider refused the request"), 5u);
  EXPECT_EQ(text.find(kKey), std::string::npos);
}

// An answer far longer than the event stream holds, sent in pieces that cut
// its lines anywhere: its events cross to the reader in runs, each once and
// in order, and the reader sees the end only after the last.
TEST_F(EndpointTurn, ALongAnswerReachesTheReaderWholeAndInOrder) {
  // Each delta has its own number in its text, so a lost, repeated or swapped event can be seen in
  // the final comparison.
  constexpr int kDeltas = 3000;
  std::string body;
  for (int i = 0; i < kDeltas; ++i)
    body += "data: {\"choices\":[{\"delta\":{\"content\":\"d" + std::to_string(i) + "\"}}]}\n\n";
  body += "data: [DONE]\n\n";
  std::vector<std::string> pieces{
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"};
  // Piece sizes run 1, 8, 57, 400, 807, 665 and so on, always between 1 and 997, so the loop moves
  // forward each time and the cuts fall at uneven places within lines. The sequence is the same on
  // every run, so a failure can be repeated. The position advances by the old size before the next
  // is computed.
  for (std::size_t at = 0, size = 1; at < body.size(); at += size, size = size * 7 % 997 + 1)
    pieces.push_back(body.substr(at, size));
  qb::test::ScriptedHttpServer server(std::move(pieces));
  auto turn = rt::block_on(run_turn(inputs_for(server.url("/v1"))));
  ASSERT_TRUE(turn) << turn.error().message();
  // Start, 3000 deltas and the result make 3002 entries. Comparing the whole list at once checks
  // order, completeness and that nothing follows the result.
  std::vector<std::string> expected{kSessionStart};
  for (int i = 0; i < kDeltas; ++i)
    expected.push_back(R"({"type":"assistantDelta","data":{"text":"d)" + std::to_string(i) +
                       R"(","agentId":"openai-compat"}})");
  expected.push_back(kSuccess);
  EXPECT_EQ(turn->events, expected);
}

TEST_F(EndpointTurn, AnEndpointThatCannotBeReachedStillStartsTheTurn) {
  std::string url;
  {
    // The server lives just long enough to give out a port. When the block ends it is gone, and
    // the address has nothing listening behind it.
    qb::test::ScriptedHttpServer gone({});
    url = gone.url("/v1");
  }
  qb::test::LogCapture log;
  auto turn = rt::block_on(run_turn(inputs_for(url)));
  ASSERT_TRUE(turn) << turn.error().message();
  // The session start still comes first, although no connection was ever made. The failure follows
  // as a result marked retryable, with a fixed text that contains neither the address nor the key.
  EXPECT_EQ(
      turn->events,
      (std::vector<std::string>{
          kSessionStart,
          R"({"type":"result","data":{"subtype":{"retryableFailure":{"code":"transport-error","text":"the connection failed before any response could be read","disposition":"isTheFailure"}},"inputTokens":0,"outputTokens":0,"totalCostUsd":0.0,"durationMs":0,"agentId":"openai-compat"}})"}));
  const std::string text = log.text();
  EXPECT_EQ(qb::test::LogCapture::count(text, "openai-compat transport error"), 1u);
  EXPECT_EQ(text.find(kKey), std::string::npos);
}

TEST(EndpointSeat, ChecksRunInOrderAndEndInTheStoredKey) {
  qb::test::TempDir dir;
  // Sends the credential store to a file in the scratch folder. It has to be in place before the
  // key is stored, or the call below would reach the real store.
  qb::test::ScopedEnv store(platform::kTestCredentialStoreVar.data(), (dir / "store.json").string());
  qb::test::ScopedEnv ns(platform::kKeychainNamespaceVar.data(), "endpoint seat");
  // A key is stored for mistral alone. The last refusal depends on that, since grok must have
  // none.
  ASSERT_TRUE(platform::keychain_set_verified("mistral-byo-key", std::string(kKey)));

  // Answers without any network: the metadata name gets an address in a blocked range, and other
  // names get one that passes.
  const HostResolver resolve =
      [](const std::string& host) -> Result<std::vector<boost::asio::ip::address>> {
    if (host == "metadata.google.internal")
      return std::vector{boost::asio::ip::make_address("169.254.169.254")};
    return std::vector{boost::asio::ip::make_address("203.0.113.7")};
  };
  struct Case {
    EndpointSeatRequest request;
    std::string refusal;
  };
  // Ordered by how far each request gets: no provider, an unknown one, no model, a blocked
  // address, a name that resolves to a blocked address, and last a missing key. Each refusal text
  // therefore shows which check stopped the request. The fourth case supplies no resolver, as its
  // host is already an address.
  const Case cases[] = {
      {{}, "openai-compat session requires a providerId"},
      {{.provider_id = "acme"}, "unknown provider profile 'acme'"},
      {{.provider_id = "grok"},
       "No model is set for Grok (xAI). Pick one from this seat's model list, then send again."},
      {{.provider_id = "mistral",
        .model = "codestral-2508",
        .custom_base_url = "https://10.0.0.8/v1",
        .custom_base_url_confirmed = true},
       "custom base-URL host '10.0.0.8' is in a blocked private / loopback / link-local / metadata "
       "range (SSRF \u2014 Pitfall 7)"},
      {{.provider_id = "mistral",
        .model = "codestral-2508",
        .custom_base_url = "https://metadata.google.internal/v1",
        .custom_base_url_confirmed = true,
        .resolve_host = resolve},
       "custom base-URL host 'metadata.google.internal' resolves to 169.254.169.254, which is in a "
       "blocked private / loopback / link-local / metadata range (SSRF \u2014 Pitfall 7)"},
      {{.provider_id = "grok", .model = "grok-4.3"},
       "no BYO API key stored for provider 'grok' (add one in Connections)"},
  };
  for (const auto& c : cases) {
    auto seat = resolve_openai_compat_seat(c.request);
    ASSERT_FALSE(seat) << c.refusal;
    EXPECT_EQ(seat.error().message(), c.refusal);
  }

  // With no custom address the provider profile supplies the base URL, and no host is pinned.
  auto seat = resolve_openai_compat_seat({.provider_id = "mistral", .model = "devstral-2512"});
  ASSERT_TRUE(seat) << seat.error().message();
  EXPECT_EQ(seat->base_url, "https://api.mistral.ai/v1");
  EXPECT_TRUE(seat->pinned_hosts.empty());
  EXPECT_EQ(seat->key, kKey);
  EXPECT_EQ(seat->headers, (std::vector<std::pair<std::string, std::string>>{
                               {"HTTP-Referer", "https://quillbark.app"},
                               {"X-OpenRouter-Title", "Quillbark"},
                               {"X-Title", "Quillbark"}}));

  auto custom = resolve_openai_compat_seat({.provider_id = "mistral",
                                            .model = "devstral-2512",
                                            .custom_base_url = "https://llm.example.com/v1",
                                            .custom_base_url_confirmed = true,
                                            .resolve_host = resolve});
  ASSERT_TRUE(custom) << custom.error().message();
  EXPECT_EQ(custom->base_url, "https://llm.example.com/v1");
  // The address names no port, so the pin gets 443 from the https scheme. Its IP is the resolver's
  // answer, which ties the later connection to the address that was checked.
  const std::vector<http::PinnedHost> pins = {
      {.host = "llm.example.com", .port = 443, .addresses = {"203.0.113.7"}}};
  EXPECT_EQ(custom->pinned_hosts, pins);
  // The pins must survive the step from seat to turn. The seat is moved from here, so the checks
  // on it come before this line.
  EXPECT_EQ(endpoint_turn_inputs(std::move(*custom), "hi").pinned_hosts, pins);
}

}  // namespace
}  // namespace qb::agents
