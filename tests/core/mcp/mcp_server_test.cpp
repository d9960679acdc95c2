#include "core/mcp/mcp_server.h"

#include <gtest/gtest.h>

#include <string>

#include "util/json/parse.h"

namespace qb::mcp {
namespace {

// A session lives long and a peer without a bearer may open many: what it
// keeps of the peer's own words is bounded.
TEST(McpInitialize, KeepsAShortClientNameWholeAndCutsALongOneAtACharacter) {
  struct Case {
    std::string name;
    std::string kept;
  };
  const std::string e_acute = "\xC3\xA9";
  const Case cases[] = {
      {"claude-code", "claude-code"},
      {std::string(4 * 1024 * 1024, 'x'), std::string(256, 'x')},
      // 255 bytes and a two-byte character that would end past the cut.
      {std::string(255, 'y') + e_acute, std::string(255, 'y')},
  };
  for (const auto& c : cases) {
    ToolServer server;
    McpPeer peer;
    auto message = json::parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)"
                               R"({"protocolVersion":"2025-06-18","clientInfo":{"name":"x"}}})");
    ASSERT_TRUE(message);
    message->as_object()["params"].as_object()["clientInfo"].as_object()["name"] = c.name;
    ASSERT_TRUE(answer_message(server, peer, *message, "", std::nullopt));
    ASSERT_TRUE(peer.context.client_name);
    EXPECT_EQ(*peer.context.client_name, c.kept) << c.name.size();
  }
}

}  // namespace
}  // namespace qb::mcp
