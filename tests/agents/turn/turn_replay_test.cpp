// Recorded Claude Code lines replayed through the real translator into the
// role-turn task on a counted clock: silence, stalled gates, the wrap-up
// nudge, the line cap, lossy decoding, the end of a turn and its end of
// stream, with the ledger rows written to a real database.

#include <gtest/gtest.h>

#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/read.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "agents/agent_state.h"
#include "agents/codex_turn_home.h"
#include "agents/launch.h"
#include "agents/live_cli_sessions.h"
#include "agents/models/turn_model.h"
#include "agents/session_launch.h"
#include "agents/session_observer.h"
#include "agents/turn/role_turn_task.h"
#include "board/course_fixture.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "board/dispatcher_map.h"
#include "core/managed_state.h"
#include "support/command_call.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/turn_replay.h"
#include "util/process/child.h"

namespace qb::agents::turn {
namespace {

using namespace std::chrono_literals;
using test::ReplayStep;
using test::TurnReplay;

const std::string kInit =
    R"({"type":"system","subtype":"init","session_id":"cli-1","model":"claude-x","claude_code_version":" 2.1.351 ","tools":[],"mcp_servers":[]})"
    "\n";
const std::string kResult =
    R"({"type":"result","subtype":"success","is_error":false,"result":"ok","usage":{"input_tokens":1,"output_tokens":2}})"
    "\n";

std::string say(const std::string& text, const std::string& model = "claude-x") {
  boost::json::object line{
      {"type", "assistant"},
      {"parent_tool_use_id", nullptr},
      {"message", boost::json::object{
                      {"model", model},
                      {"content", boost::json::array{boost::json::object{{"type", "text"},
                                                                         {"text", text}}}},
                      {"usage", boost::json::object{{"input_tokens", 10},
                                                    {"cache_read_input_tokens", 5}}}}}};
  return boost::json::serialize(line) + "\n";
}

const std::string kAsk =
    R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":"toolu_1","input":{"command":"ls"}}})"
    "\n";

class TurnReplayTest : public course::test_support::CourseFixture {
 protected:
  void SetUp() override {
    CourseFixture::SetUp();
    ASSERT_TRUE(state_->put<db::PoolRegistry>(registry_));
  }
  void replay(TurnReplay& replay, std::string agent = "claude",
              std::optional<std::string> project = "p1") {
    run(role_turn_task(replay.spawn(agent, line_translator(AgentId::Claude), project, state_)));
  }
  std::int64_t rows(const std::string& type) {
    return count("SELECT COUNT(*) FROM planning_ledger WHERE project_id = 'p1' AND event_type = '" +
                 type + "'");
  }
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
};

TEST_F(TurnReplayTest, APauseOfTwelveSecondsGivesTwoLivenessEventsAndNoneWhileLinesFlow) {
  TurnReplay turn({{0s, kInit}, {1s, say("a")}, {2s, say("b")}, {14s, say("c")}, {15s, kResult}});
  replay(turn);
  const auto liveness = turn.events("liveness");
  ASSERT_EQ(liveness.size(), 2u) << turn.messages().size();
  EXPECT_EQ(liveness[0].at("elapsedSeconds").as_int64(), 5);
  EXPECT_EQ(liveness[1].at("elapsedSeconds").as_int64(), 10);
  // The result ended the turn and the session: the end is the last message.
  EXPECT_EQ(turn.events("result").size(), 1u);
  EXPECT_TRUE(turn.messages().back().starts_with(R"({"sessionEnd":)")) << turn.messages().back();
  EXPECT_EQ(turn.sessions()->find("s1"), nullptr);
}

// A chat's first init line settles which studio tools Claude's own
// configuration allows; later lines, another init line among them, leave it
// settled, and a tool the line did not list is not among them.
TEST_F(TurnReplayTest, AChatsFirstInitLineSettlesItsPreapprovedStudioTools) {
  const std::string init =
      R"({"type":"system","subtype":"init","session_id":"cli-1","model":"claude-x","claude_code_version":" 2.1.351 ","tools":["mcp__quillbark__read_board"],"mcp_servers":[{"name":"quillbark","status":"connected","source":"user"}]})"
      "\n";
  const auto studio_ask = [](const std::string& id, const std::string& tool) {
    return R"({"type":"control_request","request_id":"r-)" + id +
           R"(","request":{"subtype":"can_use_tool","tool_name":")" + tool +
           R"(","tool_use_id":")" + id + R"(","input":{}}})" + "\n";
  };
  test::LogCapture log("info");
  TurnReplay turn({{0s, init},
                   {1s, say("a")},
                   {2s, kInit},
                   {3s, studio_ask("toolu_1", "mcp__quillbark__read_board")},
                   {4s, studio_ask("toolu_2", "mcp__quillbark__write_board")},
                   {5s, kResult}});
  replay(turn, "claude", std::nullopt);
  const std::string text = log.text();
  // The replayed chat has no input: the allow is tried, not delivered, and
  // the request goes on to the person.
  EXPECT_EQ(test::LogCapture::count(text, "shell_quillbark_auto_allow"), 1u) << text;
  EXPECT_EQ(test::LogCapture::count(
                text,
                R"("delivered":false,"session_id":"s1","subtype":"shell_quillbark_auto_allow",)"
                R"("tool":"mcp__quillbark__read_board","tool_use_id":"toolu_1")"),
            1u)
      << text;
  EXPECT_EQ(turn.events("permissionRequest").size(), 2u);
}

TEST_F(TurnReplayTest, AGateOpenForTwoMinutesIsReportedOnce) {
  test::LogCapture log;
  TurnReplay turn({{0s, kInit}, {1s, kAsk}, {300s, kResult}});
  replay(turn);
  EXPECT_EQ(rows("gate_stalled"), 1);
  const std::string text = log.text();
  EXPECT_EQ(test::LogCapture::count(text, "seat liveness: this role-turn is latched"), 1u);
  // No nudge while the gate is open.
  EXPECT_EQ(rows("turn_nudged"), 0);
}

TEST_F(TurnReplayTest, AClaudeTurnPastTenMinutesIsNudgedOnceAndOtherEnginesNever) {
  TurnReplay claude({{0s, kInit}, {700s, kResult}});
  replay(claude);
  EXPECT_EQ(rows("turn_nudged"), 1);
  // The replayed session has no input: the nudge is counted, not delivered.
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger WHERE event_type = 'turn_nudged' AND "
                  "json_extract(payload_json, '$.delivered') = 0 AND "
                  "json_extract(payload_json, '$.running_seconds') = 600"),
            1);
  TurnReplay codex({{0s, kInit}, {700s, kResult}});
  replay(codex, "codex");
  EXPECT_EQ(rows("turn_nudged"), 1);
}

TEST_F(TurnReplayTest, AnOversizedLineIsDroppedWithOneWarningAndTheTurnGoesOn) {
  test::LogCapture log;
  const std::string huge = say(std::string(17 * 1024 * 1024, 'x'));
  TurnReplay turn({{0s, kInit}, {1s, huge}, {2s, say("after")}, {3s, kResult}});
  replay(turn);
  const auto deltas = turn.events("assistantDelta");
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0].at("text").as_string(), "after");
  EXPECT_EQ(turn.events("result").size(), 1u);
  EXPECT_EQ(log.count("dropped an output line over the 16 MiB line cap"), 1u);
}

TEST_F(TurnReplayTest, BytesThatAreNotUtf8ReadAsReplacementWithOneWarning) {
  test::LogCapture log;
  TurnReplay turn({{0s, kInit}, {1s, say("a\xFF" "b")}, {2s, say("c\xFE")}, {3s, kResult}});
  replay(turn);
  const auto deltas = turn.events("assistantDelta");
  ASSERT_EQ(deltas.size(), 2u);
  EXPECT_EQ(deltas[0].at("text").as_string(), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(log.count("held bytes that are not UTF-8"), 1u);
}

TEST_F(TurnReplayTest, InitReportsTheVersionAndTheModelOnceAndContextAtTheResult) {
  TurnReplay turn({{0s, kInit}, {1s, say("a")}, {2s, say("b")}, {3s, say("c", "claude-y")},
                   {4s, kResult}});
  auto spawn = turn.spawn("claude", line_translator(AgentId::Claude), "p1", state_);
  auto version = spawn.agent_version;
  run(role_turn_task(std::move(spawn)));
  EXPECT_EQ(version->text, "2.1.351");
  std::vector<std::pair<std::string, std::string>> models;
  std::vector<std::int64_t> contexts;
  for (const auto& e : turn.events("systemEvent")) {
    const auto subtype = e.at("subtype").as_string();
    const auto& data = e.at("raw").as_object();
    if (subtype == "model_reported")
      models.emplace_back(data.at("model").as_string(), data.at("source").as_string());
    if (subtype == "turn_context") contexts.push_back(data.at("context_tokens").as_int64());
  }
  EXPECT_EQ(models, (std::vector<std::pair<std::string, std::string>>{
                        {"claude-x", "init"}, {"claude-y", "assistant"}}));
  EXPECT_EQ(contexts, std::vector<std::int64_t>{15});
}

TEST_F(TurnReplayTest, AResultEndsTheTurnWithoutReadingOn) {
  TurnReplay role({{0s, kInit}, {1s, kResult}, {2s, say("late")}});
  replay(role);
  EXPECT_TRUE(role.events("assistantDelta").empty());
  EXPECT_EQ(role.elapsed(), 1s);
}

TEST_F(TurnReplayTest, AProgramThatSaysNothingLeavesExactlyOneError) {
  TurnReplay turn({});
  replay(turn);
  const auto errors = turn.events("error");
  ASSERT_EQ(errors.size(), 1u);
  const std::string message(errors[0].at("message").as_string());
  EXPECT_EQ(message, kNoOutputNoTail);
  EXPECT_EQ(message.size(), 119u);
  EXPECT_EQ(turn.sessions()->find("s1"), nullptr);
}

// The program closes its output at once and says why on its error output a
// moment later, as a slow starter does: the error waits for those words.
TEST_F(TurnReplayTest, AnInstantExitsErrorWaitsForTheLastErrorOutput) {
  TurnReplay turn({});
  auto spawn = turn.spawn("claude", line_translator(AgentId::Claude), "p1", state_);
  spawn.error_done = std::make_shared<rt::AsyncEvent>();
  run([&]() -> rt::Task<void> {
    auto child = process::Child::spawn(process::Command{
        .program = "/bin/sh", .args = {"-c", "exec 1>&-; sleep 0.5; echo 'login expired' >&2"}});
    EXPECT_TRUE(child.has_value());
    spawn.input = pipe_input(child->take_stdout(), spawn.entry->cancel);
    spawn_stderr_reader("s1", child->take_stderr(), nullptr, spawn.error_tail, spawn.error_done);
    co_await role_turn_task(std::move(spawn));
    (void)co_await child->wait();
  }());
  const auto errors = turn.events("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("message").as_string(), std::string(kNoOutputWithTail) + "login expired");
}

// Notes, at each read, whether the session's first message was still unwritten.
class FirstPromptProbe final : public TurnInput {
 public:
  FirstPromptProbe(std::unique_ptr<TurnInput> inner, std::shared_ptr<LiveSession> entry)
      : inner_(std::move(inner)), entry_(std::move(entry)) {}
  rt::Task<Intake> next(std::chrono::milliseconds silence) override {
    unwritten->push_back(entry_->initial_prompt_unwritten.load());
    return inner_->next(silence);
  }
  TurnClock::time_point now() override { return inner_->now(); }
  // Outlives the probe, which goes with the task.
  std::shared_ptr<std::vector<bool>> unwritten = std::make_shared<std::vector<bool>>();

 private:
  std::unique_ptr<TurnInput> inner_;
  std::shared_ptr<LiveSession> entry_;
};

TEST_F(TurnReplayTest, TheFirstMessageIsWrittenBeforeTheSessionTakesAnyOtherText) {
  TurnReplay turn({{0s, kInit}, {1s, kResult}});
  auto spawn = turn.spawn("claude", line_translator(AgentId::Claude), "p1", state_);
  boost::asio::readable_pipe read_end(runtime_.io());
  boost::asio::writable_pipe write_end(runtime_.io());
  boost::asio::connect_pipe(read_end, write_end);
  spawn.entry->input->pipe = std::make_shared<boost::asio::writable_pipe>(std::move(write_end));
  spawn.entry->initial_prompt_unwritten.store(true);
  spawn.stdin_protocol = true;
  spawn.stdin_prompt = "do the card";
  auto probe = std::make_unique<FirstPromptProbe>(std::move(spawn.input), spawn.entry);
  auto seen = probe->unwritten;
  spawn.input = std::move(probe);
  auto entry = spawn.entry;
  run(role_turn_task(std::move(spawn)));
  ASSERT_FALSE(seen->empty());
  EXPECT_EQ(std::ranges::count(*seen, true), 0);
  std::string written(4096, '\0');
  boost::system::error_code ec;
  written.resize(read_end.read_some(boost::asio::buffer(written), ec));
  EXPECT_NE(written.find("do the card"), std::string::npos) << written;
  EXPECT_FALSE(entry->initial_prompt_unwritten.load());
}

// The program's own session id: the first one is the role's to resume on
// its card, and a resume that did not take is said once.
TEST_F(TurnReplayTest, TheFirstSessionIdIsKeptForTheRoleAndAResumeThatDidNotTakeIsSaid) {
  const std::string second_init =
      R"({"type":"system","subtype":"init","session_id":"cli-2","model":"claude-x","tools":[]})"
      "\n";
  struct Case {
    std::optional<std::string> resume_id;
    std::vector<std::pair<std::string, std::string>> fallbacks;
  };
  const Case cases[] = {
      {"cli-0",
       {{"quillbark://session-resume-fallback", R"({"agentId":"claude","requestedId":"cli-0"})"}}},
      {"cli-1", {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto agents = std::make_shared<AgentState>();
    {
      std::lock_guard lock(sink_->mutex);
      sink_->events.clear();
    }
    TurnReplay turn({{0s, kInit}, {1s, second_init}, {2s, kResult}});
    auto spawn = turn.spawn("claude", line_translator(AgentId::Claude), "p1", state_);
    spawn.agents = agents;
    spawn.entry->bound_card_id = "c1";
    // Admission resumes by the card's key, its stable key when it has one.
    spawn.started_card_id = "stable-c1";
    spawn.resume_id = c.resume_id;
    const auto entry = spawn.entry;
    run(role_turn_task(std::move(spawn)));
    {
      // The session's own record keeps the first id too: it is what the
      // session's next message resumes.
      std::lock_guard lock(entry->info->mutex);
      EXPECT_EQ(entry->info->cli_session_id, "cli-1");
    }
    std::vector<std::pair<std::string, std::string>> fallbacks;
    for (auto& e : sink_->snapshot())
      if (e.first == "quillbark://session-resume-fallback") fallbacks.push_back(e);
    EXPECT_EQ(fallbacks, c.fallbacks) << c.resume_id.value_or("(none)");
    EXPECT_EQ(live_cli_session_for(*agents, "p1", "coder", "stable-c1"), "cli-1");
  }
}

// The account refused the session's model: later admissions leave it out.
TEST_F(TurnReplayTest, AModelTheAccountRefusedIsLatchedForItsAgent) {
  const std::string refused =
      R"({"type":"assistant","is_api_error_message":true,"error":"model_not_found","parent_tool_use_id":null,"message":{"model":"<synthetic>","content":[{"type":"text","text":"model not found"}]}})"
      "\n";
  auto agents = std::make_shared<AgentState>();
  TurnReplay turn({{0s, kInit}, {1s, refused}, {2s, kResult}});
  auto spawn = turn.spawn("claude", line_translator(AgentId::Claude), "p1", state_);
  spawn.agents = agents;
  spawn.entry->model = "claude-gone";
  run(role_turn_task(std::move(spawn)));
  EXPECT_TRUE(rejected_model_latched(*agents, "claude", "claude-gone"));
  EXPECT_FALSE(rejected_model_latched(*agents, "codex", "claude-gone"));
}

// Droid says on its error output that it stopped below its permission tier:
// the turn's result asks for a higher tier, whether or not it said more.
TEST_F(TurnReplayTest, DroidsPermissionTierStopBecomesTheTurnsResult) {
  const std::string tail = "  Insufficient permission to proceed. Re-run with --auto medium.\n";
  for (const bool said_more : {false, true}) {
    TurnReplay turn(said_more ? std::vector<ReplayStep>{{0s, kInit}} : std::vector<ReplayStep>{});
    auto spawn = turn.spawn("droid", line_translator(AgentId::Claude), "p1", state_);
    spawn.error_tail->text = tail;
    run(role_turn_task(std::move(spawn)));
    const auto results = turn.events("result");
    ASSERT_EQ(results.size(), 1u) << said_more;
    EXPECT_EQ(boost::json::serialize(results[0].at("subtype")),
              R"({"requiresAction":{"action":"Re-run this turn at a higher permission tier )"
              R"((--auto medium or --auto high).","target":"this Droid exec run","resolver":)"
              R"("endUser","vendorText":{"verbatim":"Insufficient permission to proceed. )"
              R"(Re-run with --auto medium."},"advice":"Droid stopped because the action it )"
              R"(needed exceeded the chosen permission tier. Re-run the turn with a higher )"
              R"(--auto tier to let it proceed."}})");
    // Only the program that said nothing gets the no-output error beside it.
    EXPECT_EQ(turn.events("error").size(), said_more ? 0u : 1u);
  }
}

// Codex's per-turn home names the user's credential: it goes with the
// session, and the model list Codex fetched into it stays for the next turn.
TEST_F(TurnReplayTest, ACodexTurnsHomeGoesWithItsSessionAndLeavesItsCacheBehind) {
  namespace fs = std::filesystem;
  const fs::path user_home = dir_ / "user";
  fs::create_directories(user_home / ".codex");
  std::ofstream(user_home / ".codex" / "auth.json") << R"({"token":"t"})";
  const CodexHomeOptions options{
      .data_root = dir_ / "data", .user_home = user_home, .temp_dir = dir_ / "none"};
  test::ScopedEnv no_key{"OPENAI_API_KEY", std::nullopt};
  auto home = compose_codex_turn_home("s1", "", false, options);
  ASSERT_TRUE(home) << home.error().message();
  std::ofstream(home->overlay / "models_cache.json") << R"({"models":["m"]})";
  // What the shared home already holds stays as it is.
  std::ofstream(home->shared / "installation_id") << "shared-id";
  std::ofstream(home->overlay / "installation_id") << "turn-id";
  TurnReplay turn({{0s, kInit}, {1s, kResult}});
  auto spawn = turn.spawn("codex", line_translator(AgentId::Claude), "p1", state_);
  spawn.codex_home = *home;
  spawn.codex_home_options = options;
  run(role_turn_task(std::move(spawn)));
  EXPECT_FALSE(fs::exists(home->overlay));
  std::ifstream warmed(home->shared / "models_cache.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(warmed), {}), R"({"models":["m"]})");
  EXPECT_FALSE(fs::exists(home->shared / "models_cache.json.quillbark-tmp"));
  std::ifstream kept(home->shared / "installation_id");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "shared-id");
}

// A token refresh that went through the linked credential lands in the
// user's own file and is logged; one that replaced the file (a new file, the
// link left on the old one) or changed nothing is not, nor is the user's own
// edit of the file while the program replaced the overlay's link with a file
// of its own.
TEST_F(TurnReplayTest, ACredentialRefreshedThroughTheLinkIsLoggedAtTheHomesRelease) {
  namespace fs = std::filesystem;
  enum class Refresh { InPlace, Replaced, None, LinkReplaced };
  const std::vector<std::pair<Refresh, std::size_t>> cases = {{Refresh::InPlace, 1},
                                                              {Refresh::Replaced, 0},
                                                              {Refresh::None, 0},
                                                              {Refresh::LinkReplaced, 0}};
  for (const auto& [refresh, logged] : cases) {
    SCOPED_TRACE(static_cast<int>(refresh));
    const fs::path user_home = dir_ / ("cred-user-" + std::to_string(static_cast<int>(refresh)));
    const fs::path credential = user_home / ".codex" / "auth.json";
    fs::create_directories(credential.parent_path());
    std::ofstream(credential) << R"({"token":"old"})";
    const CodexHomeOptions options{
        .data_root = dir_ / "cred-data", .user_home = user_home, .temp_dir = dir_ / "none"};
    test::ScopedEnv no_key{"OPENAI_API_KEY", std::nullopt};
    auto home = compose_codex_turn_home("s1", "", false, options);
    ASSERT_TRUE(home) << home.error().message();
    if (refresh == Refresh::InPlace) std::ofstream(home->overlay / "auth.json") << R"({"token":"new"})";
    if (refresh == Refresh::Replaced) {
      std::ofstream(user_home / ".codex" / "auth.json.tmp") << R"({"token":"new"})";
      fs::rename(user_home / ".codex" / "auth.json.tmp", credential);
    }
    if (refresh == Refresh::LinkReplaced) {
      std::ofstream(home->overlay / "auth.json.tmp") << R"({"token":"overlay"})";
      fs::rename(home->overlay / "auth.json.tmp", home->overlay / "auth.json");
      std::ofstream(credential) << R"({"token":"new"})";
    }
    test::LogCapture log;
    TurnReplay turn({{0s, kInit}, {1s, kResult}});
    auto spawn = turn.spawn("codex", line_translator(AgentId::Claude), "p1", state_);
    spawn.codex_home = *home;
    spawn.codex_home_options = options;
    run(role_turn_task(std::move(spawn)));
    EXPECT_EQ(log.count("refresh wrote THROUGH the shared inode"), logged);
    std::ifstream kept(credential);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}),
              refresh == Refresh::None ? R"({"token":"old"})" : R"({"token":"new"})");
  }
}

// The session's log holds every line the program wrote, in order, without
// blank lines and without the credentials a line may carry.
TEST_F(TurnReplayTest, TheSessionLogHoldsEveryLineReadWithCredentialsRedacted) {
  const std::string key = "sk-ant-api03-" + std::string(48, 'Q') + "AA";
  const std::string leaked = say("the key is " + key);
  TurnReplay turn({{0s, kInit}, {1s, "\r\n"}, {2s, leaked}, {3s, kResult}});
  auto log = decision_trace::SessionLog::open(dir_ / "s1.log");
  ASSERT_TRUE(log);
  auto spawn = turn.spawn("claude", line_translator(AgentId::Claude), "p1", state_);
  spawn.transcript = *log;
  run(role_turn_task(std::move(spawn)));
  log->reset();
  std::ifstream in(dir_ / "s1.log");
  std::vector<std::string> lines;
  // The teardown's decision records follow the lines read.
  for (std::string line; std::getline(in, line);)
    if (line.find(R"("type":"quillbark_decision")") == std::string::npos) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0] + "\n", kInit);
  EXPECT_EQ(lines[1].find(key), std::string::npos);
  EXPECT_NE(lines[1].find("the key is [REDACTED]"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2] + "\n", kResult);
}

// A program that prints its environment (an `env` tool call) leaves none of
// the credentials its launch set in the log, hex keys and ids included.
TEST_F(TurnReplayTest, TheSessionLogHoldsNoneOfTheCredentialsTheLaunchSet) {
  const std::vector<std::pair<std::string, std::string>> set{
      {"CURSOR_API_KEY", "key_" + std::string(32, 'a') + std::string(32, '7')},
      {"ANTHROPIC_AUTH_TOKEN", "0123456789abcdef0123456789abcdef.Ab3De6Gh9Jk2Mn5P"},
      {"QUILLBARK_BRIDGE_BEARER", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
      {"COPILOT_GITHUB_TOKEN", "ghu_" + std::string(36, 'b')}};
  process::Command command{
      .program = "/bin/sh",
      .args = {"-c",
               "printf '{\"type\":\"user\",\"message\":{\"content\":[{\"type\":"
               "\"tool_result\",\"tool_use_id\":\"t1\",\"content\":\"%s\"}]}}\\n' "
               "\"$(env | tr '\\n' ' ')\""}};
  for (const auto& [name, value] : set) command.env.emplace_back(name, value);
  command.env.emplace_back("QUILLBARK_SESSION_ID", "s1-not-a-credential");
  TurnReplay turn({});
  auto log = decision_trace::SessionLog::open(dir_ / "s1.log");
  ASSERT_TRUE(log);
  auto spawn = turn.spawn("claude", line_translator(AgentId::Claude), "p1", state_);
  spawn.transcript = *log;
  spawn.secrets = credential_values(command);
  run([&]() -> rt::Task<void> {
    auto child = process::Child::spawn(command);
    EXPECT_TRUE(child.has_value());
    spawn.input = pipe_input(child->take_stdout(), spawn.entry->cancel);
    co_await role_turn_task(std::move(spawn));
    (void)co_await child->wait();
  }());
  log->reset();
  std::ifstream in(dir_ / "s1.log");
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  for (const auto& [name, value] : set) {
    EXPECT_EQ(text.find(value), std::string::npos) << name;
    EXPECT_NE(text.find(name + "=[REDACTED]"), std::string::npos) << name;
  }
  EXPECT_NE(text.find("QUILLBARK_SESSION_ID=s1-not-a-credential"), std::string::npos) << text;
}

// The program's own API-error flag quarantines a failed turn's text only
// for the errors it names (a rejected sign-in here), in the real program's
// words; a rate limit or a server error in words that do not read as an API
// error neither rejects the seat's key nor discards the text.
TEST_F(TurnReplayTest, TheProviderErrorOfASignInIsQuarantinedUnderTheProvidersName) {
  const auto synthetic = [](const std::string& error, int status, const std::string& type,
                            const std::string& text) {
    boost::json::object line{
        {"type", "assistant"},
        {"is_api_error_message", true},
        {"error", error},
        {"api_error_status", status},
        {"api_error_type", type},
        {"parent_tool_use_id", nullptr},
        {"message", boost::json::object{{"model", "<synthetic>"},
                                        {"content", boost::json::array{boost::json::object{
                                                        {"type", "text"}, {"text", text}}}}}}};
    return boost::json::serialize(line) + "\n";
  };
  struct Case {
    std::string name;
    std::string line;
    std::size_t rejected;     // error events naming the seat's rejected key
    std::size_t quarantined;  // the provider-error quarantine's log line
  };
  const std::vector<Case> cases = {
      {"crafted 401",
       R"({"type":"assistant","is_api_error_message":true,"error":"authentication_failed","parent_tool_use_id":null,"message":{"model":"<synthetic>","content":[{"type":"text","text":"API Error: 401 {\"type\":\"error\"}"}]}})"
       "\n",
       1, 1},
      {"401 in the program's words",
       synthetic("authentication_failed", 401, "authentication_error",
                 "Failed to authenticate. API Error: 401 fake error 401"),
       1, 1},
      {"429", synthetic("rate_limit", 429, "rate_limit_error", "Request rejected (429) · slow down"),
       0, 0},
      {"500", synthetic("server_error", 500, "api_error", "Server error (500) · try again"), 0, 0},
  };
  const std::string failed_result =
      R"({"type":"result","subtype":"success","is_error":true,"result":"API Error","usage":{}})"
      "\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    TurnReplay turn({{0s, kInit}, {1s, c.line}, {2s, failed_result}});
    auto spawn = turn.spawn("claude", line_translator(AgentId::Claude), "p1", state_);
    spawn.provider_id = " Acme ";
    run(role_turn_task(std::move(spawn)));
    std::size_t rejected = 0;
    for (const auto& e : turn.events("error")) {
      if (e.at("errorKind").as_string() != "provider_key_rejected") continue;
      ++rejected;
      EXPECT_EQ(e.at("message").as_string(),
                "Acme rejected the API key for this seat. Update the key in Connections, then "
                "send again.");
    }
    EXPECT_EQ(rejected, c.rejected);
    EXPECT_EQ(turn.events("error").size(), c.rejected);
    EXPECT_EQ(log.count("role-turn ended in a PROVIDER ERROR"), c.quarantined);
    // "<synthetic>" is no model: only the init line's model is reported.
    for (const auto& e : turn.events("systemEvent")) {
      if (e.at("subtype").as_string() == "model_reported") {
        EXPECT_EQ(e.at("raw").at("model").as_string(), "claude-x");
      }
    }
  }
}

TEST_F(TurnReplayTest, ALiveTaskMarkerFlipsItsCardAtOnceWhileTheOwnCardsDoneWaits) {
  set_board("p1",
            R"([{"title":"P","cards":[{"status":"doing","id":"c1","role":"coder"},)"
            R"({"status":"doing","id":"c2","role":"coder","authoringWorkingRoot":"/w"}]}])");
  TurnReplay turn({{0s, kInit},
                   {1s, say("quillbark_task: c2 done\nquillbark_task: c1 done")},
                   {2s, say("again quillbark_task: c1 done")},
                   {3s, say("\nquillbark_task: c2 doing")},
                   {4s, kResult}});
  auto spawn = turn.spawn("claude", line_translator(AgentId::Claude), "p1", state_);
  spawn.bound_card_id = "c1";
  run(role_turn_task(std::move(spawn)));
  // c2 went done at once and its late `doing` did not demote it; c1, the
  // turn's own card, waited for its teardown, which completed it on the
  // turn's result (with nothing that says where its work was written).
  EXPECT_EQ(board("p1"),
            R"([{"cards":[{"status":"done","role":"coder","completionUnverifiable":true,)"
            R"("completionUnverifiableReason":"No record exists of where this card's work was )"
            R"(written, so nothing can verify it. The writer needs to run again to produce one.",)"
            R"("id":"c1"},{"status":"done","role":"coder","authoringWorkingRoot":"/w","id":"c2"}],)"
            R"("title":"P"}])");
  EXPECT_EQ(rows("marker_deferred_pending_verdict"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger WHERE event_type = "
                  "'marker_deferred_pending_verdict' AND json_extract(payload_json, '$.reason') = "
                  "'own-card-done-deferred-until-terminal-outcome-known' AND "
                  "json_extract(payload_json, '$.card_id') = 'c1'"),
            1);
}

TEST_F(TurnReplayTest, AReadOnlySessionsRefusedWriteBlocksItsCard) {
  const std::string refused =
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"bash: x: Read-only file system","is_error":true}]}})"
      "\n";
  struct Case {
    std::optional<std::string> bound;
    std::string role;
    std::string blocked;  // the card that ends blocked
  };
  // Without a bound card the board gives the role's card.
  const std::vector<Case> cases = {{"c1", "coder", "c1"}, {std::nullopt, "coder", "c2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role + " " + c.bound.value_or("-"));
    set_board("p1", R"([{"title":"P","cards":[{"status":"doing","id":"c1","role":"reviewer"},)"
                    R"({"status":"doing","id":"c2","role":"coder"}]}])");
    TurnReplay turn({{0s, kInit}, {1s, refused}, {2s, kResult}});
    auto spawn = turn.spawn("claude", line_translator(AgentId::Claude), "p1", state_);
    spawn.bound_card_id = c.bound;
    spawn.role_id = c.role;
    spawn.read_only = true;
    run(role_turn_task(std::move(spawn)));
    const std::string text = board("p1");
    const auto parsed = boost::json::parse(text);
    for (const auto& card : parsed.at(0).at("cards").as_array())
      EXPECT_EQ(card.at("status").as_string() == "blocked", card.at("id").as_string() == c.blocked)
          << text;
    EXPECT_NE(text.find("Read-only session blocked a write"), std::string::npos) << text;
  }
}

// Claude Code's background `Agent`: the launch is answered at once, the
// sub-agent's own lines follow, and its end comes as a task notification.
const std::string kAgentLaunch =
    R"({"type":"assistant","parent_tool_use_id":null,"message":{"model":"claude-x","content":[{"type":"tool_use","id":"toolu_A","name":"Agent","input":{"description":"scan","prompt":"p","run_in_background":true}}]}})"
    "\n";
const std::string kAgentLaunched =
    R"({"type":"user","parent_tool_use_id":null,"message":{"content":[{"type":"tool_result","tool_use_id":"toolu_A","content":"Async agent launched"}]}})"
    "\n";
const std::string kAgentWorks =
    R"({"type":"assistant","parent_tool_use_id":"toolu_A","message":{"model":"claude-x","content":[{"type":"text","text":"working"}]}})"
    "\n";
const std::string kAgentNotified =
    R"({"type":"system","subtype":"task_notification","task_id":"t1","tool_use_id":"toolu_A","status":"completed"})"
    "\n";

class TurnLingerTest : public TurnReplayTest {
 protected:
  void SetUp() override {
    TurnReplayTest::SetUp();
    ASSERT_TRUE(state_->put(dispatcher_));
  }
  std::size_t watched() {
    return dispatcher_
        ->with_existing("p1", [](ActivePipeline& e) { return e.subagent_watch.size(); })
        .value_or(0);
  }
  std::vector<std::string> closed(const TurnReplay& turn) {
    std::vector<std::string> ids;
    for (const auto& e : turn.events("subagentActivity"))
      if (e.at("phase").as_string() == "done")
        ids.emplace_back(e.at("parentToolUseId").as_string());
    return ids;
  }
  std::shared_ptr<DispatcherMap> dispatcher_ = std::make_shared<DispatcherMap>();
};

TEST_F(TurnLingerTest, ABackgroundAgentKeepsTheTurnPastItsResultUntilItsNotification) {
  TurnReplay turn({{0s, kInit},
                   {1s, kAgentLaunch},
                   {2s, kAgentLaunched},
                   {3s, kAgentWorks},
                   {5s, kResult},
                   {30s, kAgentNotified},
                   {200s, say("late")}});
  replay(turn);
  EXPECT_EQ(turn.elapsed(), 30s);
  EXPECT_EQ(turn.events("assistantDelta").size(), 0u);
  // Closed at its launch's answer, then again at its notification.
  EXPECT_EQ(closed(turn), (std::vector<std::string>{"toolu_A", "toolu_A"}));
  EXPECT_EQ(watched(), 0u);
}

TEST_F(TurnLingerTest, ATurnThatEndsWithoutItsResultLeavesNoSubagentWatched) {
  // The program went with its sub-agent still listed: the next turn of the
  // project must not linger on it.
  TurnReplay gone({{0s, kInit}, {1s, kAgentLaunch}, {3s, kAgentWorks}});
  replay(gone);
  EXPECT_EQ(watched(), 0u);
  EXPECT_EQ(closed(gone), std::vector<std::string>{"toolu_A"});
  TurnReplay next({{0s, kInit}, {1s, kResult}, {50s, say("late")}});
  replay(next);
  EXPECT_EQ(next.elapsed(), 1s);
}

TEST_F(TurnReplayTest, SqliteReadsTheCliSessionPathOfAnyRoleIdAsOneTopLevelKey) {
  const auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (char c : text) {
      if (c == '\'') out.push_back('\'');
      out.push_back(c);
    }
    return out + "'";
  };
  for (const std::string role : {"coder", R"(x".y\)", "a.b[0]", "$", "it's", "\\\\", "r\"]"}) {
    const std::string set = "json_set('{\"claude::other\":1}', " +
                            quoted(cli_session_json_path("claude", role)) + ", 2)";
    EXPECT_EQ(count("SELECT COUNT(*) FROM json_each(" + set + ")"), 2) << role;
    EXPECT_EQ(count("SELECT COUNT(*) FROM json_each(" + set +
                    ") WHERE key = " + quoted("claude::" + role) + " AND value = 2"),
              1)
        << role;
  }
}

// The pipe hands the splitter 8 KiB at a time: a line over the cap is
// counted away as it comes, never held whole.
TEST(TurnLineSplitter, ALineOverTheCapIsDroppedPieceByPieceAndTheNextLineComesWhole) {
  LineSplitter splitter(64);
  std::vector<LineSplitter::Piece> pieces;
  const auto drain = [&](bool at_end) {
    while (auto piece = splitter.pop(at_end)) pieces.push_back(std::move(*piece));
  };
  splitter.feed("short\r\n");
  for (int i = 0; i < 10; ++i) {
    splitter.feed(std::string(50, 'x'));
    drain(false);
  }
  splitter.feed("xx\nnext");
  drain(false);
  splitter.feed(" line\n" + std::string(70, 'y'));
  drain(true);
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(std::get<LineSplitter::Line>(pieces[0]).text, "short");
  EXPECT_EQ(std::get<LineSplitter::Dropped>(pieces[1]).bytes, 503u);
  EXPECT_EQ(std::get<LineSplitter::Line>(pieces[2]).text, "next line");
  // An unterminated last line over the cap is dropped too.
  EXPECT_EQ(std::get<LineSplitter::Dropped>(pieces[3]).bytes, 70u);
}

TEST(TurnTextAccumulation, TheTextsKeepTheirTailsAndAGluedMarkerGetsItsLine) {
  TurnState state;
  EXPECT_FALSE(accumulate_turn_text(state, events::AssistantDelta{"Done.", {}}));
  EXPECT_TRUE(accumulate_turn_text(state, events::AssistantDelta{"quillbark_bounce: FAST", {}}));
  EXPECT_EQ(state.turn_text, "Done.\nquillbark_bounce: FAST");
  std::string long_text;
  for (int i = 0; i < 70000; ++i) long_text.push_back(static_cast<char>('a' + i % 26));
  (void)accumulate_turn_text(state, events::AssistantDelta{"\n" + long_text, {}});
  EXPECT_EQ(state.turn_text, long_text.substr(70000 - 64000));
  EXPECT_EQ(state.turn_tail, long_text.substr(70000 - 512));
}

TEST(TurnTextAccumulation, ARefusedWriteOfAReadOnlySessionIsRecognised) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"bash: out.txt: Read-only file system", true},
      {"Edit refused: this session is read-only", true},
      {"write blocked by the sandbox", true},
      {"command not allowed in plan mode", true},
      {"Permission mode is plan: Write refused", true},
      {"file not found", false},
      {"the sandbox is warm", false},
  };
  for (const auto& [output, blocked] : cases)
    EXPECT_EQ(reads_as_blocked_write(output), blocked) << output;
}

TEST(TurnTextAccumulation, TheCliSessionPathQuotesItsLabel) {
  EXPECT_EQ(cli_session_json_path("claude", "coder"), R"($."claude::coder")");
  EXPECT_EQ(cli_session_json_path("claude", R"(x".y\)"), R"($."claude::x\".y\\")");
}


TEST_F(TurnLingerTest, AResultCarriesItsSeatAndRunAndChargesTheRunsSpend) {
  const auto tally = [&] { return dispatcher_->copy_of("p1")->spend_run_tally; };
  for (int i = 0; i < 2; ++i) {
    TurnReplay turn({{0s, kInit}, {1s, kResult}});
    auto spawn = turn.spawn("claude", line_translator(AgentId::Claude), "p1", state_);
    spawn.seat_key = "coder-2";
    spawn.run_id = "R-1";
    run(role_turn_task(std::move(spawn)));
    const auto results = turn.events("result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].at("seatKey").as_string(), "coder-2");
    EXPECT_EQ(results[0].at("runId").as_string(), "R-1");
  }
  // One input and two output tokens a turn.
  EXPECT_EQ(tally(), (std::pair<std::string, std::uint64_t>{"R-1", 6}));
  // A turn of no run charges nothing and carries no stamps.
  TurnReplay loose({{0s, kInit}, {1s, kResult}});
  replay(loose);
  EXPECT_FALSE(loose.events("result")[0].contains("runId"));
  EXPECT_EQ(tally(), (std::pair<std::string, std::uint64_t>{"R-1", 6}));
  TurnReplay next({{0s, kInit}, {1s, kResult}});
  auto spawn = next.spawn("claude", line_translator(AgentId::Claude), "p1", state_);
  spawn.run_id = "R-2";
  run(role_turn_task(std::move(spawn)));
  EXPECT_EQ(tally(), (std::pair<std::string, std::uint64_t>{"R-2", 3}));
}


TEST_F(TurnReplayTest, AShellSessionsMcpServersAreKeptPerProgramSessionAndARefusalIsRead) {
  cmd::CommandTable table;
  commands::register_agents_commands(table);
  auto shell = std::make_shared<test::TestShell>();
  const auto servers = [&](std::string_view session) {
    return test::call_command(table, shell, "shell_session_mcp_servers",
                              R"({"cliSessionId":")" + std::string(session) + R"("})")
        .json;
  };
  const auto init = [](std::string_view session, std::string_view listed) {
    return R"({"type":"system","subtype":"init","session_id":")" + std::string(session) +
           R"(","model":"claude-x","tools":[],"mcp_servers":)" + std::string(listed) + "}\n";
  };
  const auto chat = [&](std::string line, std::optional<std::string> project) {
    TurnReplay turn({{0s, std::move(line)}, {1s, kResult}});
    auto spawn = turn.spawn("claude", line_translator(AgentId::Claude), project, state_);
    run(role_turn_task(std::move(spawn)));
  };
  chat(init("mcp-turn-a", R"([{"name":" quillbark ","status":"connected"},{"name":" ","status":"x"}])"),
       std::nullopt);
  chat(init("mcp-turn-b", R"([{"name":"files"}])"), std::nullopt);
  EXPECT_EQ(servers("mcp-turn-a"), R"([{"name":"quillbark","status":"connected"}])");
  EXPECT_EQ(servers("mcp-turn-b"), R"([{"name":"files","status":"unknown"}])");
  // The same program session again: its report is replaced.
  chat(init("mcp-turn-a", R"([{"name":"quillbark","status":"failed"}])"), std::nullopt);
  EXPECT_EQ(servers("mcp-turn-a"), R"([{"name":"quillbark","status":"failed"}])");
  // A role turn reports none; an empty list is a report.
  chat(init("mcp-turn-c", R"([{"name":"quillbark","status":"connected"}])"), "p1");
  EXPECT_EQ(servers("mcp-turn-c"), "null");
  chat(init("mcp-turn-d", "[]"), std::nullopt);
  EXPECT_EQ(servers("mcp-turn-d"), "[]");

  EXPECT_EQ(model_refusal(boost::json::parse(
                R"({"type":"system","subtype":"model_refusal_no_fallback","api_refusal_category":"cyber","api_refusal_explanation":"no"})")),
            (std::pair<std::string, std::string>{"cyber", "no"}));
  EXPECT_FALSE(model_refusal(boost::json::parse(R"({"api_refusal_category":"cyber"})")));
}

// Keeps every session past its result, as the stage chain does for a
// session it has more to say in, and notes the busy mark at each text.
class KeepingObserver final : public SessionObserver {
 public:
  explicit KeepingObserver(std::shared_ptr<std::atomic<bool>> busy) : busy_(std::move(busy)) {}
  bool keeps_session(std::string_view) override { return true; }
  void on_event(std::string_view, const events::AgentEvent& event) override {
    if (std::holds_alternative<events::AssistantDelta>(event)) busy_at_text.push_back(busy_->load());
  }
  std::vector<bool> busy_at_text;

 private:
  std::shared_ptr<std::atomic<bool>> busy_;
};

// A Claude chat kept past its result that begins a turn of its own is busy
// until that turn's result, and says so once; another program's does not.
TEST_F(TurnReplayTest, AKeptClaudeChatThatStartsATurnByItselfIsBusyUntilItsResult) {
  const std::string kSelf = "shell turn: the CLI started a turn by itself; reserved until its Result";
  struct Case {
    std::string agent;
    bool busy_at_start;  // the chat's own first turn holds the mark
    std::vector<bool> busy_at_text;
    std::size_t logged;
  };
  // A chat started without the mark is not self-started at its first init:
  // only a turn after a result is.
  const std::vector<Case> cases = {
      {"claude", true, {true}, 1}, {"claude", false, {true}, 1}, {"codex", true, {false}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent + (c.busy_at_start ? " busy" : " clear"));
    test::LogCapture log;
    TurnReplay turn({{0s, kInit},
                     {1s, kResult},
                     {2s, kInit},
                     {3s, say("the background task finished")},
                     {4s, kInit},
                     {5s, kResult}});
    auto app = std::make_shared<ManagedState>();
    auto spawn = turn.spawn(c.agent, line_translator(AgentId::Claude), std::nullopt, app);
    spawn.stdin_protocol = true;
    auto observer = std::make_shared<KeepingObserver>(spawn.entry->busy);
    session_observers_of(*app)->add(observer);
    // The chat's own turn: its result clears the mark.
    spawn.entry->busy->store(c.busy_at_start);
    const auto busy = spawn.entry->busy;
    run(role_turn_task(std::move(spawn)));
    EXPECT_EQ(observer->busy_at_text, c.busy_at_text);
    EXPECT_FALSE(busy->load()) << "the self-started turn's result clears the mark";
    EXPECT_EQ(log.count(kSelf), c.logged);
  }
}

// A shell chat that ends with requests the studio brokered for it still
// waiting takes them along and says how many; another chat's stay.
TEST_F(TurnReplayTest, AShellChatsRequestsStillPendingAtItsEndGoWithItAndAreCounted) {
  auto agents = std::make_shared<AgentState>();
  {
    std::lock_guard lock(agents->prompts.shell_mutex);
    agents->prompts.shell.emplace(
        "toolu_a", ShellRequest{"s1", "r1", ShellRequestKind::Permission, "Bash", std::nullopt});
    agents->prompts.shell.emplace(
        "toolu_b", ShellRequest{"s1", "r2", ShellRequestKind::Permission, "Bash", std::nullopt});
    agents->prompts.shell.emplace(
        "toolu_c", ShellRequest{"s2", "r3", ShellRequestKind::Permission, "Bash", std::nullopt});
  }
  test::LogCapture log;
  TurnReplay turn({{0s, kInit}, {1s, kResult}});
  auto spawn = turn.spawn("claude", line_translator(AgentId::Claude), std::nullopt, state_);
  spawn.agents = agents;
  run(role_turn_task(std::move(spawn)));
  {
    std::lock_guard lock(agents->prompts.shell_mutex);
    EXPECT_EQ(agents->prompts.shell.size(), 1u);
    EXPECT_TRUE(agents->prompts.shell.contains("toolu_c"));
  }
  const std::string text = log.text();
  EXPECT_EQ(test::LogCapture::count(text, "shell session ended with requests still pending"), 1u);
  EXPECT_NE(text.find("count=2"), std::string::npos) << text;
}

}  // namespace
}  // namespace qb::agents::turn
