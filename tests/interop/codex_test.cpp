// Codex, pinned, in `exec --json` mode against our fake OpenAI Responses server.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "interop/interop.h"

namespace qb::test::interop {
namespace {

class CodexTest : public AgentCliTest {
 protected:
  process::Command codex(const std::filesystem::path& program, std::vector<std::string> args) {
    // Codex reads its provider from CODEX_HOME/config.toml; a fresh home per
    // test keeps any trust it records from leaking into the next.
    const auto codex_home = sandbox_.home() / ".codex";
    std::filesystem::create_directories(codex_home);
    std::ofstream(codex_home / "config.toml") << "model = \"fake-model\"\n"
                                                 "model_provider = \"fake\"\n"
                                                 "\n"
                                                 "[model_providers.fake]\n"
                                                 "name = \"Fake local provider\"\n"
                                                 "base_url = \""
                                              << server_.base_url()
                                              << "/v1\"\n"
                                                 "env_key = \"FAKE_OPENAI_API_KEY\"\n"
                                                 "wire_api = \"responses\"\n";
    std::vector<std::string> all = {"exec", "--json", "--skip-git-repo-check"};
    all.insert(all.end(), args.begin(), args.end());
    return sandbox_.command(
        program, std::move(all),
        {{"CODEX_HOME", codex_home.string()}, {"FAKE_OPENAI_API_KEY", "sk-test-openai"}});
  }
};

TEST_F(CodexTest, ReportsTheScriptedReplyAsAnAgentMessage) {
  QB_REQUIRE_AGENT_CLI(program, "codex");
  server_.enqueue(fake::Reply::say("Hi there, from the script."));

  auto output = run(codex(program, {"Say hello"}));

  ASSERT_EQ(output.status.code, 0) << output.err;
  const auto lines = json_lines(output.out);
  ASSERT_FALSE(lines.empty()) << output.out;
  EXPECT_EQ(lines.front().at("type"), "thread.started");
  const auto* message = find_line(lines, [](const json::object& l) {
    return l.at("type") == "item.completed" && text_at(l, "/item/type") == "agent_message";
  });
  ASSERT_NE(message, nullptr) << output.out;
  EXPECT_EQ(text_at(*message, "/item/text"), "Hi there, from the script.");
  EXPECT_EQ(lines.back().at("type"), "turn.completed");

  const auto calls = server_.model_requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/v1/responses");
  EXPECT_EQ(calls[0].header("authorization"), "Bearer sk-test-openai");
  const auto body = calls[0].json();
  ASSERT_TRUE(body.is_object()) << calls[0].body.substr(0, 500);
  EXPECT_EQ(body.at("model"), "fake-model");
  EXPECT_EQ(body.at("stream"), true);
  EXPECT_NE(calls[0].body.find("Say hello"), std::string::npos);
}

}  // namespace
}  // namespace qb::test::interop
