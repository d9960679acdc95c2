/*
 * These tests cover the probe and the prewarm request for a model server on the local machine. The
 * host text is first turned into a port and request path, or refused; the connect command then
 * sends a GET there and answers true or false by the status. Prewarm takes a model and a port and
 * posts a chat request with no messages. Scripted HTTP servers supply the replies and record the
 * requests, so both sides of the exchange are checked.
 */
#include "agents/models/local_adapter.h"

#include <gtest/gtest.h>

#include <optional>

#include "commands/areas.h"
#include "core/command/table.h"
#include "support/command_call.h"
#include "support/scripted_http_server.h"
#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

TEST(LocalAdapter, HostTextsChooseThePortAndPathOrAreRefused) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string target;
    std::string error{};
  } cases[] = {
      {"http://localhost:1234", 1234, "/v1/models"},
      {"http://127.0.0.1:11434/", 11434, "/api/tags"},
      {"http://localhost:11234", 11234, "/api/tags"},
      {"http://127.0.0.1:12345", 12345, "/api/tags"},
      {"http://127.0.0.1:1234//", 1234, "/v1/models"},
      {"localhost:11434", 0, "", "local_adapter_connect: refused non-loopback host '' (T-22-01)"},
      {"http://[::1]:11434", 0, "",
       "local_adapter_connect: refused non-loopback host '[::1]' (T-22-01)"},
      {"http://192.168.1.5:11434", 0, "",
       "local_adapter_connect: refused non-loopback host '192.168.1.5' (T-22-01)"},
      {"http://127.0.0.2:11434", 0, "",
       "local_adapter_connect: refused non-loopback host '127.0.0.2' (T-22-01)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto t = local_probe_target(c.host);
    if (!c.error.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->target, c.target);
  }
  // Text that does not parse as a URL gets a different error from a refused host. Just the prefix
  // is compared, because the parser's own wording follows it.
  auto bad = local_probe_target("not a url");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().message().starts_with("local_adapter_connect: invalid host URL 'not a url': "))
      << bad.error().message();
}

class LocalAdapterCommandTest : public ::testing::Test {
 protected:
  LocalAdapterCommandTest() { commands::register_agents_commands(table_); }
  // The host is pasted into the JSON without escaping, so it must hold no quotes or backslashes.
  test::Answer connect(const std::string& host) {
    return test::call_command(table_, shell_, "local_adapter_connect",
                              R"({"host":")" + host + "\"}");
  }
  // Declared first, the runtime is destroyed last, after the table and the shell.
  rt::Runtime rt_{2};
  cmd::CommandTable table_;
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
};

// Yields a port that nothing is expected to listen on: a server takes a port, the inner scope
// destroys that server, and the number is returned afterwards.
std::uint16_t closed_local_port() {
  std::uint16_t port = 0;
  {
    test::ScriptedHttpServer gone({""});
    port = gone.port();
  }
  return port;
}

// A 404 and a failed connection both count as successful calls that answer false. The call itself
// fails when the host is refused, and then its error is a JSON string.
TEST_F(LocalAdapterCommandTest, AnswersByTheServersStatus) {
  test::ScriptedHttpServer ok({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"});
  auto yes = connect("http://localhost:" + std::to_string(ok.port()) + "/");
  ASSERT_TRUE(yes.ok) << yes.json;
  EXPECT_EQ(yes.json, "true");
  ASSERT_EQ(ok.requests().size(), 1U);
  // The host ended in "/", yet the request line has a single slash before "api", so the trailing
  // one was dropped.
  EXPECT_TRUE(ok.requests()[0].starts_with("GET /api/tags HTTP/1.1\r\n")) << ok.requests()[0];

  test::ScriptedHttpServer missing({"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"});
  EXPECT_EQ(connect(missing.url()).json, "false");
  auto closed = connect("http://127.0.0.1:" + std::to_string(closed_local_port()));
  EXPECT_TRUE(closed.ok);
  EXPECT_EQ(closed.json, "false");

  // Another loopback address is still not 127.0.0.1: nothing is asked.
  test::ScriptedHttpServer other({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, false,
                                 "127.0.0.2");
  auto refused = connect(other.url());
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json,
            "\"local_adapter_connect: refused non-loopback host '127.0.0.2' (T-22-01)\"");
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(LocalAdapterCommandTest, PrewarmPostsTheLoadRequest) {
  test::ScriptedHttpServer ok({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  auto run = [](std::string model, std::uint16_t port) {
    // The prewarm call is asynchronous, so block_on waits for its result; the fixture supplies the
    // runtime.
    return rt::block_on(local_adapter_prewarm_at(std::move(model), port));
  };
  ASSERT_TRUE(run("llama3", ok.port()));
  ASSERT_EQ(ok.requests().size(), 1U);
  const std::string request = ok.requests()[0];
  EXPECT_TRUE(request.starts_with("POST /api/chat HTTP/1.1\r\n")) << request;
  EXPECT_TRUE(
      request.ends_with(R"({"model":"llama3","messages":[],"keep_alive":"5m","stream":false})"))
      << request;

  test::ScriptedHttpServer missing({"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"});
  auto no = run("llama3", missing.port());
  ASSERT_FALSE(no);
  // The error joins the status code, the reason phrase and the response body, here the four bytes
  // "nope". With no server at all, the message has a different prefix and no status.
  EXPECT_EQ(no.error().message(), "prewarm POST returned status 404 Not Found: nope");
  auto stopped = run("llama3", closed_local_port());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().message().starts_with("prewarm POST failed: "))
      << stopped.error().message();
}

}  // namespace
}  // namespace qb::agents
