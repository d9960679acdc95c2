/*
 * Calls commands by name with JSON arguments and compares the replies, mostly as exact JSON text.
 * The fixture registers five groups of commands in one table and points the local data folder at a
 * temporary directory. Several tests first fill a store directly, such as ask sets, MCP server
 * reports or design runs, and then read it back through a command. Those stores are not fixture
 * members, so the tests use ids of their own and, for asks, measure revisions from a starting
 * value.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/turn/shell_mcp_registry.h"
#include "board/design_gate.h"
#include "capability/ask_store.h"
#include "commands/areas.h"
#include "core/events/emit.h"
#include "core/command/table.h"
#include "support/command_call.h"
#include "support/recording_event_sink.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"

namespace qb::commands {
namespace {

class InlineCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    register_feedback_commands(table_);
    register_agents_commands(table_);
    register_system_commands(table_);
    register_projects_commands(table_);
    register_design_tab_commands(table_);
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }
  test::Answer call(const std::string& name, const std::string& args) {
    return test::call_command(table_, shell_, name, args);
  }

  test::TempDir data_;
  // Must come after data_, whose path it uses, and is in place before SetUp registers the
  // commands. Members are destroyed in reverse, so the override ends before the folder object
  // does.
  test::ScopedEnv data_override_{"QUILLBARK_LOCAL_DATA_OVERRIDE", data_.path().string()};
  rt::Runtime runtime_{1};
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  cmd::CommandTable table_;
};

TEST_F(InlineCommands, TheLogTailReadsTheLogsFolderAndAnswersEmptyWithoutOne) {
  EXPECT_EQ(call("feedback_read_log_tail", "{}").json, "[]");
  std::filesystem::create_directories(data_ / "Quillbark" / "logs");
  // The temporary stream closes at the end of the statement, so the text is on file before the
  // command reads it.
  std::ofstream(data_ / "Quillbark" / "logs" / "quillbark.log.2026-12-19") << "one\ntwo \"quoted\"\n";
  const test::Answer a = call("feedback_read_log_tail", R"({"ignored":1})");
  EXPECT_TRUE(a.ok);
  // The line break at the end of the file adds no empty third entry, and the unknown argument is
  // ignored.
  EXPECT_EQ(a.json, R"(["one","two \"quoted\""])");
}

TEST_F(InlineCommands, TheSystemCheckAnswersMemoryAsFractionalGibibytes) {
  const test::Answer a = call("local_adapter_system_check", "{}");
  ASSERT_TRUE(a.ok) << a.json;
  auto v = json::parse(a.json);
  ASSERT_TRUE(v && v->is_object()) << a.json;
  const auto& o = v->as_object();
  // Finding the text at position 0 fixes total_ram_gb as the first key. The is_double checks below
  // want a fractional form even for a whole amount: 16 would parse as an integer, 16.0 as a
  // double.
  EXPECT_EQ(a.json.find(R"({"total_ram_gb":)"), 0u) << a.json;
  ASSERT_TRUE(o.at("total_ram_gb").is_double());
  ASSERT_TRUE(o.at("available_ram_gb").is_double());
  EXPECT_LE(o.at("available_ram_gb").as_double(), o.at("total_ram_gb").as_double());
  EXPECT_GE(o.at("cpu_count").to_number<double>(), 1.0);
}

// The switches are read once per engine: what the environment says later
// changes nothing until the next start.
TEST_F(InlineCommands, FeatureFlagsAreOffOnlyForExactlyFalseAndReadOncePerEngine) {
  // Only the exact text false switches a feature off, so FALSE and the value with a leading space
  // leave diff and interactive on, while oneShot goes off.
  test::ScopedEnv upper{"QUILLBARK_FEATURE_CODEX_DIFF", "FALSE"};
  test::ScopedEnv off{"QUILLBARK_FEATURE_CODEX_ONE_SHOT", "false"};
  test::ScopedEnv spaced{"QUILLBARK_FEATURE_CODEX_INTERACTIVE", " false"};
  EXPECT_EQ(call("feature_flags_get", R"({"args":{"agent":"codex"}})").json,
            R"({"agent":"codex","broadcast":true,"diff":true,"oneShot":false,"interactive":true})");
  // Set after the first call has read the switches, so broadcast must still be true in the next
  // reply. That call also passes the agent in a list instead of an object, with the same result.
  test::ScopedEnv later{"QUILLBARK_FEATURE_CODEX_BROADCAST", "false"};
  EXPECT_EQ(call("feature_flags_get", R"({"args":["codex"]})").json,
            R"({"agent":"codex","broadcast":true,"diff":true,"oneShot":false,"interactive":true})");
  // Switches belong to one agent: the codex setting that turned oneShot off leaves it on for
  // local.
  EXPECT_EQ(call("feature_flags_get", R"({"args":{"agent":"local"}})").json,
            R"({"agent":"local","broadcast":true,"diff":true,"oneShot":true,"interactive":true})");
  // Agent names are matched with their case, so the capital letter makes this one unknown.
  const test::Answer unknown = call("feature_flags_get", R"({"args":{"agent":"Claude"}})");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.json, R"("unknown agent: Claude")");
  // An extra member inside args is refused, whereas the log tail command accepts an unknown
  // argument at the top level.
  const test::Answer extra = call("feature_flags_get", R"({"args":{"agent":"claude","x":1}})");
  EXPECT_FALSE(extra.ok);
  EXPECT_NE(extra.json.find("args"), std::string::npos) << extra.json;
}

TEST_F(InlineCommands, TheCharterDefaultsListTheFiveBuiltInRolesOnly) {
  const test::Answer a = call("role_charter_defaults", R"({"extra":true})");
  ASSERT_TRUE(a.ok) << a.json;
  auto v = json::parse(a.json);
  ASSERT_TRUE(v && v->is_object());
  const auto& o = v->as_object();
  // Together with the five contains checks in the loop, the size rules out any further role.
  EXPECT_EQ(o.size(), 5u);
  const std::vector<std::pair<const char*, const char*>> starts = {
      {"lead", "You are the Lead. You plan the work"},
      {"coder", "You are the Coder. You build the functional structure"},
      {"reviewer", "You are the Reviewer. You review the Coder's diff"},
      {"researcher", "You are the Researcher. You investigate"},
      {"tester", "You are the Tester. You run the project's tests"}};
  for (const auto& [role, start] : starts) {
    ASSERT_TRUE(o.contains(role)) << role;
    // Only the opening words are compared, so the rest of a charter can change without breaking
    // this test.
    EXPECT_TRUE(std::string_view(o.at(role).as_string()).starts_with(start)) << role;
  }
  // The first call carried an argument the command does not use; leaving it out must give the same
  // text.
  EXPECT_EQ(call("role_charter_defaults", "{}").json, a.json);
}

TEST_F(InlineCommands, ThePlanParseAnswersTheItemsWithOnlyTheMembersTheyHave) {
  // Blank text gives an empty list, while plain prose becomes one pending item with its outer
  // space trimmed. In the long case the heading gives both items the phase "Setup" and the key
  // "setup", and the Goal line gives them phaseGoal. The indented line becomes the detail of the
  // item above it, and "(after: ...)" becomes dependsOn. A member without a value is left out, so
  // the second item has no role or detail. Refused rows carry no reply text.
  const struct {
    const char* args;
    bool ok;
    const char* reply;
  } cases[] = {
      {R"({"text":""})", true, "[]"},
      {R"({"text":" \n\t "})", true, "[]"},
      {R"({"text":"  just some prose\n"})", true, R"([{"text":"just some prose","status":"pending"}])"},
      {R"x({"text":"## Phase 1: Setup (key: setup)\nGoal: get going\n- Make the window (role: coder)\n  - with a title\n- Draw it (after: Make the window)"})x",
       true,
       R"([{"text":"Make the window","status":"pending","phase":"Setup","phaseGoal":"get going",)"
       R"("role":"coder","phaseKey":"setup","detail":"- with a title"},)"
       R"({"text":"Draw it","status":"pending","phase":"Setup","phaseGoal":"get going",)"
       R"("dependsOn":["Make the window"],"phaseKey":"setup"}])"},
      {R"({})", false, nullptr},
      {R"({"text":7})", false, nullptr},
  };
  for (const auto& c : cases) {
    const test::Answer a = call("plan_structure_parse", c.args);
    EXPECT_EQ(a.ok, c.ok) << c.args << " " << a.json;
    if (c.reply) {
      EXPECT_EQ(a.json, c.reply) << c.args;
    }
    if (!c.ok) {
      // A missing text and one of the wrong type share this prefix; the remainder of the message
      // is left open.
      EXPECT_TRUE(a.json.starts_with(R"("invalid args `text`)")) << a.json;
    }
  }
}

TEST_F(InlineCommands, AsksAreReadInTheOrderRecordedAndClearedWithTheirRevision) {
  auto sink = std::make_shared<test::RecordingEventSink>();
  events::attach_sink(sink);
  const auto ask = [](std::string id) {
    return capability::StoredAsk{std::move(id), "Open the game", "open_play", std::nullopt,
                                 std::nullopt};
  };
  const std::string empty = call("agent_asks_read", R"({"projectId":"asks-p"})").json;
  ASSERT_TRUE(empty.ends_with(R"(,"sets":[]})")) << empty;
  // The store may already have a revision, so expected values are offsets from this one: with a
  // base of 10, the three records below lead to 13. The record for asks-other counts as well,
  // which shows that projects share one revision.
  const std::uint64_t base = json::parse(empty)->as_object().at("revision").to_number<std::uint64_t>();
  const auto revision = [&](std::uint64_t n) { return std::to_string(base + n); };

  capability::record_ask_set("asks-p", "s2", "session", {ask("a1"), ask("a2")});
  capability::record_ask_set("asks-p", std::nullopt, "project", {ask("b1")});
  capability::record_ask_set("asks-other", "s2", "session", {ask("c1")});
  const std::string read = call("agent_asks_read", R"({"projectId":"asks-p"})").json;
  EXPECT_TRUE(read.starts_with(R"({"revision":)" + revision(3) +
                               R"(,"sets":[{"projectId":"asks-p","sessionId":"s2","scope":"session","seq":)"))
      << read;
  // Unlike the plan items, an ask writes its missing target and detail as null.
  EXPECT_NE(read.find(R"({"id":"a1","label":"Open the game","kind":"open_play","target":null,"detail":null})"),
            std::string::npos)
      << read;
  // The set for s2 was recorded first, so it has to come before the set without a session.
  EXPECT_LT(read.find("\"s2\""), read.find("\"sessionId\":null")) << read;

  struct Step {
    const char* name;
    const char* args;
    std::uint64_t revision;
  };
  // Each step builds on the one before. Clearing an unknown ask keeps 3, a1 leads to 4, and a2
  // leads to 5 and takes the emptied set with it. Clearing that set again therefore stays at 5.
  // The empty session text reaches the set recorded with nullopt, which gives 6.
  const std::vector<Step> steps = {
      {"an ask the set does not hold", R"({"projectId":"asks-p","sessionId":"s2","askId":"zz"})", 3},
      {"one ask of two", R"({"projectId":"asks-p","sessionId":"s2","askId":"a1"})", 4},
      {"the last ask removes the set", R"({"projectId":"asks-p","sessionId":"s2","askId":"a2"})", 5},
      {"a whole set that is gone", R"({"projectId":"asks-p","sessionId":"s2"})", 5},
      {"session \"\" is the set without a session", R"({"projectId":"asks-p","sessionId":""})", 6},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const test::Answer a = call("agent_asks_clear", step.args);
    EXPECT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, revision(step.revision));
  }
  // One event is expected per clear call, including the two that leave the revision as it was; the
  // three records add none.
  EXPECT_EQ(sink->count("quillbark://agent-asks-changed"), steps.size());
  EXPECT_EQ(call("agent_asks_read", R"({"projectId":"asks-p"})").json,
            R"({"revision":)" + revision(6) + R"(,"sets":[]})");
  events::detach_sink(sink.get());
}

TEST_F(InlineCommands, SessionMcpServersKeepTheNewestReportOfTheLast64Sessions) {
  const auto servers = [&](const std::string& session) {
    return call("shell_session_mcp_servers", R"({"cliSessionId":")" + session + R"("})").json;
  };
  // Entries without a name are dropped. A session whose report held nothing else is still
  // remembered and answers an empty list, while a session that never reported answers null.
  agents::turn::record_shell_mcp_servers(
      "mcp-1", {{"quillbark", "connected"}, {"", "failed"}, {"figma", "unknown"}});
  agents::turn::record_shell_mcp_servers("mcp-empty", {{"", "failed"}});
  EXPECT_EQ(servers("mcp-1"),
            R"([{"name":"quillbark","status":"connected"},{"name":"figma","status":"unknown"}])");
  EXPECT_EQ(servers("mcp-empty"), "[]");
  EXPECT_EQ(servers("never"), "null");
  // A new report replaces the old list instead of merging with it, so figma disappears. It also
  // makes mcp-1 newer than mcp-empty, which decides who is pushed out first below.
  agents::turn::record_shell_mcp_servers("mcp-1", {{"quillbark", "failed"}});
  EXPECT_EQ(servers("mcp-1"), R"([{"name":"quillbark","status":"failed"}])");
  // mcp-empty is now the oldest of 2: 63 more sessions push it out, one more
  // pushes out mcp-1.
  for (int i = 0; i < 63; ++i) agents::turn::record_shell_mcp_servers("mcp-n" + std::to_string(i), {});
  EXPECT_EQ(servers("mcp-empty"), "null");
  // Reading does not refresh a session's age: mcp-1 has just been read here, yet the next report
  // still pushes it out.
  EXPECT_EQ(servers("mcp-1"), R"([{"name":"quillbark","status":"failed"}])");
  agents::turn::record_shell_mcp_servers("mcp-last", {});
  EXPECT_EQ(servers("mcp-1"), "null");
}

TEST_F(InlineCommands, TheAuthoringStatusNamesTheRunInFlight) {
  EXPECT_EQ(call("design_authoring_status", R"({"projectId":"design-p"})").json,
            R"({"inFlight":false,"label":null,"runId":null})");
  {
    // The run counts as in flight for as long as this handle lives. The inner block ends it, and
    // the status then returns to false and nulls.
    auto run = course::register_design_run("design-p", "a new design request", "run-7");
    ASSERT_TRUE(run);
    EXPECT_EQ(call("design_authoring_status", R"({"projectId":"design-p"})").json,
              R"({"inFlight":true,"label":"a new design request","runId":"run-7"})");
  }
  EXPECT_EQ(call("design_authoring_status", R"({"projectId":"design-p"})").json,
            R"({"inFlight":false,"label":null,"runId":null})");
}

}  // namespace
}  // namespace qb::commands
