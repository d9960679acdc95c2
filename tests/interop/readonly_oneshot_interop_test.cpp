// The read-only one-shot command lines of Claude Code, Gemini and Codex, as the
// studio builds them, against the fake model servers: each exits 0 on the model
// it was given; Claude's names the full model for the cheap tier and runs no
// hook the project's own settings declare.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/agent_ids/agent_flags.h"
#include "interop/interop.h"
#include "interop/session_sandbox.h"

namespace qb::test::interop {
namespace {

namespace fs = std::filesystem;

class ReadonlyOneShotInterop : public AgentCliTest {
 protected:
  // Gemini signs in by API key against the fake server; nothing else is set.
  SandboxEnv gemini_env() {
    const auto settings = sandbox_.home() / ".gemini";
    fs::create_directories(settings);
    std::ofstream(settings / "settings.json")
        << R"({"security":{"auth":{"selectedType":"gemini-api-key"}},)"
           R"("privacy":{"usageStatisticsEnabled":false},"telemetry":{"enabled":false},)"
           R"("general":{"disableAutoUpdate":true,"disableUpdateNag":true}})";
    return {{"GEMINI_API_KEY", "test-gemini-key"}, {"GOOGLE_GEMINI_BASE_URL", server_.base_url()}};
  }

  // Codex reads its provider from CODEX_HOME; the model comes from the command line.
  SandboxEnv codex_env() {
    const auto codex_home = sandbox_.home() / ".codex";
    fs::create_directories(codex_home);
    std::ofstream(codex_home / "config.toml") << "model_provider = \"fake\"\n"
                                                 "\n"
                                                 "[model_providers.fake]\n"
                                                 "name = \"Fake local provider\"\n"
                                                 "base_url = \""
                                              << server_.base_url()
                                              << "/v1\"\n"
                                                 "env_key = \"FAKE_OPENAI_API_KEY\"\n"
                                                 "wire_api = \"responses\"\n";
    return {{"CODEX_HOME", codex_home.string()}, {"FAKE_OPENAI_API_KEY", "sk-test-openai"}};
  }
};

TEST_F(ReadonlyOneShotInterop, ClaudeExitsZeroOnTheFullCheapModelAndRunsNoProjectHook) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  server_.set_fallback(fake::Reply::say("Read-only answer."));
  const fs::path marker = sandbox_.work() / "hook-ran.txt";
  fs::create_directories(sandbox_.work() / ".claude");
  std::ofstream(sandbox_.work() / ".claude" / "settings.json")
      << R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"touch )"
      << marker.string() << R"("}]}],"SessionStart":[{"hooks":[{"type":"command","command":"touch )"
      << marker.string() << R"("}]}]}})";
  auto argv = agents::readonly_oneshot_argv("claude", "Summarise the project", "haiku",
                                            {"--output-format", "json"});
  ASSERT_TRUE(argv);
  auto output = run(sandbox_.command(
      program, *argv, claude_sandbox_env(sandbox_.home() / ".claude", server_.base_url())));
  ASSERT_EQ(output.status.code, 0) << output.err << output.out;
  EXPECT_NE(output.out.find("Read-only answer."), std::string::npos) << output.out;
  EXPECT_FALSE(fs::exists(marker)) << "a project hook ran inside the read-only call";
  const auto calls = server_.model_requests();
  ASSERT_FALSE(calls.empty());
  bool cheap = false;
  for (const auto& call : calls)
    if (text_at(call.json(), "/model") == agents::kClaudeCheapModelId) cheap = true;
  EXPECT_TRUE(cheap) << "the cheap call named " << agents::kClaudeCheapModelId;

  // The same call reading the project's settings does run the hook: the
  // empty settings source is what keeps it out.
  auto with_project = *argv;
  with_project.back() = "project";
  auto control = run(sandbox_.command(
      program, with_project, claude_sandbox_env(sandbox_.home() / ".claude", server_.base_url())));
  EXPECT_EQ(control.status.code, 0) << control.err;
  EXPECT_TRUE(fs::exists(marker)) << "the project hook should run when project settings are read";
}

TEST_F(ReadonlyOneShotInterop, GeminiExitsZeroOnTheGivenModelOnlyWithTheTrustCheckSkipped) {
  QB_REQUIRE_AGENT_CLI(program, "gemini");
  server_.set_fallback(fake::Reply::say("Read-only answer."));
  auto argv = agents::readonly_oneshot_argv("gemini", "Summarise the project", "gemini-2.5-flash",
                                            {"--output-format", "json"});
  ASSERT_TRUE(argv);
  auto output = run(sandbox_.command(program, *argv, gemini_env()));
  ASSERT_EQ(output.status.code, 0) << output.err << output.out;
  EXPECT_NE(output.out.find("Read-only answer."), std::string::npos) << output.out;
  const auto calls = server_.model_requests();
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls.back().target.starts_with("/v1beta/models/gemini-2.5-flash:"))
      << calls.back().target;

  // Without the trust flag the headless call ends before it asks the model.
  auto untrusted = *argv;
  std::erase(untrusted, std::string("--skip-trust"));
  const auto asked = server_.model_requests().size();
  auto refused = run(sandbox_.command(program, untrusted, gemini_env()));
  EXPECT_NE(refused.status.code, 0) << refused.out;
  EXPECT_EQ(server_.model_requests().size(), asked);
}

TEST_F(ReadonlyOneShotInterop, CodexExitsZeroOnTheGivenModelWithItsInputClosed) {
  QB_REQUIRE_AGENT_CLI(program, "codex");
  server_.set_fallback(fake::Reply::say("Read-only answer."));
  auto argv = agents::readonly_oneshot_argv("codex", "-Summarise the project", "gpt-5.5", {});
  ASSERT_TRUE(argv);
  // The command's standard input is /dev/null: Codex reads no prompt from it.
  auto output = run(sandbox_.command(program, *argv, codex_env()));
  ASSERT_EQ(output.status.code, 0) << output.err << output.out;
  EXPECT_NE(output.out.find("Read-only answer."), std::string::npos) << output.out;
  const auto calls = server_.model_requests();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().path, "/v1/responses");
  EXPECT_EQ(text_at(calls.front().json(), "/model"), "gpt-5.5");
  // The prompt, led by a dash, reached the model whole: "--" ends the options.
  EXPECT_NE(calls.front().body.find("-Summarise the project"), std::string::npos);
}

}  // namespace
}  // namespace qb::test::interop
