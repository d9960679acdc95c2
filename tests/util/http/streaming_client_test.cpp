#include "util/http/streaming_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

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

}  // namespace
}  // namespace qb::http
