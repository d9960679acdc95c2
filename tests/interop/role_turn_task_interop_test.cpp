// A Coder turn of the real Claude Code against the fake model server, read by
// the role-turn task: its card markers move the board while it streams (the
// turn's own card waits for its teardown, with one ledger row), and the
// program's session id lands in the conversation under its quoted label; a
// cancel of a running turn refuses its parked permission before the turn's
// stop signal, and ends its processes and its session log cleanly.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "agents/agent_state.h"
#include "agents/landing/seam_records.h"
#include "agents/live_cli_sessions.h"
#include "agents/session_observer.h"
#include "agents/turn_cancel.h"
#include "build_flavour.h"
#include "core/engine/engine_gate.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "interop/interop.h"
#include "interop/session_sandbox.h"
#include "pipeline/role_turn_admission.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/process_group.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::test::interop {
namespace {

// Whether the permission request was still parked when the turn's stop signal fired.
rt::Task<bool> parked_at_signal(std::shared_ptr<rt::AsyncEvent> signal,
                                std::shared_ptr<agents::AgentState> agents, std::string request) {
  co_await signal->wait();
  std::lock_guard lock(agents->parked_mutex);
  co_return agents->parked.contains(request);
}

// Every line of a session log, each a whole JSON value ending in a line feed.
bool session_log_ends_cleanly(const std::filesystem::path& file, std::string& why) {
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty() || text.back() != '\n') {
    why = file.string() + " does not end in a line feed";
    return false;
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    (void)boost::json::parse(line, ec);
    if (ec) {
      why = file.string() + ": not a whole JSON line: " + line;
      return false;
    }
  }
  return true;
}

using namespace std::chrono_literals;

class RoleTurnTaskInterop : public AgentCliTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(db_path_));
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(state_->put(registry_));
    ASSERT_TRUE(state_->put(gate_));
    ASSERT_TRUE(state_->put(agents_));
    pipeline::register_pipeline_services(*state_, services_);
    ASSERT_TRUE(services_.coordinator->snapshot_pool.set(pool_));
    const std::string work = sandbox_.work().string();
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(
          db::Statement s,
          c.prepare("INSERT INTO projects (id, name, path, role_order_json, role_config_json, "
                    "course_phases_json) VALUES ('p1', 'One', ?1, '[\"coder\"]', "
                    "'{\"coder\":{\"agent\":\"claude\"}}', ?2)"));
      TRY(s.bind(1, work));
      TRY(s.bind(
          2, R"([{"id":"ph1","name":"One","state":"active","cards":[)"
             R"({"id":"C-1","stableKey":"title-screen","title":"Draw the title","role":"coder",)"
             R"("status":"doing"},)"
             R"({"id":"C-2","title":"Draw the menu","role":"coder","status":"doing",)"
             R"("authoringWorkingRoot":"/w"}]}])"));
      TRY(s.run());
      return c.exec(
          "INSERT INTO conversations (id, project_id, agent_id, cli_session_ids) VALUES "
          "('conv1', 'p1', 'claude', '{}')");
    }));
    repo_.emplace(sandbox_.work());
    repo_->write("README.md", "a game");
    repo_->commit_all("first");
  }

  std::string query(const std::string& sql) {
    auto got = pool_.run_sync([&](db::Connection& c) -> Result<std::string> {
      ASSIGN_OR_RETURN(db::Statement s, c.prepare(sql));
      ASSIGN_OR_RETURN(bool row, s.step());
      return row ? s.column_text(0) : std::string();
    });
    return got.value_or("");
  }

  TempDir data_dir_;
  ScopedEnv data_{"QUILLBARK_LOCAL_DATA_OVERRIDE", data_dir_.path().string()};
  std::filesystem::path db_path_ = data_dir_.path() / "quillbark.db";
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
  std::shared_ptr<agents::EngineGate> gate_ = std::make_shared<agents::EngineGate>();
  std::shared_ptr<agents::AgentState> agents_ = std::make_shared<agents::AgentState>();
  pipeline::PipelineServices services_ = pipeline::make_pipeline_services();
  std::optional<GitRepo> repo_;
};

TEST_F(RoleTurnTaskInterop, ClaudesCardMarkersFlipTheBoardWhileTheOwnCardWaits) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  // Admission looks for the seat's program on the PATH, as on a user's machine.
  ScopedEnv path("PATH", program.parent_path().string() + ":" + env::get("PATH").value_or(""));
  LogCapture log("info");
  server_.set_fallback(
      fake::Reply::say("Menu drawn.\nquillbark_task: C-2 done\nquillbark_task: c-1 done\n"
                       "quillbark_task: C-1 done"));
  launch_in_sandbox(agents_->sessions->hooks.launch, sandbox_, program,
                    claude_sandbox_env(sandbox_.home() / ".claude", server_.base_url(),
                                       "sk-ant-test-key"));
  pipeline::RoleTurnRequest request;
  request.prompt = "Build the card.";
  request.bound_card_id = "C-1";
  request.role = RoleId::coder();
  request.app = state_;
  request.agents = agents_;
  request.project_id = "p1";
  auto session = rt::test::run_within(rt_, pipeline::start_role_turn(request), 50s);
  ASSERT_TRUE(session) << session.error().message();
  // Kept past the session's end: what the turn learnt of the program.
  const auto entry = agents_->sessions->find(*session);
  ASSERT_NE(entry, nullptr);

  const auto status_of = [&](const char* card) {
    return query(std::string("SELECT json_extract(value, '$.status') FROM projects, "
                             "json_each(json_extract(course_phases_json, '$[0].cards')) WHERE "
                             "projects.id = 'p1' AND json_extract(value, '$.id') = '") +
                 card + "'");
  };
  ASSERT_TRUE(eventually([&] { return status_of("C-2") == "done"; }, 60s)) << status_of("C-2");
  EXPECT_TRUE(eventually([&] { return agents_->sessions->ids().empty(); }, 30s));
  // The own card waited for the teardown, which completed it on the turn's result.
  EXPECT_TRUE(eventually([&] { return status_of("C-1") == "done"; }, 30s)) << status_of("C-1");
  EXPECT_EQ(query("SELECT count(*) FROM planning_ledger WHERE event_type = "
                  "'marker_deferred_pending_verdict' AND json_extract(payload_json, '$.card_id') "
                  "= 'C-1'"),
            "1");
  EXPECT_FALSE(query("SELECT json_extract(cli_session_ids, '$.\"claude::coder\".sid') FROM "
                     "conversations WHERE id = 'conv1'")
                   .empty());
  // Recorded under the card's key, by which the role's next turn on the
  // card looks it up.
  EXPECT_EQ(query("SELECT json_extract(cli_session_ids, '$.\"claude::coder\".card') FROM "
                  "conversations WHERE id = 'conv1'"),
            "title-screen");
  EXPECT_TRUE(agents::live_cli_session_for(*agents_, "p1", "coder", "title-screen").has_value());
  // The init line names the program's version, and the model in use is
  // reported once however many messages name it again.
  {
    std::lock_guard lock(entry->info->mutex);
    EXPECT_EQ(entry->info->claude_code_version, "2.1.351");
  }
  EXPECT_EQ(log.count("chat-model-reported"), 1u);
}

TEST_F(RoleTurnTaskInterop, TheEnginesRoleTurnCommitsWhatClaudeWroteAndLeavesTheUsersEdit) {
  if (build::kEngineSwitch) GTEST_SKIP() << "role turns commit only with the engine";
  QB_REQUIRE_AGENT_CLI(program, "claude");
  ScopedEnv path("PATH", program.parent_path().string() + ":" + env::get("PATH").value_or(""));
  repo_->git({"config", "user.name", "Seam Tester"});
  repo_->git({"config", "user.email", "seam@example.invalid"});
  const std::string base = repo_->git({"rev-parse", "HEAD"});
  repo_->write("README.md", "a game, edited by the user");
  const std::string title = (sandbox_.work() / "title.txt").string();
  server_.enqueue(fake::Reply::call(
      "Write", R"({"file_path":")" + title + R"(","content":"TITLE\n"})", "toolu_write_1"));
  server_.set_fallback(fake::Reply::say("Title drawn.\nquillbark_task: C-1 done"));
  launch_in_sandbox(agents_->sessions->hooks.launch, sandbox_, program,
                    claude_sandbox_env(sandbox_.home() / ".claude", server_.base_url(),
                                       "sk-ant-test-key"));
  pipeline::RoleTurnRequest request;
  request.prompt = "Draw the title.";
  request.bound_card_id = "C-1";
  request.role = RoleId::coder();
  request.app = state_;
  request.agents = agents_;
  request.project_id = "p1";
  auto session = rt::test::run_within(rt_, pipeline::start_role_turn(request), 50s);
  ASSERT_TRUE(session) << session.error().message();

  const std::string anchor = std::string(landing::kCardAnchorPrefix) + "C-1";
  ASSERT_TRUE(eventually(
      [&] { return repo_->git_status({"rev-parse", "--verify", "-q", anchor}).status == 0; }, 90s));
  EXPECT_EQ(repo_->git({"rev-parse", anchor}), repo_->git({"rev-parse", "HEAD"}));
  EXPECT_EQ(repo_->git({"rev-parse", "HEAD^"}), base);
  // The turn's own records written before the commit go in with its work;
  // the user's edit stays out.
  const std::string committed =
      repo_->git({"diff-tree", "-r", "--name-only", "--no-commit-id", "HEAD^", "HEAD"});
  EXPECT_NE(committed.find("title.txt"), std::string::npos) << committed;
  EXPECT_EQ(committed.find("README.md"), std::string::npos) << committed;
  EXPECT_EQ(repo_->git({"show", "HEAD:title.txt"}), "TITLE");
  EXPECT_TRUE(repo_->git({"status", "--porcelain"}).starts_with(" M README.md"));
}

TEST_F(RoleTurnTaskInterop, AFinishedCoderTurnLeavesItsCardDoneItsCommitAndItsRecords) {
  if (build::kEngineSwitch) GTEST_SKIP() << "role turns commit only with the engine";
  QB_REQUIRE_AGENT_CLI(program, "claude");
  ScopedEnv path("PATH", program.parent_path().string() + ":" + env::get("PATH").value_or(""));
  LogCapture log("info");
  repo_->git({"config", "user.name", "Seam Tester"});
  repo_->git({"config", "user.email", "seam@example.invalid"});
  ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
    return c.exec(
        R"(UPDATE projects SET course_phases_json = '[{"id":"ph1","name":"One","state":"active",)"
        R"("cards":[{"id":"c1","title":"Touch the file","role":"coder","status":"doing"}]}]')");
  }));
  // Its shell command runs without a person to allow it.
  ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
    return c.exec(
        "INSERT INTO project_state (project_id, permission_level) VALUES ('p1', 'autonomous')");
  }));
  const std::string base = repo_->git({"rev-parse", "HEAD"});
  server_.enqueue(
      fake::Reply::call("Bash", R"({"command":"touch a.txt 'line\nfeed.txt'"})", "toolu_bash_1"));
  server_.set_fallback(fake::Reply::say("Touched it.\nquillbark_task: c1 done"));
  launch_in_sandbox(
      agents_->sessions->hooks.launch, sandbox_, program,
      claude_sandbox_env(sandbox_.home() / ".claude", server_.base_url(), "sk-ant-test-key"));
  pipeline::RoleTurnRequest request;
  request.prompt = "Touch a.txt.";
  request.bound_card_id = "c1";
  request.role = RoleId::coder();
  request.app = state_;
  request.agents = agents_;
  request.project_id = "p1";
  auto session = rt::test::run_within(rt_, pipeline::start_role_turn(request), 50s);
  ASSERT_TRUE(session) << session.error().message();

  const auto provenance_rows = [&] {
    return query(
        "SELECT count(*) FROM planning_ledger WHERE event_type = 'wedge' AND "
        "json_extract(payload_json, '$.arm') = 'turn-provenance'");
  };
  ASSERT_TRUE(eventually([&] { return provenance_rows() == "1"; }, 90s)) << log.text();
  EXPECT_EQ(query("SELECT json_extract(value, '$.status') FROM projects, "
                  "json_each(json_extract(course_phases_json, '$[0].cards')) WHERE projects.id = "
                  "'p1' AND json_extract(value, '$.id') = 'c1'"),
            "done");
  EXPECT_EQ(query("SELECT json_extract(payload_json, '$.outcome') || ' ' || "
                  "json_extract(payload_json, '$.cards') FROM planning_ledger WHERE event_type = "
                  "'wedge' AND json_extract(payload_json, '$.arm') = 'turn-provenance'"),
            R"(committed ["c1"])");
  EXPECT_EQ(repo_->git({"rev-parse", "HEAD^"}), base);
  EXPECT_EQ(repo_->git({"rev-list", "--count", base + "..HEAD"}), "1");
  const std::string changes = repo_->git({"show", "--name-status", "--format=", "HEAD"});
  EXPECT_NE(changes.find("A\ta.txt"), std::string::npos) << changes;
  EXPECT_EQ(query("SELECT count(*) FROM planning_ledger WHERE event_type = 'files_changed'"), "1");

  const auto read = [&](const std::string& rel) {
    std::ifstream in(sandbox_.work() / rel, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string summaries = read(".quillbark/summaries.md");
  EXPECT_TRUE(summaries.starts_with("## Card c1 - Touch the file - complete ")) << summaries;
  EXPECT_NE(summaries.find("**Verified:** (no verdict this turn)\n"), std::string::npos);
  const std::string role_log = read(".quillbark/roles/coder.md");
  EXPECT_TRUE(role_log.starts_with("## coder - turn ")) << role_log;
  const std::string recent = read(".quillbark/recent-changes.md");
  EXPECT_NE(recent.find("\nLatest turn:\n"), std::string::npos) << recent;
  EXPECT_NE(recent.find("- a.txt (A)\n"), std::string::npos) << recent;
  EXPECT_NE(recent.find("- line\\nfeed.txt (A)\n"), std::string::npos) << recent;
  EXPECT_EQ(recent.find("- feed.txt"), std::string::npos) << recent;
}

TEST_F(RoleTurnTaskInterop, ACancelledClaudeTurnRefusesItsParkedPermissionFirstAndEndsCleanly) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  // Admission looks for the seat's program on the PATH, as on a user's machine.
  ScopedEnv path("PATH", program.parent_path().string() + ":" + env::get("PATH").value_or(""));
  auto slow = fake::Reply::say("Too late.");
  slow.delay = std::chrono::seconds(30);
  server_.set_fallback(slow);
  launch_in_sandbox(agents_->sessions->hooks.launch, sandbox_, program,
                    claude_sandbox_env(sandbox_.home() / ".claude", server_.base_url(),
                                       "sk-ant-test-key"));
  pipeline::RoleTurnRequest request;
  request.prompt = "Build the card.";
  request.bound_card_id = "C-1";
  request.role = RoleId::coder();
  request.app = state_;
  request.agents = agents_;
  request.project_id = "p1";
  qb::test::LogCapture log;
  auto session = rt::test::run_within(rt_, pipeline::start_role_turn(request), 50s);
  ASSERT_TRUE(session) << session.error().message();
  const std::string id = *session;
  // The program is mid-turn: its model call is waiting on the slow reply.
  ASSERT_TRUE(eventually([&] { return !server_.model_requests().empty(); }, 50s));
  std::shared_ptr<agents::LiveSession> entry = agents_->sessions->find(id);
  ASSERT_NE(entry, nullptr);
  const pid_t group = entry->pid;
  ASSERT_GT(group, 0);
  std::shared_ptr<rt::AsyncEvent> ended = entry->ended;
  auto signal = entry->cancel;
  entry.reset();

  const std::string parked_id = "acp-perm-cancel-test";
  auto [decision, answer] = rt::OneShot<std::uint8_t>::make();
  agents::park_acp_permission(*agents_, parked_id, id, std::move(decision));
  auto still_parked = boost::asio::co_spawn(
      rt_.executor(), parked_at_signal(signal, agents_, parked_id), boost::asio::use_future);

  auto mark = rt::test::run_within(rt_, agents::cancel_role_turn(agents_, id), 20s);
  ASSERT_TRUE(mark.has_value());
  EXPECT_FALSE(still_parked.get()) << "the stop signal fired before the refusal";
  EXPECT_EQ(rt::test::run_within(rt_, answer.wait(), 5s),
            std::optional<std::uint8_t>(static_cast<std::uint8_t>(agents::AcpDecision::Release)));
  EXPECT_EQ(agents_->sessions->find(id), nullptr);
  mark.reset();

  rt::test::run_within(rt_, ended->wait(), 20s);
  EXPECT_TRUE(process_group_gone(group));
  const std::string text = log.text();
  std::size_t ended_lines = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find("session ended") != std::string::npos &&
        line.find("session_id=" + id) != std::string::npos &&
        line.find("end=cancelled") != std::string::npos)
      ++ended_lines;
  EXPECT_EQ(ended_lines, 1u) << text;
  EXPECT_EQ(text.find("processes outlived the teardown wait"), std::string::npos) << text;
  std::size_t logs = 0;
  for (const auto& file :
       std::filesystem::recursive_directory_iterator(sandbox_.home() / ".claude" / "projects")) {
    if (file.path().extension() != ".jsonl") continue;
    ++logs;
    std::string why;
    EXPECT_TRUE(session_log_ends_cleanly(file.path(), why)) << why;
  }
  EXPECT_GE(logs, 1u);
}

// Keeps the error events every session of the application forwards.
class ErrorRecorder final : public agents::SessionObserver {
 public:
  void on_event(std::string_view, const events::AgentEvent& event) override {
    if (const auto* error = std::get_if<events::ErrorEvent>(&event)) {
      std::lock_guard lock(mutex_);
      errors_.push_back(*error);
    }
  }
  std::vector<events::ErrorEvent> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::vector<events::ErrorEvent> errors_;
};

// The provider behind a seat turns the key away: the real Claude Code says so
// in its own words, the turn keeps none of them as work product, and the
// user reads which provider refused and what to do.
TEST_F(RoleTurnTaskInterop, AProviderSeatsRejectedKeyIsQuarantinedAndNamedForTheUser) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  ScopedEnv path("PATH", program.parent_path().string() + ":" + env::get("PATH").value_or(""));
  auto recorder = std::make_shared<ErrorRecorder>();
  auto observers = agents::session_observers_of(*state_);
  ASSERT_NE(observers, nullptr);
  observers->add(recorder);
  LogCapture log("info");
  ASSERT_TRUE(pool_.run_sync([](db::Connection& c) {
    return c.exec(
        "UPDATE projects SET role_config_json = "
        "'{\"coder\":{\"agent\":\"claude\",\"providerId\":\"Acme\"}}' WHERE id = 'p1'");
  }));
  server_.set_fallback(fake::Reply::error(401, "invalid x-api-key"));
  launch_in_sandbox(agents_->sessions->hooks.launch, sandbox_, program,
                    claude_sandbox_env(sandbox_.home() / ".claude", server_.base_url(),
                                       "sk-ant-test-key"));
  pipeline::RoleTurnRequest request;
  request.prompt = "Build the card.";
  request.bound_card_id = "C-1";
  request.role = RoleId::coder();
  request.app = state_;
  request.agents = agents_;
  request.project_id = "p1";
  auto session = rt::test::run_within(rt_, pipeline::start_role_turn(request), 50s);
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_TRUE(eventually([&] { return agents_->sessions->ids().empty(); }, 60s));
  const auto errors = recorder->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message,
            "Acme rejected the API key for this seat. Update the key in Connections, then send "
            "again.");
  EXPECT_EQ(errors[0].error_kind, "provider_key_rejected");
  const std::string text = log.text();
  EXPECT_EQ(LogCapture::count(text, "role-turn ended in a PROVIDER ERROR"), 1u) << text.substr(0, 20000);
  // The program's words never became the card's work.
  EXPECT_NE(query("SELECT json_extract(value, '$.status') FROM projects, "
                  "json_each(json_extract(course_phases_json, '$[0].cards')) WHERE projects.id = "
                  "'p1' AND json_extract(value, '$.id') = 'C-1'"),
            "done");
}
}  // namespace
}  // namespace qb::test::interop
