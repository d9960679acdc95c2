// The input commands through the real command table, over a migrated
// database, with live sessions whose standard input is a real pipe that the
// test reads: what reaches the agent, how often, and the refusal texts.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/json/serialize.hpp>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_state.h"
#include "agents/input/prompt_registry.h"
#include "agents/input/send_message.h"
#include "board/dispatcher_map.h"
#include "commands/areas.h"
#include "core/command/table.h"
#include "core/engine/engine_gate.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "history/checkpoint/checkpoint_before_turn.h"
#include "support/command_call.h"
#include "support/git_repo.h"
#include "support/recording_event_sink.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"

namespace qb::agents {
namespace {

namespace bj = boost::json;

// The reading end of a session's standard input.
class StdinTap {
 public:
  // The tap takes over the descriptor, and its destructor is what closes it; a negative value
  // marks none and is skipped. Callers hold the tap by unique_ptr, so the descriptor is closed
  // once.
  explicit StdinTap(int fd) : fd_(fd) {}
  ~StdinTap() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The complete lines written so far.
  std::vector<bj::value> lines() {
    // Drains what is already in the pipe and never waits for more: poll has a zero timeout, and
    // the loop ends when nothing is readable or read reports end of file. A test must therefore
    // let the command that writes return before it counts lines.
    char buffer[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
      const auto n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    std::vector<bj::value> out;
    // Each complete line is parsed without its newline and cut from the buffer, so the next call
    // returns only newer lines. A half-written line stays in pending_: after "1\n2" the result is
    // one value, and "2" waits for its newline.
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      out.push_back(json::parse(pending_.substr(0, end)).value());
      pending_.erase(0, end + 1);
    }
    return out;
  }

 private:
  int fd_;
  std::string pending_;
};

// What a test may vary about a session. The defaults give a claude session outside shell mode, in
// project p1 and with no bound card, so a test names only the fields that differ.
struct SessionSpec {
  std::string agent = "claude";
  bool shell = false;
  std::optional<std::string> project_id = "p1";
  std::optional<std::string> bound_card_id{};
};

// GoogleTest builds a new fixture for each test, so the database, the sessions, the prompts and
// the hop occurrence count all start afresh and no test depends on another.
class InputCommandsTest : public ::testing::Test {
 protected:
  // The tables must exist before the insert. The seed gives p1 one phase with two cards, c1
  // already blocked by a stopped hop and c2 in progress, which the board checks below start from;
  // p2 has an empty board.
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) {
      return c.exec(
          "INSERT INTO projects (id, name, path, course_phases_json) VALUES "
          "('p1', 'One', '/tmp/one', '[{\"id\":\"ph1\",\"cards\":[{\"id\":\"c1\",\"status\":"
          "\"blocked\",\"blockedSource\":\"hop-stopped\",\"blockedReason\":\"stopped\"},{\"id\":"
          "\"c2\",\"status\":\"doing\"}]}]'), ('p2', 'Two', '/tmp/two', '[]')");
    }));
    // Commands are called with only the table and the shell, so the database registry, the agent
    // state, the gate and the dispatcher map have to be in the shell's managed store before the
    // first call.
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(shell_->managed.put(registry_));
    ASSERT_TRUE(shell_->managed.put(agents_));
    ASSERT_TRUE(shell_->managed.put(gate_));
    ASSERT_TRUE(shell_->managed.put(std::make_shared<DispatcherMap>()));
    commands::register_agents_commands(table_);
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }

  // A live session whose input the returned tap reads.
  std::unique_ptr<StdinTap> add_session(const std::string& id, SessionSpec spec = {}) {
    // The two ends are connected first and then part ways: the writer moves into the session
    // entry, where the commands find it, and the reader's descriptor goes to the tap.
    boost::asio::readable_pipe reader(runtime_.io());
    boost::asio::writable_pipe writer(runtime_.io());
    boost::asio::connect_pipe(reader, writer);
    auto entry = std::make_shared<LiveSession>();
    entry->agent_id = spec.agent;
    entry->project_path = "/tmp/one";
    entry->project_id = spec.project_id;
    entry->shell_project_id = spec.shell ? spec.project_id : std::nullopt;
    entry->bound_card_id = spec.bound_card_id;
    entry->shell = spec.shell;
    entry->input->pipe = std::make_shared<boost::asio::writable_pipe>(std::move(writer));
    agents_->sessions->insert(id, entry);
    // release() gives up the descriptor without closing it. Without it the local reader would
    // close the pipe on return and the tap would hold a dead number.
    return std::make_unique<StdinTap>(reader.release());
  }

  // Registers a prompt as if the agent had asked. Request ids are derived from the tool use id, so
  // "tu1" is answered with "r-tu1". A permission prompt also remembers the input {"command":"ls"},
  // which an answer without its own updatedInput falls back on; a question remembers none.
  void raise(const std::string& tool_use_id, const std::string& session_id, bool shell,
             bool question = false, std::optional<std::string> project = "p1") {
    events::AgentEvent event;
    if (question) {
      events::AskUserQuestion ask;
      ask.request_id = "r-" + tool_use_id;
      ask.tool_use_id = tool_use_id;
      event = ask;
    } else {
      events::PermissionRequest ask;
      ask.id = tool_use_id;
      ask.tool = "Bash";
      ask.input = bj::object{{"command", "ls"}};
      ask.request_id = "r-" + tool_use_id;
      ask.tool_use_id = tool_use_id;
      event = ask;
    }
    RaisedPrompt prompt{
        .tool_use_id = tool_use_id,
        .session_id = session_id,
        .project_id = std::move(project),
        .event = event,
        .tool_input =
            question ? std::nullopt : std::optional<json::Value>(bj::object{{"command", "ls"}}),
        .shell = std::nullopt};
    // A shell prompt also carries a request record with its session and request id. The shell test
    // relies on it when it answers with the wrong session or the wrong request id.
    if (shell)
      prompt.shell =
          ShellRequest{session_id, "r-" + tool_use_id,
                       question ? ShellRequestKind::Question : ShellRequestKind::Permission,
                       question ? "AskUserQuestion" : "Bash", std::nullopt};
    raise_prompt(agents_->prompts, std::move(prompt));
  }

  qb::test::Answer call(const std::string& name, const std::string& args) {
    return qb::test::call_command(table_, shell_, name, args);
  }
  // Expects the command to fail and unwraps the refusal, which comes as a JSON string; any other
  // answer is returned raw so that the comparison shows it. The check on ok is not fatal, so the
  // test goes on.
  std::string error_of(const std::string& name, const std::string& args) {
    auto a = call(name, args);
    EXPECT_FALSE(a.ok) << name << " " << args;
    auto text = json::parse(a.json);
    return text && text->is_string() ? std::string(text->as_string()) : a.json;
  }
  // Reads the stored board text straight from the database, past the commands. The two
  // dereferences unwrap the result and then the optional row, so the project must be one of the
  // seeded ones.
  std::string board(const std::string& project) {
    return **pool_.run_sync([&](db::Connection& c) -> Result<std::optional<std::string>> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("SELECT course_phases_json FROM projects WHERE id = ?1"));
      TRY(s.bind(1, project));
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) return std::optional<std::string>{};
      return std::optional<std::string>{s.column_text(0)};
    });
  }

  // Declaration order matters here. The path is built from the folder and the pool from the path,
  // and destruction runs backwards: the agent state with its pipes and the pool go before the
  // runtime, and the temporary folder goes last.
  qb::test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<AgentState> agents_ = std::make_shared<AgentState>();
  std::shared_ptr<EngineGate> gate_ = std::make_shared<EngineGate>();
  std::shared_ptr<qb::test::TestShell> shell_ = std::make_shared<qb::test::TestShell>();
  cmd::CommandTable table_;
};

// Builds the arguments of a decision for project p1. The values are put in unescaped, so they must
// be plain text, and extra is spliced in before the closing brace, so it has to begin with its own
// comma.
std::string decision_args(std::string_view tool_use_id, std::string_view request_id,
                          std::string_view decision, std::string_view extra = "") {
  return fmt::format(R"({{"projectId":"p1","toolUseId":"{}","requestId":"{}","decision":"{}"{}}})",
                     tool_use_id, request_id, decision, extra);
}

// An allow_always answer is kept as the project's stored rule for the
// command's first word, once; an allow_once or a deny keeps nothing.
TEST_F(InputCommandsTest, AnAllowAlwaysAnswerIsKeptOnceAsTheProjectsStoredRule) {
  auto tap = add_session("s1");
  for (const char* id : {"tu1", "tu2", "tu3", "tu4"}) raise(id, "s1", false);
  ASSERT_TRUE(call("deliver_permission_decision", decision_args("tu1", "r-tu1", "allow_once")).ok);
  ASSERT_TRUE(call("deliver_permission_decision", decision_args("tu2", "r-tu2", "deny")).ok);
  // Renders each stored rule as project, tool and prefix with blanks between them, with "-" for a
  // rule that has no prefix, so one string comparison covers both the content and the number of
  // rows.
  const auto rules = [&] {
    return *pool_.run_sync([&](db::Connection& c) -> Result<std::vector<std::string>> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("SELECT project_id || ' ' || tool_name || ' ' || "
                                 "COALESCE(bash_prefix, '-') FROM permission_rules"));
      std::vector<std::string> out;
      for (;;) {
        ASSIGN_OR_RETURN(bool row, s.step());
        if (!row) return out;
        out.push_back(s.column_text(0));
      }
    });
  };
  EXPECT_TRUE(rules().empty());
  // The rule comes from the command in updatedInput, not from the remembered "ls". Leading and
  // doubled blanks do not count: "  git   status" gives the word "git".
  ASSERT_TRUE(call("deliver_permission_decision",
                   decision_args("tu3", "r-tu3", "allow_always",
                                 R"(,"updatedInput":{"command":"  git   status"})"))
                  .ok);
  // "git log" has the same first word, so this answer finds its rule already stored and must add
  // no second row.
  ASSERT_TRUE(call("deliver_permission_decision",
                   decision_args("tu4", "r-tu4", "allow_always",
                                 R"(,"updatedInput":{"command":"git log"})"))
                  .ok);
  EXPECT_EQ(rules(), std::vector<std::string>{"p1 Bash git"});
  // Storing a rule does not replace the delivery: all four answers, the deny included, were
  // written to the agent.
  EXPECT_EQ(tap->lines().size(), 4u);
}

TEST_F(InputCommandsTest, ADecisionReachesTheOwningSessionOnceWithTheRememberedInput) {
  // Binding the session to c2 is what lets the decisions below move a card on the board.
  auto tap = add_session("s1", {.bound_card_id = "c2"});
  raise("tu1", "s1", false);
  raise("tu2", "s1", false);
  ASSERT_EQ(call("list_pending_permission_gates", "{}").json.find("\"tu1\"") != std::string::npos,
            true);

  ASSERT_TRUE(
      call("deliver_permission_decision", decision_args("tu1", "r-tu1", "allow_always")).ok);
  ASSERT_TRUE(call("deliver_permission_decision", decision_args("tu1", "r-tu1", "allow_once")).ok)
      << "a repeated decision is a no-op, not an error";
  // Both calls have returned by now, so a single line shows that the repeat wrote nothing,
  // although it named another decision than the first.
  auto lines = tap->lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto& response = lines[0].as_object().at("response").as_object();
  EXPECT_EQ(response.at("request_id").as_string(), "r-tu1");
  EXPECT_EQ(response.at("response").as_object().at("behavior").as_string(), "allow");
  // The answer named no updatedInput, so the response must carry the input stored when the prompt
  // was raised.
  EXPECT_EQ(bj::serialize(response.at("response").as_object().at("updatedInput")),
            R"({"command":"ls"})");

  // A stale session id in the message: the registry's owner gets it.
  ASSERT_TRUE(call("agent_send_message",
                   R"({"sessionId":"gone","input":{"kind":"permissionDecision","toolUseId":"tu2",)"
                   R"("requestId":"r-tu2","decision":"deny"}})")
                  .ok);
  // The tap has already handed out the allow line, so the one line here is the deny alone.
  lines = tap->lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto& deny = lines[0].as_object().at("response").as_object().at("response").as_object();
  EXPECT_EQ(deny.at("behavior").as_string(), "deny");
  EXPECT_EQ(deny.at("message").as_string(), "User denied via Quillbark.");
  // The bound card is parked by the board's blocked flip, with no park owner.
  const std::string parked_c1 =
      R"({"status":"blocked","blockedReason":"stopped","blockedSource":"hop-stopped","id":"c1"})";
  // The whole text is compared, so key order counts too: the seed puts "id" first and the
  // rewritten board puts it last, even in c1, whose values stay as they were.
  EXPECT_EQ(
      board("p1"),
      R"([{"cards":[)" + parked_c1 +
          R"(,{"status":"blocked","blockedReason":"Command declined","id":"c2"}],"id":"ph1"}])");
  EXPECT_EQ(call("list_pending_permission_gates", "{}").json, "[]");
  // An allowed prompt sends the card back to work through the status flip.
  raise("tu4", "s1", false);
  // Allowing must also drop the blockedReason that the deny left on c2; only the status and the id
  // remain.
  ASSERT_TRUE(call("deliver_permission_decision", decision_args("tu4", "r-tu4", "allow_once")).ok);
  EXPECT_EQ(board("p1"),
            R"([{"cards":[)" + parked_c1 + R"(,{"status":"doing","id":"c2"}],"id":"ph1"}])");
  (void)tap->lines();

  EXPECT_EQ(error_of("deliver_permission_decision", decision_args("nope", "r9", "deny")),
            "no live session owns permission prompt nope (request r9, project p1)");
  EXPECT_EQ(error_of("deliver_ask_user_answer",
                     R"({"projectId":"p1","toolUseId":"nope","requestId":"r9","updatedInput":{}})"),
            "no live session owns AskUserQuestion prompt nope (request r9, project p1)");
  // This prompt has a live owner and the right request id, so the decision word is the only thing
  // left to refuse.
  raise("tu3", "s1", false);
  EXPECT_EQ(error_of("deliver_permission_decision", decision_args("tu3", "r-tu3", "maybe")),
            "unknown permission decision: maybe");
}

// A second answer that arrives while the first is still settling its prompt
// must find it settled: a no-op, never a second control response.
TEST_F(InputCommandsTest, AnAnswerRacingTheFirstIsANoOpNotASecondDelivery) {
  // The order of steps forces the race. The first answer takes the prompt out of the lookup and
  // then blocks on the mutex held here. The loop waits for exactly that point, and the lookup it
  // calls must work without inputs_mutex, since this thread already holds it.
  auto tap = add_session("s1");
  raise("tu1", "s1", false);
  std::unique_lock hold(agents_->prompts.inputs_mutex);  // the first stops mid-settle
  auto first = std::async(std::launch::async, [&] {
    return call("deliver_permission_decision", decision_args("tu1", "r-tu1", "allow_once"));
  });
  while (pending_prompt_lookup(agents_->prompts, "tu1")) std::this_thread::yield();
  // The rival answer uses the other command, so both entry points have to recognise a prompt that
  // is being settled.
  auto direct = std::async(std::launch::async, [&] {
    return call("agent_send_message",
                R"({"sessionId":"s1","input":{"kind":"permissionDecision","toolUseId":"tu1",)"
                R"("requestId":"r-tu1","decision":"allow_once"}})");
  });
  // The time limit turns a rival that waits for the mutex into a failed expectation instead of a
  // test that hangs.
  const bool settled_early = direct.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The repeat runs on the thread that holds the mutex, so if it had to wait for it, nothing could
  // ever release it. It is tried only once the rival has shown that an answer gets through.
  const bool repeat_ok =
      settled_early &&
      call("deliver_permission_decision", decision_args("tu1", "r-tu1", "deny")).ok;
  // Must come before the futures are waited for, because the first answer cannot finish without
  // the mutex. Scope exit would be too late: the futures were declared after the lock, so they are
  // destroyed first, and their destructors wait for the calls.
  hold.unlock();
  EXPECT_TRUE(settled_early) << "the racing answer waited on the first one's settling";
  EXPECT_TRUE(repeat_ok) << "a repeat while the first settles is a no-op, not a missing owner";
  EXPECT_TRUE(direct.get().ok);
  EXPECT_TRUE(first.get().ok);
  EXPECT_EQ(tap->lines().size(), 1u);
}

TEST_F(InputCommandsTest, ARecoveryRestartTakesNoSessionIdThatLeavesItsFolder) {
  // Points the application's data folder into the fixture's temporary folder, so that the file
  // check below looks at this test's own data.
  qb::test::ScopedEnv data("QUILLBARK_LOCAL_DATA_OVERRIDE", (dir_ / "data").string());
  gate_->engine_enabled.store(false);
  ASSERT_TRUE(call("agent_send_message",
                   R"({"sessionId":"../escape","input":{"kind":"userText","text":"again",)"
                   R"("recoveryAgentId":"codex","recoveryProjectPath":"/tmp/one",)"
                   R"("recoveryProjectId":"p1"}})")
                  .ok)
      << "a failed restart is reported on the chat's events, not as the send's error";
  // Seen from a folder directly below logs, "../escape.log" resolves to logs/escape.log, which is
  // the file looked for here. The next check makes sure that no session was registered under that
  // id either.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "Quillbark" / "logs" / "escape.log"));
  EXPECT_EQ(agents_->sessions->find("../escape"), nullptr);
}

TEST_F(InputCommandsTest, ADecisionForAnAcpRequestWakesItsParkedResponder) {
  // The returned tap is dropped at once, which closes the reading end: this answer travels through
  // the one-shot channel and not through standard input.
  add_session("acp", {.agent = "gemini"});
  auto [sender, receiver] = rt::OneShot<std::uint8_t>::make();
  // The sender is parked under the id that the decision names in both of its id fields. raise()
  // gives the prompt the request id "r-acp-perm-1", and that difference must not keep the answer
  // from its responder.
  park_acp_permission(*agents_, "acp-perm-1", "acp", std::move(sender));
  raise("acp-perm-1", "acp", false);
  ASSERT_TRUE(
      call("deliver_permission_decision", decision_args("acp-perm-1", "acp-perm-1", "allow_always"))
          .ok);
  auto got = rt::block_on(receiver.wait());
  ASSERT_TRUE(got);
  // The channel carries the decision as a bare byte, so the enum is cast to compare. AllowAlways
  // has to arrive as itself and not be reduced to a plain allow.
  EXPECT_EQ(*got, static_cast<std::uint8_t>(AcpDecision::AllowAlways));
}

TEST_F(InputCommandsTest, AnAnswerCarriesTheChosenLabelsAsOneTextPerQuestion) {
  auto tap = add_session("s1");
  raise("q1", "s1", false, true);
  const std::string answer =
      R"({"projectId":"p1","toolUseId":"q1","requestId":"r-q1","updatedInput":{"questions":[)"
      R"({"question":"Colours?","header":"C","options":[{"label":"Red"},{"label":"Blue"}]}],)"
      R"("answers":{"Colours?":["Red","Blue"]}}})";
  // The refusal must leave the question pending, because the same prompt is answered normally
  // right after it.
  EXPECT_EQ(error_of("deliver_ask_user_answer",
                     R"({"projectId":"p1","toolUseId":"q1","requestId":"r-q1","updatedInput":{},)"
                     R"("autoAnswer":true})"),
            "auto answer refused: only a shell GSD stage question can be answered automatically");
  // The first call delivers and the second finds the question settled. Both succeed, yet only one
  // line may reach the agent.
  ASSERT_TRUE(call("deliver_ask_user_answer", answer).ok);
  ASSERT_TRUE(call("deliver_ask_user_answer", answer).ok);
  auto lines = tap->lines();
  ASSERT_EQ(lines.size(), 1u);
  // The answers go in as an array per question and come out as one string, joined by a comma
  // without a blank: ["Red","Blue"] becomes "Red,Blue".
  const auto& inner = lines[0].as_object().at("response").as_object().at("response").as_object();
  EXPECT_EQ(inner.at("updatedInput").as_object().at("answers").as_object().at("Colours?"),
            "Red,Blue");
}

TEST_F(InputCommandsTest, ShellRequestsAreCheckedAndTakenOnce) {
  auto tap = add_session("s1", {.shell = true});
  add_session("s2", {.shell = true});
  raise("tu1", "s1", true);
  auto send = [&](std::string_view session, std::string_view request, std::string_view word) {
    return fmt::format(
        R"({{"sessionId":"{}","input":{{"kind":"permissionDecision","toolUseId":"tu1","requestId":"{}","decision":"{}","message":"ignored"}}}})",
        session, request, word);
  };
  // The three refusals that follow all concern the same request, and none may use it up. The
  // concurrent answers at the end succeed only if it is still there.
  EXPECT_EQ(error_of("agent_send_message", send("s1", "r-tu1", "allow_always")),
            "allow_always is not available in a shell session: Quillbark stores no permission "
            "rules");
  EXPECT_EQ(error_of("agent_send_message", send("s1", "other", "deny")),
            "request id does not match the pending request tu1; it stays pending");
  remove_pending_prompt(agents_->prompts, "tu1");  // so the wrong session id is not corrected
  EXPECT_EQ(error_of("agent_send_message", send("s2", "r-tu1", "deny")),
            "request tu1 belongs to another session; it stays pending");
  // The tap is read here so that a line written by a refused answer cannot be mistaken for the
  // delivery below.
  EXPECT_TRUE(tap->lines().empty());

  // Two answers at once: one reaches the agent, the other is refused.
  auto first = std::async(std::launch::async,
                          [&] { return call("agent_send_message", send("s1", "r-tu1", "deny")); });
  auto second = std::async(std::launch::async,
                           [&] { return call("agent_send_message", send("s1", "r-tu1", "deny")); });
  // Either call may win, so the checks do not name one: exactly one must succeed, and the refusal
  // is read from whichever failed.
  const auto a = first.get();
  const auto b = second.get();
  EXPECT_NE(a.ok, b.ok);
  EXPECT_EQ(json::parse(a.ok ? b.json : a.json)->as_string(),
            "no pending request tu1 (unknown or already answered)");
  auto lines = tap->lines();
  ASSERT_EQ(lines.size(), 1u);
  // The "ignored" message sent with the decision is not passed on. A shell session gets this fixed
  // text, which also differs from the "User denied via Quillbark." of the other sessions.
  EXPECT_EQ(
      lines[0].as_object().at("response").as_object().at("response").as_object().at("message"),
      "Denied by user.");
}

TEST_F(InputCommandsTest, HopActionsSettleOnlyWithTheirLiveOccurrence) {
  // Seven earlier raises use up occurrences 1 to 7, so the action under test is number 8 and
  // "hop-occ-7" is a well-formed but outdated answer.
  for (int i = 0; i < 7; ++i) (void)raise_hop_action(agents_->prompts, "p1", std::nullopt, {});
  const auto action = raise_hop_action(agents_->prompts, "p1", "c1", events::AgentEvent{});
  ASSERT_EQ(action.occurrence, 8u);
  EXPECT_EQ(error_of("deliver_permission_decision", decision_args(action.id, "hop-occ-7", "allow")),
            fmt::format("answer for hop action {} names hop occurrence Some(7), but the live one "
                        "is 8 (request hop-occ-7, project p1)",
                        action.id));
  // With no digits after the prefix there is no occurrence to compare, and the refusal says None
  // where the case above says Some(7).
  EXPECT_EQ(error_of("deliver_permission_decision", decision_args(action.id, "hop-occ-", "allow")),
            fmt::format("answer for hop action {} names hop occurrence None, but the live one is "
                        "8 (request hop-occ-, project p1)",
                        action.id));
  // After both refusals the action must still be listed, or the user could no longer answer it.
  EXPECT_NE(call("list_pending_permission_gates", R"({"projectId":"p1"})").json.find(action.id),
            std::string::npos);
  // Matching is lenient in form but strict in number: "+8" reads as 8, and " Approve " is accepted
  // despite its blanks and its capital letter.
  ASSERT_TRUE(
      call("deliver_permission_decision", decision_args(action.id, "hop-occ-+8", " Approve ")).ok);
  // Approval moves c1 from blocked to up-next, and its blocked reason and source are gone from the
  // stored card.
  EXPECT_NE(board("p1").find(R"({"status":"up-next","id":"c1"})"), std::string::npos)
      << board("p1");
  // The action is already settled, so the opposite decision succeeds as a no-op.
  ASSERT_TRUE(
      call("deliver_permission_decision", decision_args(action.id, "hop-occ-8", "deny")).ok);
  EXPECT_EQ(call("list_pending_permission_gates", R"({"projectId":"p1"})").json.find(action.id),
            std::string::npos);
  // The number is 2^64, one more than an unsigned 64-bit value can hold; it must give no
  // occurrence and not wrap to 0. A negative number gives none either.
  EXPECT_EQ(offered_hop_occurrence("hop-occ-18446744073709551616"), std::nullopt);
  EXPECT_EQ(offered_hop_occurrence("hop-occ--1"), std::nullopt);
}

TEST_F(InputCommandsTest, GatesListOnlyLivePromptsInOpeningOrder) {
  // "b" is raised before "a" so that the order of raising and the order of ids disagree. "orphan"
  // loses its pending prompt but keeps its gate, which is the case the list has to leave out.
  add_session("s1");
  raise("b", "s1", false);
  raise("a", "s1", false);
  raise("other", "s1", false, false, "p2");
  raise("no-project", "s1", false, false, std::nullopt);
  raise("orphan", "s1", false);
  remove_pending_prompt(agents_->prompts, "orphan");
  {
    std::lock_guard lock(agents_->prompts.gates_mutex);
    for (auto& [id, gate] : agents_->prompts.gates) gate.opened_at_ms = id == "other" ? 5 : 7;
  }
  auto rows = json::parse(call("list_pending_permission_gates", R"({"projectId":"p1"})").json);
  ASSERT_TRUE(rows);
  std::vector<std::string> ids;
  for (const auto& row : rows->as_array())
    ids.emplace_back(row.as_object().at("toolUseId").as_string());
  // Both gates opened at 7, so the tie is broken by id. The project filter removes "other" as well
  // as the gate without a project.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  const auto& first = rows->as_array()[0].as_object();
  EXPECT_EQ(first.at("sessionId"), "s1");
  EXPECT_EQ(first.at("openedAtMs"), 7);
  EXPECT_EQ(first.at("event").as_object().at("type"), "permissionRequest");
  auto all = json::parse(call("list_pending_permission_gates", "{}").json);
  // Without a filter, four of the five gates remain: "other", "a", "b" and "no-project". "other"
  // leads because its time was set to 5, set by hand so that the clock plays no part.
  EXPECT_EQ(all->as_array().size(), 4u);
  EXPECT_EQ(all->as_array()[0].as_object().at("toolUseId"), "other");

  // Settling tells the front end once per project whose gates changed.
  auto sink = std::make_shared<qb::test::RecordingEventSink>();
  events::attach_sink(sink);
  set_gates_changed_notifier(agents_->prompts, emit_pending_gates_settled);
  // This settles gates in p1, in p2 and in no project at all. p1 has several but is announced
  // once, and the gate without a project announces nothing. The sink is attached before this and
  // detached before the later call, so it records only these events.
  settle_session_prompts(agents_->prompts, "s1");
  events::detach_sink(sink.get());
  const std::vector<std::pair<std::string, std::string>> expected{
      {"quillbark://pending-gates-changed", R"({"projectId":"p1"})"},
      {"quillbark://pending-gates-changed", R"({"projectId":"p2"})"}};
  EXPECT_EQ(sink->snapshot(), expected);
  EXPECT_TRUE(call("deliver_permission_decision", decision_args("a", "r-a", "deny")).ok)
      << "a late answer to a prompt its session settled is a no-op";
}

TEST_F(InputCommandsTest, MessagesAreRefusedWithTheirCodes) {
  // Each session is set up to meet a different refusal, and the text differs with the program, the
  // shell flag and the state of the turn.
  add_session("card", {.bound_card_id = "c2"});
  add_session("chat", {.agent = "codex", .shell = true});
  add_session("muse", {.agent = "muse"});
  add_session("droid", {.agent = "droid"});
  auto text = [](std::string_view id) {
    return fmt::format(R"({{"sessionId":"{}","input":{{"kind":"userText","text":"hi"}}}})", id);
  };
  EXPECT_EQ(error_of("agent_send_message", text("never")),
            "quillbark:session-ended: the session of this chat has ended, so the message was not "
            "sent to it; send it again to continue in a new session");
  // An answer to an unknown session gets a plain text without a code, unlike the typed message
  // above, which is offered a new session.
  EXPECT_EQ(error_of("agent_send_message",
                     R"({"sessionId":"never","input":{"kind":"askUserAnswer","toolUseId":"x",)"
                     R"("requestId":"y","updatedInput":{}}})"),
            "session never not found");
  EXPECT_TRUE(error_of("agent_send_message", text("muse")).starts_with("Muse Code answers one"));
  EXPECT_EQ(error_of("agent_send_message", text("droid")),
            "agent 'droid' is not wired for userText (claude=live stdin; codex/gemini=resume "
            "re-spawn; muse=turn-one echo only)");

  // The engine is on: an idle shell chat is retired, and stays so.
  const std::string retired =
      "quillbark:session-retired: this chat was started in the other mode and has ended; send "
      "the message again to continue it in a fresh session";
  EXPECT_EQ(error_of("agent_send_message", text("chat")), retired);
  EXPECT_EQ(error_of("agent_send_message", text("chat")), retired);

  // With the engine off, the card's role session is refused, although its agent does take live
  // messages.
  gate_->engine_enabled.store(false);
  EXPECT_EQ(error_of("agent_send_message", text("card")),
            "quillbark:engine-off: the orchestration engine is off (shell mode)");
  // A one-shot program still in its turn takes no follow-up.
  add_session("gemini", {.agent = "gemini", .shell = true});
  EXPECT_EQ(error_of("agent_send_message", text("gemini")),
            "quillbark:turn-in-flight: a turn is still running on this session, retry when it "
            "finishes");
  // A role turn whose own first message is not yet written takes no text
  // ahead of it, and keeps its first-send mark.
  gate_->engine_enabled.store(true);
  auto starting = add_session("starting", {.bound_card_id = "c2"});
  // The reference stays valid because the registry keeps the entry alive. Both marks are set by
  // hand to stand for a turn whose opening prompt is still to be written.
  auto& starting_entry = *agents_->sessions->find("starting");
  starting_entry.initial_prompt_unwritten.store(true);
  starting_entry.first_prompt_pending->store(true);
  EXPECT_EQ(error_of("agent_send_message", text("starting")),
            "quillbark:turn-in-flight: a turn is still running on this session, retry when it "
            "finishes");
  EXPECT_TRUE(starting->lines().empty());
  EXPECT_TRUE(starting_entry.first_prompt_pending->load());
  gate_->engine_enabled.store(false);
  // A shell chat of a program that takes text only is sent no pictures.
  add_session("cursor", {.agent = "cursor", .shell = true});
  // Marking the turn as ended gets this send past the turn-in-flight refusal that the gemini
  // session met, so that the picture is what is refused.
  agents_->sessions->find("cursor")->turn_ended.store(true);
  EXPECT_EQ(error_of("agent_send_message",
                     R"({"sessionId":"cursor","input":{"kind":"userText","text":"hi",)"
                     R"("images":[{"mediaType":"image/png","data":"iVBORw0KGgo="}]}})"),
            "quillbark:shell-attachments-unsupported: cursor shell chat takes text only");

  // Project ids are compared exactly, so "P1" is not p1, and p2 has no session in this test.
  EXPECT_EQ(call("project_has_live_session", R"({"projectId":"p1"})").json, "true");
  EXPECT_EQ(call("project_has_live_session", R"({"projectId":"P1"})").json, "false");
  EXPECT_EQ(call("project_has_live_session", R"({"projectId":"p2"})").json, "false");
}

TEST(UserSendReason, ComesFromTheRefusalsCodeNotItsWords) {
  // The last case has no code, and its text merely begins like a coded refusal: it must come out
  // as "other". A failed checkpoint has no reason of its own and gives "quillbark".
  const std::pair<DeliveryError, std::string_view> cases[] = {
      {{"a turn is still running", false, ErrorCode::TurnInFlight}, "turn-in-flight"},
      {{"ended", false, ErrorCode::SessionEnded}, "session-ended"},
      {{"retired", false, ErrorCode::SessionRetired}, "session-retired"},
      {{"off", false, ErrorCode::EngineOff}, "engine-off"},
      {{"no restore point", false, ErrorCode::CheckpointFailed}, "quillbark"},
      {{"quillbark:turn-in-flight: typed by hand", false}, "other"},
  };
  for (const auto& [error, reason] : cases)
    EXPECT_EQ(user_send_reason(error), reason) << error.text;
}

// A message starts a turn: without its restore point it never reaches the
// agent, and the session stays free for the next message.
TEST_F(InputCommandsTest, AMessageIsWrittenOnlyAfterItsCheckpoint) {
  qb::test::TempDir data;
  qb::test::ScopedEnv data_override("QUILLBARK_LOCAL_DATA_OVERRIDE", data.path().string());
  auto tap = add_session("live");
  auto entry = agents_->sessions->find("live");
  // This folder is never created, so no restore point can be made. The entry is shared with the
  // registry, so changing it here changes what the command sees.
  entry->project_path = dir_ / "gone";
  const std::string text = R"({"sessionId":"live","input":{"kind":"userText","text":"hi"}})";
  const std::string blocked =
      "quillbark:checkpoint-failed:" +
      time_machine::checkpoint_blocked_text("The project folder does not exist.");
  EXPECT_EQ(error_of("agent_send_message", text), blocked);
  // If the first refusal had left the turn open, this send would be refused as a turn in flight
  // and not with the same checkpoint text.
  EXPECT_EQ(error_of("agent_send_message", text), blocked) << "the session is left free";
  EXPECT_TRUE(tap->lines().empty());

  qb::test::GitRepo repo;
  repo.write("a.txt", "a");
  repo.commit_all("start");
  entry->project_path = repo.root();
  EXPECT_TRUE(call("agent_send_message", text).ok);
  EXPECT_EQ(tap->lines().size(), 1u);
  // The only ref is number 1 of p1, so the two refused sends left no checkpoint behind.
  EXPECT_EQ(repo.git({"for-each-ref", "--format=%(refname)", "refs/quillbark/"}),
            "refs/quillbark/checkpoints/p1/1");
}

}  // namespace
}  // namespace qb::agents
