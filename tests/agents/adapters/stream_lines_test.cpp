/*
 * Runs the line translators of several agent programs through one parameterized test, each against
 * a fixture file named after the program. Wrappers give the translators a common signature that
 * returns JSON text, so one table can hold them all. Further tests cover lines already in the
 * native event form, the search for the last assistant text in a Codex transcript, and the
 * matching of Codex error texts.
 */
#include "agents/adapters/stream_lines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/adapters/codex_stream.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;
using namespace qb::events;

// A fixture holds "< line" followed by "> event" (the event's JSON text).
struct StreamLineCase {
  int line_no;
  std::string input;
  std::string expected;
};

// Lines with other prefixes are skipped but counted, so a failure names the real line. A missing
// file gives an empty list, which the size check in the test then catches.
std::vector<StreamLineCase> read_stream_cases(const std::string& name) {
  std::ifstream in(fs::path(QB_FIXTURES_DIR) / "agent_lines" / (name + ".txt"));
  std::vector<StreamLineCase> cases;
  std::string line;
  int no = 0;
  while (std::getline(in, line)) {
    ++no;
    if (line.starts_with("< ")) cases.push_back({no, line.substr(2), {}});
    if (line.starts_with("> ") && !cases.empty()) cases.back().expected = line.substr(2);
  }
  return cases;
}

// The Codex translator may return no event, unlike those that go through as_text, so it needs its
// own wrapper, and its fixture writes "none" for such lines.
std::string codex_text(std::string_view line) {
  auto event = translate_codex_line(line);
  return event ? agent_event_to_json(*event) : "none";
}

// The name serves three purposes: it selects the fixture file, labels the test and appears in
// failure messages.
struct Translator {
  std::string name;
  std::string (*translate)(std::string_view);
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Translator& t, std::ostream* os) {
  *os << t.name;
}

class StreamLines : public ::testing::TestWithParam<Translator> {};

TEST_P(StreamLines, EachFixtureLineBecomesItsOneEvent) {
  const auto cases = read_stream_cases(GetParam().name);
  ASSERT_GT(cases.size(), 10u);
  for (const auto& c : cases) {
    ASSERT_FALSE(c.expected.empty()) << "fixture line " << c.line_no << " has no expectation";
    EXPECT_EQ(GetParam().translate(c.input), c.expected)
        << GetParam().name << " fixture line " << c.line_no << ": " << c.input;
  }
}

// The translator is a template argument rather than a captured value, so each instantiation is an
// ordinary function that fits the plain pointer in Translator.
template <AgentEvent (*F)(std::string_view)>
std::string as_text(std::string_view line) {
  return agent_event_to_json(F(line));
}

// A new program needs a row here and a fixture of its name with more than ten cases. Its name
// becomes part of the test name, so it must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Programs, StreamLines,
    ::testing::Values(Translator{"codex", codex_text},
                      Translator{"gemini", as_text<translate_gemini_stream_line>},
                      Translator{"cursor", as_text<translate_cursor_stream_line>},
                      Translator{"copilot", as_text<translate_copilot_json_line>},
                      Translator{"droid", as_text<translate_droid_stream_line>}),
    [](const auto& info) { return info.param.name; });

TEST(StreamLines, NativeLinesPassThroughAndAnythingElseIsUnknown) {
  const std::string record = agent_event_to_json(AssistantDelta{"hi", AgentId::Muse});
  EXPECT_EQ(translate_native_event_line(record), AgentEvent(AssistantDelta{"hi", AgentId::Muse}));
  // Valid JSON that is no known event is kept as an object under raw, while text that is not JSON
  // is kept as a string.
  EXPECT_EQ(agent_event_to_json(translate_native_event_line(R"({"type":"nope","x":1})")),
            R"({"type":"unknown","data":{"raw":{"type":"nope","x":1}}})");
  EXPECT_EQ(agent_event_to_json(translate_native_event_line("plain text")),
            R"({"type":"unknown","data":{"raw":"plain text"}})");
}

TEST(CodexStream, TheLastNonBlankAssistantTextOfATranscriptWins) {
  const std::string transcript =
      R"({"type":"item.completed","item":{"type":"agent_message","text":"first"}})"
      "\n"
      R"({"type":"item.completed","item":{"type":"agent_message","text":"second"}})"
      "\r\nnot json\n"
      R"({"type":"item.completed","item":{"type":"agent_message","text":"  "}})"
      "\n";
  // The search passes over the blank third message and the line that is not JSON, and the carriage
  // return after "second" does no harm.
  EXPECT_EQ(last_codex_assistant_text(transcript), "second");
  EXPECT_EQ(last_codex_assistant_text("{}\n"), std::nullopt);
}

TEST(CodexStream, UsageLimitAndModelRejectionTexts) {
  EXPECT_TRUE(is_codex_usage_limit_text("Please Purchase More Credits"));
  EXPECT_FALSE(is_codex_usage_limit_text("all good"));
  // The message is matched without regard to case, but the error type must match exactly. "not
  // supported" is not enough alone: the "feature" text fails because it does not mention a model.
  EXPECT_TRUE(is_model_rejection("invalid_request_error", "Model X is NOT SUPPORTED"));
  EXPECT_FALSE(is_model_rejection("Invalid_request_error", "model not supported"));
  EXPECT_FALSE(is_model_rejection("invalid_request_error", "feature not supported"));
}

}  // namespace
}  // namespace qb::agents
