/*
 * Checks how one line of Claude Code's output becomes an agent event, or no event when the line is
 * not JSON. A fixture of input and expected pairs drives the broad check, and separate tests cover
 * repaired bytes, clipped texts, argument lengths and the system prompt arguments. The last test
 * reads recorded samples from disk if it finds their directory, translates the lines and sends
 * each event to JSON and back. Fixture events are compared as JSON text, so those checks exercise
 * the serializer together with the translator.
 */
#include "agents/adapters/claude_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "util/process/line_reader.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;
using namespace qb::events;

// The bare word "none" cannot be confused with an event, whose JSON text starts with a brace, so a
// fixture can state that a line gives nothing.
std::string event_text(const std::optional<AgentEvent>& event) {
  return event ? agent_event_to_json(*event) : "none";
}

struct LineCase {
  int line_no;
  std::string input;
  std::string expected;
};

// A "< " line opens a case and a "> " line fills the case opened last. Other lines are skipped but
// still counted, so line_no matches the file. A second "> " overwrites the first, and one before
// any "< " is dropped. A file that cannot be opened gives an empty list.
std::vector<LineCase> read_cases(const fs::path& file) {
  std::ifstream in(file);
  std::vector<LineCase> cases;
  std::string line;
  int no = 0;
  while (std::getline(in, line)) {
    ++no;
    if (line.starts_with("< ")) cases.push_back({no, line.substr(2), {}});
    if (line.starts_with("> ") && !cases.empty()) cases.back().expected = line.substr(2);
  }
  return cases;
}

TEST(ClaudeStream, EachLineOfTheFixtureBecomesItsOneEvent) {
  auto cases = read_cases(fs::path(QB_FIXTURES_DIR) / "claude" / "stream_lines.txt");
  // An unreadable or cut fixture would leave the loop with little or nothing to check, and the
  // test would pass without this floor.
  ASSERT_GT(cases.size(), 50u);
  for (const auto& c : cases) {
    ASSERT_FALSE(c.expected.empty()) << "fixture line " << c.line_no << " has no expectation";
    EXPECT_EQ(event_text(translate_claude_line(c.input)), c.expected)
        << "fixture line " << c.line_no << ": " << c.input;
  }
}

TEST(ClaudeStream, ALineThatIsNotJsonBecomesUnknownHoldingTheText) {
  // The translator itself gives no event here. Wrapping the text is a separate step,
  // unparsed_line_event, which stores it as a JSON string with its quotes escaped.
  EXPECT_FALSE(translate_claude_line("Error: boom"));
  EXPECT_EQ(agent_event_to_json(unparsed_line_event("Error: \"boom\"")),
            R"({"type":"unknown","data":{"raw":"Error: \"boom\""}})");
}

TEST(ClaudeStream, InvalidUtf8FromTheChildStillTranslatesOnceTheReaderRepairedIt) {
  // The bad byte sits in an ordinary literal between two raw ones, because a raw literal would
  // keep \xFF as four characters.
  std::string bytes = R"({"type":"assistant","message":{"content":[{"type":"text","text":"a)"
                      "\xFF"
                      R"(b"}]}})";
  EXPECT_FALSE(translate_claude_line(bytes)) << "strict JSON refuses the raw bytes";
  auto event = translate_claude_line(process::repair_utf8(bytes));
  ASSERT_TRUE(event);
  // The one bad byte comes back as U+FFFD, which is EF BF BD. The literal is split before "b"
  // because b is a hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(std::get<AssistantDelta>(*event).text,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(ClaudeStream, SubagentTextsAreClippedToWholeCharacters) {
  std::string long_text;
  for (int i = 0; i < 700; ++i) long_text += "\xC3\xA9";  // 700 characters, 1400 bytes
  std::string line = R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t",)"
                     R"("name":"Task","input":{"description":")" +
                     long_text + R"("}}]}})";
  auto event = translate_claude_line(line);
  ASSERT_TRUE(event);
  auto* activity = std::get_if<SubagentActivity>(&*event);
  ASSERT_NE(activity, nullptr);
  ASSERT_TRUE(activity->description);
  // 1200 bytes are 600 two-byte characters, so the cut falls between characters and the last 100
  // of the 700 are gone.
  EXPECT_EQ(*activity->description, long_text.substr(0, 1200));
  EXPECT_FALSE(activity->subagent_type);
}

TEST(ClaudeStream, ArgumentLengthCountsUtf16UnitsQuotesAndEscapes) {
  struct Case {
    std::string arg;
    std::size_t length;
  };
  // Each length is two for the surrounding quotes, one per UTF-16 unit, and one more for each
  // quote or backslash that needs an escape. For a"b\c that is 2 + 5 + 2 = 9.
  const std::vector<Case> cases = {
      {"", 2},
      {"abc", 5},
      {"a\"b\\c", 9},
      {"\xC3\xA9", 3},          // one two-byte character
      {"\xE2\x82\xAC", 3},      // one three-byte character
      {"\xF0\x9F\x98\x80", 4},  // one character outside the BMP: two UTF-16 units
  };
  for (const auto& c : cases) EXPECT_EQ(claude_arg_length(c.arg), c.length) << c.arg;
}

TEST(ClaudeStream, SystemPromptGoesByFileWhenThereIsOne) {
  std::vector<std::string> args{"-p"};
  // The three calls append to the same vector. Without a prompt nothing is added even though a
  // path is given; with both, the path wins; with a prompt alone, the text goes inline.
  push_claude_system_prompt_args(args, std::nullopt, std::string("/tmp/charter.md"));
  EXPECT_EQ(args, (std::vector<std::string>{"-p"}));
  push_claude_system_prompt_args(args, std::string("Be brief"), std::string("/tmp/charter.md"));
  push_claude_system_prompt_args(args, std::string("Be brief"), std::nullopt);
  EXPECT_EQ(args, (std::vector<std::string>{"-p", "--append-system-prompt-file", "/tmp/charter.md",
                                            "--append-system-prompt", "Be brief"}));
}

TEST(ClaudeStream, ClipCharsKeepsAbsenceAndShortTexts) {
  EXPECT_FALSE(clip_chars(std::nullopt, 3));
  EXPECT_EQ(clip_chars(std::string("ab"), 3), "ab");
  // The limit counts characters, not bytes: 2 keeps "a" and the three-byte euro sign, four bytes
  // in all. The literal is split because "bc" would extend the hex escape.
  EXPECT_EQ(clip_chars(std::string("a\xE2\x82\xAC"
                                   "bc"),
                       2),
            "a\xE2\x82\xAC");
}

// The recorded output of the real program, where the machine has the
// reference samples; read in place, never copied.
std::optional<fs::path> samples_dir() {
  // Candidates are tried in order, so the environment variable wins over the two paths relative to
  // the source tree. The error_code overload makes a failed lookup move on to the next candidate
  // instead of throwing.
  std::vector<fs::path> candidates;
  if (const char* dir = std::getenv("QUILLBARK_TEST_PEERS_DIR")) candidates.emplace_back(dir);
  candidates.emplace_back(fs::path(QB_SOURCE_DIR) / ".." / "shared" / "peers");
  candidates.emplace_back(fs::path(QB_SOURCE_DIR) / ".." / ".." / "shared" / "peers");
  for (const auto& base : candidates) {
    std::error_code ec;
    if (fs::is_directory(base / "claude-code" / "samples", ec))
      return base / "claude-code" / "samples";
  }
  return std::nullopt;
}

TEST(ClaudeStream, EveryLineTheRealProgramWroteTranslatesAndRoundTrips) {
  auto dir = samples_dir();
  if (!dir) GTEST_SKIP() << "the recorded Claude Code samples are not on this machine";

  std::map<std::string, int> tags;
  std::size_t lines = 0;
  for (const auto& entry : fs::directory_iterator(*dir)) {
    std::string name = entry.path().filename().string();
    // A .stream.jsonl file holds bare lines, while a .wire.log marks them with a three-character
    // "<< " prefix that has to go before the JSON can be parsed.
    bool wire = name.ends_with(".wire.log");
    if (!name.ends_with(".stream.jsonl") && !wire) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      if (wire) {
        if (!line.starts_with("<< ")) continue;  // only what the program wrote
        line.erase(0, 3);
      }
      if (line.empty()) continue;
      ++lines;
      auto event = translate_claude_line(line);
      ASSERT_TRUE(event) << name << ": " << line.substr(0, 200);
      std::string tag(tag_of(*event));
      EXPECT_NE(tag, "unknown") << name << ": " << line.substr(0, 200);
      ++tags[tag];
      // The round trip compares event values, so a field that the JSON loses or changes fails here
      // if the event's equality covers it.
      auto back = deserialize_agent_event(agent_event_to_json(*event));
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(*back, *event) << name;

      // In the error-401 samples, an assistant record that carries api_error_type must become an
      // ErrorEvent rather than assistant text. The prefix check limits this to records whose type
      // is assistant.
      if (name.starts_with("error-401") && line.find("\"api_error_type\"") != std::string::npos &&
          line.starts_with(R"({"type":"assistant")")) {
        auto* error = std::get_if<ErrorEvent>(&*event);
        ASSERT_NE(error, nullptr) << "a 401 must end as the sign-in error";
        EXPECT_EQ(error->error_kind, "auth_expired");
      }
      if (auto* permission = std::get_if<PermissionRequest>(&*event)) {
        EXPECT_EQ(permission->kind, PermissionKind::Bash);
        EXPECT_FALSE(permission->request_id.empty());
        EXPECT_EQ(permission->id, permission->tool_use_id);
      }
    }
  }
  // Without these totals a directory with no matching files would pass. A tag that was not seen is
  // inserted by the map with a count of 0 and fails its check.
  EXPECT_GT(lines, 30u);
  for (const char* tag : {"sessionStart", "assistantDelta", "toolUseStart", "toolResult", "result",
                          "systemEvent", "streamEvent", "permissionRequest", "error"})
    EXPECT_GT(tags[tag], 0) << tag;
}

}  // namespace
}  // namespace qb::agents
