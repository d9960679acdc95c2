// Input into running sessions of the real agent programs, against the fake
// model server, through the real command table: a typed message with a
// picture, permission decisions and an answer reach a shell Claude chat
// exactly once; a follow-up to an ended Gemini chat resumes its conversation.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agents/agent_state.h"
#include "agents/session_handoff.h"
#include "agents/turn_cancel.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "core/engine/engine_gate.h"
#include "core/events/agent_event.h"
#include "core/events/emit.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "interop/interop.h"
#include "interop/session_sandbox.h"
#include "platform/data_dirs.h"
#include "support/channel_shell.h"
#include "support/command_call.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "workspace/send_back/code_send_back.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::test::interop {
namespace {

namespace fs = std::filesystem;
using events::AgentEvent;

// A one-pixel PNG.
constexpr std::string_view kPixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg"
    "==";

rt::Task<void> wait_until_session_gone(std::shared_ptr<agents::LiveSessions> sessions,
                                       std::string id) {
  for (;;) {
    auto ticket = sessions->removed().ticket();
    if (!sessions->find(id)) co_return;
    co_await sessions->removed().wait(ticket);
  }
}

// The role-turn events the studio emits, as the window would receive them.
class RecordedEvents final : public events::EventSink {
 public:
  void deliver_event(std::string event, qb::json::Checked payload) override {
    std::lock_guard lock(mutex_);
    if (event == "quillbark://role-turn-event") payloads_.push_back(std::move(payload).take());
  }
  std::vector<std::string> payloads() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> payloads_;
};

// The project tiles' status events, in order.
class StatusEvents final : public events::EventSink {
 public:
  void deliver_event(std::string event, qb::json::Checked payload) override {
    std::lock_guard lock(mutex_);
    if (event == "quillbark://project-status-changed")
      payloads_.push_back(std::move(payload).take());
  }
  std::vector<std::string> payloads() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> payloads_;
};

class SessionInputInterop : public AgentCliTest {
 protected:
  SessionInputInterop() {
    shell_->managed.put(gate_);
    shell_->managed.put(agents_);
    shell_->managed.put(registry_);
    commands::register_agents_commands(table_);
    gate_->engine_enabled.store(false);  // shell mode: chats without a role
  }

  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(db_path_));
    registry_->install(db::kAppDbKey, pool_);
    const std::string work = sandbox_.work().string();
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', ?1)"));
      TRY(s.bind(1, work));
      return s.run();
    }));
    repo_.emplace(sandbox_.work());
    repo_->write("README.md", "a game");
    repo_->commit_all("first");
  }

  void use_program(const fs::path& program, SandboxEnv env) {
    launch_in_sandbox(agents_->sessions->hooks.launch, sandbox_, program, std::move(env));
  }

  Answer call(const std::string& name, const std::string& args) {
    return call_command(table_, shell_, name, args);
  }

  std::string start(std::string_view agent, const std::string& opts) {
    Answer a =
        call("start_agent_session", "{\"agentId\":\"" + std::string(agent) + "\",\"opts\":" + opts +
                                        ",\"onEvent\":\"__CHANNEL__:7\"}");
    EXPECT_TRUE(a.ok) << a.json;
    if (!a.ok) return "";
    return std::string(json::parse(a.json).as_object().at("sessionId").as_string());
  }

  // The first event on the channel after `skip` events that `match` accepts.
  template <class T>
  std::optional<T> wait_event(std::size_t skip = 0) {
    std::optional<T> found;
    auto seen = [&](const std::vector<std::string>& messages) {
      for (std::size_t i = skip; i < messages.size(); ++i)
        if (auto e = events::deserialize_agent_event(messages[i]);
            e && std::holds_alternative<T>(*e)) {
          found = std::get<T>(*e);
          return true;
        }
      return false;
    };
    EXPECT_TRUE(shell_->wait_for(7, seen, 50s)) << "no such event reached the channel";
    return found;
  }
  std::size_t event_count() const { return shell_->messages(7).size(); }

  static std::string fake_env_key() { return "sk-ant-test-key"; }
  SandboxEnv claude_env() {
    return claude_sandbox_env(sandbox_.home() / ".claude", server_.base_url(), fake_env_key());
  }

  TempDir data_dir_;
  ScopedEnv data_{"QUILLBARK_LOCAL_DATA_OVERRIDE", data_dir_.path().string()};
  fs::path db_path_ = data_dir_.path() / "quillbark.db";
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::optional<GitRepo> repo_;
  std::shared_ptr<agents::EngineGate> gate_ = std::make_shared<agents::EngineGate>();
  std::shared_ptr<agents::AgentState> agents_ = std::make_shared<agents::AgentState>();
  std::shared_ptr<ChannelShell> shell_ = std::make_shared<ChannelShell>();
  cmd::CommandTable table_;
};

TEST_F(SessionInputInterop, AShellClaudeChatGetsAPictureDecisionsAndAnAnswerOnceEach) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  const std::string made = (sandbox_.work() / "made.txt").string();
  server_.enqueue(fake::Reply::call("Write", R"({"file_path":")" + made + R"(","content":"hi\n"})",
                                    "toolu_write"));
  server_.enqueue(fake::Reply::call("Bash", R"({"command":"touch denied.txt"})", "toolu_bash"));
  server_.enqueue(fake::Reply::call(
      "AskUserQuestion",
      R"({"questions":[{"question":"Which colour?","header":"Colour",)"
      R"("options":[{"label":"Teal","description":"Calm"},{"label":"Amber","description":"Warm"}],)"
      R"("multiSelect":true}]})",
      "toolu_ask"));
  server_.set_fallback(fake::Reply::say("All done."));
  use_program(program, claude_env());

  const std::string id = start(
      "claude", "{\"projectPath\":\"" + sandbox_.work().string() + "\",\"projectId\":\"p1\"}");
  ASSERT_FALSE(id.empty());

  const std::string message =
      R"({"sessionId":")" + id +
      R"(","input":{"kind":"userText","text":"Make the file like this picture","images":[)"
      R"({"mediaType":"image/png","data":")" +
      std::string(kPixelPng) + R"("}]}})";
  Answer sent = call("agent_send_message", message);
  ASSERT_TRUE(sent.ok) << sent.json;
  Answer twice = call("agent_send_message", message);
  EXPECT_FALSE(twice.ok);
  EXPECT_NE(twice.json.find("quillbark:turn-in-flight:"), std::string::npos) << twice.json;

  // Allowed through the registry, without the session id.
  auto write = wait_event<events::PermissionRequest>();
  ASSERT_TRUE(write);
  EXPECT_EQ(write->tool_use_id, "toolu_write");
  const std::string allow = R"({"projectId":"p1","toolUseId":")" + write->tool_use_id +
                            R"(","requestId":")" + write->request_id +
                            R"(","decision":"allow_once"})";
  ASSERT_TRUE(call("deliver_permission_decision", allow).ok);
  EXPECT_TRUE(call("deliver_permission_decision", allow).ok) << "a repeat is a no-op";

  // Denied by a message to the session.
  std::size_t after_write = event_count();
  auto bash = wait_event<events::PermissionRequest>(after_write);
  for (int i = 0; i < 100 && bash && bash->tool_use_id == "toolu_write"; ++i)
    bash = wait_event<events::PermissionRequest>(++after_write);
  ASSERT_TRUE(bash);
  EXPECT_EQ(bash->tool_use_id, "toolu_bash");
  Answer deny = call("agent_send_message",
                     R"({"sessionId":")" + id +
                         R"(","input":{"kind":"permissionDecision","toolUseId":"toolu_bash",)"
                         R"("requestId":")" +
                         bash->request_id + R"(","decision":"deny"}})");
  ASSERT_TRUE(deny.ok) << deny.json;

  // Two answers to the question at once: one reaches Claude, the other is refused.
  auto question = wait_event<events::AskUserQuestion>();
  ASSERT_TRUE(question);
  const std::string answer =
      R"({"sessionId":")" + id + R"(","input":{"kind":"askUserAnswer","toolUseId":")" +
      question->tool_use_id + R"(","requestId":")" + question->request_id +
      R"(","updatedInput":{"questions":[{"question":"Which colour?","header":"Colour",)"
      R"("options":[{"label":"Teal","description":"Calm"},{"label":"Amber","description":"Warm"}],)"
      R"("multiSelect":true}],)"
      R"("answers":{"Which colour?":["Teal","Amber"]}}}})";
  auto first = std::async(std::launch::async, [&] { return call("agent_send_message", answer); });
  auto second = std::async(std::launch::async, [&] { return call("agent_send_message", answer); });
  const Answer a = first.get();
  const Answer b = second.get();
  ASSERT_NE(a.ok, b.ok) << a.json << " / " << b.json;
  EXPECT_EQ(json::parse(a.ok ? b.json : a.json).as_string(),
            "no pending request " + question->tool_use_id + " (unknown or already answered)");

  auto result = wait_event<events::ResultEvent>();
  ASSERT_TRUE(result);
  rt::test::run_within(rt_, wait_until_session_gone(agents_->sessions, id), 20s);

  // What reached the model: the picture with the text, one allowed write, one
  // denial, one answer, and nothing twice.
  const auto calls = server_.model_requests();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_NE(calls[0].body.find(std::string(kPixelPng)), std::string::npos);
  EXPECT_NE(calls[0].body.find("Make the file like this picture"), std::string::npos);
  std::ifstream in(made);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hi\n");
  EXPECT_FALSE(fs::exists(sandbox_.work() / "denied.txt"));
  // A shell chat denies with its own reason, whatever the message says.
  EXPECT_NE(calls[2].body.find(R"("content":"Denied by user.")"), std::string::npos);
  EXPECT_NE(calls[3].body.find("Teal,Amber"), std::string::npos);
  EXPECT_EQ(calls[3].body.find("tool_use_error"), std::string::npos);
  std::size_t tool_results = 0;
  for (std::size_t at = calls[3].body.find("\"tool_result\""); at != std::string::npos;
       at = calls[3].body.find("\"tool_result\"", at + 1))
    ++tool_results;
  EXPECT_EQ(tool_results, 3u);
  EXPECT_EQ(call("list_pending_permission_gates", "{}").json, "[]");
}

// A declined command in an engine-mode Claude turn parks the card the session
// is bound to through the board's blocked flip: the reason the user reads, no
// park owner.
TEST_F(SessionInputInterop, ADeclinedClaudeCommandBlocksTheBoundCard) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  gate_->engine_enabled.store(true);
  ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) {
    return c.exec(
        R"(UPDATE projects SET course_phases_json = '[{"cards":[{"status":"doing","id":"c1","title":"Jump"}]}]' WHERE id = 'p1')");
  }));
  // A command the edit posture does not accept by itself, so Claude asks.
  server_.enqueue(fake::Reply::call("Bash", R"({"command":"git push origin main"})", "toolu_bash"));
  server_.set_fallback(fake::Reply::say("Stopped."));
  use_program(program, claude_env());

  const std::string id =
      start("claude",
            "{\"projectPath\":\"" + sandbox_.work().string() +
                "\",\"projectId\":\"p1\",\"boundCardId\":\"c1\",\"initialPrompt\":\"Ship it\"}");
  ASSERT_FALSE(id.empty());
  auto bash = wait_event<events::PermissionRequest>();
  ASSERT_TRUE(bash);
  EXPECT_EQ(bash->tool_use_id, "toolu_bash");
  const std::string deny = R"({"projectId":"p1","toolUseId":"toolu_bash","requestId":")" +
                           bash->request_id + R"(","decision":"deny"})";
  ASSERT_TRUE(call("deliver_permission_decision", deny).ok);
  ASSERT_TRUE(wait_event<events::ResultEvent>());

  auto board = pool_.run_sync([&](db::Connection& c) -> Result<std::string> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT course_phases_json FROM projects WHERE id = 'p1'"));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) return fail(ErrorKind::NotFound, "no project");
    return s.column_text(0);
  });
  ASSERT_TRUE(board);
  EXPECT_EQ(
      *board,
      R"([{"cards":[{"status":"blocked","blockedReason":"Command declined","id":"c1","title":"Jump"}]}])");
  rt::test::run_within(rt_, wait_until_session_gone(agents_->sessions, id), 20s);
}

TEST_F(SessionInputInterop, AFollowUpToAnEndedGeminiChatResumesItsConversation) {
  QB_REQUIRE_AGENT_CLI(program, "gemini");
  const auto settings = sandbox_.home() / ".gemini";
  fs::create_directories(settings);
  std::ofstream(settings / "settings.json")
      << R"({"security":{"auth":{"selectedType":"gemini-api-key"}},)"
         R"("privacy":{"usageStatisticsEnabled":false},"telemetry":{"enabled":false},)"
         R"("general":{"disableAutoUpdate":true,"disableUpdateNag":true}})";
  use_program(program, {{"GEMINI_API_KEY", "test-gemini-key"},
                        {"GOOGLE_GEMINI_BASE_URL", server_.base_url()}});
  server_.enqueue(fake::Reply::say("I will remember pineapple."));
  server_.enqueue(fake::Reply::say("The word was pineapple."));
  auto recorded = std::make_shared<RecordedEvents>();
  events::attach_sink(recorded);

  const std::string id = start("gemini", "{\"projectPath\":\"" + sandbox_.work().string() +
                                             "\",\"projectId\":\"p1\",\"model\":\"gemini-2.5-"
                                             "flash\",\"initialPrompt\":\"Remember: pineapple\"}");
  ASSERT_FALSE(id.empty());
  auto started = wait_event<events::SessionStart>();
  ASSERT_TRUE(started);
  ASSERT_TRUE(wait_event<events::ResultEvent>());
  rt::test::run_within(rt_, wait_until_session_gone(agents_->sessions, id), 20s);

  // Without the recovery fields the ended chat refuses.
  Answer ended = call("agent_send_message",
                      R"({"sessionId":")" + id + R"(","input":{"kind":"userText","text":"x"}})");
  EXPECT_FALSE(ended.ok);

  // The registry no longer holds the chat; the recovery fields restart it,
  // in the project's registered folder whatever folder the message names.
  Answer follow = call(
      "agent_send_message",
      R"({"sessionId":")" + id +
          R"(","input":{"kind":"userText","text":"What was the word?","recoveryAgentId":"gemini",)"
          R"("images":[{"mediaType":"image/png","data":")" +
          std::string(kPixelPng) +
          R"("}],)"
          R"("recoveryProjectPath":"/somewhere/else","recoveryProjectId":"p1",)"
          R"("recoveryModel":"gemini-2.5-flash","recoveryResumeFromCliSessionId":")" +
          started->session_id + R"("}})");
  ASSERT_TRUE(follow.ok) << follow.json;
  ASSERT_TRUE(server_.wait_for_model_requests(2, 50s));
  rt::test::run_within(rt_, wait_until_session_gone(agents_->sessions, id), 30s);
  events::detach_sink(recorded.get());

  const auto calls = server_.model_requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[1].body.find("What was the word?"), std::string::npos);
  // The picture goes as a file the prompt names (this Gemini build reads
  // files only inside its workspace, so the model is shown the name).
  const fs::path images = *platform::local_data_dir() / "images" / id;
  EXPECT_NE(calls[1].body.find("@" + images.string() + "/"), std::string::npos);
  EXPECT_TRUE(!fs::exists(images) || fs::is_empty(images)) << "the picture outlived the session";
  EXPECT_NE(calls[1].body.find("pineapple"), std::string::npos)
      << "the resumed turn lost the conversation: " << calls[1].body.substr(0, 2000);
  std::string said;
  for (const auto& payload : recorded->payloads()) {
    const auto value = json::parse(payload);
    const auto& o = value.as_object();
    if (!o.at("sessionId").is_string() || o.at("sessionId").as_string() != id) continue;
    const auto& event = o.at("event").as_object();
    if (event.at("type").as_string() == "assistantDelta")
      said += std::string(event.at("data").as_object().at("text").as_string());
  }
  EXPECT_EQ(said, "The word was pineapple.")
      << "the resumed turn's events did not reach the front end";
}

TEST_F(SessionInputInterop, AClaudeChatsTileRunsThenShowsItsLastMessage) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  server_.set_fallback(fake::Reply::say("The title screen now says hello."));
  use_program(program, claude_env());
  auto statuses = std::make_shared<StatusEvents>();
  events::attach_sink(statuses);
  const std::string id =
      start("claude", "{\"projectPath\":\"" + sandbox_.work().string() +
                          "\",\"projectId\":\"p1\",\"initialPrompt\":\"Greet the player\"}");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(wait_event<events::ResultEvent>());
  rt::test::run_within(rt_, wait_until_session_gone(agents_->sessions, id), 20s);
  events::detach_sink(statuses.get());

  const auto sent = statuses->payloads();
  ASSERT_GE(sent.size(), 2u);
  // The session's start leaves the tile idle; the first change is to running.
  auto first_change = std::ranges::find_if(sent, [](const std::string& p) {
    return p.find(R"("toStatus":"idle")") == std::string::npos;
  });
  ASSERT_NE(first_change, sent.end());
  EXPECT_TRUE(first_change->starts_with(
      R"({"projectId":"p1","fromStatus":"idle","toStatus":"running","body":{"toStatus":"running",)"))
      << *first_change;
  EXPECT_EQ(
      sent.back(),
      R"({"projectId":"p1","fromStatus":"running","toStatus":"done","body":{"toStatus":"done",)"
      R"("body":{"summary":"The title screen now says hello.","next_cta":"Open Workspace"}}})");
}

// Review notes sent back into a Claude Code chat: delivered with their
// outbound record while the chat is idle, held while a turn runs, gone once
// the chat ended, and refused when the chat was started at a level the
// project has since lowered.
TEST_F(SessionInputInterop, ASendBackReachesAnIdleClaudeChatOnly) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  server_.set_fallback(fake::Reply::say("Notes applied."));
  use_program(program, claude_env());
  const std::shared_ptr<const ManagedState> app(shell_, &shell_->managed);
  auto send_back = [&](const std::string& session_id) {
    workspace::SendBackRequest request{std::nullopt, "p1",   sandbox_.work().string(), session_id,
                                       "e-1",        "D-10", "Rename the title"};
    return rt::test::run_within(rt_, workspace::deliver_code_send_back(app, request, std::nullopt),
                                50s);
  };
  const std::string opts =
      "{\"projectPath\":\"" + sandbox_.work().string() + "\",\"projectId\":\"p1\"}";

  {
    test::LogCapture log;
    const std::string id = start("claude", opts);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(send_back(id), workspace::SendBackOutcome::Delivered);
    EXPECT_EQ(send_back(id), workspace::SendBackOutcome::TurnInFlight);
    auto outbound = wait_event<events::SystemEvent>();
    ASSERT_TRUE(outbound);
    EXPECT_EQ(outbound->subtype, "quillbark-outbound-message");
    EXPECT_EQ(qb::json::to_text(outbound->raw),
              R"({"decisionId":"D-10","effectId":"e-1","text":"Rename the title"})");
    ASSERT_TRUE(wait_event<events::ResultEvent>());
    rt::test::run_within(rt_, wait_until_session_gone(agents_->sessions, id), 20s);
    EXPECT_EQ(send_back(id), workspace::SendBackOutcome::ChatGone);
    const std::string text = log.text();
    EXPECT_EQ(LogCapture::count(text, R"("outcome":"written")"), 1u) << text;
    EXPECT_EQ(LogCapture::count(text, R"("subtype":"workspace-outbound-message")"), 1u) << text;
    const auto calls = server_.model_requests();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].body.find("Rename the title"), std::string::npos);
  }

  auto set_level = [&](std::string_view level) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("INSERT INTO project_state (project_id, permission_level) VALUES "
                                 "('p1', ?1) ON CONFLICT(project_id) DO UPDATE SET "
                                 "permission_level = excluded.permission_level"));
      TRY(s.bind(1, level));
      return s.run();
    }));
  };
  set_level("autonomous");
  const std::string id = start("claude", opts);
  ASSERT_FALSE(id.empty());
  set_level("balanced");
  test::LogCapture log;
  EXPECT_EQ(send_back(id), workspace::SendBackOutcome::NotSent);
  const std::string text = log.text();
  EXPECT_NE(text.find(R"("decision":"refused","level_now":"balanced","session_id":")" + id +
                      R"(","spawn_level":"autonomous")"),
            std::string::npos)
      << text;
  EXPECT_EQ(server_.model_requests().size(), 1u) << "the refused notes reached the model";
  ASSERT_TRUE(rt::test::run_within(rt_, agents::cancel_role_turn(agents_, id), 20s).has_value());
}

}  // namespace
}  // namespace qb::test::interop
