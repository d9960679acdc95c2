// start_agent_session through the real command table with the real agent
// programs against the fake model server: the session's events reach the
// caller's channel, its log holds the spawn record, and nothing of its
// process group is left once the turn's result arrived.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_state.h"
#include "agents/live_sessions.h"
#include "agents/session_end.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "core/engine/engine_gate.h"
#include "core/events/agent_event.h"
#include "interop/interop.h"
#include "interop/session_sandbox.h"
#include "platform/data_dirs.h"
#include "support/channel_shell.h"
#include "support/command_call.h"
#include "support/git_repo.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::test::interop {
namespace {

namespace fs = std::filesystem;
using events::AgentEvent;

// An in-process turn ends its child when the session ends; give it a moment.
bool marked_processes_gone_within(const std::string& session, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (marked_process_alive(session)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

rt::Task<void> wait_session_gone(std::shared_ptr<agents::LiveSessions> sessions, std::string id) {
  for (;;) {
    auto ticket = sessions->removed().ticket();
    if (!sessions->find(id)) co_return;
    co_await sessions->removed().wait(ticket);
  }
}

class SessionStartInterop : public AgentCliTest {
 protected:
  SessionStartInterop() {
    shell_->managed.put(gate_);
    shell_->managed.put(agents_);
    commands::register_agents_commands(table_);
  }

  // The program found as the agent, the child confined to the sandbox.
  void use_program(const fs::path& program, SandboxEnv env) {
    launch_in_sandbox(sessions_->hooks.launch, sandbox_, program, std::move(env));
  }

  SandboxEnv claude_env() {
    return claude_sandbox_env(sandbox_.home() / ".claude", server_.base_url());
  }

  struct Session {
    std::string id;
    std::vector<AgentEvent> events;
    bool gone = false;
    std::string log;
    // The session's own child; 0 for an in-process (ACP) turn.
    pid_t pid = 0;
  };

  // Starts the session, reads its channel up to the result and waits for the
  // session to end.
  Session run(std::string_view agent, std::string opts) {
    Session s;
    const std::uint64_t channel = ++channels_;
    Answer a = call_command(table_, shell_, "start_agent_session",
                            "{\"agentId\":\"" + std::string(agent) + "\",\"opts\":" + opts +
                                ",\"onEvent\":\"__CHANNEL__:" + std::to_string(channel) + "\"}",
                            // An agent program that starts slowly on a busy machine.
                            40s);
    if (!a.ok) {
      ADD_FAILURE() << a.json;
      return s;
    }
    auto reply = json::parse(a.json);
    s.id = std::string(reply.as_object().at("sessionId").as_string());
    if (auto entry = sessions_->find(s.id)) s.pid = entry->pid;
    auto has_result = [](const std::vector<std::string>& messages) {
      for (const auto& m : messages)
        if (auto e = events::deserialize_agent_event(m);
            e && std::holds_alternative<events::ResultEvent>(*e))
          return true;
      return false;
    };
    EXPECT_TRUE(shell_->wait_for(channel, has_result, 50s)) << "no result reached the channel";
    for (const auto& m : shell_->messages(channel)) {
      // The session's end may have come already: it is no agent event.
      if (agents::is_session_end_message(m)) continue;
      auto e = events::deserialize_agent_event(m);
      EXPECT_TRUE(e) << m;
      if (e) s.events.push_back(std::move(*e));
    }
    rt::test::run_within(rt_, wait_session_gone(sessions_, s.id), 20s);
    s.gone = sessions_->find(s.id) == nullptr && (s.pid == 0 || test::process_group_gone(s.pid));
    std::ifstream in(*platform::local_data_dir() / "logs" / "sessions" / (s.id + ".log"));
    s.log.assign(std::istreambuf_iterator<char>(in), {});
    return s;
  }

  static std::string said(const std::vector<AgentEvent>& events) {
    std::string text;
    for (const auto& e : events)
      if (const auto* delta = std::get_if<events::AssistantDelta>(&e)) text += delta->text;
    return text;
  }

  TempDir data_dir_;
  ScopedEnv data_{"QUILLBARK_LOCAL_DATA_OVERRIDE", data_dir_.path().string()};
  std::shared_ptr<agents::EngineGate> gate_ = std::make_shared<agents::EngineGate>();
  std::shared_ptr<agents::AgentState> agents_ = std::make_shared<agents::AgentState>();
  std::shared_ptr<agents::LiveSessions> sessions_ = agents_->sessions;
  std::shared_ptr<ChannelShell> shell_ = std::make_shared<ChannelShell>();
  std::string gemini_coder_opts(const fs::path& program);

  cmd::CommandTable table_;
  std::uint64_t channels_ = 0;
  std::optional<GitRepo> repo_;
};

TEST_F(SessionStartInterop, ClaudeShellChatRunsOneTurnAndEndsItsSession) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  server_.set_fallback(fake::Reply::say("Hello from the shell chat."));
  use_program(program, claude_env());
  gate_->engine_enabled.store(false);  // shell mode: a session without a role is a chat

  Session s = run("claude", "{\"projectPath\":\"" + sandbox_.work().string() +
                                "\",\"initialPrompt\":\"Say hello\"}");

  EXPECT_EQ(s.id.size(), 36u);
  EXPECT_EQ(s.id[14], '4') << s.id;
  EXPECT_EQ(said(s.events), "Hello from the shell chat.");
  ASSERT_FALSE(s.events.empty());
  EXPECT_EQ(std::get<events::ResultEvent>(s.events.back()).subtype.kind,
            events::ResultSubtype::Kind::Success);
  EXPECT_TRUE(s.gone) << "the session or its process group outlived the result";
  EXPECT_EQ(sessions_->start_permits.available(), agents::kSessionStartPermits);

  auto record = json::parse(s.log.substr(0, s.log.find('\n')));
  ASSERT_TRUE(record.is_object()) << s.log;
  const auto& o = record.as_object();
  EXPECT_EQ(o.at("subtype").as_string(), "spawn");
  EXPECT_EQ(o.at("session_id").as_string(), s.id);
  EXPECT_EQ(o.at("agent").as_string(), "claude");
  EXPECT_TRUE(o.at("role").is_null());
  EXPECT_EQ(o.at("cwd").as_string(), sandbox_.work().string());
  EXPECT_EQ(o.at("argv").as_array().front().as_string(), "--print");

  const auto calls = server_.model_requests();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.back().body.find("Say hello"), std::string::npos);
}

// The Gemini CLI confined to the sandbox against the fake server, a project
// repository with one commit; the options of a Coder turn on it.
std::string SessionStartInterop::gemini_coder_opts(const fs::path& program) {
  server_.set_fallback(fake::Reply::say("Coder here."));
  const auto settings = sandbox_.home() / ".gemini";
  fs::create_directories(settings);
  // A named model skips the router's classifier call.
  std::ofstream(settings / "settings.json")
      << R"({"security":{"auth":{"selectedType":"gemini-api-key"}},)"
         R"("model":{"name":"gemini-2.5-flash"},)"
         R"("privacy":{"usageStatisticsEnabled":false},"telemetry":{"enabled":false},)"
         R"("general":{"disableAutoUpdate":true,"disableUpdateNag":true}})";
  use_program(program, {{"GEMINI_API_KEY", "test-gemini-key"},
                        {"GOOGLE_GEMINI_BASE_URL", server_.base_url()}});
  repo_.emplace(sandbox_.work());
  repo_->write("README.md", "a game");
  repo_->commit_all("first");
  return "{\"projectPath\":\"" + sandbox_.work().string() +
         "\",\"projectId\":\"p1\",\"roleId\":\"coder\","
         "\"model\":\"gemini-2.5-flash\",\"initialPrompt\":\"Build it\"}";
}

// A role turn on Gemini over stream-json: the checkpoint before the turn, the
// role's policy on the command line, one turn to its result.
TEST_F(SessionStartInterop, GeminiRoleTurnOverStreamJson) {
  QB_REQUIRE_AGENT_CLI(program, "gemini");
  Session stream = run("gemini", gemini_coder_opts(program));
  EXPECT_GT(stream.pid, 0);
  EXPECT_EQ(said(stream.events), "Coder here.");
  EXPECT_TRUE(stream.gone);
  EXPECT_NE(stream.log.find("\"--policy\""), std::string::npos) << stream.log;
  EXPECT_NE(stream.log.find("\"role\":\"coder\""), std::string::npos) << stream.log;
  EXPECT_NE(repo_->git({"for-each-ref", "--format=%(refname)"}).find("refs/"), std::string::npos)
      << "no checkpoint before the turn";
}

// The same turn over ACP when the settings store asks for it.
TEST_F(SessionStartInterop, GeminiRoleTurnOverAcp) {
  QB_REQUIRE_AGENT_CLI(program, "gemini");
  const std::string opts = gemini_coder_opts(program);
  const fs::path store = data_dir_.path() / "quillbark.json";
  std::ofstream(store) << R"({"agentAuth.transport":{"gemini":"acp"}})";
  sessions_->hooks.app_store = store;
  Session acp = run("gemini", opts);
  EXPECT_EQ(acp.pid, 0) << "the turn did not run over ACP";
  EXPECT_TRUE(marked_processes_gone_within(acp.id, 5s));
  EXPECT_EQ(said(acp.events), "Coder here.");
  ASSERT_FALSE(acp.events.empty());
  EXPECT_EQ(std::get<events::ResultEvent>(acp.events.back()).subtype.kind,
            events::ResultSubtype::Kind::Success);
  EXPECT_TRUE(acp.gone);
  EXPECT_EQ(sessions_->start_permits.available(), agents::kSessionStartPermits);
}

// A Coder on Copilot runs over ACP: no child of the session, its events
// through the event pipe, the turn's processes gone after the result.
TEST_F(SessionStartInterop, CopilotCoderTurnOverAcp) {
  QB_REQUIRE_AGENT_CLI(program, "copilot");
  server_.set_fallback(fake::Reply::say("Copilot coding."));
  use_program(program, {{"COPILOT_HOME", (sandbox_.home() / ".copilot").string()},
                        {"COPILOT_OFFLINE", "true"},
                        {"COPILOT_AUTO_UPDATE", "false"},
                        {"COPILOT_PROVIDER_BASE_URL", server_.base_url() + "/v1"},
                        {"COPILOT_PROVIDER_API_KEY", "sk-test-copilot"},
                        {"COPILOT_MODEL", "fake-model"}});
  GitRepo repo(sandbox_.work());
  repo.write("README.md", "a game");
  repo.commit_all("first");

  Session s = run("copilot", "{\"projectPath\":\"" + sandbox_.work().string() +
                                 "\",\"projectId\":\"p1\",\"roleId\":\"coder\","
                                 "\"initialPrompt\":\"Say hello\"}");

  EXPECT_EQ(said(s.events), "Copilot coding.");
  ASSERT_FALSE(s.events.empty());
  EXPECT_EQ(std::get<events::ResultEvent>(s.events.back()).subtype.kind,
            events::ResultSubtype::Kind::Success);
  EXPECT_TRUE(s.gone);
  EXPECT_EQ(s.pid, 0);
  EXPECT_TRUE(marked_processes_gone_within(s.id, 5s));
  EXPECT_NE(s.log.find("\"--acp\""), std::string::npos) << s.log;
}

}  // namespace
}  // namespace qb::test::interop
