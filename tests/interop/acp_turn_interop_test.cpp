// The real Copilot CLI and Gemini CLI as ACP agents, driven by our ACP turns
// against the fake model server: a hello turn, a tool call allowed and denied
// through our permission gate, a cancel that ends the agent's processes, and
// a role-turn cancel that answers a parked permission request "cancelled".

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/acp/acp_turn_support.h"
#include "agents/guard/autonomous_decision.h"
#include "agents/session_launch.h"
#include "agents/turn_cancel.h"
#include "interop/interop.h"
#include "interop/session_sandbox.h"
#include "support/log_capture.h"
#include "support/process_group.h"
#include "util/rt/test_util.h"

namespace qb::test::interop {
namespace {

namespace fs = std::filesystem;
using namespace agents::acp;
using namespace agents::acp::test;
using events::AgentEvent;
using namespace boost::asio::experimental::awaitable_operators;

// Polls until no process marked with the session is left. Liveness is tested before the clock, so
// a session that has already ended passes even if the deadline lies in the past.
bool gone_within(const std::string& session, std::chrono::steady_clock::time_point deadline) {
  while (marked_process_alive(session)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class AcpTurnInterop : public AgentCliTest {
 protected:
  cli_tools::ProgramSearch search_for(const fs::path& program) {
    return sandbox_search(sandbox_, program);
  }

  // Borrows only the environment of a sandboxed command; the arguments stay empty because the turn
  // builds its own command line.
  std::vector<std::pair<std::string, std::optional<std::string>>> base_env(
      const fs::path& program, std::vector<std::pair<std::string, std::string>> env) {
    return sandbox_.command(program, {}, std::move(env)).env;
  }

  // Points the CLI at the fake server and keeps its home inside the sandbox. Offline mode and
  // disabled updates keep it from reaching other hosts during the test.
  std::vector<std::pair<std::string, std::string>> copilot_env() {
    return {{"COPILOT_HOME", (sandbox_.home() / ".copilot").string()},
            {"COPILOT_OFFLINE", "true"},
            {"COPILOT_AUTO_UPDATE", "false"},
            {"COPILOT_PROVIDER_BASE_URL", server_.base_url() + "/v1"},
            {"COPILOT_PROVIDER_API_KEY", "sk-test-copilot"},
            {"COPILOT_MODEL", "fake-model"}};
  }

  // Writes the settings file before returning the variables, so it is in place when the CLI
  // starts. Choosing the API key login there avoids an interactive sign-in, which would never be
  // answered.
  std::vector<std::pair<std::string, std::string>> gemini_env() {
    const auto settings = sandbox_.home() / ".gemini";
    fs::create_directories(settings);
    // A named model skips the router's classifier call.
    std::ofstream(settings / "settings.json")
        << R"({"security":{"auth":{"selectedType":"gemini-api-key"}},)"
           R"("model":{"name":"gemini-2.5-flash"},)"
           R"("privacy":{"usageStatisticsEnabled":false},"telemetry":{"enabled":false},)"
           R"("general":{"disableAutoUpdate":true,"disableUpdateNag":true}})";
    // The base URL is passed without a version segment, unlike Copilot's, which ends in /v1.
    return {{"GEMINI_API_KEY", "test-gemini-key"}, {"GOOGLE_GEMINI_BASE_URL", server_.base_url()}};
  }

  // Throws when the pipe cannot be made, because a gtest ASSERT cannot be used in a function that
  // returns a value. The exception fails the test instead.
  agents::AgentEventPipe pipe() {
    auto made = agents::agent_event_pipe(rt_.executor());
    if (!made) throw std::runtime_error(made.error().message());
    return std::move(*made);
  }

  // Runs both tasks at the same time and returns both results. If one throws, the operator cancels
  // the other, so neither is left running alone.
  template <class A, class B>
  static rt::Task<std::tuple<A, B>> both_of(rt::Task<A> a, rt::Task<B> b) {
    co_return co_await (std::move(a) && std::move(b));
  }

  struct CopilotRun {
    Result<void> result;
    PipeReading reading;
  };
  // Runs one whole turn and blocks until both the agent and the event reader are done. They must
  // run side by side: the reader takes events from the pipe and gives the host's answers to
  // permission requests, which the agent waits for. The 50 second limit turns a hang into a
  // failure.
  CopilotRun copilot_turn(const fs::path& program, std::string prompt, Host host,
                          std::function<void(const AgentEvent&)> on_event = {}) {
    auto events = pipe();
    // Copilot's command is prepared here and handed over in the launch, whereas the Gemini launch
    // gets only the program search and resolves its command itself.
    auto command = agents::copilot_acp_launch(session_, std::nullopt, search_for(program));
    CopilotAcpLaunch launch{.command = std::move(command),
                            .working_folder = sandbox_.work(),
                            .prompt = std::move(prompt),
                            .permission_level = "balanced",
                            .session_id = session_,
                            .sink = events.sink,
                            .cancel = cancel_,
                            .agent_state = state_,
                            .base_env = base_env(program, copilot_env())};
    auto both = rt::test::run_within(rt_,
                                     both_of(run_copilot_acp_turn(std::move(launch)),
                                             read_pipe(std::move(events.reader), session_, state_,
                                                       std::move(host), std::move(on_event))),
                                     50s);
    return CopilotRun{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
  }

  // Gemini reports an outcome kind with its error text, where Copilot gives a plain result, so the
  // tests can tell a failure after the start from a completed turn.
  struct GeminiRun {
    GeminiAcpOutcome outcome;
    PipeReading reading;
  };
  // Works like copilot_turn, with the same session, cancel event and agent state, so the tests for
  // the two agents differ only in their expectations.
  GeminiRun gemini_turn(const fs::path& program, std::string prompt, Host host,
                        std::function<void(const AgentEvent&)> on_event = {}) {
    auto events = pipe();
    GeminiAcpLaunch launch{.working_folder = sandbox_.work(),
                           .session_id = session_,
                           .prompt = std::move(prompt),
                           .sink = events.sink,
                           .cancel = cancel_,
                           .agent_state = state_,
                           .search = search_for(program),
                           .base_env = base_env(program, gemini_env())};
    auto both = rt::test::run_within(rt_,
                                     both_of(run_gemini_acp_turn(std::move(launch)),
                                             read_pipe(std::move(events.reader), session_, state_,
                                                       std::move(host), std::move(on_event))),
                                     50s);
    return GeminiRun{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
  }

  // Marks the processes of this test, for example "acp-interop-4711-CopilotSaysHelloOverAcp". The
  // process id and the test name keep parallel runs from finding each other's processes.
  std::string session_ = "acp-interop-" + std::to_string(::getpid()) + "-" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // Shared by the turn, the reader and the test body, so a test can look at parked requests after
  // the turn has ended.
  std::shared_ptr<agents::AgentState> state_ = std::make_shared<agents::AgentState>();
  // Setting this event cancels the turn. It stays set, so a test that fires it can run only one
  // turn.
  std::shared_ptr<rt::AsyncEvent> cancel_ = std::make_shared<rt::AsyncEvent>();
};

TEST_F(AcpTurnInterop, CopilotSaysHelloOverAcp) {
  QB_REQUIRE_AGENT_CLI(program, "copilot");
  server_.set_fallback(fake::Reply::say("Hi there, from the script."));
  auto run = copilot_turn(program, "Say hello", allow_all_host());
  ASSERT_TRUE(run.result) << run.result.error().message();
  const auto& events = run.reading.events;
  // Copilot announces its commands before it answers session/new, so a
  // system event may come first.
  const auto* start = find_event<events::SessionStart>(events);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->agent_id, AgentId::Copilot);
  EXPECT_EQ(start->cwd, sandbox_.work().string());
  EXPECT_EQ(said(events), "Hi there, from the script.");
  // The result must be the last event; std::get throws if the stream ends with anything else.
  const auto& result = std::get<events::ResultEvent>(events.back());
  EXPECT_EQ(result.subtype, events::ResultSubtype::success());
  EXPECT_GT(result.input_tokens, 0u);
  EXPECT_LT(result.input_tokens, 5000u);  // the prompt's tokens, not the context window
  // Passes if the processes are gone already or disappear within three seconds. The allowance is
  // longer than in the cancel tests, as here the agent shuts down after a normal turn.
  EXPECT_FALSE(marked_process_alive(session_) &&
               !gone_within(session_, std::chrono::steady_clock::now() + std::chrono::seconds(3)));
}

TEST_F(AcpTurnInterop, CopilotToolCallFollowsOurGate) {
  QB_REQUIRE_AGENT_CLI(program, "copilot");
  // Both passes share one session, state and server, so the second also shows that the first left
  // nothing behind that disturbs a new turn.
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "allow" : "deny");
    const auto created = sandbox_.work() / "created-by-tool.txt";
    // The allowed pass leaves the file behind; without this the denied pass would find it and
    // fail.
    fs::remove(created);
    // The queued reply makes the model ask for the tool, and the fallback answers the request that
    // follows with the tool's result. Both passes therefore need to queue the call again.
    server_.enqueue(fake::Reply::call(
        "bash",
        R"({"command":"touch created-by-tool.txt && echo touched","description":"Create a file"})"));
    server_.set_fallback(fake::Reply::say("Finished."));
    auto run = copilot_turn(program, "Create the file", allow ? allow_all_host() : deny_all_host());
    ASSERT_TRUE(run.result) << run.result.error().message();
    const auto& events = run.reading.events;
    const auto* request = find_event<events::PermissionRequest>(events);
    ASSERT_NE(request, nullptr) << said(events);
    // The gate names the request after the ACP tool kind and not the agent's own tool, so
    // Copilot's "bash" and Gemini's "run_shell_command" arrive under the same name.
    EXPECT_EQ(request->tool, "acp__tool_kind_execute");
    ASSERT_EQ(run.reading.deliveries.size(), 1u);
    EXPECT_EQ(run.reading.deliveries[0], agents::acp::Delivery::Delivered);
    // The file is the real proof: it shows whether the command ran, not just what the events
    // claim.
    EXPECT_EQ(fs::exists(created), allow);
    const auto* tool_result = find_event<events::ToolResult>(events);
    ASSERT_NE(tool_result, nullptr);
    // A denial reaches the stream as a failed tool result, while the turn itself still succeeds.
    EXPECT_EQ(tool_result->is_error, !allow);
    EXPECT_EQ(count_events<events::ToolResult>(events), 1u);
    // An answered request must leave the parked set, or the next turn would start with a stale
    // one.
    EXPECT_TRUE(state_->parked.empty());
  }
}

TEST_F(AcpTurnInterop, CopilotCancelEndsItsProcessesWithinASecond) {
  QB_REQUIRE_AGENT_CLI(program, "copilot");
  auto slow = fake::Reply::say("Too late.");
  // The delay far exceeds the one second allowed below, so the processes cannot pass by finishing
  // on their own.
  slow.delay = std::chrono::seconds(20);
  server_.set_fallback(slow);
  auto cancel = cancel_;
  std::chrono::steady_clock::time_point cancelled_at;
  // The callback cancels at SessionStart, when the agent is known to be running, and notes the
  // time just before, so the second is counted from the cancel. Capturing the time by reference
  // works because copilot_turn blocks until the reader is done.
  auto run = copilot_turn(program, "Say hello", allow_all_host(),
                          [&cancelled_at, cancel](const AgentEvent& event) {
                            if (std::holds_alternative<events::SessionStart>(event)) {
                              cancelled_at = std::chrono::steady_clock::now();
                              cancel->set();
                            }
                          });
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "The turn was cancelled.");
  EXPECT_TRUE(gone_within(session_, cancelled_at + std::chrono::seconds(1)));
}

TEST_F(AcpTurnInterop, GeminiSaysHelloOverAcp) {
  QB_REQUIRE_AGENT_CLI(program, "gemini");
  server_.set_fallback(fake::Reply::say("Hi there, from the script."));
  auto run = gemini_turn(program, "Say hello", allow_all_host());
  ASSERT_EQ(run.outcome.kind, GeminiAcpOutcomeKind::Completed) << run.outcome.error;
  const auto& events = run.reading.events;
  const auto* start = find_event<events::SessionStart>(events);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->agent_id, AgentId::Gemini);
  // The model named in the settings file comes back in the start event, which shows that the file
  // was read.
  EXPECT_EQ(start->model, "gemini-2.5-flash");
  EXPECT_EQ(said(events), "Hi there, from the script.");
  const auto& result = std::get<events::ResultEvent>(events.back());
  EXPECT_EQ(result.subtype, events::ResultSubtype::success());
  EXPECT_EQ(result.agent_id, AgentId::Gemini);
}

TEST_F(AcpTurnInterop, GeminiToolCallFollowsOurGate) {
  QB_REQUIRE_AGENT_CLI(program, "gemini");
  for (bool allow : {true, false}) {
    SCOPED_TRACE(allow ? "allow" : "deny");
    const auto created = sandbox_.work() / "created-by-tool.txt";
    fs::remove(created);
    // The sequence is the same as for Copilot, but with Gemini's own tool name and without a
    // description argument.
    server_.enqueue(fake::Reply::call(
        "run_shell_command", R"({"command":"touch created-by-tool.txt && echo touched"})"));
    server_.set_fallback(fake::Reply::say("Finished."));
    auto run = gemini_turn(program, "Create the file", allow ? allow_all_host() : deny_all_host());
    // The turn completes in both passes: a denied tool is something the model is told about, not
    // an error of the turn.
    ASSERT_EQ(run.outcome.kind, GeminiAcpOutcomeKind::Completed) << run.outcome.error;
    const auto& events = run.reading.events;
    const auto* request = find_event<events::PermissionRequest>(events);
    ASSERT_NE(request, nullptr) << said(events);
    EXPECT_EQ(request->tool, "acp__tool_kind_execute");
    EXPECT_EQ(fs::exists(created), allow);
    const auto* tool_result = find_event<events::ToolResult>(events);
    ASSERT_NE(tool_result, nullptr);
    EXPECT_EQ(tool_result->is_error, !allow);
  }
}

TEST_F(AcpTurnInterop, GeminiCancelEndsItsProcessesWithinASecond) {
  QB_REQUIRE_AGENT_CLI(program, "gemini");
  auto slow = fake::Reply::say("Too late.");
  slow.delay = std::chrono::seconds(20);
  server_.set_fallback(slow);
  auto cancel = cancel_;
  std::chrono::steady_clock::time_point cancelled_at;
  auto run = gemini_turn(program, "Say hello", allow_all_host(),
                         [&cancelled_at, cancel](const AgentEvent& event) {
                           if (std::holds_alternative<events::SessionStart>(event)) {
                             cancelled_at = std::chrono::steady_clock::now();
                             cancel->set();
                           }
                         });
  // The cancel fires on SessionStart, so the failure has to be classed as one after the start.
  EXPECT_EQ(run.outcome.kind, GeminiAcpOutcomeKind::FailedAfterStart);
  EXPECT_EQ(run.outcome.error, "The turn was cancelled.");
  EXPECT_TRUE(gone_within(session_, cancelled_at + std::chrono::seconds(1)));
}

// Cancels through the live-session route while a permission request is waiting. The request event
// triggers the cancel, the cancel has to answer the parked request, and only then can the agent
// and its processes end.
TEST_F(AcpTurnInterop, GeminiRoleTurnCancelAnswersItsParkedRequestCancelled) {
  QB_REQUIRE_AGENT_CLI(program, "gemini");
  const auto created = sandbox_.work() / "created-by-tool.txt";
  server_.enqueue(fake::Reply::call(
      "run_shell_command", R"({"command":"touch created-by-tool.txt && echo touched"})"));
  auto slow = fake::Reply::say("Too late.");
  slow.delay = std::chrono::seconds(20);
  server_.set_fallback(slow);
  // The turn as the live sessions know it: cancelling it fires our cancel event.
  auto entry = std::make_shared<agents::LiveSession>();
  entry->agent_id = "gemini";
  entry->cancel = cancel_;
  state_->sessions->insert(session_, entry);
  std::future<std::optional<agents::TeardownMark>> cancelled;
  // Written inside the event callback and read after gemini_turn has returned, so the two accesses
  // do not overlap.
  bool parked_when_asked = false;
  qb::test::LogCapture log;
  // No host answer: the request stays parked until the cancel releases it.
  auto run = gemini_turn(program, "Create the file", Host{}, [&](const AgentEvent& event) {
    // Acts on the first permission request only; a valid future means that the cancel has already
    // been started.
    if (!std::holds_alternative<events::PermissionRequest>(event) || cancelled.valid()) return;
    {
      // The lock covers just the look at the parked set and is released before the cancel is
      // started, which has to empty that same set.
      std::lock_guard lock(state_->parked_mutex);
      parked_when_asked = state_->parked.size() == 1;
    }
    // Started as a separate task because this callback runs inside the reader and cannot wait: the
    // turn can go on only once the callback returns.
    cancelled = boost::asio::co_spawn(rt_.executor(), agents::cancel_role_turn(state_, session_),
                                      boost::asio::use_future);
  });
  // The turn was started directly, so the test marks the session as ended itself. It does so
  // before get(), so that a cancel waiting for the end is not left blocking the test.
  entry->ended->set();
  ASSERT_TRUE(cancelled.valid()) << said(run.reading.events);
  // Waits for the cancel to finish; the checks on the session list and the parked set below depend
  // on that.
  ASSERT_TRUE(cancelled.get().has_value());
  EXPECT_TRUE(parked_when_asked);
  EXPECT_EQ(run.outcome.error, "The turn was cancelled.");
  EXPECT_TRUE(gone_within(session_, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
  // The command was never approved, so being released by a cancel must not let it run.
  EXPECT_FALSE(fs::exists(created));
  EXPECT_EQ(state_->sessions->find(session_), nullptr);
  {
    std::lock_guard lock(state_->parked_mutex);
    EXPECT_TRUE(state_->parked.empty());
  }
  const std::string text = log.text();
  // The gate's own account of the answer: no option chosen, released by the cancel.
  std::size_t answered = 0;
  // All three phrases must stand in the same log line; searching the whole text could combine
  // parts of different answers.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find("travelled to the host gate") != std::string::npos &&
        line.find("disposition=released") != std::string::npos &&
        line.find("outcome=cancelled") != std::string::npos)
      ++answered;
  EXPECT_EQ(answered, 1u) << text;
  // Releasing comes before the cancel signal so that the agent still gets an answer while its turn
  // is being handled.
  EXPECT_NE(text.find("released ACP permission(s) still parked, BEFORE the turn-cancel signal"),
            std::string::npos)
      << text;
}

// The autonomous decision as the host's judge: what it grants is allowed,
// anything else is what the user would be asked, here answered "deny".
Host autonomous_decision_host(fs::path project, std::vector<agents::AutonomousDecision>* seen) {
  // The returned host keeps its own copy of the project path but only a pointer to the list, so
  // the list must outlive the turn. The callers keep it on their stack while the turn blocks.
  return [project, seen](const events::PermissionRequest& request)
             -> std::optional<SettledPermission> {
    auto d = agents::decide_autonomous_permission(true, "autonomous", request.tool, request.input,
                                                  project.string(), {});
    const bool granted =
        d.kind == agents::DecisionKind::allow || d.kind == agents::DecisionKind::suppressed;
    // The decision is moved into the list here, so whether it grants has to be worked out
    // beforehand.
    seen->push_back(std::move(d));
    // Both answers carry the request id and the tool use id of the request they settle. The denial
    // also gives a reason.
    if (granted) return SettledAllow{request.request_id, request.tool_use_id};
    return SettledDeny{request.request_id, request.tool_use_id, "waits for the user"};
  };
}

// Uses the real decision code on the request that Copilot actually sends, so a change in the shape
// of its tool input would show up here.
TEST_F(AcpTurnInterop, CopilotsInProjectTouchIsGrantedByTheAutonomousDecision) {
  QB_REQUIRE_AGENT_CLI(program, "copilot");
  const auto created = sandbox_.work() / "in.txt";
  server_.enqueue(fake::Reply::call("bash", R"({"command":"touch in.txt","description":"Touch"})"));
  server_.set_fallback(fake::Reply::say("Finished."));
  std::vector<agents::AutonomousDecision> seen;
  auto run = copilot_turn(program, "Create the file", autonomous_decision_host(sandbox_.work(), &seen));
  ASSERT_TRUE(run.result) << run.result.error().message();
  // One entry means that the gate asked once for the single tool call; the checks on seen[0] need
  // it to be there.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, agents::DecisionKind::allow) << seen[0].message;
  EXPECT_EQ(seen[0].reason_code, "in-scope");
  EXPECT_TRUE(fs::exists(created));
}

// The same "touch in.txt" that is granted for Copilot ends in a prompt when Gemini asks. The host
// turns the prompt into a denial, so the turn completes and no file appears.
TEST_F(AcpTurnInterop, GeminisShellRequestWaitsForTheUserUnderTheAutonomousDecision) {
  QB_REQUIRE_AGENT_CLI(program, "gemini");
  server_.enqueue(fake::Reply::call("run_shell_command", R"({"command":"touch in.txt"})"));
  server_.set_fallback(fake::Reply::say("Finished."));
  std::vector<agents::AutonomousDecision> seen;
  auto run = gemini_turn(program, "Create the file", autonomous_decision_host(sandbox_.work(), &seen));
  ASSERT_EQ(run.outcome.kind, GeminiAcpOutcomeKind::Completed) << run.outcome.error;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].kind, agents::DecisionKind::prompt) << seen[0].message;
  EXPECT_FALSE(fs::exists(sandbox_.work() / "in.txt"));
}

}  // namespace
}  // namespace qb::test::interop
