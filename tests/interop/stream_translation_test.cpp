// The real Codex and Gemini CLI, launched with the agent child environment,
// read line by line through our translators, and torn down as a session is.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agents/adapters/codex_stream.h"
#include "agents/adapters/stream_lines.h"
#include "agents/child_control.h"
#include "agents/child_env.h"
#include "interop/interop.h"
#include "util/process/line_reader.h"

namespace qb::test::interop {
namespace {

using namespace qb::events;

class StreamTranslationTest : public AgentCliTest {
 protected:
  // Launches the command as an agent session does and translates every
  // output line; the session is torn down once the output ends.
  std::vector<AgentEvent> run_translated(process::Command command,
                                         AgentEvent (*translate)(std::string_view)) {
    const std::string session = "interop-" + std::to_string(::getpid());
    agents::agent_cli_env(command, session);
    return rt::test::run_within(
        rt_,
        [&]() -> rt::Task<std::vector<AgentEvent>> {
          std::vector<AgentEvent> events;
          auto child = process::Child::spawn(command);
          EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
          if (!child) co_return events;
          process::LineReader out(child->take_stdout());
          while (auto line = co_await out.next()) events.push_back(translate(*line));
          auto outcome = co_await agents::teardown_agent_child(*child, session);
          EXPECT_TRUE(outcome.gone());
          co_await child->wait();
          co_return events;
        }(),
        50s);
  }

  template <typename T>
  static std::vector<T> all_of(const std::vector<AgentEvent>& events) {
    std::vector<T> found;
    for (const auto& event : events)
      if (const auto* e = std::get_if<T>(&event)) found.push_back(*e);
    return found;
  }
};

AgentEvent codex_event(std::string_view line) {
  return agents::translate_codex_line(line).value_or(
      Unknown{boost::json::value(boost::json::string_view(line.data(), line.size()))});
}

TEST_F(StreamTranslationTest, CodexTurnBecomesSessionStartReplyAndSuccess) {
  QB_REQUIRE_AGENT_CLI(program, "codex");
  server_.enqueue(fake::Reply::say("Translated hello."));
  const auto codex_home = sandbox_.home() / ".codex";
  std::filesystem::create_directories(codex_home);
  std::ofstream(codex_home / "config.toml")
      << "model = \"fake-model\"\nmodel_provider = \"fake\"\n\n[model_providers.fake]\n"
         "name = \"Fake\"\nbase_url = \""
      << server_.base_url()
      << "/v1\"\nenv_key = \"FAKE_OPENAI_API_KEY\"\nwire_api = \"responses\"\n";
  auto command = sandbox_.command(
      program, {"exec", "--json", "--skip-git-repo-check", "Say hello"},
      {{"CODEX_HOME", codex_home.string()}, {"FAKE_OPENAI_API_KEY", "sk-test-openai"}});

  const auto events = run_translated(std::move(command), codex_event);

  ASSERT_FALSE(events.empty());
  const auto* start = std::get_if<SessionStart>(&events.front());
  ASSERT_NE(start, nullptr) << agent_event_to_json(events.front());
  EXPECT_EQ(start->agent_id, AgentId::Codex);
  EXPECT_FALSE(start->session_id.empty());
  const auto replies = all_of<AssistantDelta>(events);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].text, "Translated hello.");
  const auto* result = std::get_if<ResultEvent>(&events.back());
  ASSERT_NE(result, nullptr) << agent_event_to_json(events.back());
  EXPECT_EQ(result->subtype, ResultSubtype::success());
  EXPECT_GT(result->input_tokens, 0u);
  EXPECT_TRUE(all_of<Unknown>(events).empty());
}

TEST_F(StreamTranslationTest, GeminiTurnBecomesSessionStartDeltasAndSuccess) {
  QB_REQUIRE_AGENT_CLI(program, "gemini");
  server_.set_fallback(fake::Reply::say("Translated hello."));
  const auto settings = sandbox_.home() / ".gemini";
  std::filesystem::create_directories(settings);
  std::ofstream(settings / "settings.json")
      << R"({"security":{"auth":{"selectedType":"gemini-api-key"}},)"
         R"("privacy":{"usageStatisticsEnabled":false},"telemetry":{"enabled":false},)"
         R"("general":{"disableAutoUpdate":true,"disableUpdateNag":true}})";
  auto command = sandbox_.command(
      program,
      {"-p", "Say hello", "-m", "gemini-2.5-flash", "--skip-trust", "--output-format",
       "stream-json"},
      {{"GEMINI_API_KEY", "test-gemini-key"}, {"GOOGLE_GEMINI_BASE_URL", server_.base_url()}});

  const auto events = run_translated(std::move(command), agents::translate_gemini_stream_line);

  ASSERT_FALSE(events.empty());
  const auto* start = std::get_if<SessionStart>(&events.front());
  ASSERT_NE(start, nullptr) << agent_event_to_json(events.front());
  EXPECT_EQ(start->agent_id, AgentId::Gemini);
  EXPECT_EQ(start->model, "gemini-2.5-flash");
  const auto echoes = all_of<SystemEvent>(events);
  ASSERT_FALSE(echoes.empty());
  EXPECT_EQ(echoes[0].subtype, "user_text_echo");
  std::string said;
  for (const auto& delta : all_of<AssistantDelta>(events)) said += delta.text;
  EXPECT_EQ(said, "Translated hello.");
  const auto* result = std::get_if<ResultEvent>(&events.back());
  ASSERT_NE(result, nullptr) << agent_event_to_json(events.back());
  EXPECT_EQ(result->subtype, ResultSubtype::success());
  EXPECT_TRUE(all_of<Unknown>(events).empty());
}

}  // namespace
}  // namespace qb::test::interop
