#include "util/http/streaming_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/scripted_http_server.h"
#include "util/rt/runtime.h"

namespace qb::http {
namespace {

using namespace std::chrono_literals;

struct StreamingClient : ::testing::Test {
  rt::Runtime runtime{2};
};

// The whole body as text, or "<error: ...>".
rt::Task<std::string> fetch(StreamRequest request) {
  auto response = co_await send_streaming(std::move(request));
  if (!response) co_return "<error: " + response.error().context() + ">";
  std::string body = "status " + std::to_string((*response)->status()) + ": ";
  for (;;) {
    BodyPiece piece = co_await (*response)->next();
    if (piece.kind == BodyPiece::Kind::End) break;
    if (piece.kind == BodyPiece::Kind::Error) co_return body + "<body error: " + piece.data + ">";
    body += piece.data;
  }
  co_return body;
}

TEST_F(StreamingClient, DeliversALargeBodyInOrderThroughASmallBuffer) {
  std::string big;
  for (int i = 0; big.size() < 300'000; ++i) big += std::to_string(i) + ",";
  test::ScriptedHttpServer server(
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n", big});
  StreamRequest request{.url = server.url("/x"),
                        .headers = {{"Authorization", "Bearer k"}, {"X-Title", "Quillbark"}},
                        .body = "{}",
                        .max_buffered_bytes = 4096};
  EXPECT_EQ(rt::block_on(fetch(request)), "status 200: " + big);
  const std::string sent = server.requests().at(0);
  EXPECT_TRUE(sent.starts_with("POST /x HTTP/1.1\r\n")) << sent;
  EXPECT_LT(sent.find("Authorization: Bearer k\r\n"), sent.find("X-Title: Quillbark\r\n"));
  EXPECT_EQ(sent.find("Expect:"), std::string::npos);
}

TEST_F(StreamingClient, FailuresBeforeTheHeadAreErrors) {
  {
    // A server that accepts but never answers: the idle limit ends the wait.
    test::ScriptedHttpServer silent({}, /*hold_open=*/true);
    EXPECT_EQ(rt::block_on(fetch({.url = silent.url("/"), .idle_limit = 200ms})),
              "<error: no data arrived for 200 ms>");
  }
  {
    // Nobody listening.
    std::uint16_t port;
    {
      test::ScriptedHttpServer gone({});
      port = gone.port();
    }
    auto refused = rt::block_on(fetch({.url = "http://127.0.0.1:" + std::to_string(port) + "/"}));
    EXPECT_TRUE(refused.starts_with("<error: ")) << refused;
  }
  // A header HTTP cannot carry is refused before anything is sent.
  test::ScriptedHttpServer server({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  EXPECT_EQ(
      rt::block_on(fetch({.url = server.url("/"), .headers = {{"X-Bad", "a\r\nInjected: 1"}}})),
      "<error: a request header is not valid for HTTP>");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(StreamingClient, ARedirectIsNotFollowed) {
  test::ScriptedHttpServer server(
      {"HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: "
       "0\r\n\r\n"});
  EXPECT_EQ(rt::block_on(fetch({.url = server.url("/")})), "status 307: ");
}

// "localhost" is looked up as 127.0.0.1; a pin sends the same URL to
// 127.0.0.2 on the same port instead, as it would past a rebinding lookup.
TEST_F(StreamingClient, APinnedHostIsReachedAtItsPinnedAddressOnly) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  test::ScriptedHttpServer looked_up({ok});
  const std::uint16_t port = looked_up.port();
  test::ScriptedHttpServer pinned({ok}, /*hold_open=*/false, "127.0.0.2", port);
  const std::string url = "http://LocalHost:" + std::to_string(port) + "/x";
  const PinnedHost pin{.host = "localhost", .port = port, .addresses = {"127.0.0.2"}};

  EXPECT_EQ(rt::block_on(fetch({.url = url, .pinned_hosts = {pin}})), "status 200: ");
  EXPECT_EQ(pinned.requests().size(), 1u);
  EXPECT_TRUE(looked_up.requests().empty());

  // An address that does not answer is not traded for a lookup of the name.
  const PinnedHost dead{.host = "localhost", .port = port, .addresses = {"127.0.0.3"}};
  EXPECT_TRUE(rt::block_on(fetch({.url = url, .pinned_hosts = {dead}})).starts_with("<error: "));
  EXPECT_TRUE(looked_up.requests().empty());

  // A pin without an address is refused before anything is sent.
  const PinnedHost empty{.host = "localhost", .port = port, .addresses = {}};
  EXPECT_EQ(rt::block_on(fetch({.url = url, .pinned_hosts = {empty}})),
            "<error: pinned host localhost has no address>");

  // Unpinned, the same URL goes where the lookup says.
  EXPECT_EQ(rt::block_on(fetch({.url = url})), "status 200: ");
  EXPECT_EQ(looked_up.requests().size(), 1u);
  EXPECT_EQ(pinned.requests().size(), 1u);
}

// Keeps what the transfer hands it, and whether an io thread ever did.
struct RecordingSink final : BodySink {
  bool data(std::string_view piece) override {
    std::lock_guard lock(mutex);
    body += piece;
    on_io_thread = on_io_thread || rt::in_io_thread();
    return true;
  }
  void end(BodyPiece::Kind kind, std::string_view why) override {
    std::lock_guard lock(mutex);
    ends.push_back(kind == BodyPiece::Kind::End ? "end" : "error: " + std::string(why));
  }
  std::vector<std::string> ends_so_far() {
    std::lock_guard lock(mutex);
    return ends;
  }
  std::mutex mutex;
  std::string body;
  bool on_io_thread = false;
  std::vector<std::string> ends;
};

// What finished() said: "finished", or the failure it stopped the transfer for.
rt::Task<std::string> deliver(StreamRequest request, std::shared_ptr<RecordingSink> sink) {
  auto response = co_await send_streaming(std::move(request));
  if (!response) co_return "<error: " + response.error().context() + ">";
  (*response)->deliver_to(sink);
  auto stopped = co_await (*response)->finished();
  co_return stopped ? *stopped : "finished";
}

// The body reaches the sink whole and in order on the transfer's own thread,
// even one without a byte; its end comes once, after the last piece.
TEST_F(StreamingClient, ASinkTakesTheBodyOnTheTransfersThread) {
  std::string big;
  for (int i = 0; big.size() < 300'000; ++i) big += std::to_string(i) + ",";
  test::ScriptedHttpServer server(
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n", big});
  auto sink = std::make_shared<RecordingSink>();
  EXPECT_EQ(rt::block_on(deliver({.url = server.url("/x"), .max_buffered_bytes = 4096}, sink)),
            "finished");
  EXPECT_EQ(sink->body, big);
  EXPECT_FALSE(sink->on_io_thread);
  EXPECT_EQ(sink->ends, (std::vector<std::string>{"end"}));

  test::ScriptedHttpServer empty({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  auto nothing = std::make_shared<RecordingSink>();
  EXPECT_EQ(rt::block_on(deliver({.url = empty.url("/")}, nothing)), "finished");
  EXPECT_EQ(nothing->body, "");
  EXPECT_EQ(nothing->ends, (std::vector<std::string>{"end"}));
}

// A provider that goes silent is given up at the idle limit at once; the
// sink still hears the end of the stopped transfer.
TEST_F(StreamingClient, ASilentBodyStopsAtTheIdleLimitInSinkModeToo) {
  test::ScriptedHttpServer server({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "first"},
                                  /*hold_open=*/true);
  auto sink = std::make_shared<RecordingSink>();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(rt::block_on(deliver({.url = server.url("/"), .idle_limit = 300ms}, sink)),
            "no data arrived for 300 ms");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  ASSERT_TRUE(test::eventually([&] { return sink->ends_so_far().size() == 1; }));
  EXPECT_EQ(sink->ends_so_far(), (std::vector<std::string>{"error: the transfer was stopped"}));
  EXPECT_EQ(sink->body, "first");
}

}  // namespace
}  // namespace qb::http
