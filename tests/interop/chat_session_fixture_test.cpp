// Records a real Claude Code chat session (a reply, an allowed write, a denied
// edit, a question answered, an interrupted turn) as the events the front end
// receives, one JSON text a line. The front end's chat tests replay that file;
// this test keeps it true to the real program: the recorded kinds of events
// must come in the file's order. QUILLBARK_TEST_WRITE_CHAT_FIXTURE=1 rewrites
// the file from the run.

#if __has_include("interop/interop.h") && __has_include("support/fake_models/fake_model_server.h")

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agents/adapters/claude_stream.h"
#include "agents/claude_stdin.h"
#include "core/events/agent_event.h"
#include "interop/interop.h"
#include "util/process/line_reader.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::test::interop {
namespace {

using agents::ClaudeStdin;
using events::AgentEvent;
using rt::Task;
using Match = std::function<bool(const AgentEvent&)>;

const std::filesystem::path kFixture =
    std::filesystem::path(QB_SOURCE_DIR) / "frontend/src/chat/fixtures/claude-session.jsonl";

#define CO_ASSERT(cond, what) \
  if (!(cond)) {              \
    ADD_FAILURE() << (what);  \
    co_return;                \
  }

struct Session {
  process::Child child;
  std::shared_ptr<boost::asio::writable_pipe> input;
  process::LineReader output;
  std::vector<AgentEvent> seen{};

  Task<void> send(const ClaudeStdin& message) {
    auto written =
        co_await agents::write_claude_stdin_line(input, agents::claude_stdin_line(message));
    EXPECT_TRUE(written) << (written ? "" : written.error().context());
  }

  Task<std::optional<AgentEvent>> until(const Match& match) {
    while (auto line = co_await output.next()) {
      AgentEvent event =
          agents::translate_claude_line(*line).value_or(agents::unparsed_line_event(*line));
      seen.push_back(event);
      if (match(event)) co_return event;
    }
    co_return std::nullopt;
  }
};

template <class T>
Match is() {
  return [](const AgentEvent& e) { return std::holds_alternative<T>(e); };
}

Match control_answer(std::string id) {
  return [id](const AgentEvent& e) {
    const auto* system = std::get_if<events::SystemEvent>(&e);
    if (system == nullptr || system->subtype != "control_response") return false;
    return text_at(system->raw, "/response/request_id") == id;
  };
}

Task<void> wait_ms(int ms) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  std::chrono::milliseconds(ms));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The events the chat shows: the control answers of our own requests are
// the session's business and stay out.
bool shown(const AgentEvent& event) {
  const auto* system = std::get_if<events::SystemEvent>(&event);
  return system == nullptr || system->subtype != "control_response";
}

std::string tag_of(const std::string& line) {
  return text_at(json::parse(line), "/type");
}

class ChatSessionFixture : public AgentCliTest {
 protected:
  Task<void> drive(process::Command command, std::vector<AgentEvent>& out) {
    auto child = process::Child::spawn(command);
    if (!child) {
      ADD_FAILURE() << child.error().message();
      co_return;
    }
    auto input = std::make_shared<boost::asio::writable_pipe>(child->take_stdin());
    process::LineReader output(child->take_stdout());
    Session s{std::move(*child), std::move(input), std::move(output)};

    const ClaudeStdin init = agents::initialize_message();
    const Match init_answered =
        control_answer(std::get<agents::claude_stdin::Initialize>(init).request_id);
    co_await s.send(init);
    auto answered = co_await s.until(init_answered);
    CO_ASSERT(answered, "no answer to initialize");
    s.seen.clear();

    const Match permission = is<events::PermissionRequest>();
    const Match tool_result = is<events::ToolResult>();
    const Match result = is<events::ResultEvent>();
    const Match question = is<events::AskUserQuestion>();

    const ClaudeStdin hello = agents::user_message("Hello! Who are you?");
    co_await s.send(hello);
    CO_ASSERT(co_await s.until(result), "the first turn never ended");

    const ClaudeStdin write = agents::user_message("Make a file that greets the player.");
    co_await s.send(write);
    auto asked = co_await s.until(permission);
    CO_ASSERT(asked, "no permission request for the write");
    const auto write_request = std::get<events::PermissionRequest>(*asked);
    const ClaudeStdin allow = agents::claude_stdin::ControlResponseAllow{
        write_request.request_id, write_request.tool_use_id, write_request.input};
    co_await s.send(allow);
    CO_ASSERT(co_await s.until(tool_result), "no result of the write");
    CO_ASSERT(co_await s.until(result), "the write turn never ended");

    const ClaudeStdin edit = agents::user_message("Make the greeting louder.");
    co_await s.send(edit);
    auto asked_edit = co_await s.until(permission);
    CO_ASSERT(asked_edit, "no permission request for the edit");
    const auto edit_request = std::get<events::PermissionRequest>(*asked_edit);
    const ClaudeStdin deny = agents::claude_stdin::ControlResponseDeny{
        edit_request.request_id, "Keep it as it is.", edit_request.tool_use_id};
    co_await s.send(deny);
    CO_ASSERT(co_await s.until(tool_result), "no result of the denied edit");
    CO_ASSERT(co_await s.until(result), "the edit turn never ended");

    const ClaudeStdin choose = agents::user_message("Pick a colour for the title.");
    co_await s.send(choose);
    auto asked_question = co_await s.until(question);
    CO_ASSERT(asked_question, "no question");
    const auto ask = std::get<events::AskUserQuestion>(*asked_question);
    CO_ASSERT(!ask.questions.empty(), "a question without items");
    json::object answers;
    answers[ask.questions[0].question] = "Teal";
    json::value updated = json::parse(
        R"({"questions":[{"question":"Which colour should the title use?","header":"Colour",)"
        R"("options":[{"label":"Teal","description":"Calm"},{"label":"Amber","description":"Warm"}],)"
        R"("multiSelect":false}]})");
    updated.as_object()["answers"] = answers;
    const ClaudeStdin answer =
        agents::claude_stdin::ControlResponseAskUserAnswer{ask.request_id, updated};
    co_await s.send(answer);
    CO_ASSERT(co_await s.until(result), "the question turn never ended");

    const std::size_t asked_so_far = server_.model_requests().size();
    const ClaudeStdin slow = agents::user_message("Now plan the whole game.");
    co_await s.send(slow);
    for (int i = 0; i < 200 && server_.model_requests().size() == asked_so_far; ++i)
      co_await wait_ms(50);
    CO_ASSERT(server_.model_requests().size() > asked_so_far,
              "the slow turn never reached the server");
    const ClaudeStdin interrupt = agents::interrupt_message();
    co_await s.send(interrupt);
    CO_ASSERT(co_await s.until(result), "the interrupted turn never ended");

    s.input->close();
    while (co_await s.output.next()) {
    }
    co_await s.child.wait();
    for (auto& event : s.seen)
      if (shown(event)) out.push_back(std::move(event));
  }
};

TEST_F(ChatSessionFixture, TheRecordedSessionMatchesTheRealProgram) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  const std::string file = (sandbox_.work() / "greeting.txt").string();
  server_.enqueue(fake::Reply::say("Hi! I'm Claude, ready to help you build your game."));
  server_.enqueue(fake::Reply::call(
      "Write", R"({"file_path":")" + file + R"(","content":"Welcome, player!\n"})",
      "toolu_fixture_write"));
  server_.enqueue(fake::Reply::say("I made greeting.txt with a welcome line."));
  server_.enqueue(fake::Reply::call("Edit",
                                    R"({"file_path":")" + file +
                                        R"(","old_string":"Welcome, player!",)"
                                        R"("new_string":"WELCOME, PLAYER!"})",
                                    "toolu_fixture_edit"));
  server_.enqueue(fake::Reply::say("Understood, I left the greeting as it is."));
  server_.enqueue(fake::Reply::call(
      "AskUserQuestion",
      R"({"questions":[{"question":"Which colour should the title use?","header":"Colour",)"
      R"("options":[{"label":"Teal","description":"Calm"},{"label":"Amber","description":"Warm"}],)"
      R"("multiSelect":false}]})",
      "toolu_fixture_ask"));
  server_.enqueue(fake::Reply::say("Teal it is."));
  fake::Reply plan = fake::Reply::say("Here is the plan.");
  plan.delay = std::chrono::seconds(20);
  server_.enqueue(plan);

  std::vector<std::string> args = {
      "-p",          "--output-format",          "stream-json", "--verbose", "--input-format",
      "stream-json", "--permission-prompt-tool", "stdio"};
  auto command = sandbox_.command(program, std::move(args),
                                  {
                                      {"ANTHROPIC_BASE_URL", server_.base_url()},
                                      {"ANTHROPIC_API_KEY", "sk-ant-test-key"},
                                      {"CLAUDE_CONFIG_DIR", (sandbox_.home() / ".claude").string()},
                                      {"CLAUDE_CODE_MAX_RETRIES", "0"},
                                      {"DISABLE_TELEMETRY", "1"},
                                      {"DISABLE_ERROR_REPORTING", "1"},
                                      {"DISABLE_AUTOUPDATER", "1"},
                                      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                  });
  command.pipe_stdin = true;

  std::vector<AgentEvent> recorded;
  rt::test::run_within(rt_, drive(std::move(command), recorded), std::chrono::seconds(50));
  ASSERT_FALSE(recorded.empty());

  std::vector<std::string> lines;
  for (const auto& event : recorded) lines.push_back(events::agent_event_to_json(event));

  if (const char* write = std::getenv("QUILLBARK_TEST_WRITE_CHAT_FIXTURE");
      write != nullptr && std::string_view(write) == "1") {
    std::filesystem::create_directories(kFixture.parent_path());
    std::ofstream out(kFixture, std::ios::binary | std::ios::trunc);
    for (const auto& line : lines) out << line << '\n';
    ASSERT_TRUE(out.good());
    return;
  }

  std::ifstream in(kFixture, std::ios::binary);
  ASSERT_TRUE(in) << kFixture << " is missing; QUILLBARK_TEST_WRITE_CHAT_FIXTURE=1 writes it";
  std::vector<std::string> expected;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) expected.push_back(tag_of(line));
  std::vector<std::string> actual;
  for (const auto& line : lines) actual.push_back(tag_of(line));
  EXPECT_EQ(actual, expected) << "the real program now sends other events; "
                                 "QUILLBARK_TEST_WRITE_CHAT_FIXTURE=1 rewrites the fixture";
}

}  // namespace
}  // namespace qb::test::interop

#endif
