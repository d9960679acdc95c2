// The Copilot and Gemini ACP turns end to end against our scripted ACP agent
// (a real child over real pipes): handshake, events, permissions through the
// gate, stop reasons, failures of the child, cancellation.

#include "agents/acp/acp_turn.h"

#include <gtest/gtest.h>

#include <signal.h>
#include "util/process/proc_file.h"

#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "acp_turn_support.h"
#include "agents/gemini_launch_mode.h"
#include "agents/session_launch.h"
#include "support/log_capture.h"
#include "support/recording_event_sink.h"
#include "support/temp_dir.h"
#include "util/rt/test_util.h"

namespace qb::agents::acp::test {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using events::ResultSubtype;

// Each test writes a JSON script for the agent into a temporary folder, builds a launch that
// passes the script and a log path through the environment, and runs the turn and the pipe reader
// side by side on one runtime. The turn writes events into the pipe while the reader collects them
// and settles permission requests through the agent state both share. The tests then compare what
// the turn returned, what the reader collected, what the agent logged as received, and in some
// cases what reached the recording front-end sink. The launch, the reader and the permission calls
// must use the same session id and state, which is why the fixture holds both.
constexpr const char* kAgent = QB_SCRIPTED_ACP_AGENT;

// The steps of the reference scripted agent: a read, then an edit that needs permission.
const char* kPermissionScript = R"([
  {"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Reading a file first."}}},
  {"update": {"sessionUpdate": "tool_call", "toolCallId": "call_1", "title": "Read README.md", "kind": "read", "status": "pending", "rawInput": {"path": "README.md"}}},
  {"update": {"sessionUpdate": "tool_call_update", "toolCallId": "call_1", "status": "completed", "content": [{"type": "content", "content": {"type": "text", "text": "# Demo"}}]}},
  {"permission": {"toolCall": {"toolCallId": "call_2", "title": "Edit config.json", "kind": "edit", "status": "pending"},
                  "options": [{"kind": "allow_once", "name": "Allow", "optionId": "allow"}, {"kind": "reject_once", "name": "Reject", "optionId": "reject"}]}},
  {"if": "allow", "then": [{"update": {"sessionUpdate": "tool_call_update", "toolCallId": "call_2", "status": "completed"}}, {"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": " Done."}}}]},
  {"if": "reject", "then": [{"update": {"sessionUpdate": "tool_call_update", "toolCallId": "call_2", "status": "failed"}}, {"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": " Skipped."}}}]},
  {"if": "cancelled", "then": [{"stop": "cancelled"}]},
  {"stop": "end_turn"}
])";

// GoogleTest builds a new fixture for each test, so the sink's counts, the parked permissions and
// the cancel event start fresh every time. Within one test they are shared by all its runs, so
// tests with several runs see counts that add up.
class AcpTurnTest : public ::testing::Test {
 protected:
  void SetUp() override { events::attach_sink(front_end_); }
  void TearDown() override { events::detach_sink(front_end_.get()); }

  // The counter is raised before use, so the first script is script-1.json and later ones in the
  // same test never overwrite it. The temporary stream closes at the end of its statement, so the
  // text is fully on disk before the path is handed to an agent.
  std::string script(const std::string& text) {
    const auto path = dir_ / ("script-" + std::to_string(++scripts_) + ".json");
    std::ofstream(path) << text;
    return path.string();
  }
  // The path is the same for every run in a test, so a test that needs the lines of one run alone
  // must remove the file first.
  std::string log_path() const { return (dir_ / "agent.log").string(); }
  // Every line the agent received, as JSON.
  std::vector<bj::object> received() const {
    // A log that does not exist yields an empty list, because the first getline fails. A line that
    // is not a JSON object throws and fails the test.
    std::vector<bj::object> lines;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) lines.push_back(bj::parse(line).as_object());
    return lines;
  }
  // Gives the first message with that method; replies carry no method and are passed over. The
  // loop keeps the temporary list alive, and the caller gets its own copy of the object.
  std::optional<bj::object> received_call(std::string_view method) const {
    for (auto& line : received())
      if (const auto* m = line.if_contains("method");
          m && m->is_string() && m->get_string() == method)
        return line;
    return std::nullopt;
  }

  // The cancel event and the agent state are the fixture's own, not copies, so a test can cancel
  // the running turn and the reader can settle the permission the turn is waiting for.
  CopilotAcpLaunch copilot(const std::string& script_path, std::shared_ptr<AgentEventSink> sink) {
    AcpCommand command{kAgent, {"--acp", "--stdio"}, acp_child_env(session_)};
    command.env.emplace_back("ACP_SCRIPT", script_path);
    command.env.emplace_back("ACP_LOG", log_path());
    return CopilotAcpLaunch{.command = std::move(command),
                            .working_folder = dir_.path(),
                            .prompt = "Do the thing",
                            .session_id = session_,
                            .sink = std::move(sink),
                            .cancel = cancel_,
                            .agent_state = state_};
  }

  // Unlike the Copilot launch, this one names no command: the turn finds its program through the
  // search, which is redirected to the scripted agent. The script and log paths therefore travel
  // in the base environment.
  GeminiAcpLaunch gemini(const std::string& script_path, std::shared_ptr<AgentEventSink> sink) {
    cli_tools::ProgramSearch search = cli_tools::process_program_search();
    // The original lookup is copied before it is replaced, so the new one can pass every other
    // name on to it. Reading search.env from inside the new lookup instead would make it call
    // itself.
    auto inner = search.env;
    search.env = [inner](std::string_view name) -> std::optional<std::string> {
      if (name == "QUILLBARK_FAKE_AGENT") return std::string(kAgent);
      return inner(name);
    };
    // The fixture never creates this folder, so settings installed on the machine running the test
    // cannot change the launch.
    search.etc_dir = dir_ / "no-etc";
    return GeminiAcpLaunch{.working_folder = dir_.path(),
                           .session_id = session_,
                           .prompt = "Do the thing",
                           .sink = std::move(sink),
                           .cancel = cancel_,
                           .agent_state = state_,
                           .search = search,
                           .base_env = {{"ACP_SCRIPT", script_path}, {"ACP_LOG", log_path()}}};
  }

  struct CopilotRun {
    Result<void> result;
    PipeReading reading;
  };
  // The caller's function receives the pipe's sink and returns the launch, so a test can adjust
  // fields such as read_only before the turn starts. The callback runs after each event is stored
  // but before the host is asked about it, which lets a test act while a permission is still
  // parked.
  template <class MakeLaunch>
  CopilotRun run_copilot(MakeLaunch make, Host host,
                         std::function<void(const AgentEvent&)> on_event = {}) {
    auto pipe = make_pipe();
    auto launch = make(pipe.sink);
    // The two must run together: a turn waiting on a permission goes on only when the reader
    // settles it, so running the turn to its end first would hang on the first request. The limit
    // of 20 seconds turns such a hang into a failure.
    auto both = rt::test::run_within(rt_,
                                     both_of(run_copilot_acp_turn(std::move(launch)),
                                             read_pipe(std::move(pipe.reader), session_, state_,
                                                       std::move(host), std::move(on_event))),
                                     20s);
    return CopilotRun{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
  }

  struct GeminiRun {
    GeminiAcpOutcome outcome;
    PipeReading reading;
  };
  // Works as the Copilot runner does but offers no event callback, so a test that must act in the
  // middle of a turn wires the pipe itself.
  template <class MakeLaunch>
  GeminiRun run_gemini(MakeLaunch make, Host host) {
    auto pipe = make_pipe();
    auto launch = make(pipe.sink);
    auto both = rt::test::run_within(
        rt_,
        both_of(run_gemini_acp_turn(std::move(launch)),
                read_pipe(std::move(pipe.reader), session_, state_, std::move(host))),
        20s);
    return GeminiRun{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
  }

  // Throws instead of asserting, because GoogleTest's fatal assertions work only in functions that
  // return void. The exception still fails the test.
  AgentEventPipe make_pipe() {
    auto pipe = agent_event_pipe(rt_.executor());
    if (!pipe) throw std::runtime_error(pipe.error().message());
    return std::move(*pipe);
  }
  // Both tasks are taken by value, so the coroutine frame owns them until they finish. The
  // operator waits for both and gives their results in argument order: element 0 is the turn's,
  // element 1 the reader's.
  template <class A, class B>
  static Task<std::tuple<A, B>> both_of(Task<A> a, Task<B> b) {
    co_return co_await (std::move(a) && std::move(b));
  }

  // Members are destroyed in reverse order, so the runtime, declared first, goes last, after the
  // folder, the state and the sink.
  rt::Runtime rt_{2};
  qb::test::TempDir dir_;
  int scripts_ = 0;
  std::string session_ = "session-acp-1";
  std::shared_ptr<AgentState> state_ = std::make_shared<AgentState>();
  std::shared_ptr<rt::AsyncEvent> cancel_ = std::make_shared<rt::AsyncEvent>();
  std::shared_ptr<qb::test::RecordingEventSink> front_end_ =
      std::make_shared<qb::test::RecordingEventSink>();
};

TEST_F(AcpTurnTest, CopilotTurnRunsTheHandshakeAndEndsWithTheResult) {
  const auto path = script(kPermissionScript);
  auto run = run_copilot([&](auto sink) { return copilot(path, sink); }, allow_all_host());

  ASSERT_TRUE(run.result) << run.result.error().message();
  const auto& events = run.reading.events;
  ASSERT_FALSE(events.empty());
  const auto* start = std::get_if<events::SessionStart>(&events.front());
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->session_id, "sess-1");
  EXPECT_EQ(start->agent_id, AgentId::Copilot);
  EXPECT_EQ(start->model, "gpt-5-copilot");
  EXPECT_EQ(start->cwd, dir_.path().string());
  // The first chunk and the one under the "allow" branch joined: "Reading a file first." plus "
  // Done.". The text alone shows that the allow answer reached the agent.
  EXPECT_EQ(said(events), "Reading a file first. Done.");
  const auto* result = std::get_if<events::ResultEvent>(&events.back());
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->subtype, ResultSubtype::success());
  // The script sends no usage update, so tokens and cost stay at zero.
  EXPECT_EQ(result->input_tokens, 0u);
  EXPECT_EQ(result->total_cost_usd, 0.0);
  EXPECT_EQ(result->agent_id, AgentId::Copilot);
  ASSERT_EQ(run.reading.deliveries.size(), 1u);
  EXPECT_EQ(run.reading.deliveries[0], Delivery::Delivered);
  EXPECT_TRUE(state_->parked.empty());

  // What went on the wire: the handshake as fixed, allow-all switched off.
  const auto lines = received();
  // At least four and not exactly four, since the reply to the permission request is logged too.
  // The fatal check guards the indexing up to lines[3] below.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0].at("method"), "initialize");
  EXPECT_EQ(
      bj::serialize(lines[0].at("params")),
      R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false}})");
  EXPECT_EQ(lines[1].at("method"), "session/new");
  EXPECT_EQ(lines[1].at("params").at("mcpServers"), bj::array());
  EXPECT_EQ(lines[2].at("method"), "session/set_config_option");
  EXPECT_EQ(bj::serialize(lines[2].at("params")),
            R"({"sessionId":"sess-1","configId":"allow_all","value":"off"})");
  // The position matters: allow-all is switched off before the prompt is sent, so no tool can run
  // under it without asking.
  EXPECT_EQ(lines[3].at("method"), "session/prompt");
  EXPECT_EQ(bj::serialize(lines[3].at("params").at("prompt")),
            R"([{"type":"text","text":"Do the thing"}])");
}

// The reference agent's scripts, each with its events and outcome.
TEST_F(AcpTurnTest, ScriptedAgentScriptsGiveTheirEventsAndOutcomes) {
  // The error text is compared twice, with the turn's own error and with the last event in the
  // pipe, so both must carry the same words.
  struct Case {
    const char* name;
    std::string script;
    Host host;
    std::string said;
    std::optional<ResultSubtype> subtype;  // none: no result, an error event
    std::string error;
  };
  // In the error case the scripted message gains the failing method in front and the code behind,
  // and the text sent before the failure is still delivered. In the last case the stop reason
  // "max_tokens" still gives a successful return, with the capacity failure told only by the
  // result's subtype.
  const std::vector<Case> cases = {
      {"allow", kPermissionScript, allow_all_host(), "Reading a file first. Done.",
       ResultSubtype::success(), ""},
      {"reject", kPermissionScript, deny_all_host(), "Reading a file first. Skipped.",
       ResultSubtype::success(), ""},
      {"error",
       R"([{"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "About to fail"}}},
           {"error": "scripted failure"}])",
       allow_all_host(), "About to fail", std::nullopt,
       "session/prompt failed: scripted failure (code -32603)"},
      {"thought/plan/max_tokens",
       R"([{"update": {"sessionUpdate": "agent_thought_chunk", "content": {"type": "text", "text": "Thinking..."}}},
           {"update": {"sessionUpdate": "plan", "entries": [{"content": "Step one", "priority": "high", "status": "in_progress"}]}},
           {"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Partial answer"}}},
           {"stop": "max_tokens"}])",
       allow_all_host(), "Partial answer",
       ResultSubtype::with_outcome(
           ResultSubtype::Kind::CapacityFailure,
           {"max_tokens", std::nullopt, events::VendorDisposition::PrecededTheFailure}),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = script(c.script);
    auto run = run_copilot([&](auto sink) { return copilot(path, sink); }, c.host);
    const auto& events = run.reading.events;
    EXPECT_EQ(said(events), c.said);
    if (c.subtype) {
      ASSERT_TRUE(run.result) << run.result.error().message();
      const auto* result = std::get_if<events::ResultEvent>(&events.back());
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(result->subtype, *c.subtype);
    } else {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().message(), c.error);
      const auto* error = std::get_if<events::ErrorEvent>(&events.back());
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->message, c.error);
      EXPECT_TRUE(error->recoverable);
      EXPECT_EQ(count_events<events::ResultEvent>(events), 0u);
    }
  }
  // The thought and the plan of the last script.
  const auto path = script(cases.back().script);
  // The loop's readings are gone by now, so the last script is run again. This relies on the
  // thought and plan case staying last in the table.
  auto run = run_copilot([&](auto sink) { return copilot(path, sink); }, allow_all_host());
  const auto* thought = find_event<events::Reasoning>(run.reading.events);
  ASSERT_NE(thought, nullptr);
  EXPECT_EQ(thought->text, "Thinking...");
  const auto* plan = find_event<events::Plan>(run.reading.events);
  ASSERT_NE(plan, nullptr);
  ASSERT_EQ(plan->items.size(), 1u);
  EXPECT_EQ(plan->items[0].text, "Step one");
  // The script's "in_progress" is read as Running.
  EXPECT_EQ(plan->items[0].status, events::PlanItemStatus::Running);
}

// A permission the host never answers is released at teardown: the agent is
// answered "cancelled" and ends its turn with that stop reason.
TEST_F(AcpTurnTest, ReleasedPermissionIsAnsweredCancelledAndTheTurnIsInterrupted) {
  const auto path = script(kPermissionScript);
  auto state = state_;
  auto session = session_;
  // Lives outside the callback so that the mark is still held when the teardown count is checked
  // at the end.
  std::optional<TeardownMark> held;
  // An empty host makes the reader skip answering, so the request stays parked until the callback
  // releases it.
  auto run = run_copilot([&](auto sink) { return copilot(path, sink); }, Host{},
                         [state, session, &held](const AgentEvent& event) {
                           if (std::holds_alternative<events::PermissionRequest>(event))
                             held.emplace(release_parked_acp_permissions(*state, session));
                         });
  ASSERT_TRUE(run.result) << run.result.error().message();
  const auto* result = std::get_if<events::ResultEvent>(&run.reading.events.back());
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->subtype,
            ResultSubtype::with_outcome(
                ResultSubtype::Kind::Interrupted,
                {"cancelled", std::nullopt, events::VendorDisposition::PrecededTheFailure}));
  // Only replies whose result holds an outcome are looked at, which leaves out the agent's log of
  // requests. Each match overwrites the last, which is enough here because the script asks for one
  // permission.
  bool answered_cancelled = false;
  for (const auto& line : received())
    if (line.contains("result") && line.at("result").is_object() &&
        line.at("result").as_object().contains("outcome"))
      answered_cancelled =
          bj::serialize(line.at("result")) == R"({"outcome":{"outcome":"cancelled"}})";
  EXPECT_TRUE(answered_cancelled);
  EXPECT_EQ(state_->teardowns->by_session.at(session_), 1u);
}

TEST_F(AcpTurnTest, CancelEndsTheTurnAndTheChildWithinASecond) {
  const auto path = script(
      R"([{"update": {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Working"}}},
                               {"sleep": 30000}, {"stop": "end_turn"}])");
  auto cancel = cancel_;
  std::chrono::steady_clock::time_point cancelled_at;
  // The cancel is set on the first text, when the session has started and the agent's next step is
  // the sleep, so the script's own stop cannot end the turn first.
  auto run = run_copilot([&](auto sink) { return copilot(path, sink); }, allow_all_host(),
                         [cancel, &cancelled_at](const AgentEvent& event) {
                           if (std::holds_alternative<events::AssistantDelta>(event)) {
                             cancelled_at = std::chrono::steady_clock::now();
                             cancel->set();
                           }
                         });
  // A cancel from our side is a failed turn ending in an error event. The agent's own "cancelled"
  // stop reason, as in the test before, gives a successful return with an Interrupted result.
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "The turn was cancelled.");
  const auto* error = std::get_if<events::ErrorEvent>(&run.reading.events.back());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "The turn was cancelled.");
  // The agent's process is gone (the group was killed when the turn dropped it).
  const auto pid_line = std::to_string(::getpid());
  // Starts as true so that a turn which took more than a second to return after the cancel fails
  // too: the deadline has then passed and the loop below never runs.
  bool alive = true;
  const auto deadline = cancelled_at + 1s;
  while (std::chrono::steady_clock::now() < deadline) {
    alive = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      // Entries that are no process, or whose process has just gone, read as empty text and match
      // nothing. The agent must match on its name and on this test's script path in its
      // environment, so agents of tests running at the same time are not mistaken for it.
      const std::string text = process::read_proc_file(entry.path() / "cmdline").value_or("");
      const std::string environ = process::read_proc_file(entry.path() / "environ").value_or("");
      if (text.find("scripted-acp-agent") != std::string::npos &&
          environ.find(path) != std::string::npos) {
        alive = true;
        break;
      }
    }
    // One full scan without a match is enough; otherwise /proc is scanned again until the
    // deadline.
    if (!alive) break;
    std::this_thread::yield();
  }
  EXPECT_FALSE(alive) << "the ACP agent outlived the cancel by more than a second";
}

TEST_F(AcpTurnTest, CopilotChildExitBeforeInitializeRaisesThePolicyNoticeOnlyThen) {
  const auto early =
      script(R"({"initialize": {"exit": 1, "stderr": "Error: access denied by Copilot policy"}})");
  auto run = run_copilot([&](auto sink) { return copilot(early, sink); }, allow_all_host());
  ASSERT_FALSE(run.result);
  EXPECT_EQ(
      run.result.error().message(),
      "the ACP agent process exited with exit code: 1: Error: access denied by Copilot policy");
  // The front-end sink is shared by the three runs below, so this count is cumulative.
  EXPECT_EQ(front_end_->count("quillbark://copilot-acp-blocked"), 1u);
  const auto sent = front_end_->snapshot();
  EXPECT_EQ(
      sent.back().second,
      R"({"message":"GitHub Copilot is blocked by your organization's policy. Contact your GitHub organization or enterprise administrator."})");

  // The same stderr text, but the agent exits on session/new, after it has answered initialize.
  // The count must stay at 1, which shows that the moment of the exit decides and not the text
  // alone.
  const auto late =
      script(R"({"session_new": {"exit": 1, "stderr": "Error: access denied by Copilot policy"}})");
  run = run_copilot([&](auto sink) { return copilot(late, sink); }, allow_all_host());
  ASSERT_FALSE(run.result);
  EXPECT_EQ(front_end_->count("quillbark://copilot-acp-blocked"), 1u);

  // With nothing on stderr the message ends in "before the turn completed" where the stderr text
  // would otherwise stand.
  const auto silent = script(R"({"initialize": {"exit": 3}})");
  run = run_copilot([&](auto sink) { return copilot(silent, sink); }, allow_all_host());
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(),
            "the ACP agent process exited with exit code: 3 before the turn completed");
}

TEST_F(AcpTurnTest, ReadOnlyCopilotSessionIsRefusedBeforeAnyPrompt) {
  const auto path = script(kPermissionScript);
  auto run = run_copilot(
      [&](auto sink) {
        auto launch = copilot(path, sink);
        launch.read_only = true;
        launch.permission_level = "balanced";
        return launch;
      },
      allow_all_host());
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), std::string(kCopilotReadOnlyRefusal));
  // Exactly one event: the refusal comes without a session start, although the agent had already
  // opened a session.
  ASSERT_EQ(run.reading.events.size(), 1u);
  EXPECT_EQ(std::get<events::ErrorEvent>(run.reading.events[0]).message,
            std::string(kCopilotReadOnlyRefusal));
  std::vector<std::string> methods;
  for (const auto& line : received())
    if (line.contains("method")) methods.emplace_back(line.at("method").as_string());
  // The whole list is compared, so a session/prompt sent after the refusal would fail here.
  EXPECT_EQ(methods,
            (std::vector<std::string>{"initialize", "session/new", "session/set_config_option"}));
}

TEST_F(AcpTurnTest, AutonomousLevelStillSwitchesAllowAllOff) {
  const auto path = script(R"([{"stop": "end_turn"}])");
  for (const char* level : {"Autonomous", "balanced"}) {
    SCOPED_TRACE(level);
    // The lookup below takes the first matching line, so a log left by the first level could
    // answer for the second. Removing a file that does not exist is no error, so the first pass is
    // fine.
    std::filesystem::remove(log_path());
    auto run = run_copilot(
        [&](auto sink) {
          auto launch = copilot(path, sink);
          launch.permission_level = level;
          return launch;
        },
        allow_all_host());
    ASSERT_TRUE(run.result) << run.result.error().message();
    const auto set = received_call("session/set_config_option");
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->at("params").at("value"), "off");
  }
}

TEST_F(AcpTurnTest, OddNotificationsAndRequestsDoNotEndTheTurn) {
  // Must be in place before the run, since the warning is counted from it at the end.
  qb::test::LogCapture log;
  const auto path =
      script(R"({"session_new": {"result": {"models": {"currentModelId": "gpt-real"}}},
    "prompt": [
      {"update": {"sessionUpdate": "agent_message_chunk", "content": 7}},
      {"update": {"sessionUpdate": "agent_message_chunk", "content": 7}},
      {"raw": "this is not json"},
      {"update": {"sessionUpdate": "compaction_summary_chunk", "text": "short"}},
      {"update": {"sessionUpdate": "usage_update", "used": 8679, "size": 128000, "cost": {"amount": 0.12, "currency": "USD"}}},
      {"request": {"method": "fs/read_text_file", "params": {"path": "/etc/passwd"}}},
      {"update": {"sessionUpdate": "tool_call", "toolCallId": "t1", "title": "Run", "kind": "execute"}},
      {"update": {"sessionUpdate": "tool_call_update", "toolCallId": "t1", "content": [{"type": "content", "content": {"type": "text", "text": "partial"}}]}},
      {"update": {"sessionUpdate": "tool_call_update", "toolCallId": "t1", "status": "completed", "content": [{"type": "content", "content": {"type": "text", "text": "all"}}]}},
      {"stop": "pause"}
    ]})");
  auto run = run_copilot([&](auto sink) { return copilot(path, sink); }, allow_all_host());
  ASSERT_TRUE(run.result) << run.result.error().message();
  const auto& events = run.reading.events;
  EXPECT_EQ(std::get<events::SessionStart>(events.front()).model, "gpt-real");
  // The agent says this text itself, repeating the error code it got for its file request: -32601
  // is JSON-RPC's "method not found". The two chunks whose content is a number add no text.
  EXPECT_EQ(said(events), "client error -32601");
  const auto* newer = find_event<events::SystemEvent>(events);
  ASSERT_NE(newer, nullptr);
  // An update kind the client does not know is passed on as a system event, named "acp." plus the
  // kind.
  EXPECT_EQ(newer->subtype, "acp.compaction_summary_chunk");
  // One tool call, one result: the progress update without a status is a delta.
  EXPECT_EQ(count_events<events::ToolResult>(events), 1u);
  EXPECT_EQ(count_events<events::ToolUseDelta>(events), 1u);
  // The output is that of the completed update alone; the earlier "partial" is not put in front of
  // it.
  EXPECT_EQ(find_event<events::ToolResult>(events)->output, "all");
  const auto* result = std::get_if<events::ResultEvent>(&events.back());
  ASSERT_NE(result, nullptr);
  // A stop reason the client does not know still ends the turn with a result, marked Indeterminate
  // and keeping the agent's word.
  EXPECT_EQ(result->subtype, ResultSubtype::with_outcome(
                                 ResultSubtype::Kind::Indeterminate,
                                 {"pause", std::nullopt, events::VendorDisposition::Unknown}));
  // The context window is no token count; the cost is the turn's.
  EXPECT_EQ(result->input_tokens, 0u);
  EXPECT_DOUBLE_EQ(result->total_cost_usd, 0.12);
  // The script sends the malformed update twice but the warning is logged once.
  EXPECT_EQ(qb::test::LogCapture::count(log.text(), "cannot parse a session/update notification"),
            1u);
}

TEST_F(AcpTurnTest, GeminiOutcomesTellWhetherTheSessionHadStarted) {
  // The last field is the rise in fallback events during the case, not a total.
  struct Case {
    const char* name;
    std::string script;
    GeminiAcpOutcomeKind kind;
    std::string error;
    std::size_t fallback_events;
  };
  // The padded stderr text of the second case comes back trimmed in the error. The first three
  // cases expect no fallback event; only the exit after the session has started raises one.
  const std::vector<Case> cases = {
      {"completed",
       R"({"session_new": {"result": {"models": {"currentModelId": "auto"}}}, "prompt": [{"stop": "end_turn"}]})",
       GeminiAcpOutcomeKind::Completed, "", 0},
      {"exit before initialize",
       R"({"initialize": {"exit": 1, "stderr": "  unknown argument --acp  "}})",
       GeminiAcpOutcomeKind::FailedBeforeStart,
       "the ACP agent process exited with exit code: 1: unknown argument --acp", 0},
      {"initialize error",
       R"({"initialize": {"error": {"code": -32600, "message": "bad protocolVersion"}}})",
       GeminiAcpOutcomeKind::FailedBeforeStart,
       "initialize failed: bad protocolVersion (code -32600)", 0},
      {"silent exit after start", R"([{"exit": 0}])", GeminiAcpOutcomeKind::FailedAfterStart,
       "the ACP agent process exited with exit code: 0 before the turn completed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink keeps its events across cases, so each case is measured against the count before
    // it.
    const auto before = front_end_->count("quillbark://gemini-acp-fallback");
    const auto path = script(c.script);
    auto run = run_gemini([&](auto sink) { return gemini(path, sink); }, allow_all_host());
    EXPECT_EQ(run.outcome.kind, c.kind);
    EXPECT_EQ(run.outcome.error, c.error);
    EXPECT_EQ(front_end_->count("quillbark://gemini-acp-fallback") - before, c.fallback_events);
    const auto& events = run.reading.events;
    switch (c.kind) {
      case GeminiAcpOutcomeKind::Completed: {
        ASSERT_EQ(events.size(), 2u);
        const auto& start = std::get<events::SessionStart>(events[0]);
        EXPECT_EQ(start.agent_id, AgentId::Gemini);
        EXPECT_EQ(start.model, "auto");
        EXPECT_EQ(std::get<events::ResultEvent>(events[1]).agent_id, AgentId::Gemini);
        break;
      }
      case GeminiAcpOutcomeKind::FailedBeforeStart:
        // A failure before the start leaves the pipe empty; the error is told only by the outcome.
        EXPECT_TRUE(events.empty());
        break;
      case GeminiAcpOutcomeKind::FailedAfterStart:
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(std::get<events::ErrorEvent>(events[1]).message, c.error);
        // The error text holds no quotes or backslashes, so it can be pasted into the expected
        // JSON without escaping.
        EXPECT_EQ(front_end_->snapshot().back().second,
                  R"({"category":5,"stderrSnippet":")" + c.error + "\"}");
        break;
    }
  }
}

TEST_F(AcpTurnTest, GeminiCancelIsNoMidSessionFailure) {
  const auto path = script(R"([{"sleep": 30000}])");
  auto cancel = cancel_;
  // Built by hand because the Gemini runner takes no event callback, and the cancel must wait for
  // the session start.
  auto pipe = make_pipe();
  auto launch = gemini(path, pipe.sink);
  auto both = rt::test::run_within(
      rt_,
      both_of(run_gemini_acp_turn(std::move(launch)),
              read_pipe(std::move(pipe.reader), session_, state_, allow_all_host(),
                        [cancel](const AgentEvent& event) {
                          if (std::holds_alternative<events::SessionStart>(event)) cancel->set();
                        })),
      20s);
  // The kind is the same as for an agent that exits after the start, so the kind alone does not
  // tell a cancel apart; the error text and the missing fallback event do.
  EXPECT_EQ(std::get<0>(both).kind, GeminiAcpOutcomeKind::FailedAfterStart);
  EXPECT_EQ(std::get<0>(both).error, "The turn was cancelled.");
  EXPECT_EQ(std::get<events::ErrorEvent>(std::get<1>(both).events.back()).message,
            "The turn was cancelled.");
  EXPECT_EQ(front_end_->count("quillbark://gemini-acp-fallback"), 0u);
}

}  // namespace
}  // namespace qb::agents::acp::test
