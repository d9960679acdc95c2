// The real Claude Code, driven the way a session drives it: our stdin lines in
// (initialize, a model switch, a user turn, a deny, an interrupt), its
// stream-json lines out through our translator, against the fake Anthropic
// server. Builds to nothing where the interop harness is not in the tree.

#if __has_include("interop/interop.h") && __has_include("support/fake_models/fake_model_server.h")

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/adapters/claude_stream.h"
#include "agents/claude_stdin.h"
#include "interop/interop.h"
#include "util/process/line_reader.h"

// g++ 12 reports Asio's coroutine frame allocator (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::test::interop {
namespace {

using agents::claude_stdin_line;
using agents::ClaudeStdin;
using events::AgentEvent;
using rt::Task;

// ASSERT_* returns, which a coroutine cannot: fail and end the task instead.
#define CO_ASSERT(cond, what) \
  if (!(cond)) {              \
    ADD_FAILURE() << (what);  \
    co_return;                \
  }

// A running Claude child in stream-json mode, spoken to through our writer and
// heard through our translator.
struct ClaudeSession {
  process::Child child;
  std::shared_ptr<boost::asio::writable_pipe> input;
  process::LineReader output;
  std::vector<AgentEvent> seen{};

  Task<void> send(const ClaudeStdin& message) {
    auto written = co_await agents::write_claude_stdin_line(input, claude_stdin_line(message));
    EXPECT_TRUE(written) << (written ? "" : written.error().context());
  }

  // The next event for which `match` holds; nullopt when the output ended.
  Task<std::optional<AgentEvent>> until(const std::function<bool(const AgentEvent&)>& match) {
    while (auto line = co_await output.next()) {
      AgentEvent event =
          agents::translate_claude_line(*line).value_or(agents::unparsed_line_event(*line));
      seen.push_back(event);
      if (match(event)) co_return event;
    }
    co_return std::nullopt;
  }
};

std::optional<boost::json::value> control_response_for(const AgentEvent& event,
                                                       std::string_view request_id) {
  const auto* system = std::get_if<events::SystemEvent>(&event);
  if (system == nullptr || system->subtype != "control_response") return std::nullopt;
  boost::system::error_code ec;
  const auto* id = system->raw.find_pointer("/response/request_id", ec);
  if (id == nullptr || !id->is_string() || id->get_string() != request_id) return std::nullopt;
  return system->raw;
}

Task<void> pause_ms(int ms) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  std::chrono::milliseconds(ms));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

class ClaudeStdinInterop : public AgentCliTest {
 protected:
  // With stream input the child reads our lines; without it, the prompt
  // `extra` gives.
  process::Command claude(const std::filesystem::path& program, const std::string& base_url,
                          bool stream_input, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-p", "--output-format", "stream-json", "--verbose"};
    if (stream_input)
      for (const char* arg : {"--input-format", "stream-json", "--permission-prompt-tool", "stdio"})
        args.emplace_back(arg);
    args.insert(args.end(), extra.begin(), extra.end());
    auto command =
        sandbox_.command(program, std::move(args),
                         {
                             {"ANTHROPIC_BASE_URL", base_url},
                             {"ANTHROPIC_API_KEY", "sk-ant-test-key"},
                             {"CLAUDE_CONFIG_DIR", (sandbox_.home() / ".claude").string()},
                             {"CLAUDE_CODE_MAX_RETRIES", "0"},
                             {"DISABLE_TELEMETRY", "1"},
                             {"DISABLE_ERROR_REPORTING", "1"},
                             {"DISABLE_AUTOUPDATER", "1"},
                             {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                         });
    command.pipe_stdin = stream_input;
    return command;
  }

  Task<void> drive(process::Command command) {
    auto child = process::Child::spawn(command);
    if (!child) {
      ADD_FAILURE() << child.error().message() << " " << child.error().context();
      co_return;
    }
    auto input = std::make_shared<boost::asio::writable_pipe>(child->take_stdin());
    process::LineReader output(child->take_stdout());
    ClaudeSession s{std::move(*child), std::move(input), std::move(output)};

    // Initialize comes first and is answered by its id. Every message and
    // predicate is named before its co_await (g++ 12 mishandles temporaries
    // inside a co_await expression).
    using Match = std::function<bool(const AgentEvent&)>;
    auto answer_to = [](const std::string& id) {
      return Match([id](const AgentEvent& e) { return control_response_for(e, id).has_value(); });
    };
    auto event_is = []<class T>(std::type_identity<T>) {
      return Match([](const AgentEvent& e) { return std::holds_alternative<T>(e); });
    };
    const Match is_permission = event_is(std::type_identity<events::PermissionRequest>{});
    const Match is_tool_result = event_is(std::type_identity<events::ToolResult>{});
    const Match is_result = event_is(std::type_identity<events::ResultEvent>{});

    const ClaudeStdin init = agents::initialize_message();
    const std::string init_id = std::get<agents::claude_stdin::Initialize>(init).request_id;
    co_await s.send(init);
    const Match init_answered = answer_to(init_id);
    auto answered = co_await s.until(init_answered);
    CO_ASSERT(answered, "no answer to initialize");
    EXPECT_EQ(text_at(*control_response_for(*answered, init_id), "/response/subtype"), "success");

    // A model switch is answered, and the model calls after it name the new model.
    const ClaudeStdin switch_model = agents::set_model_message("claude-sonnet-4-5");
    const std::string switch_id = std::get<agents::claude_stdin::SetModel>(switch_model).request_id;
    co_await s.send(switch_model);
    const Match switch_answered = answer_to(switch_id);
    auto switched = co_await s.until(switch_answered);
    CO_ASSERT(switched, "no answer to the model switch");
    EXPECT_EQ(text_at(*control_response_for(*switched, switch_id), "/response/subtype"), "success");

    // A turn whose tool call needs permission; we deny it.
    const ClaudeStdin first_turn = agents::user_message("Create the file, please.");
    co_await s.send(first_turn);
    auto asked = co_await s.until(is_permission);
    CO_ASSERT(asked, "no permission request");
    const auto request = std::get<events::PermissionRequest>(*asked);
    EXPECT_EQ(request.tool, "Bash");
    EXPECT_EQ(request.kind, events::PermissionKind::Bash);
    EXPECT_EQ(request.tool_use_id, "toolu_interop_1");
    const ClaudeStdin deny = agents::claude_stdin::ControlResponseDeny{
        request.request_id, "Not in this project.", request.tool_use_id};
    co_await s.send(deny);
    auto refused = co_await s.until(is_tool_result);
    CO_ASSERT(refused, "no tool result");
    EXPECT_TRUE(std::get<events::ToolResult>(*refused).is_error);
    EXPECT_NE(std::get<events::ToolResult>(*refused).output.find("Not in this project."),
              std::string::npos);
    auto first_result = co_await s.until(is_result);
    CO_ASSERT(first_result, "the denied turn never ended");
    EXPECT_EQ(std::get<events::ResultEvent>(*first_result).subtype.kind,
              events::ResultSubtype::Kind::Success);

    // A slow turn, interrupted while its model call is in flight.
    const ClaudeStdin slow_turn = agents::user_message("Take your time.");
    co_await s.send(slow_turn);
    for (int i = 0; i < 200 && server_.model_requests().size() < 4; ++i) co_await pause_ms(50);
    CO_ASSERT(server_.model_requests().size() == 4, "the slow turn never reached the server");
    const ClaudeStdin interrupt = agents::interrupt_message();
    const std::string interrupt_id =
        std::get<agents::claude_stdin::Interrupt>(interrupt).request_id;
    co_await s.send(interrupt);
    const Match interrupt_answered = answer_to(interrupt_id);
    auto interrupted = co_await s.until(interrupt_answered);
    CO_ASSERT(interrupted, "no answer to the interrupt");
    auto second_result = co_await s.until(is_result);
    CO_ASSERT(second_result, "the interrupted turn never ended");
    EXPECT_EQ(std::get<events::ResultEvent>(*second_result).subtype.kind,
              events::ResultSubtype::Kind::Interrupted);

    s.input->close();
    while (co_await s.output.next()) {
    }
    co_await s.child.wait();

    for (const auto& event : s.seen) {
      if (const auto* unknown = std::get_if<events::Unknown>(&event))
        ADD_FAILURE() << "untranslated: " << boost::json::serialize(unknown->raw).substr(0, 300);
    }
  }
};

TEST_F(ClaudeStdinInterop, AnswersInitializeAModelSwitchADenyAndAnInterrupt) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  // The model switch tries the new model with a one-token call first.
  server_.enqueue(fake::Reply::say("ok"));
  server_.enqueue(fake::Reply::call(
      "Bash", R"({"command":"touch created.txt && echo made","description":"Create a file"})",
      "toolu_interop_1"));
  server_.enqueue(fake::Reply::say("Understood, I will not."));
  fake::Reply slow = fake::Reply::say("Finally.");
  slow.delay = std::chrono::seconds(20);
  server_.enqueue(slow);

  rt::test::run_within(rt_, drive(claude(program, server_.base_url(), true)),
                       std::chrono::seconds(50));

  auto calls = server_.model_requests();
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& call : calls)
    EXPECT_EQ(call.json().at("model"), "claude-sonnet-4-5") << "the switched model is used";
  EXPECT_NE(calls[2].body.find("Not in this project."), std::string::npos)
      << "our deny message reached the model";
}

// A failed model call arrives as a synthetic assistant message naming the API
// error; the ones the studio acts on become the same error events as an
// error line, and the turn's result is a failure.
TEST_F(ClaudeStdinInterop, ProviderErrorsBecomeTheirErrorEvents) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  struct Case {
    int status;
    const char* message;
    const char* error_kind;
  };
  const Case cases[] = {
      {401, "invalid x-api-key", "auth_expired"},
      {404, "model: claude-nope-1 was not found", "model_rejected"},
  };
  for (const auto& c : cases) {
    fake::FakeModelServer server;
    server.set_fallback(fake::Reply::error(c.status, c.message));
    auto output = run(claude(program, server.base_url(), false, {"Say hello"}));

    std::vector<AgentEvent> events;
    for (std::string_view rest = output.out; !rest.empty();) {
      auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (line.empty()) continue;
      auto event = agents::translate_claude_line(line);
      ASSERT_TRUE(event) << line;
      events.push_back(std::move(*event));
    }
    const events::ErrorEvent* error = nullptr;
    for (const auto& e : events)
      if (const auto* found = std::get_if<events::ErrorEvent>(&e)) error = found;
    ASSERT_NE(error, nullptr) << c.status << ": " << output.out.substr(0, 3000);
    EXPECT_EQ(error->error_kind, c.error_kind) << error->message;
    EXPECT_TRUE(error->recoverable);
    ASSERT_FALSE(events.empty());
    const auto* result = std::get_if<events::ResultEvent>(&events.back());
    ASSERT_NE(result, nullptr) << c.status;
    EXPECT_EQ(result->subtype.kind, events::ResultSubtype::Kind::NonRetryableFailure) << c.status;
  }
}

}  // namespace
}  // namespace qb::test::interop

#endif
