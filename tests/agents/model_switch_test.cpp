#include "agents/model_switch.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/writable_pipe.hpp>

#include <fstream>
#include <thread>

#include "agents/input/raised_prompts.h"
#include "agents/session_observer.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "support/command_call.h"
#include "support/log_capture.h"
#include "util/json/json.h"
#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

// What the Claude program does with a control request: reads one line of its
// input and answers with `answer` (the request id filled in), or not at all.
class StandInClaude {
 public:
  // The write end goes to the session's asio pipe, which owns it from then on, while the read end
  // stays here and is closed by the destructor. The thread captures `this`, so it has to be joined
  // before the members go.
  StandInClaude(rt::Runtime& rt, std::shared_ptr<LiveSession> entry,
                std::optional<std::string> answer)
      : entry_(std::move(entry)) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd_ = fds[0];
    entry_->input->pipe = std::make_shared<boost::asio::writable_pipe>(rt.io(), fds[1]);
    thread_ = std::thread([this, answer] {
      std::string got;
      // Reading byte by byte stops at the newline, which is not stored, or when the write end
      // closes.
      char c;
      while (::read(read_fd_, &c, 1) == 1 && c != '\n') got += c;
      // Stored before the early returns, so line() shows the request even when no answer is sent.
      line_ = got;
      // An empty line means the pipe closed without a request.
      if (!answer || got.empty()) return;
      auto request = json::parse(got);
      if (!request) return;
      std::string id(request->at("request_id").as_string());
      std::string reply = *answer;
      // An answer has to contain {id}: without it find gives npos and replace throws inside the
      // thread.
      reply.replace(reply.find("{id}"), 4, id);
      // The state passed here is not the fixture's. The entry is what ties the reply to the
      // waiting command.
      note_session_event(dummy_state_, "s1", *entry_,
                         events::SystemEvent{"control_response", *json::parse(reply)});
    });
  }
  ~StandInClaude() {
    // The pipe goes first, because closing the write end wakes a thread still blocked in read.
    // Joining first would hang when no request was written.
    entry_->input->pipe.reset();
    if (thread_.joinable()) thread_.join();
    ::close(read_fd_);
  }
  // Joins before touching line_, so the thread's write is finished. Call it after ask(), since it
  // blocks until a line or the end of input arrives; a second call returns the same text.
  std::string line() {
    if (thread_.joinable()) thread_.join();
    return line_;
  }

 private:
  std::shared_ptr<LiveSession> entry_;
  AgentState dummy_state_;
  int read_fd_ = -1;
  std::string line_;
  std::thread thread_;
};

class ModelSwitchTest : public ::testing::Test {
 protected:
  ModelSwitchTest() {
    commands::register_agents_commands(table_);
    EXPECT_TRUE(shell_->managed.put<AgentState>(state_));
  }
  // Builds a session that meets the conditions for a switch, so a test can break one at a time. It
  // opens no input pipe. Loops call it repeatedly and rely on the new entry replacing the last one
  // under "s1".
  std::shared_ptr<LiveSession> chat(std::string agent = "claude") {
    auto entry = std::make_shared<LiveSession>();
    entry->agent_id = std::move(agent);
    entry->shell = true;
    entry->shell_project_id = "p1";
    entry->model = "sonnet";
    entry->info->model = "sonnet";
    entry->info->claude_code_version = std::string(kModelSwitchClaudeVersion);
    state_->sessions->insert("s1", entry);
    return entry;
  }
  test::Answer ask(std::string model, std::string session = "s1") {
    return test::call_command(
        table_, shell_, "agent_switch_model",
        json::to_string(json::Object{{"sessionId", session}, {"model", model}}));
  }

  // Declared first and so destroyed last, after the sessions whose pipes were made on its io
  // context.
  rt::Runtime rt_{2};
  cmd::CommandTable table_;
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  std::shared_ptr<AgentState> state_ = std::make_shared<AgentState>();
};

TEST_F(ModelSwitchTest, AnAcceptedSwitchRecordsTheModel) {
  auto entry = chat();
  StandInClaude cli(
      rt_, entry,
      R"({"type":"control_response","response":{"subtype":"success","request_id":"{id}","response":{}}})");
  auto a = ask("opus");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, R"("opus")");
  auto line = json::parse(cli.line());
  ASSERT_TRUE(line) << cli.line();
  EXPECT_EQ(line->at("type").as_string(), "control_request");
  EXPECT_TRUE(
      std::string_view(line->at("request_id").as_string()).starts_with("quillbark-setmodel-"));
  // The prefix is 19 characters long, so the whole id has 55.
  EXPECT_EQ(line->at("request_id").as_string().size(),
            std::string_view("quillbark-setmodel-").size() + 36);
  EXPECT_EQ(json::to_string(line->at("request")), R"({"subtype":"set_model","model":"opus"})");
  // The model is kept twice, in the entry and in its info. Both started as "sonnet", and both must
  // move.
  EXPECT_EQ(entry->info->model, "opus");
  EXPECT_EQ(state_->sessions->find("s1")->model, "opus");
  EXPECT_FALSE(entry->busy->load());
  EXPECT_TRUE(entry->info->pending_control.empty());
}

TEST_F(ModelSwitchTest, RefusalsNameTheirCodes) {
  struct Case {
    std::string name;
    std::function<void(LiveSession&)> setup;
    std::string model;
    std::string error;
  };
  // Answers are compared as JSON text, so this opens a quote that each use closes.
  const std::string refused = "\"quillbark:model-switch-refused: ";
  // No case has an open pipe, so each code other than write-failed also shows that its check comes
  // before the write. The case without a version asks for "default" so that its trace record
  // differs from that of the other unverified case.
  const std::vector<Case> cases = {
      {"spaces", [](LiveSession&) {}, "   ", refused + "no-model\""},
      {"gpt on claude", [](LiveSession&) {}, "gpt-5.5", refused + "no-model\""},
      {"role session", [](LiveSession& e) { e.role_id = "coder"; }, "opus",
       refused + "unsupported\""},
      {"no shell mark", [](LiveSession& e) { e.shell = false; }, "opus", refused + "unsupported\""},
      {"busy", [](LiveSession& e) { e.busy->store(true); }, "opus",
       "\"quillbark:turn-in-flight: a turn is still running on this session, retry when it "
       "finishes\""},
      {"plan only", [](LiveSession& e) { e.plan_only = true; }, "opus", refused + "plan-only\""},
      {"other version", [](LiveSession& e) { e.info->claude_code_version = "2.1.314"; }, "opus",
       refused + "unverified\""},
      {"no version yet", [](LiveSession& e) { e.info->claude_code_version.reset(); }, "default",
       refused + "unverified\""},
      {"input closed", [](LiveSession& e) { e.input->pipe.reset(); }, "opus",
       refused + "write-failed: session stdin closed\""},
  };
  test::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = chat();
    c.setup(*entry);
    auto a = ask(c.model);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, c.error);
    EXPECT_EQ(entry->info->model, "sonnet");
    // A refusal must neither leave its own busy mark nor clear the one a running turn has set.
    EXPECT_EQ(entry->busy->load(), c.name == "busy");
  }
  EXPECT_EQ(ask("opus", "nobody").json, refused + "not-found\"");
  // The model that is "no-model" on claude is "unsupported" here, because the agent itself cannot
  // switch.
  chat("codex");
  EXPECT_EQ(ask("gpt-5.5").json, refused + "unsupported\"");
  // A version the exchange is not proven on is "unverified" in the trace, every other refusal
  // "refused"; an unknown session has no project and no current model.
  const std::string traced = log.text();
  // Nine cases plus the unknown session and the codex chat make eleven records, one for each
  // request.
  EXPECT_EQ(test::LogCapture::count(traced, R"("subtype":"chat-model-switch")"), cases.size() + 2)
      << traced;
  EXPECT_EQ(test::LogCapture::count(traced, R"("decision":"unverified")"), 2u) << traced;
  EXPECT_EQ(
      test::LogCapture::count(
          traced,
          R"({"decision":"refused","detail":{"from":null,"reason":"not-found","session_id":"nobody","to":"opus"},"project_id":null,)"),
      1u)
      << traced;
  EXPECT_EQ(
      test::LogCapture::count(
          traced,
          R"({"decision":"unverified","detail":{"from":"sonnet","reason":"unverified","session_id":"s1","to":"default"},"project_id":"p1",)"),
      1u)
      << traced;
}

// An observer that runs a stage of its own in the chat "s1".
class StageDrivingObserver final : public SessionObserver {
 public:
  bool drives_session(std::string_view session_id) override { return session_id == "s1"; }
};

// The refusal comes from the observer alone, as the session is otherwise fit to switch.
TEST_F(ModelSwitchTest, AChatAStageDrivesKeepsItsModel) {
  auto observers = session_observers_of(shell_->managed);
  ASSERT_TRUE(observers);
  observers->add(std::make_shared<StageDrivingObserver>());
  auto entry = chat();
  auto a = ask("opus");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, "\"quillbark:model-switch-refused: stage-session\"");
  EXPECT_EQ(entry->info->model, "sonnet");
  EXPECT_FALSE(entry->busy->load());
}

TEST_F(ModelSwitchTest, TheProgramsAnswerDecides) {
  const std::string refused = "\"quillbark:model-switch-refused: ";
  struct Case {
    std::optional<std::string> answer;
    std::string error;
  } cases[] = {
      {R"({"type":"control_response","response":{"subtype":"error","request_id":"{id}"}})",
       refused + "rejected: the CLI refused the model change\""},
      {R"({"type":"control_response","response":{"subtype":"error","request_id":"{id}","error":"no such model"}})",
       refused + "rejected: no such model\""},
      {R"({"type":"control_response","response":{"subtype":"odd","request_id":"{id}"}})",
       refused + "malformed\""},
      {std::nullopt, refused + "late\""},
  };
  for (const auto& c : cases) {
    auto entry = chat();
    StandInClaude cli(rt_, entry, c.answer);
    auto a = ask("default");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, c.error);
    EXPECT_EQ(entry->info->model, "sonnet");
    EXPECT_FALSE(entry->busy->load()) << "the busy mark is cleared on every way out";
    EXPECT_TRUE(entry->info->pending_control.empty());
  }
}

TEST_F(ModelSwitchTest, TheInitializeAnswerNamesTheVersion) {
  auto entry = chat();
  entry->info->claude_code_version.reset();
  AgentState agents;
  // No request is pending under "init-1", so the version is taken from the reply's content. A
  // blank version leaves the field unset, and a padded one is stored trimmed.
  auto answer = [&](std::string_view version) {
    note_session_event(
        agents, "s1", *entry,
        events::SystemEvent{
            "control_response",
            *json::parse(
                R"({"type":"control_response","response":{"subtype":"success","request_id":"init-1","response":{"models":[],"claude_code_version":")" +
                std::string(version) + R"("}}})")});
  };
  answer(" ");
  EXPECT_FALSE(entry->info->claude_code_version);
  answer(std::string(" ") + std::string(kModelSwitchClaudeVersion) + " ");
  EXPECT_EQ(entry->info->claude_code_version, kModelSwitchClaudeVersion);
  StandInClaude cli(
      rt_, entry,
      R"({"type":"control_response","response":{"subtype":"success","request_id":"{id}","response":{}}})");
  // Succeeds only because the version was learned above; without it the answer would be
  // "unverified".
  auto a = ask("haiku");
  EXPECT_TRUE(a.ok) << a.json;
}

// Ties the constant to the lock file, so raising the CLI package there without changing the
// constant fails here.
TEST(ModelSwitchVersion, IsThePinnedClaudeCode) {
  std::ifstream lock(std::string(QB_SOURCE_DIR) + "/scripts/agent-clis/package-lock.json");
  std::string text((std::istreambuf_iterator<char>(lock)), {});
  auto doc = json::parse(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(
      doc->at("packages").at("node_modules/@anthropic-ai/claude-code").at("version").as_string(),
      kModelSwitchClaudeVersion);
}

}  // namespace
}  // namespace qb::agents
