// The real agent programs read the per-session MCP configuration we write for
// them: each one reaches the studio's HTTP entry (here a loopback receiver of
// the test's own) with the session's bearer.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "agents/codex_turn_home.h"
#include "agents/session_mcp.h"
#include "interop/interop.h"
#include "support/http_receiver.h"
#include "support/scoped_env.h"

namespace qb::test::interop {
namespace {

constexpr std::string_view kBearer = "0f1e2d3c-4b5a-4697-8877-665544332211";

// A folder with no group- or world-writable folder above it.
std::filesystem::path secure_base() {
  auto open_to_others = [](const std::filesystem::path& dir) {
    for (auto at = dir; !at.empty(); at = at.parent_path()) {
      struct stat st {};
      if (::stat(at.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
      if (at == at.parent_path()) break;
    }
    return false;
  };
  const auto here = std::filesystem::current_path();
  if (!open_to_others(here)) return here;
  const char* home = std::getenv("HOME");
  const auto cache = std::filesystem::path(home ? home : "/root") / ".cache" / "quillbark-tests";
  std::filesystem::create_directories(cache);
  std::filesystem::permissions(cache, std::filesystem::perms::owner_all);
  return cache;
}

class SessionMcpInteropTest : public AgentCliTest {
 protected:
  agents::McpServerMap studio_servers() {
    agents::McpServerEntry entry;
    entry.transport = agents::McpTransport::Http;
    entry.url = "http://127.0.0.1:" + std::to_string(receiver_.port()) + "/mcp";
    entry.headers.emplace("Authorization", "Bearer " + std::string(kBearer));
    return {{std::string(agents::kStudioServerName), entry}};
  }

  // Whether some request reached the receiver carrying the session's bearer.
  bool receiver_saw_bearer() {
    const std::string wanted = "authorization: bearer " + std::string(kBearer);
    for (std::string request : receiver_.requests()) {
      std::transform(request.begin(), request.end(), request.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (request.find(wanted) != std::string::npos) return true;
    }
    return false;
  }

  HttpReceiver receiver_;
};

TEST_F(SessionMcpInteropTest, CodexAcceptsTheOverlayStrictlyAndSendsTheBearer) {
  QB_REQUIRE_AGENT_CLI(program, "codex");
  server_.set_fallback(fake::Reply::say("Done."));
  const auto codex_home = sandbox_.home() / ".codex";
  std::filesystem::create_directories(codex_home);
  std::ofstream(codex_home / "config.toml")
      << "model = \"fake-model\"\nmodel_provider = \"fake\"\n"
      << agents::codex_overlay_toml("Answer briefly.", agents::CodexServers{studio_servers()})
      << "\n[model_providers.fake]\nname = \"Fake\"\nbase_url = \"" << server_.base_url()
      << "/v1\"\nenv_key = \"FAKE_OPENAI_API_KEY\"\nwire_api = \"responses\"\n";

  auto output = run(sandbox_.command(
      program, {"exec", "--json", "--skip-git-repo-check", "--strict-config", "Say hello"},
      {{"CODEX_HOME", codex_home.string()}, {"FAKE_OPENAI_API_KEY", "sk-test-openai"}}));

  EXPECT_EQ(output.status.code, 0) << output.err;
  EXPECT_TRUE(receiver_saw_bearer()) << output.err;
}

TEST_F(SessionMcpInteropTest, CodexRunsStrictlyInTheComposedTurnHome) {
  QB_REQUIRE_AGENT_CLI(program, "codex");
  server_.set_fallback(fake::Reply::say("Done."));
  // The user's own config names the provider and still lists an old studio
  // entry, which the turn home must drop in favour of the session's.
  const auto user_codex = sandbox_.home() / ".codex";
  std::filesystem::create_directories(user_codex);
  std::ofstream(user_codex / "config.toml")
      << "model = \"fake-model\"\nmodel_provider = \"fake\"\n"
      << "developer_instructions = \"the user's\"\n"
      << "\n[mcp_servers.quillbark]\nurl = \"http://127.0.0.1:1/mcp\"\n"
      << "\n[model_providers.fake]\nname = \"Fake\"\nbase_url = \"" << server_.base_url()
      << "/v1\"\nenv_key = \"FAKE_OPENAI_API_KEY\"\nwire_api = \"responses\"\n";
  // Codex refuses a home under the temp folder, so the data root lives where
  // no group- or world-writable folder is above it.
  struct RemovedAtEnd {
    std::filesystem::path path;
    ~RemovedAtEnd() { std::filesystem::remove_all(path); }
  } root{secure_base() / ("codex-data-" + std::to_string(::getpid()))};
  ScopedEnv key("OPENAI_API_KEY", "sk-test-openai");  // no credential link needed
  auto home = agents::compose_codex_turn_home(
      "s-interop",
      agents::codex_overlay_toml("Answer briefly.", agents::CodexServers{studio_servers()}), false,
      {.data_root = root.path, .user_home = sandbox_.home()});
  ASSERT_TRUE(home) << home.error().message();

  auto output = run(sandbox_.command(
      program, {"exec", "--json", "--skip-git-repo-check", "--strict-config", "Say hello"},
      {{"CODEX_HOME", home->overlay.string()},
       {"CODEX_SQLITE_HOME", home->shared.string()},
       {"FAKE_OPENAI_API_KEY", "sk-test-openai"}}));

  EXPECT_EQ(output.status.code, 0) << output.err;
  EXPECT_TRUE(receiver_saw_bearer()) << output.err;
}

TEST_F(SessionMcpInteropTest, ClaudeLoadsTheSessionConfigAndSendsTheBearer) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  server_.set_fallback(fake::Reply::say("Done."));
  auto config = agents::write_claude_mcp_config(sandbox_.home() / "session", studio_servers());
  ASSERT_TRUE(config) << config.error().message();

  auto output = run(sandbox_.command(program,
                                     {"-p", "Say hello", "--output-format", "stream-json",
                                      "--verbose", "--mcp-config", config->string()},
                                     {{"ANTHROPIC_BASE_URL", server_.base_url()},
                                      {"ANTHROPIC_API_KEY", "sk-ant-test-key"},
                                      {"CLAUDE_CONFIG_DIR", (sandbox_.home() / ".claude").string()},
                                      {"CLAUDE_CODE_MAX_RETRIES", "0"},
                                      {"DISABLE_TELEMETRY", "1"},
                                      {"DISABLE_ERROR_REPORTING", "1"},
                                      {"DISABLE_AUTOUPDATER", "1"},
                                      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}));

  EXPECT_EQ(output.status.code, 0) << output.err;
  EXPECT_TRUE(receiver_saw_bearer()) << output.out;
}

TEST_F(SessionMcpInteropTest, GeminiReadsThePerSessionSettingsAndSendsTheBearer) {
  QB_REQUIRE_AGENT_CLI(program, "gemini");
  server_.set_fallback(fake::Reply::say("Done."));
  const auto user_settings = sandbox_.home() / ".gemini";
  std::filesystem::create_directories(user_settings);
  const std::string shared =
      R"({"security":{"auth":{"selectedType":"gemini-api-key"}},)"
      R"("privacy":{"usageStatisticsEnabled":false},"telemetry":{"enabled":false},)"
      R"("general":{"disableAutoUpdate":true,"disableUpdateNag":true}})";
  std::ofstream(user_settings / "settings.json") << shared;
  // Gemini skips a system settings file below any group- or world-writable
  // folder, /tmp included: the test's working folder when no such folder is
  // above it (a checkout under /tmp has one), else the user's cache folder.
  struct RemovedAtEnd {
    std::filesystem::path path;
    ~RemovedAtEnd() { std::filesystem::remove_all(path); }
  } folder{secure_base() / ("gemini-session-" + std::to_string(::getpid()))};
  auto session = agents::write_gemini_session_settings(folder.path, studio_servers());
  ASSERT_TRUE(session) << session.error().message();

  auto output =
      run(sandbox_.command(program,
                           {"-p", "Say hello", "-m", "gemini-2.5-flash", "--skip-trust",
                            "--output-format", "stream-json"},
                           {{"GEMINI_API_KEY", "test-gemini-key"},
                            {"GOOGLE_GEMINI_BASE_URL", server_.base_url()},
                            {std::string(agents::kGeminiSettingsEnv), session->string()}}));

  EXPECT_EQ(output.status.code, 0) << output.err;
  EXPECT_TRUE(receiver_saw_bearer()) << output.err;
  std::ifstream in(user_settings / "settings.json");
  std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after.find(kBearer), std::string::npos);
}

}  // namespace
}  // namespace qb::test::interop
