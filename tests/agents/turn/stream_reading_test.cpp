// The small readers of an agent's stream, the hop status words, a stage
// turn's step outcome and the lenient canonical form of a path.

#include "agents/turn/stream_reading.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support/temp_dir.h"

namespace qb::agents {
namespace {

// Reading starts after the verdict line at index 0. The blank line is passed over, "- one" and the
// indented "- two " are trimmed to their text, and "prose" ends the list, so "- three" is not a
// finding.
TEST(TurnStreamReading, FindingsFollowTheVerdictLineUntilProse) {
  const std::string long_finding(600, 'x');
  std::vector<std::string_view> lines = {"quillbark_goal_verdict: FAIL", "", "- one", "  - two ",
                                         "prose", "- three"};
  EXPECT_EQ(read_findings(lines, 0, kFindingsMax), (std::vector<std::string>{"one", "two"}));
  std::vector<std::string> many;
  std::vector<std::string_view> listed = {"verdict"};
  // A named string, since the list holds views into it: a temporary would leave all 25 entries
  // dangling. The read keeps 20 of the 25 items and cuts each 600-character finding to 500.
  const std::string item = "- " + long_finding;
  for (int i = 0; i < 25; ++i) listed.push_back(item);
  auto read = read_findings(listed, 0, kFindingsMax);
  ASSERT_EQ(read.size(), 20u);
  EXPECT_EQ(read.front().size(), 500u);
}

// Both the type and the subtype must match, and text that is not JSON is answered with false like
// any other line.
TEST(TurnStreamReading, OnlyASystemInitLineIsTheInitLine) {
  EXPECT_TRUE(read_stream_init_line(R"({"type":"system","subtype":"init","tools":[]})"));
  EXPECT_FALSE(read_stream_init_line(R"({"type":"system","subtype":"status"})"));
  EXPECT_FALSE(read_stream_init_line(R"({"type":"assistant","subtype":"init"})"));
  EXPECT_FALSE(read_stream_init_line("not json"));

  // The entry without a name and the one with a blank name are both skipped. A kept name is
  // trimmed, and a missing status reads as "unknown".
  auto servers = boost::json::parse(
      R"([{"status":"connected"},{"name":"  "},{"name":" quillbark "},{"name":"x","status":"failed"}])");
  EXPECT_EQ(named_mcp_servers(servers),
            (std::vector<McpServerStatus>{{"quillbark", "unknown"}, {"x", "failed"}}));
  EXPECT_EQ(first_named_mcp_server(servers), (McpServerStatus{"quillbark", "unknown"}));
}

TEST(TurnStreamReading, CommandsModelsAndCuts) {
  // A command is either a bare string or the "command" member of an object; a number or an array
  // gives nothing.
  EXPECT_EQ(tool_command_text(boost::json::value("ls")), "ls");
  EXPECT_EQ(tool_command_text(boost::json::parse(R"({"command":"make"})")), "make");
  EXPECT_FALSE(tool_command_text(boost::json::value(3)));
  EXPECT_FALSE(tool_command_text(boost::json::parse("[1]")));

  // The last model noted lives in this variable. Placeholder names are refused whatever their case
  // and leave it empty; a real name is trimmed and returned only when it differs, so the repeat
  // gives nothing.
  std::optional<std::string> current;
  EXPECT_FALSE(note_reported_model("UnKnown", current));
  EXPECT_FALSE(note_reported_model("<synthetic>", current));
  EXPECT_EQ(note_reported_model(" claude-x ", current), "claude-x");
  EXPECT_FALSE(note_reported_model("claude-x", current));
  EXPECT_EQ(current, "claude-x");

  EXPECT_TRUE(is_top_level_message(boost::json::parse(R"({"parent_tool_use_id":null})").as_object()));
  EXPECT_FALSE(is_top_level_message(boost::json::parse(R"({"parent_tool_use_id":"t"})").as_object()));
  EXPECT_EQ(collapse_whitespace("  a \n\t b  c "), "a b c");
  EXPECT_EQ(first_200_chars(std::string(250, 'y')).size(), 200u);
}

TEST(TurnStreamReading, StatusWordsAndStageStepOutcomes) {
  using O = DispatchOutcome;
  const std::vector<std::pair<O, std::string_view>> words = {
      {O::Running, "running"}, {O::Queued, "queued"}, {O::NoMatch, "no-match"},
      {O::Blocked, "blocked"}, {O::Done, "done"},     {O::Failed, "failed"},
      {O::Dropped, "dropped"}};
  for (const auto& [outcome, word] : words) EXPECT_EQ(dispatch_outcome_word(outcome), word);

  using K = events::ResultSubtype::Kind;
  const auto with = [](K kind, std::optional<std::string> text) {
    return events::ResultSubtype::with_outcome(kind, {std::nullopt, std::move(text), {}});
  };
  struct Case {
    events::ResultSubtype subtype;
    std::optional<std::string> recorded;
    StageStepOutcome want;
  };
  // A failure's text is the step's own if it is not blank, then the recorded one, then a fixed
  // sentence. So "  busy " wins over "stage", " " falls through to "recorded", and 1200 characters
  // are cut to 1000. Success ignores the recorded text.
  const std::vector<Case> cases = {
      {events::ResultSubtype::success(), "ignored", step_outcome::Ok{}},
      {with(K::CompletedWithNoWork, std::nullopt), std::nullopt,
       step_outcome::Note{"completedWithNoWork"}},
      {with(K::Interrupted, std::nullopt), std::nullopt, step_outcome::Note{"interrupted"}},
      {with(K::NonRetryableFailure, std::nullopt), std::nullopt,
       step_outcome::Failed{"The step ended with an error."}},
      {with(K::CapacityFailure, "  busy "), "stage", step_outcome::Failed{"busy"}},
      {with(K::Indeterminate, " "), " recorded ", step_outcome::Failed{"recorded"}},
      {with(K::RetryableFailure, std::string(1200, 'e')), std::nullopt,
       step_outcome::Failed{std::string(1000, 'e')}},
  };
  for (const auto& c : cases) EXPECT_EQ(stage_step_outcome(c.subtype, c.recorded), c.want);
}

TEST(TurnStreamReading, ALenientCanonicalFormKeepsTheMissingTail) {
  test::TempDir dir;
  // The expected paths are built from the resolved folder, because the temporary folder may itself
  // be reached through a link.
  const auto real = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(real / "a");
  EXPECT_EQ(canonicalize_lenient(dir.path() / "a" / ".." / "a" / "new.txt"), real / "a" / "new.txt");
  EXPECT_EQ(canonicalize_lenient(dir.path() / "x" / "y"), real / "x" / "y");
  // With no existing part to resolve, a relative path comes back unchanged and is not made
  // absolute.
  EXPECT_EQ(canonicalize_lenient("no-such-root/z"), std::filesystem::path("no-such-root/z"));
  // The key "a" is there twice, and the first entry wins.
  const std::vector<std::pair<std::string, int>> pairs = {{"a", 1}, {"b", 2}, {"a", 3}};
  EXPECT_EQ(find_value_by_key(pairs, std::string("a")), 1);
  EXPECT_FALSE(find_value_by_key(pairs, std::string("c")));
}

}  // namespace
}  // namespace qb::agents
