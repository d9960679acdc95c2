// start_agent_session and cancel_session through the real command table, with
// real child processes standing in for the agent program, real folders and
// the real session log.

#include "agents/session_start.h"
#include "gsd/chain/chain_session_observer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agents/agent_state.h"
#include "agents/live_sessions.h"
#include "agents/session_observer.h"
#include "commands/areas.h"
#include "core/agent_ids/agent_flags.h"
#include "core/command/table.h"
#include "core/engine/engine_gate.h"
#include "core/role_id/seat_fit.h"
#include "db/migrate.h"
#include "db/pool_registry.h"
#include "gsd/chain/registry.h"
#include "history/checkpoint/checkpoint_before_turn.h"
#include "platform/data_dirs.h"
#include "support/channel_shell.h"
#include "support/command_call.h"
#include "support/git_repo.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"
#include "pipeline/pipeline_services.h"
#include "pipeline/snapshot_store.h"
#include "pipeline/turn_end.h"
#include "agents/session_commands.h"
#include "support/log_capture.h"

namespace qb::agents {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qb::test::Answer;

// Checks the 8-4-4-4-12 layout: 32 hex digits and four hyphens make 36 characters, with the
// hyphens at 8, 13, 18 and 23. In a version 4 id the character at 14 is the version, '4', and the
// one at 19 holds the variant, one of 8, 9, a or b. Upper-case digits are refused.
bool is_uuid_v4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(c)) {
      return false;
    }
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

std::string base64_of(std::string_view text) {
  // Base64 takes 4 characters for each 3 bytes begun, and EVP_EncodeBlock adds a NUL. For 5 bytes
  // that is 4 * ((5 + 2) / 3) + 1 = 9; the call returns 8, the length without the NUL, and resize
  // drops the rest.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Escapes quotes and backslashes and nothing else, so the text must hold no control characters
// such as a newline. Other bytes, UTF-8 included, pass unchanged.
std::string json_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Holds the first session whose processes are gone between the end of its
// turn and its end, until released.
class HoldFirstProcessesGone : public SessionObserver {
 public:
  // The exchange lets a single caller through: the first session blocks here until release, and
  // later ones return at once. That keeps set_value to one call, as a second on the same promise
  // would throw.
  void on_processes_gone(std::string_view) override {
    if (held_.exchange(true)) return;
    reached_.set_value();
    released_.wait();
  }
  // Ready once a session is held.
  std::future<void> reached() { return reached_.get_future(); }
  // May be called twice, because the test releases in its normal course and a scope guard does so
  // again. The flag keeps the second call away from the promise, which would throw.
  void release() {
    if (!releasing_.exchange(true)) release_.set_value();
  }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> releasing_{false};
  std::promise<void> reached_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// Runs the start and cancel commands through table_ against a fake agent program. The hooks on
// sessions_ redirect the program lookup, the credentials and the folders, and data_ moves the log
// folder into the test's own. Tests then look at three places: the command's answer, the messages
// shell_ recorded for a channel, and sessions_, which the commands share through agents_.
class SessionStartTest : public ::testing::Test {
 protected:
  SessionStartTest() {
    shell_->managed.put(gate_);
    shell_->managed.put(agents_);
    commands::register_agents_commands(table_);
    // An agent that echoes its input: a session on it stays live until cancelled.
    fake_agent_ = dir_ / "echo-agent";
    // The stream is a temporary, closed at the end of this statement, so the script is complete
    // before it is made executable. exec replaces the shell with cat, so the program that echoes
    // keeps the pid the script was started with.
    std::ofstream(fake_agent_) << "#!/bin/sh\nexec cat\n";
    fs::permissions(fake_agent_, fs::perms::owner_all);
    cli_tools::ProgramSearch search = cli_tools::process_program_search();
    // The earlier lookup is copied before search.env is replaced; the new one answers for one name
    // and passes the rest on.
    auto inner = search.env;
    auto program = fake_agent_.string();
    search.env = [inner, program](std::string_view name) -> std::optional<std::string> {
      if (name == "QUILLBARK_FAKE_AGENT") return program;
      return inner(name);
    };
    search.etc_dir = dir_ / "no-etc";
    sessions_->hooks.launch.search = search;
    // Answers that no credential is stored, so the outcome does not depend on the machine.
    sessions_->hooks.launch.env.read_credential =
        [](std::string_view) -> Result<std::optional<std::string>> { return std::nullopt; };
    sessions_->hooks.launch.sessions_root = dir_ / "sessions";
    // The turn home may not live below the system's temporary folder.
    sessions_->hooks.codex_home.temp_dir = dir_ / "tmp";
    sessions_->hooks.codex_home.user_home = dir_ / "home";
    fs::create_directories(dir_ / "home" / ".codex");
    std::ofstream(dir_ / "home" / ".codex" / "auth.json") << R"({"OPENAI_API_KEY":"sk-test"})";
    fs::create_directories(project_);
  }

  // agent is quoted here, while opts is spliced in as raw JSON, which lets tests send an array or
  // a faulty object. The channel number goes in as "__CHANNEL__:1" and is the key under which
  // shell_ lists the messages.
  Answer start(std::string_view agent, std::string_view opts, std::uint64_t channel = 1) {
    return qb::test::call_command(table_, shell_, "start_agent_session",
                              "{\"agentId\":" + json_text(agent) +
                                  ",\"opts\":" + std::string(opts) +
                                  ",\"onEvent\":\"__CHANNEL__:" + std::to_string(channel) + "\"}");
  }

  // extra is pasted in before the closing brace, so it must begin with a comma: ,"readonly":true
  // gives {"projectPath":"...","readonly":true}.
  std::string project_opts(std::string_view extra = {}) const {
    return "{\"projectPath\":" + json_text(project_.string()) + std::string(extra) + "}";
  }

  fs::path logs_dir() const {
    auto data = platform::local_data_dir();
    EXPECT_TRUE(data);
    return *data / "logs" / "sessions";
  }
  // The folder is tested first because a directory_iterator throws on a missing one; before the
  // first log the count is 0.
  std::size_t log_count() const {
    if (!fs::exists(logs_dir())) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(logs_dir()), {}));
  }

  std::string session_id_of(const Answer& a) {
    auto value = json::parse(a.json);
    EXPECT_TRUE(value && value->is_object()) << a.json;
    return std::string(value->as_object().at("sessionId").as_string());
  }

  qb::test::TempDir dir_;
  // Set before the runtime and the managed objects are built and destroyed after them, so the
  // override covers their whole life.
  qb::test::ScopedEnv data_{"QUILLBARK_LOCAL_DATA_OVERRIDE", (dir_ / "data").string()};
  fs::path project_ = dir_ / "project";
  fs::path fake_agent_;
  rt::Runtime rt_{2};
  std::shared_ptr<EngineGate> gate_ = std::make_shared<EngineGate>();
  std::shared_ptr<AgentState> agents_ = std::make_shared<AgentState>();
  // The very object the commands work on, taken from agents_, which therefore has to be declared
  // first.
  std::shared_ptr<LiveSessions> sessions_ = agents_->sessions;
  std::shared_ptr<qb::test::ChannelShell> shell_ = std::make_shared<qb::test::ChannelShell>();
  cmd::CommandTable table_;
};

TEST_F(SessionStartTest, RefusalsKeepTheirWordsAndGiveThePermitBack) {
  struct Case {
    const char* name;
    bool engine_on;
    const char* agent;
    std::string extra;
    std::string text;
  };
  // The engine flag is part of each case: a role is refused while it is off, so the Copilot roles
  // run with it on to reach their own refusal.
  const std::vector<Case> cases = {
      {"a role while the engine is off", false, "claude", R"(,"roleId":"coder")",
       "quillbark:engine-off: a role-bearing session cannot start while the orchestration engine "
       "is off (shell mode)"},
      {"an agent the build does not know", true, "nonesuch", "",
       "agent 'nonesuch' is not wired (supported: claude, codex, gemini, cursor, droid, copilot, "
       "muse, anthropic-compat, openai-compat)"},
      {"a Codex chat", false, "codex", R"(,"initialPrompt":"draw a cat")",
       "In this beta, Codex makes images only. Choose Claude Code for chats and seats."},
      {"a checkpoint that cannot be made", false, "gemini", R"(,"initialPrompt":"hello")",
       "quillbark:checkpoint-failed:" + time_machine::checkpoint_blocked_text(
                                            "This chat is not linked to a Quillbark project.")},
      {"an OpenAI-compatible seat without a provider", true, "openai-compat", "",
       "openai-compat session requires a providerId"},
      {"an Anthropic-compatible seat on an unknown provider", true, "anthropic-compat",
       R"(,"providerId":"nope")", "unknown provider profile 'nope'"},
      {"a read-only role on Copilot", true, "copilot", R"(,"roleId":"reviewer")",
       read_only_seat_refusal("copilot", RoleId::reviewer())->message},
      {"a Coder on Copilot asked to stay read-only", true, "copilot",
       R"(,"roleId":"coder","readonly":true)",
       "A read-only role cannot run on GitHub Copilot yet, because Copilot does not let "
       "Quillbark stop it from editing your files. Seat this role on " +
           recommended_agent_list() + " or keep Copilot for the Coder."},
  };
  std::uint64_t channel = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gate_->engine_enabled.store(c.engine_on);
    const std::size_t logs_before = log_count();
    Answer a = start(c.agent, project_opts(c.extra), ++channel);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, json_text(c.text));
    // Refused before its program ran, a start leaves no log behind.
    EXPECT_EQ(log_count(), logs_before);
    // The end carries a reason and no sessionId, unlike the end of a session that ran. The channel
    // gets this one message and nothing before it.
    EXPECT_EQ(shell_->messages(channel),
              std::vector<std::string>{R"({"sessionEnd":{"reason":"failed"}})"});
    EXPECT_EQ(sessions_->start_permits.available(), kSessionStartPermits);
    EXPECT_TRUE(sessions_->ids().empty());
  }
}

// The folder becomes the program's working folder: cut at a NUL it would be
// another folder, so the start is refused before anything is written.
TEST_F(SessionStartTest, AFolderHoldingANulIsRefused) {
  gate_->engine_enabled.store(false);
  const std::size_t logs_before = log_count();
  Answer a = start("gemini", R"({"projectPath":")" + project_.string() +
                                 R"(\u0000/elsewhere","initialPrompt":"hello"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, json_text("refused path '" + project_.string() +
                              "\\0/elsewhere': a path cannot hold a NUL character"));
  EXPECT_EQ(log_count(), logs_before);
  EXPECT_TRUE(sessions_->ids().empty());
}

TEST_F(SessionStartTest, OptionsDecodeAsAnObjectOrAnArray) {
  const std::string not_wired = "\"agent 'nonesuch' is not wired";
  const std::string path = json_text(project_.string());
  std::string twenty_nulls;
  // Each round adds five characters, so the cut to 19 * 5 below leaves 19 nulls. With the path in
  // front that makes 20 elements, one more than the struct has.
  for (int i = 0; i < 20; ++i) twenty_nulls += ",null";
  struct Case {
    std::string opts;
    std::string answer_part;  // what the refusal text holds
  };
  // nonesuch is refused after the options are decoded, so the "not wired" text proves that
  // decoding went well. An object may hold unknown keys and a null readonly, but not a null
  // isDesignerCheckTurn. An array may stop early: four elements are accepted, three are refused.
  const std::vector<Case> cases = {
      {project_opts(), not_wired},
      {project_opts(R"(,"readonly":null,"notAnOption":[1,2])"), not_wired},
      {"[" + path + ",null,null,null]", not_wired},
      {"[" + path + ",null,null,null,\"p1\",null,null,null,null,null,null,null,false]", not_wired},
      {"{}", "invalid args `opts` for command `start_agent_session`: missing field `projectPath`"},
      {project_opts(R"(,"isDesignerCheckTurn":null)"), "invalid type: null, expected a boolean"},
      {"{\"projectPath\":" + path + ",\"projectPath\":" + path + "}",
       "duplicate field `projectPath`"},
      {"[" + path + ",null,null]",
       "invalid length 3, expected struct SessionOptsPayload with 19 elements"},
      {"[" + path + twenty_nulls.substr(0, 19 * 5) + "]", "invalid length 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts);
    Answer a = start("nonesuch", c.opts);
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.json.find(c.answer_part), std::string::npos) << a.json;
  }
}

TEST_F(SessionStartTest, StartsAreSpacedAndAtMostThreeLiveSessionsHoldPermits) {
  const auto started_at = std::chrono::steady_clock::now();
  std::vector<std::string> ids;
  for (std::uint64_t channel = 1; channel <= 3; ++channel) {
    Answer a = start("claude", project_opts(R"(,"roleId":"coder")"), channel);
    ASSERT_TRUE(a.ok) << a.json;
    ids.push_back(session_id_of(a));
    EXPECT_TRUE(is_uuid_v4(ids.back())) << ids.back();
    EXPECT_EQ(a.json, "{\"sessionId\":\"" + ids.back() + "\",\"agentId\":\"claude\"}");
  }
  // Each start stores the moment of its own check: the third checks as the
  // second wakes, so three starts take one spacing.
  EXPECT_GE(std::chrono::steady_clock::now() - started_at, kSessionStartSpacing);
  EXPECT_EQ(sessions_->start_permits.available(), 0u);
  EXPECT_EQ(sessions_->ids().size(), 3u);

  // The echoing agent sends the initialize handshake back: it reaches the channel.
  EXPECT_TRUE(shell_->wait_for(
      1, [](const auto& messages) { return !messages.empty(); }, 10s));
  pid_t first_pid = 0;
  {
    // Holding an entry holds its permit: keep it only for the look.
    const auto first = sessions_->find(ids[0]);
    ASSERT_NE(first, nullptr);
    first_pid = first->pid;
  }
  EXPECT_GT(first_pid, 0);

  // call_command waits for its answer, and this start cannot answer until a permit is free. It is
  // dispatched with a sink of its own instead, and the reply is collected after the cancel.
  auto sink = std::make_shared<qb::test::OneReplySink>();
  auto fourth = json::parse_document(
      "{\"agentId\":\"claude\",\"opts\":" + project_opts(R"(,"roleId":"coder")") +
      ",\"onEvent\":\"__CHANNEL__:4\"}");
  ASSERT_TRUE(fourth);
  ASSERT_TRUE(table_.dispatch(
      cmd::Invocation{cmd::Message{"start_agent_session", std::move(*fourth), shell_},
                      cmd::Reply(sink, "start_agent_session"),
                      {}}));
  EXPECT_EQ(sessions_->ids().size(), 3u) << "a fourth session started without a permit";

  // Ending the first session frees its permit for the waiting start, whose answer then arrives at
  // the sink.
  Answer cancelled = qb::test::call_command(table_, shell_, "cancel_session",
                                        "{\"sessionId\":" + json_text(ids[0]) + "}");
  EXPECT_TRUE(cancelled.ok) << cancelled.json;
  EXPECT_EQ(cancelled.json, "null");
  EXPECT_EQ(sessions_->find(ids[0]), nullptr);
  auto fourth_answer = sink->wait();
  ASSERT_TRUE(fourth_answer);
  EXPECT_TRUE(fourth_answer->ok) << fourth_answer->json;
  // The fourth session takes the first one's place in ids, so the loop below cancels the three
  // that are still live.
  ids[0] = session_id_of(*fourth_answer);

  for (const auto& id : ids) {
    Answer a = qb::test::call_command(table_, shell_, "cancel_session",
                                  "{\"sessionId\":" + json_text(id) + "}");
    EXPECT_TRUE(a.ok) << a.json;
  }
  EXPECT_TRUE(sessions_->ids().empty());
  EXPECT_EQ(sessions_->start_permits.available(), kSessionStartPermits);
  // The agent's pid also names its process group, and nothing of that group may be left.
  EXPECT_TRUE(qb::test::process_group_gone(first_pid));

  // The spawn record of the first session, in its own log.
  std::ifstream log(logs_dir() / (ids[1] + ".log"));
  // ids[1] is the second start; ids[0] was overwritten above. The log's first line must be the
  // spawn record, which gives the program by its plain name and not by the fake agent's path.
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  auto record = json::parse(line);
  ASSERT_TRUE(record && record->is_object()) << line;
  const auto& o = record->as_object();
  EXPECT_EQ(o.at("subtype").as_string(), "spawn");
  EXPECT_EQ(o.at("session_id").as_string(), ids[1]);
  EXPECT_EQ(o.at("agent").as_string(), "claude");
  EXPECT_EQ(o.at("program").as_string(), "claude");
  EXPECT_EQ(o.at("role").as_string(), "coder");
  EXPECT_TRUE(o.at("project_id").is_null());
  EXPECT_EQ(o.at("cwd").as_string(), project_.string());
  ASSERT_TRUE(o.at("argv").is_array());
  EXPECT_EQ(o.at("argv").as_array().front().as_string(), "--print");
}

// The engine-mode switch sees a role session's turn as live and retires an
// idle shell chat that does not fit the new mode.
TEST_F(SessionStartTest, TheEngineGateCountsRoleTurnsAndRetiresShellChats) {
  // The role has to start while the gate is still on, since a role is refused with the engine off.
  // The chat starts after the switch and so is a shell chat.
  Answer role = start("claude", project_opts(R"(,"roleId":"coder")"), 1);
  ASSERT_TRUE(role.ok) << role.json;
  gate_->engine_enabled.store(false);
  Answer chat = start("claude", project_opts(), 2);
  ASSERT_TRUE(chat.ok) << chat.json;
  const std::string chat_id = session_id_of(chat);

  auto view = gate_sessions(sessions_);
  auto counted = [](std::shared_ptr<GateSessions> v) -> rt::Task<std::size_t> {
    co_return co_await v->count_live_turns();
  };
  // One and not two: the chat was given no prompt and counts as idle, so retire_idle below returns
  // it and leaves the role session alone.
  EXPECT_EQ(rt::test::run_within(rt_, counted(view)), 1u);
  auto retire = [](std::shared_ptr<GateSessions> v) -> rt::Task<std::vector<std::string>> {
    co_return co_await v->retire_idle(true);
  };
  EXPECT_EQ(rt::test::run_within(rt_, retire(view)), std::vector<std::string>{chat_id});
  EXPECT_TRUE(sessions_->retired(chat_id));
  EXPECT_EQ(sessions_->ids(), std::vector<std::string>{session_id_of(role)});

  Answer a = qb::test::call_command(table_, shell_, "cancel_session",
                                "{\"sessionId\":" + json_text(session_id_of(role)) + "}");
  EXPECT_TRUE(a.ok);
  // The retired chat's reader ends its child and gives its permit back.
  auto take_all = [](std::shared_ptr<LiveSessions> s) -> rt::Task<bool> {
    // The permits are held until the last one is taken. Dropped one by one, a single free permit
    // could satisfy the whole loop and hide one that is still missing.
    std::vector<rt::AsyncSemaphore::Permit> held;
    for (std::size_t i = 0; i < kSessionStartPermits; ++i) {
      auto permit = co_await s->start_permits.acquire();
      if (!permit) co_return false;
      held.push_back(std::move(*permit));
    }
    co_return true;
  };
  EXPECT_TRUE(rt::test::run_within(rt_, take_all(sessions_), 10s));
}

// A read-only Codex role turn (a writable one asks to skip permission checks,
// which this build refuses) takes its prompt on standard input, in its own
// turn home; when the agent's output ends, so does the session.
TEST_F(SessionStartTest, ACodexRoleTurnEndsWithItsOutput) {
  Answer a =
      start("codex",
            project_opts(R"(,"roleId":"coder","readonly":true,"initialPrompt":"draw a cat")"), 5);
  ASSERT_TRUE(a.ok) << a.json;
  const std::string id = session_id_of(a);
  EXPECT_TRUE(shell_->wait_for(
      5,
      [](const auto& messages) {
        for (const auto& m : messages)
          if (m.find("draw a cat") != std::string::npos) return true;
        return false;
      },
      10s))
      << "the prompt the agent echoed never reached the channel";
  auto gone = [](std::shared_ptr<LiveSessions> s, std::string id) -> rt::Task<void> {
    for (;;) {
      // The ticket is taken before the lookup, so a removal that falls between the lookup and the
      // wait still wakes the loop. With the order turned round it could be missed, and the wait
      // would last until the time limit.
      auto ticket = s->removed().ticket();
      if (!s->find(id)) co_return;
      co_await s->removed().wait(ticket);
    }
  };
  rt::test::run_within(rt_, gone(sessions_, id), 10s);
  EXPECT_EQ(sessions_->find(id), nullptr);
  EXPECT_TRUE(fs::exists(*platform::local_data_dir() / "sessions" / id / "codex-home"))
      << "no turn home was composed";
}

// A shell chat on Gemini takes a checkpoint before its turn and records its
// command line with the prompt elided.
TEST_F(SessionStartTest, AGeminiShellChatRecordsItsSpawnWithThePromptElided) {
  gate_->engine_enabled.store(false);
  // The checkpoint taken before the turn is looked for among the git refs, so the project folder
  // is first made a repository with one commit. The projectId below matters too: a Gemini chat
  // without one is refused with checkpoint-failed, as the refusal cases show.
  qb::test::GitRepo repo(project_);
  repo.write("README.md", "a game");
  repo.commit_all("first");
  Answer a = start("gemini", project_opts(R"(,"projectId":"p1","initialPrompt":"secret plan")"), 6);
  ASSERT_TRUE(a.ok) << a.json;
  const std::string id = session_id_of(a);
  std::ifstream log(logs_dir() / (id + ".log"));
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  auto record = json::parse(line);
  ASSERT_TRUE(record && record->is_object()) << line;
  const auto& argv = record->as_object().at("argv").as_array();
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[0].as_string(), "-p");
  // "secret plan" is 11 bytes. The log tells how long the prompt was without quoting it, and the
  // next check makes sure the words appear nowhere else on the line.
  EXPECT_EQ(argv[1].as_string(), "<prompt elided, 11 bytes>");
  EXPECT_EQ(line.find("secret plan"), std::string::npos) << line;
  EXPECT_EQ(record->as_object().at("project_id").as_string(), "p1");
  EXPECT_NE(repo.git({"for-each-ref", "--format=%(refname)"}).find("refs/"), std::string::npos)
      << "no checkpoint before the turn";

  Answer cancelled =
      qb::test::call_command(table_, shell_, "cancel_session", "{\"sessionId\":" + json_text(id) + "}");
  EXPECT_TRUE(cancelled.ok);
  EXPECT_TRUE(sessions_->ids().empty());
}

// However a session ends, the last message on its channel says so, once; a
// program that went without its turn's result first gets an error saying how.
TEST_F(SessionStartTest, EveryEndIsTheLastMessageOfTheSessionsChannel) {
  enum class Ending { KilledFromOutside, Cancelled, ByItself };
  struct Case {
    const char* name;
    const char* agent;
    std::string extra;
    Ending ending;
    std::string error;  // the error event before the end; none when empty
    std::string reason;
  };
  const std::string coder = R"(,"roleId":"coder")";
  // Ends at the colon, so a JSON string must follow. The fake agent sends back what it reads: a
  // prompt that is itself a turn.completed record comes back as the turn's result, while "draw a
  // cat" comes back as no result at all.
  const std::string codex = R"(,"roleId":"coder","readonly":true,"initialPrompt":)";
  const std::vector<Case> cases = {
      {"a program killed from outside", "claude", coder, Ending::KilledFromOutside,
       "The agent program was killed by signal 9 before its turn finished.", "lost"},
      {"a stopped turn", "claude", coder, Ending::Cancelled, "", "stopped"},
      {"a turn that gave its result", "codex",
       codex + json_text(R"({"type":"turn.completed","usage":{}})"), Ending::ByItself, "",
       "finished"},
      {"a program that exited without a result", "codex", codex + R"("draw a cat")",
       Ending::ByItself, "The agent program exited with code 0 before its turn finished.", "lost"},
  };
  auto is_end = [](const std::string& m) { return m.starts_with(R"({"sessionEnd":)"); };
  std::uint64_t channel = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = start(c.agent, project_opts(c.extra), ++channel);
    ASSERT_TRUE(a.ok) << a.json;
    const std::string id = session_id_of(a);
    if (c.ending == Ending::KilledFromOutside) {
      // The echoed handshake shows the program runs and reads.
      ASSERT_TRUE(shell_->wait_for(
          channel, [](const auto& messages) { return !messages.empty(); }, 10s));
      // The entry is held just long enough to copy the pid, because a held entry keeps its permit.
      // The signal goes straight to the process, so the session has to notice the death by itself.
      pid_t pid = 0;
      if (auto entry = sessions_->find(id)) pid = entry->pid;
      ASSERT_GT(pid, 0);
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
    if (c.ending == Ending::Cancelled) {
      Answer cancelled = qb::test::call_command(table_, shell_, "cancel_session",
                                            "{\"sessionId\":" + json_text(id) + "}");
      ASSERT_TRUE(cancelled.ok) << cancelled.json;
      // The cancel answers once the session has ended.
      const auto messages = shell_->messages(channel);
      ASSERT_FALSE(messages.empty());
      EXPECT_TRUE(is_end(messages.back())) << messages.back();
    }
    // A killed program, or one that ends by itself, finishes in its own time, so the test waits
    // for the end to show on the channel. The count afterwards allows exactly one.
    ASSERT_TRUE(shell_->wait_for(
        channel, [&](const auto& messages) { return std::ranges::any_of(messages, is_end); }, 10s));
    const auto messages = shell_->messages(channel);
    EXPECT_EQ(std::ranges::count_if(messages, is_end), 1);
    EXPECT_EQ(messages.back(),
              R"({"sessionEnd":{"sessionId":")" + id + R"(","reason":")" + c.reason + R"("}})");
    std::vector<std::string> errors;
    // Messages that are not JSON objects or have no type are passed over, since echoed text shares
    // the channel with the session's own events.
    for (const auto& m : messages)
      if (auto v = json::parse(m); v && v->is_object() && v->as_object().contains("type") &&
                                   v->as_object().at("type").as_string() == "error")
        errors.emplace_back(v->as_object().at("data").as_object().at("message").as_string());
    if (c.error.empty()) {
      EXPECT_TRUE(errors.empty()) << errors.front();
    } else {
      ASSERT_GE(messages.size(), 2u);
      EXPECT_EQ(errors, std::vector<std::string>{c.error});
      EXPECT_NE(messages[messages.size() - 2].find(c.error), std::string::npos)
          << "the error is not right before the end";
    }
    // The end comes after the session has let go of everything.
    EXPECT_EQ(sessions_->find(id), nullptr);
  }

  // A one-shot program's next turn restarts the session under its id on the
  // same channel: the channel ends once, with the restart, even when the
  // session it replaced finishes ending only after that. (The restart of this
  // read-only program is refused at its launch; its failure ends the chat.)
  auto held = std::make_shared<HoldFirstProcessesGone>();
  // The future is taken before a session can reach the observer. The guard that follows is a
  // shared_ptr because that runs its deleter even for a null pointer, which a unique_ptr would not
  // do.
  auto reached = held->reached();
  // A failed check below still lets the held session go.
  std::shared_ptr<void> let_go(nullptr, [held](void*) { held->release(); });
  auto observers = session_observers_of(shell_->managed);
  ASSERT_TRUE(observers);
  // Added at this point so that the sessions of the cases above could end without being held.
  observers->add(held);
  const std::string done = json_text(R"({"type":"turn.completed","usage":{}})");
  Answer a = start("codex", project_opts(codex + done), ++channel);
  ASSERT_TRUE(a.ok) << a.json;
  const std::string id = session_id_of(a);
  ASSERT_EQ(reached.wait_for(10s), std::future_status::ready);
  // Keeps the replaced session reachable after the restart has taken over its id, so that its end
  // can be waited for below.
  auto replaced = sessions_->find(id);
  ASSERT_NE(replaced, nullptr) << "the first session is still ending";
  const std::string follow_up =
      R"({"sessionId":)" + json_text(id) + R"(,"input":{"kind":"userText","text":)" + done + "}}";
  // The first send is the prompt the session started with; the second restarts it.
  for (int send = 0; send < 2; ++send) {
    Answer sent = qb::test::call_command(table_, shell_, "agent_send_message", follow_up);
    ASSERT_TRUE(sent.ok) << sent.json;
  }
  ASSERT_TRUE(shell_->wait_for(
      channel, [&](const auto& messages) { return std::ranges::any_of(messages, is_end); }, 10s));
  // The restart's end is already on the channel here. Letting the replaced session finish now, and
  // waiting until it has, gives it the chance to add a second end, which the count of 1 rules out.
  held->release();
  rt::test::run_within(rt_, replaced->ended->wait());
  const auto messages = shell_->messages(channel);
  EXPECT_EQ(std::ranges::count_if(messages, is_end), 1);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.back(), R"({"sessionEnd":{"sessionId":")" + id + R"(","reason":"failed"}})")
      << ::testing::PrintToString(messages);
  EXPECT_TRUE(messages[messages.size() - 2].starts_with(R"({"type":"error")"))
      << messages[messages.size() - 2];
  EXPECT_EQ(sessions_->find(id), nullptr);
  EXPECT_EQ(sessions_->start_permits.available(), kSessionStartPermits);
}

TEST_F(SessionStartTest, CancelOfAnUnknownSessionIsNoError) {
  Answer a = qb::test::call_command(table_, shell_, "cancel_session", R"({"sessionId":"nope"})");
  EXPECT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
}

// A custom endpoint's host is looked up before anything starts: a name that
// stands for a blocked address, or for none, refuses the start.
TEST_F(SessionStartTest, ACustomEndpointIsRefusedByWhatItsHostResolvesTo) {
  gate_->engine_enabled.store(true);
  // Replaces the name lookup, so the outcome needs no network. A name it does not know fails with
  // an error whose text ends up in the refusal.
  sessions_->hooks.launch.resolve_host =
      [](const std::string& host) -> Result<std::vector<boost::asio::ip::address>> {
    if (host == "metadata.google.internal")
      return std::vector{boost::asio::ip::make_address("169.254.169.254")};
    // Two addresses are returned and the refusal names the second, so one blocked address among
    // several is enough to refuse the host.
    if (host == "cgnat.example")
      return std::vector{boost::asio::ip::make_address("203.0.113.7"),
                         boost::asio::ip::make_address("100.100.100.200")};
    return std::unexpected(Error(ErrorKind::NotFound, "Name or service not known"));
  };
  struct Case {
    const char* agent;
    const char* seat;
    std::string host;
    std::string text;
  };
  const std::string blocked =
      ", which is in a blocked private / loopback / link-local / metadata range (SSRF \u2014 "
      "Pitfall 7)";
  const std::vector<Case> cases = {
      {"anthropic-compat", R"("providerId":"glm","model":"glm-4.7")", "metadata.google.internal",
       "custom base-URL host 'metadata.google.internal' resolves to 169.254.169.254" + blocked},
      {"openai-compat", R"("providerId":"mistral","model":"codestral-2508")", "cgnat.example",
       "custom base-URL host 'cgnat.example' resolves to 100.100.100.200" + blocked},
      {"openai-compat", R"("providerId":"mistral","model":"codestral-2508")", "nowhere.example",
       "could not resolve custom base-URL host 'nowhere.example': Name or service not known"},
  };
  std::uint64_t channel = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const std::size_t logs_before = log_count();
    Answer a = start(c.agent,
                     project_opts(std::string(",") + c.seat + R"(,"customBaseUrl":"https://)" +
                                  c.host + R"(/v1","customBaseUrlConfirmed":true)"),
                     ++channel);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, json_text(c.text));
    EXPECT_EQ(log_count(), logs_before);
    EXPECT_EQ(shell_->messages(channel),
              std::vector<std::string>{R"({"sessionEnd":{"reason":"failed"}})"});
    EXPECT_EQ(sessions_->start_permits.available(), kSessionStartPermits);
    EXPECT_TRUE(sessions_->ids().empty());
  }
}

// The status line a proxy on 127.0.0.1 answers a request head with.
std::string proxy_status_line(std::uint16_t port, const std::string& head) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Reading gives up after ten seconds without data, so a proxy that stays silent fails the check
  // instead of hanging the test.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // Stays empty when nothing accepts the connection, which is how the test below tells that a port
  // is closed.
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    char c = 0;
    while (got.find("\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got += c;
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

// Claude Code would look a custom host up again itself: it is given a
// tunnel to the addresses judged at the start as its only proxy, unless the
// user has an HTTPS proxy of their own (which looks names up on its side).
TEST_F(SessionStartTest, AnAnthropicSeatReachesACustomHostOnlyThroughATunnelToItsCheckedAddresses) {
  gate_->engine_enabled.store(true);
  sessions_->hooks.launch.resolve_host =
      [](const std::string& host) -> Result<std::vector<boost::asio::ip::address>> {
    if (host == "api.provider.test")
      return std::vector{boost::asio::ip::make_address("203.0.113.7")};
    return std::unexpected(Error(ErrorKind::NotFound, "Name or service not known"));
  };
  sessions_->hooks.launch.read_key = [](std::string_view) -> Result<std::string> {
    return std::string("sk-provider");
  };
  // Says which proxy settings it was given, then echoes like the fixture's agent.
  const fs::path reporter = dir_ / "proxy-reporter";
  // Prints one JSON line listing the variables whose names end in _proxy, in upper or lower case,
  // sorted and with newlines turned to spaces. A single variable therefore reads as its name and
  // value with a space at the end, as in the expected texts. After that the script echoes its
  // input.
  std::ofstream(reporter) << "#!/bin/sh\nprintf '{\"type\":\"proxy_env\",\"seen\":\"'\n"
                             "env | grep -i '_proxy=' | sort | tr '\\n' ' '\nprintf '\"}\\n'\n"
                             "exec cat\n";
  fs::permissions(reporter, fs::perms::owner_all);
  // A changed copy is put back into the hook. Its lookup answers for the fake agent itself before
  // asking the fixture's, so the reporter wins.
  auto search = sessions_->hooks.launch.search;
  ASSERT_TRUE(search);
  auto inner = search->env;
  search->env = [inner,
                 program = reporter.string()](std::string_view name) -> std::optional<std::string> {
    if (name == "QUILLBARK_FAKE_AGENT") return program;
    return inner(name);
  };
  sessions_->hooks.launch.search = search;

  struct Case {
    const char* name;
    std::string base_url;
    std::vector<std::pair<const char*, const char*>> studio_env;
    // What the program sees; "<tunnel>" stands for the tunnel's proxy URL.
    std::string seen;
  };
  // In the first case http_proxy and NO_PROXY must vanish; the latter would send the program
  // around the tunnel. An HTTPS proxy of the user's own is passed on untouched, except where
  // no_proxy covers the host: .provider.test matches api.provider.test, so that proxy would be
  // skipped and the tunnel is used. Without a custom URL there is no tunnel.
  const std::vector<Case> cases = {
      {"a custom host",
       R"(,"customBaseUrl":"https://api.provider.test/v1","customBaseUrlConfirmed":true)",
       {{"http_proxy", "http://proxy.corp.example:3128"}, {"NO_PROXY", "api.provider.test"}},
       "HTTPS_PROXY=<tunnel> "},
      {"a custom host behind the user's proxy",
       R"(,"customBaseUrl":"https://api.provider.test/v1","customBaseUrlConfirmed":true)",
       {{"HTTPS_PROXY", "http://proxy.corp.example:3128"}},
       "HTTPS_PROXY=http://proxy.corp.example:3128 "},
      {"a custom host the user's proxy excepts",
       R"(,"customBaseUrl":"https://api.provider.test/v1","customBaseUrlConfirmed":true)",
       {{"HTTPS_PROXY", "http://proxy.corp.example:3128"},
        {"no_proxy", "localhost, .provider.test"}},
       "HTTPS_PROXY=<tunnel> "},
      {"the profile's own endpoint", "", {}, ""},
  };
  std::uint64_t channel = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The eight names are cleared first, so proxy settings of the machine cannot leak in, and then
    // the case's own are set. The list belongs to one pass, so the next case starts afresh.
    std::vector<std::unique_ptr<qb::test::ScopedEnv>> env;
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"})
      env.push_back(std::make_unique<qb::test::ScopedEnv>(name, std::nullopt));
    for (const auto& [name, value] : c.studio_env)
      env.push_back(std::make_unique<qb::test::ScopedEnv>(name, value));

    Answer a =
        start("anthropic-compat",
              project_opts(R"(,"providerId":"glm","model":"glm-4.7")" + c.base_url), ++channel);
    ASSERT_TRUE(a.ok) << a.json;
    std::string seen;
    ASSERT_TRUE(shell_->wait_for(
        channel,
        [&](const std::vector<std::string>& messages) {
          for (const auto& m : messages) {
            const auto at = m.find("\"seen\":\"");
            if (m.find("proxy_env") == std::string::npos || at == std::string::npos) continue;
            // The mark "seen":" is 8 characters long, so the value starts at at + 8 and runs to
            // the next quote. This holds because the listed values contain no quote.
            seen = m.substr(at + 8, m.find('"', at + 8) - at - 8);
            return true;
          }
          return false;
        },
        10s));
    // A weak pointer, so that the test does not keep the tunnel alive; with a strong one the
    // expired check at the end would fail whatever the session did.
    const std::weak_ptr<net::PinnedTunnel> held = sessions_->find(session_id_of(a))->tunnel;
    std::uint16_t tunnel_port = 0;
    // The strong pointer made here lives until the end of the else branch, so it is gone before
    // the cancel. A case without "<tunnel>" in its expected text must have no tunnel.
    if (const auto tunnel = held.lock(); c.seen.find("<tunnel>") == std::string::npos) {
      EXPECT_EQ(seen, c.seen);
      EXPECT_EQ(tunnel, nullptr);
    } else {
      ASSERT_NE(tunnel, nullptr);
      const std::string url = tunnel->proxy_url();
      EXPECT_EQ(url.find("http://quillbark:"), 0u) << url;
      EXPECT_EQ(seen, "HTTPS_PROXY=" + url + " ");
      // A live tunnel, for its own secret, to nothing but the checked host.
      const std::string other = "CONNECT metadata.google.internal:443 HTTP/1.1\r\n";
      EXPECT_EQ(proxy_status_line(tunnel->port(), other + "\r\n"),
                "HTTP/1.1 407 Proxy Authentication Required");
      // Skips the 7 characters of the URL's scheme and takes what stands before the @, the user
      // and the secret, as Basic credentials. Without them the proxy answers 407; with them it
      // accepts the caller but refuses the host with 403.
      EXPECT_EQ(proxy_status_line(tunnel->port(), other + "Proxy-Authorization: Basic " +
                                                      base64_of(url.substr(7, url.find('@') - 7)) +
                                                      "\r\n\r\n"),
                "HTTP/1.1 403 Forbidden");
      tunnel_port = tunnel->port();
    }
    Answer cancelled = qb::test::call_command(
        table_, shell_, "cancel_session", "{\"sessionId\":" + json_text(session_id_of(a)) + "}");
    EXPECT_TRUE(cancelled.ok) << cancelled.json;
    // The tunnel ends with its session: nothing listens on its port after.
    ASSERT_TRUE(shell_->wait_for(
        channel,
        [](const std::vector<std::string>& messages) {
          return !messages.empty() && messages.back().find("sessionEnd") != std::string::npos;
        },
        10s));
    EXPECT_TRUE(held.expired());
    // Zero marks the cases without a tunnel. For the others an empty status line shows that the
    // port no longer answers.
    if (tunnel_port != 0) {
      EXPECT_EQ(proxy_status_line(tunnel_port, "CONNECT x:1 HTTP/1.1\r\n\r\n"), "");
    }
  }
}

// Sessions that belong to the stage chain: a project p1 at the session's
// folder with one open chat, and the chain registry in the managed state.
class StageSessionStartTest : public SessionStartTest {
 protected:
  StageSessionStartTest() {
    // EXPECT and not ASSERT, because ASSERT contains a return statement that a constructor cannot
    // have.
    EXPECT_TRUE(db::migrate_database(dir_ / "quillbark.db"));
    EXPECT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', ?1)"));
      TRY(s.bind(1, project_.string()));
      TRY(s.run());
      return c.exec(
          "INSERT INTO conversations (id, project_id, agent_id) VALUES ('conv-1', 'p1', 'gemini')");
    }));
    db_->install(db::kAppDbKey, pool_);
    shell_->managed.put(db_);
    gsd::ChainServices services;
    // Reads the gate at the moment it is called, so a test can flip the engine after this set-up.
    // The pointer is captured by value and keeps the gate alive.
    services.engine_on_check = [gate = gate_] { return gate->engine_enabled.load(); };
    chains_->set_services(std::move(services));
    EXPECT_TRUE(gsd::register_chain_registry(shell_->managed, chains_));
  }

  SessionStartEnv env() {
    // The managed state is a member of the shell and has no owner of its own. The aliasing
    // shared_ptr points at it while sharing ownership of holder, which keeps the whole shell alive
    // as long as the environment is held.
    auto holder = std::make_shared<std::shared_ptr<qb::test::ChannelShell>>(shell_);
    return SessionStartEnv{.app = std::shared_ptr<const ManagedState>(holder, &(*holder)->managed),
                           .agent_state = agents_};
  }

  db::PoolHandle pool_{db::PoolOptions{.path = dir_ / "quillbark.db", .max_connections = 2}};
  std::shared_ptr<db::PoolRegistry> db_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<gsd::ChainRegistry> chains_ = std::make_shared<gsd::ChainRegistry>(
      std::make_shared<gsd::DbStageHistoryStore>(db_), std::make_shared<gsd::GsdAdmission>());
};

TEST_F(StageSessionStartTest, AStageStartCarriesItsPromptAlone) {
  gate_->engine_enabled.store(false);
  SessionOpts opts;
  opts.args.project_path = project_.string();
  // The request holds both an ordinary prompt and a stage command, which is the combination the
  // start refuses.
  opts.args.initial_prompt = "hello";
  opts.gsd_stage = GsdStageRequest{"p1", "stage-1", "/gsd-plan-phase 3"};
  auto started = rt::block_on(start_agent_session_inner(env(), "gemini", std::move(opts), true,
                                                        std::nullopt, std::nullopt));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "a GSD stage start carries no other prompt");
  EXPECT_EQ(log_count(), 0u);
  EXPECT_EQ(sessions_->start_permits.available(), kSessionStartPermits);
}

// A chat that opens with a typed stage command registers the stage under
// its own session; a start that fails afterwards takes it back.
TEST_F(StageSessionStartTest, AChatOpeningWithATypedCommandRegistersItsStage) {
  gate_->engine_enabled.store(false);
  qb::test::GitRepo repo(project_);
  repo.write("README.md", "a game");
  repo.commit_all("first");

  // Codex is refused for chats, so this start fails even though its prompt is a stage command. No
  // stage may be left behind, and the chain must read as idle.
  Answer refused =
      start("codex", project_opts(R"(,"projectId":"p1","initialPrompt":"/gsd:plan-phase 3")"));
  ASSERT_FALSE(refused.ok);
  EXPECT_FALSE(gsd::gsd_chain_snapshot(*chains_, "p1").current_stage);
  EXPECT_EQ(gsd::gsd_chain_snapshot(*chains_, "p1").state,
            (gsd::ChainState{gsd::chain_state::Idle{}}));

  Answer a =
      start("gemini", project_opts(R"(,"projectId":"p1","initialPrompt":"/gsd:plan-phase 3")"), 4);
  ASSERT_TRUE(a.ok) << a.json;
  const std::string id = session_id_of(a);
  // The stage is tied to the new session and to the project's one open chat, conv-1. The command
  // is stored in its hyphen form: /gsd:plan-phase 3 becomes /gsd-plan-phase 3.
  auto s = gsd::gsd_chain_snapshot(*chains_, "p1");
  ASSERT_TRUE(s.current_stage);
  EXPECT_EQ(s.current_stage->origin, gsd::StageOrigin::Typed);
  EXPECT_EQ(s.current_stage->session_id, id);
  EXPECT_EQ(s.current_stage->conversation_id, "conv-1");
  EXPECT_EQ(s.current_stage->meta.command, "/gsd-plan-phase 3");
  EXPECT_FALSE(s.current_stage->marks.delivery_unconfirmed);

  // The cancel button leaves a typed stage unmarked.
  Answer cancelled =
      qb::test::call_command(table_, shell_, "cancel_session", "{\"sessionId\":" + json_text(id) + "}");
  EXPECT_TRUE(cancelled.ok);
  EXPECT_FALSE(gsd::gsd_chain_snapshot(*chains_, "p1").current_stage->marks.stop_pending);
}

TEST_F(StageSessionStartTest, CancelMarksAStageWaitingForItsTurn) {
  // sess-9 is put in the chain record alone and is not a live session. The cancel must still find
  // the stage by that id and mark it.
  gsd::with_chain_record(*chains_, "p1", [](gsd::ChainRecord& r) {
    gsd::CurrentStage stage;
    stage.stage_id = "stage-1";
    stage.session_id = "sess-9";
    r.current_stage = stage;
  });
  Answer a = qb::test::call_command(table_, shell_, "cancel_session", R"({"sessionId":"sess-9"})");
  EXPECT_TRUE(a.ok) << a.json;
  EXPECT_TRUE(gsd::gsd_chain_snapshot(*chains_, "p1").current_stage->marks.stop_pending);
}


// A cancel through the command ends the turn in its project's live pipeline:
// the running list and the snapshot row lose it in one transition, and the
// agent's whole process group is gone when the answer comes.
class PipelineCancelTest : public SessionStartTest {
 protected:
  PipelineCancelTest() {
    EXPECT_TRUE(db::migrate_database(db_path_));
    sql("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '" + project_.string() + "')");
    EXPECT_TRUE(services_.coordinator->snapshot_pool.set(pool_));
    pipeline::register_pipeline_services(shell_->managed, services_);
    // The agent leaves a child of its own running in its group.
    std::ofstream(fake_agent_) << "#!/bin/sh\nsleep 300 &\nexec cat\n";
  }
  void sql(const std::string& text) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) { return c.exec(text); })) << text;
  }
  // A role session registered as a running turn of p1, durably.
  std::string running_turn(std::uint64_t channel) {
    // The start names no project; the registration that follows is what ties the session to p1, in
    // the live entry and in the snapshot row. The two helpers below read those lists back.
    Answer a = start("claude", project_opts(R"(,"roleId":"coder")"), channel);
    EXPECT_TRUE(a.ok) << a.json;
    const std::string id = session_id_of(a);
    auto registered = rt::block_on(pipeline::register_running_turn(
        services_, "p1",
        RunningRoleTurn{.session_id = id,
                        .role = RoleId::coder(),
                        .roles = {RoleId::coder()},
                        .card_id = std::nullopt,
                        .depth = 0,
                        .isolated = false,
                        .working_dir = {}}));
    EXPECT_TRUE(registered) << registered.error().message();
    return id;
  }
  std::vector<std::string> live_turns() {
    std::vector<std::string> out;
    if (auto e = services_.live->copy_of("p1"))
      for (const auto& t : e->turns) out.push_back(t.session_id);
    return out;
  }
  std::vector<std::string> durable_turns() {
    std::vector<std::string> out;
    // The result wraps a value that may be absent, so the check fails both when the read goes
    // wrong and when the project has no snapshot.
    auto snap = rt::block_on(pipeline::load_pipeline_snapshot(pool_, "p1"));
    EXPECT_TRUE(snap && *snap);
    if (snap && *snap)
      for (const auto& t : (*snap)->running) out.push_back(t.session_id);
    return out;
  }
  // Gives 0 when the session is not live, which the caller must rule out before using the number
  // as a process group. The entry is let go on return, so it does not hold a permit.
  pid_t pid_of(const std::string& id) {
    const auto entry = sessions_->find(id);
    return entry ? entry->pid : 0;
  }

  fs::path db_path_ = dir_ / "quillbark.db";
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 2}};
  pipeline::PipelineServices services_ = pipeline::make_pipeline_services();
};

TEST_F(PipelineCancelTest, CancelMidTurnEndsItDurablyAndLeavesNoProcessWithinTwoSeconds) {
  const std::string first = running_turn(1);
  const std::string second = running_turn(2);
  EXPECT_EQ(durable_turns(), (std::vector<std::string>{first, second}));
  // The agent's pid is also its group's id. The script leaves a sleep of 300 seconds in that
  // group, so stopping the agent alone would not pass the check. The pid is read now because the
  // entry is gone after the cancel.
  const pid_t group = pid_of(first);
  ASSERT_GT(group, 0);
  // Gives the turn a mark and a stored ask under its session id, to show that the cancel clears
  // them along with the turn.
  services_.live->with_entry("p1", [&](ActivePipeline& e) {
    e.marked_sessions.insert(first);
    e.stored_asks[first] = "ask";
  });
  // The clock is read again after the process check, so the two seconds cover both the command and
  // the end of the group.
  const auto began = std::chrono::steady_clock::now();
  Answer a = qb::test::call_command(table_, shell_, "cancel_session",
                                    "{\"sessionId\":" + json_text(first) + "}");
  EXPECT_TRUE(a.ok) << a.json;
  EXPECT_TRUE(qb::test::process_group_gone(group));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_EQ(live_turns(), std::vector<std::string>{second});
  EXPECT_EQ(durable_turns(), std::vector<std::string>{second});
  const auto entry = services_.live->copy_of("p1");
  EXPECT_FALSE(entry->marked_sessions.contains(first));
  EXPECT_FALSE(entry->stored_asks.contains(first));
  EXPECT_FALSE(services_.coordinator->run_record("p1")->sessions.contains(first));
  EXPECT_TRUE(services_.coordinator->run_record("p1")->sessions.contains(second));

  // A snapshot that cannot be written leaves the live entry as it was.
  qb::test::LogCapture log;
  // The project's row already exists, so writing it again is an UPDATE, which the trigger aborts.
  // With the write refused the live entry is put back, and both views go on listing the second
  // turn.
  sql("CREATE TRIGGER frozen BEFORE UPDATE ON pipeline_snapshot BEGIN "
      "SELECT RAISE(ABORT, 'frozen'); END");
  const auto before = services_.live->copy_of("p1");
  Answer b = qb::test::call_command(table_, shell_, "cancel_session",
                                    "{\"sessionId\":" + json_text(second) + "}");
  EXPECT_TRUE(b.ok) << b.json;
  EXPECT_EQ(services_.live->copy_of("p1"), before);
  EXPECT_EQ(durable_turns(), std::vector<std::string>{second});
  // Nor does the run record lose a session whose end was not written.
  EXPECT_TRUE(services_.coordinator->run_record("p1")->sessions.contains(second));
  EXPECT_EQ(log.count(std::string(pipeline::kTurnEndRejectedLine)), 1u);
  EXPECT_EQ(log.count("end role turn snapshot write failed; live pipeline restored: "), 1u);
  // The session itself is stopped all the same.
  EXPECT_EQ(sessions_->find(second), nullptr);
}

// The hops a cancel frees go to the program's drain, built from the cancel's
// own agent state; the drain's stages run for real and only the admission at
// their end is recorded here.
rt::Task<Result<std::string>> record_drained_launch(std::promise<pipeline::RoleTurnRequest>* out,
                                                    pipeline::RoleTurnRequest request) {
  // The promise takes one value, so a second drained launch would throw here. The request is a
  // by-value parameter and thus part of the coroutine's own frame.
  out->set_value(std::move(request));
  co_return std::string("sess-drained");
}

TEST_F(PipelineCancelTest, TheHopsACancelFreesAreDrainedWithTheCancelsAgentState) {
  // The drain is handed the managed state and needs the database from it; this fixture does not
  // put a registry there itself.
  auto registry = std::make_shared<db::PoolRegistry>();
  registry->install(db::kAppDbKey, pool_);
  ASSERT_TRUE(shell_->managed.put(registry));
  std::promise<pipeline::RoleTurnRequest> launched;
  std::shared_ptr<AgentState> drain_agents;
  // The object already registered is changed in place, so the cancel command picks up the new end
  // function. The default drain environment is built as usual and its start step alone is swapped
  // for the recorder. The lambda holds locals by reference, so they must outlive the drain.
  auto ender = shell_->managed.get<PipelineTurnEnd>();
  ASSERT_TRUE(ender);
  ender->end = pipeline::make_pipeline_turn_end(
                   services_,
                   [&](std::shared_ptr<const ManagedState> app, std::shared_ptr<AgentState> agents) {
                     drain_agents = agents;
                     auto env = pipeline::drain::default_drain_env(std::move(app), std::move(agents));
                     env.start = [&launched](pipeline::RoleTurnRequest r) {
                       return record_drained_launch(&launched, std::move(r));
                     };
                     return env;
                   })
                   ->end;
  const std::string id = running_turn(1);
  // The hop depends on the coder, the role of the turn about to be cancelled, so ending that turn
  // frees it.
  services_.live->with_entry("p1", [](ActivePipeline& e) {
    QueuedHandoff hop;
    hop.target_role = RoleId::coder();
    hop.trigger_rule_id = HandoffRuleId::LeadPlan;
    hop.deps = {RoleId::coder()};
    hop.message = "Build the title screen next.";
    hop.depth = 1;
    e.queue.push_back(std::move(hop));
  });
  qb::test::LogCapture log("info");
  Answer a = qb::test::call_command(table_, shell_, "cancel_session",
                                    "{\"sessionId\":" + json_text(id) + "}");
  EXPECT_TRUE(a.ok) << a.json;
  // The launch may already have happened by now; the promise keeps its value until the future is
  // read, so nothing is lost.
  auto future = launched.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready) << log.text();
  const auto request = future.get();
  EXPECT_EQ(drain_agents, agents_);
  EXPECT_EQ(request.agents, agents_);
  EXPECT_EQ(request.role, RoleId::coder());
  EXPECT_EQ(request.project_id, "p1");
  EXPECT_NE(request.prompt.find("Build the title screen next."), std::string::npos)
      << request.prompt;
  EXPECT_EQ(std::ranges::count(live_turns(), id), 0);
  EXPECT_TRUE(services_.live->copy_of("p1")->queue.empty());
}

TEST_F(PipelineCancelTest, TheFenceRefusesTheEndOfATurnFromAStoppedRun) {
  const std::string id = running_turn(1);
  const std::string other = running_turn(2);
  // Without the application's state, only the session is stopped.
  EXPECT_TRUE(rt::block_on(cancel_session_inner(agents_, other)));
  EXPECT_EQ(sessions_->find(other), nullptr);
  EXPECT_EQ(live_turns(), (std::vector<std::string>{id, other}));
  // Recording the stop closes the run these turns belong to, so the end reported by the next
  // cancel comes too late. The command still answers ok, but the turn list stays as it was and one
  // log line tells of the rejection.
  pipeline::record_stop(*services_.coordinator, "p1");
  qb::test::LogCapture log;
  Answer a = qb::test::call_command(table_, shell_, "cancel_session",
                                    "{\"sessionId\":" + json_text(id) + "}");
  EXPECT_TRUE(a.ok) << a.json;
  EXPECT_EQ(live_turns(), (std::vector<std::string>{id, other}));
  EXPECT_EQ(log.count("pipeline callback rejected: project p1 stopped at generation 2"), 1u)
      << log.text();
}

}  // namespace
}  // namespace qb::agents
