// The MCP reference clients, pinned with the agent programs, against our real
// quillbark-mcp: the TypeScript SDK client lists and calls ping, both
// Inspector CLIs list the tools and call ping, and the conformance suite's
// generic server scenarios pass through our HTTP relay. They run on the pinned
// Node.js.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "capability/mcp_http.h"
#include "interop/interop.h"
#include "quillbark-mcp/mcp_child.h"
#include "quillbark-mcp/scripted_bridge.h"

namespace qb::test::interop {
namespace {

const std::filesystem::path kSources = QB_SOURCE_DIR;

// Where a pinned peer or the pinned Node.js is missing: why, and what to do.
std::string missing_peer(const std::filesystem::path& what, std::string_view remedy) {
  std::string text = what.string() + " is missing";
  if (agent_clis_may_skip()) return text + "; skipped as QUILLBARK_SKIP_AGENT_CLIS=1 asks";
  return text + ": run `" + std::string(remedy) + "`" +
         (std::getenv("CI") != nullptr && std::string_view(std::getenv("CI")) == "true"
              ? " (under CI=true every peer must be there)"
              : " or set QUILLBARK_SKIP_AGENT_CLIS=1 to skip the tests that need it");
}

// Skips or fails the test unless `path` exists.
#define QB_REQUIRE_PEER_FILE(path, remedy)                                             \
  if (!std::filesystem::exists(path)) {                                                \
    if (::qb::test::agent_clis_may_skip()) GTEST_SKIP() << missing_peer(path, remedy); \
    FAIL() << missing_peer(path, remedy);                                              \
  }

class McpPeerTest : public AgentCliTest {
 protected:
  static std::filesystem::path node() { return kSources / "third_party/node/bin/node"; }
  static std::filesystem::path modules() { return agent_clis_dir() / "node_modules"; }

  // The tool server's bridge settings, as the studio hands them over.
  std::vector<std::pair<std::string, std::string>> bridge_env() const {
    return {{"QUILLBARK_BRIDGE_PORT", std::to_string(bridge_.port())},
            {"QUILLBARK_BRIDGE_BEARER", "bearer-1"}};
  }

  // Every ping the server forwarded reached the bridge as the studio expects it.
  void expect_pings_forwarded(std::size_t count) {
    const auto seen = bridge_.seen();
    ASSERT_EQ(seen.size(), count);
    for (const auto& request : seen) {
      EXPECT_EQ(request.path, "/invoke");
      EXPECT_EQ(request.body, R"({"tool":"ping","args":{}})");
      EXPECT_EQ(request.authorization, "Bearer bearer-1");
    }
  }

  mcp::test::ScriptedBridge bridge_{
      {{"/invoke", {mcp::test::http_reply(200, R"({"ok":true,"result":{"pong":true}})")}}}};
};

TEST_F(McpPeerTest, SdkClientListsAndCallsPing) {
  const auto sdk = modules() / "@modelcontextprotocol/sdk/package.json";
  QB_REQUIRE_PEER_FILE(node(), "bash scripts/fetch-node.sh");
  QB_REQUIRE_PEER_FILE(sdk, "bash scripts/install-agent-clis.sh");

  auto output =
      run(sandbox_.command(node(),
                           {(kSources / "tests/interop/mcp_sdk_client.mjs").string(),
                            modules().string(), "ping", mcp::test::mcp_program().string()},
                           bridge_env()));

  ASSERT_EQ(output.status.code, 0) << output.err;
  const auto lines = json_lines(output.out);
  const auto* init = find_line(lines, [](const auto& l) { return l.at("step") == "initialize"; });
  ASSERT_NE(init, nullptr) << output.out;
  EXPECT_EQ(text_at(*init, "/data/serverInfo/name"), "quillbark-mcp");
  EXPECT_EQ(json::serialize(init->at("data").at("capabilities")), R"({"tools":{}})");
  const auto* list = find_line(lines, [](const auto& l) { return l.at("step") == "tools/list"; });
  ASSERT_NE(list, nullptr) << output.out;
  EXPECT_NE(json::serialize(list->at("data")).find(R"("ping")"), std::string::npos)
      << json::serialize(*list);
  const auto* call = find_line(lines, [](const auto& l) { return l.at("step") == "tools/call"; });
  ASSERT_NE(call, nullptr) << output.out;
  EXPECT_EQ(json::serialize(call->at("data")),
            R"({"content":[{"type":"text","text":"{\"ok\":true,\"result\":{\"pong\":true}}"}],)"
            R"("structuredContent":{"ok":true,"result":{"pong":true}},"isError":false})");
  expect_pings_forwarded(1);
}

TEST_F(McpPeerTest, BothInspectorClisListToolsAndCallPing) {
  struct Inspector {
    const char* name;
    std::filesystem::path entry;  // the launcher script of its package
    std::vector<std::string> list_flags;
  };
  const Inspector inspectors[] = {
      {"0.15", modules() / "@modelcontextprotocol/inspector/cli/build/cli.js", {}},
      // --strict also fails on tool schemas that some agents' models cannot take.
      {"2.12",
       modules() / "@modelcontextprotocol/inspector-2/clients/launcher/build/index.js",
       {"--strict"}},
  };
  QB_REQUIRE_PEER_FILE(node(), "bash scripts/fetch-node.sh");
  for (const auto& inspector : inspectors) {
    QB_REQUIRE_PEER_FILE(inspector.entry, "bash scripts/install-agent-clis.sh");
  }

  for (const auto& inspector : inspectors) {
    SCOPED_TRACE(std::string("inspector ") + inspector.name);
    // The inspector hands its server only the variables it is given.
    const std::vector<std::string> server = {
        "-e", "QUILLBARK_BRIDGE_PORT=" + std::to_string(bridge_.port()), "-e",
        "QUILLBARK_BRIDGE_BEARER=bearer-1", mcp::test::mcp_program().string()};
    auto inspect = [&](std::vector<std::string> method) {
      std::vector<std::string> args = {inspector.entry.string(), "--cli"};
      if (method[1] == "tools/list")
        args.insert(args.end(), inspector.list_flags.begin(), inspector.list_flags.end());
      args.insert(args.end(), server.begin(), server.end());
      args.insert(args.end(), method.begin(), method.end());
      return run(sandbox_.command(node(), std::move(args)));
    };

    auto listed = inspect({"--method", "tools/list"});
    ASSERT_EQ(listed.status.code, 0) << listed.err;
    boost::system::error_code ec;
    auto tools = json::parse(listed.out, ec);
    ASSERT_FALSE(ec) << listed.out;
    std::vector<std::string> names;
    for (const auto& tool : tools.at("tools").as_array())
      names.emplace_back(tool.at("name").as_string());
    EXPECT_NE(std::ranges::find(names, "ping"), names.end()) << listed.out;

    auto called = inspect({"--method", "tools/call", "--tool-name", "ping"});
    ASSERT_EQ(called.status.code, 0) << called.err;
    auto result = json::parse(called.out, ec);
    ASSERT_FALSE(ec) << called.out;
    EXPECT_EQ(json::serialize(result.at("structuredContent")),
              R"({"ok":true,"result":{"pong":true}})");
    EXPECT_EQ(result.at("isError"), false);
  }
  expect_pings_forwarded(2);
}

// The suite speaks Streamable HTTP only; our relay serves the tool server's
// standard input and output on a loopback port for it. Its other server
// scenarios need tools, prompts or resources of a test server's own.
TEST_F(McpPeerTest, ConformanceSuitePassesTheGenericServerScenarios) {
  const auto suite = modules() / "@modelcontextprotocol/conformance/dist/index.js";
  QB_REQUIRE_PEER_FILE(node(), "bash scripts/fetch-node.sh");
  QB_REQUIRE_PEER_FILE(suite, "bash scripts/install-agent-clis.sh");

  for (const char* scenario : {"server-initialize", "ping", "tools-list"}) {
    SCOPED_TRACE(scenario);
    auto output =
        run(sandbox_.command(node(),
                             {(kSources / "tests/interop/mcp_http_relay.mjs").string(),
                              node().string(), suite.string(), "server", "--url", "{url}",
                              "--scenario", scenario, "--", mcp::test::mcp_program().string()},
                             bridge_env()));
    EXPECT_EQ(output.status.code, 0) << output.out << output.err;
    EXPECT_NE(output.out.find("Passed: 1/1, 0 failed"), std::string::npos) << output.out;
  }
}

// The same suite straight against the studio's /mcp endpoint, its checks of
// the Host and Origin a DNS-rebinding page would send included.
TEST_F(McpPeerTest, ConformanceSuitePassesAgainstTheStudioEndpoint) {
  const auto suite = modules() / "@modelcontextprotocol/conformance/dist/index.js";
  QB_REQUIRE_PEER_FILE(node(), "bash scripts/fetch-node.sh");
  QB_REQUIRE_PEER_FILE(suite, "bash scripts/install-agent-clis.sh");
  auto host = capability::start_mcp_http_host(bridge_.port());
  ASSERT_TRUE(host) << host.error().message();
  const std::string url = "http://localhost:" + std::to_string((*host)->port()) + "/mcp";

  for (const char* scenario :
       {"server-initialize", "ping", "tools-list", "dns-rebinding-protection"}) {
    SCOPED_TRACE(scenario);
    auto output = run(sandbox_.command(
        node(), {suite.string(), "server", "--url", url, "--scenario", scenario}, {}));
    EXPECT_EQ(output.status.code, 0) << output.out << output.err;
    EXPECT_NE(output.out.find(", 0 failed"), std::string::npos) << output.out;
    EXPECT_EQ(output.out.find("Passed: 0/"), std::string::npos) << output.out;
  }
  (*host)->stop();
}

}  // namespace
}  // namespace qb::test::interop
