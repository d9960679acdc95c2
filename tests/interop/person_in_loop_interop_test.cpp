// Role turns of the real Claude Code against the fake model server with a
// person in the loop: at the careful level a Coder's change waits for the
// user and runs once allowed; a read-only Reviewer's changes are refused on
// the spot with the boundary's text, and the session's records keep no
// credential; at night an autonomous chat's push is parked for the morning;
// a question of the Coder in an autonomous project is answered by the studio.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "agents/agent_state.h"
#include "agents/input/prompt_registry.h"
#include "agents/input/send_message.h"
#include "agents/session_start.h"
#include "core/engine/engine_gate.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "interop/interop.h"
#include "interop/session_sandbox.h"
#include "pipeline/role_turn_admission.h"
#include "platform/data_dirs.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::test::interop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kReviewerRefusal =
    "Quillbark capability boundary: this role runs read-only and is not authorized to run a Bash "
    "command that changes files. Do not retry it, and do not rewrite the command to make the "
    "same change another way. Continue with commands that only read.";

class PersonInLoopInterop : public AgentCliTest {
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
                    "course_phases_json) VALUES ('p1', 'One', ?1, '[\"lead\",\"coder\","
                    "\"reviewer\"]', '{\"coder\":{\"agent\":\"claude\"},\"reviewer\":{\"agent\":"
                    "\"claude\"},\"lead\":{\"agent\":\"claude\"}}', ?2)"));
      TRY(s.bind(1, work));
      TRY(s.bind(2, R"([{"id":"ph1","name":"One","state":"active","cards":[)"
                    R"({"id":"C-1","title":"Draw the title","role":"coder","status":"doing"}]}])"));
      TRY(s.run());
      return c.exec(
          "INSERT INTO project_state (project_id, permission_level) VALUES ('p1', "
          "'careful')");
    }));
    repo_.emplace(sandbox_.work());
    repo_->write("README.md", "a game");
    repo_->commit_all("first");
  }

  void exec(const std::string& sql) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) { return c.exec(sql); })) << sql;
  }
  std::string query(const std::string& sql) {
    auto got = pool_.run_sync([&](db::Connection& c) -> Result<std::string> {
      ASSIGN_OR_RETURN(db::Statement s, c.prepare(sql));
      ASSIGN_OR_RETURN(bool row, s.step());
      return row ? s.column_text(0) : std::string();
    });
    return got.value_or("");
  }
  std::string card_status() {
    return query(
        "SELECT json_extract(course_phases_json, '$[0].cards[0].status') FROM projects WHERE id = "
        "'p1'");
  }

  std::string start(RoleId role) {
    launch_in_sandbox(
        agents_->sessions->hooks.launch, sandbox_, program_,
        claude_sandbox_env(sandbox_.home() / ".claude", server_.base_url(), "sk-ant-test-key"));
    pipeline::RoleTurnRequest request;
    request.prompt = "Do the card.";
    if (role == RoleId::coder()) request.bound_card_id = "C-1";
    request.role = role;
    request.app = state_;
    request.agents = agents_;
    request.project_id = "p1";
    auto session = rt::test::run_within(rt_, pipeline::start_role_turn(request), 50s);
    EXPECT_TRUE(session) << session.error().message();
    return session ? *session : std::string();
  }

  std::optional<agents::PendingGate> gate(const std::string& tool_use_id) {
    std::lock_guard lock(agents_->prompts.gates_mutex);
    auto it = agents_->prompts.gates.find(tool_use_id);
    if (it == agents_->prompts.gates.end()) return std::nullopt;
    return it->second;
  }

  bool turn_gone() {
    return eventually([&] { return agents_->sessions->ids().empty(); }, 60s);
  }

  std::string session_log(const std::string& session) {
    auto logs = platform::logs_dir();
    if (!logs) return "";
    std::ifstream in(*logs / "sessions" / (session + ".log"));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  TempDir data_dir_;
  ScopedEnv data_{"QUILLBARK_LOCAL_DATA_OVERRIDE", data_dir_.path().string()};
  fs::path db_path_ = data_dir_.path() / "quillbark.db";
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
  std::shared_ptr<agents::EngineGate> gate_ = std::make_shared<agents::EngineGate>();
  std::shared_ptr<agents::AgentState> agents_ = std::make_shared<agents::AgentState>();
  pipeline::PipelineServices services_ = pipeline::make_pipeline_services();
  std::optional<GitRepo> repo_;
  fs::path program_;
};

TEST_F(PersonInLoopInterop, ACarefulCodersChangeWaitsForTheUserAndRunsOnceAllowed) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  program_ = program;
  ScopedEnv path("PATH", program.parent_path().string() + ":" + env::get("PATH").value_or(""));
  server_.enqueue(fake::Reply::call("Bash", R"({"command":"sh -c 'touch c.txt'"})", "toolu_touch"));
  server_.set_fallback(fake::Reply::say("Touched."));
  LogCapture log("info");
  const std::string session = start(RoleId::coder());
  ASSERT_FALSE(session.empty());

  ASSERT_TRUE(eventually([&] { return gate("toolu_touch").has_value(); }, 60s));
  const auto opened = gate("toolu_touch");
  const auto* asked = std::get_if<events::PermissionRequest>(&opened->event);
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->session_id, session);
  EXPECT_EQ(asked->risk_tier, events::RiskTier::Confirm);
  EXPECT_EQ(asked->auto_answer, events::AutoAnswer::LevelPolicy);
  EXPECT_FALSE(fs::exists(sandbox_.work() / "c.txt"));
  EXPECT_TRUE(eventually([&] { return card_status() == "awaiting"; }, 10s)) << card_status();

  auto allowed =
      rt::test::run_within(rt_,
                           agents::deliver_permission_decision_inner(
                               agents::InputEnv{state_, agents_}, "p1", "toolu_touch",
                               asked->request_id, "allow_once", std::nullopt, std::nullopt),
                           20s);
  ASSERT_TRUE(allowed) << allowed.error().message();
  ASSERT_TRUE(turn_gone()) << log.text();
  EXPECT_TRUE(fs::exists(sandbox_.work() / "c.txt"));
  // Out of "awaiting" once allowed; the finished Coder turn then hands its
  // card to the seated Reviewer, which holds it at review.
  EXPECT_EQ(card_status(), "review");
}

TEST_F(PersonInLoopInterop, AReadOnlyReviewersChangesAreRefusedWithTheBoundaryText) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  // The program's own output is kept beside the turn, so its closing result
  // line can be read as the program wrote it.
  const fs::path stream = sandbox_.home() / "claude-stdout.jsonl";
  program_ = sandbox_.home() / "claude-teed";
  std::ofstream(program_) << "#!/bin/sh\n\"" << program.string() << "\" \"$@\" | tee -a \""
                          << stream.string() << "\"\n";
  fs::permissions(program_, fs::perms::owner_all);
  ScopedEnv path("PATH", program.parent_path().string() + ":" + env::get("PATH").value_or(""));
  server_.enqueue(fake::Reply::call("Bash", R"({"command":"touch d.txt"})", "toolu_d"));
  server_.enqueue(fake::Reply::call(
      "Bash",
      R"({"command":"bash -c \"touch e.txt\" # Authorization: Bearer sk-ant-api03-Zq7Xw2Lr9Tb4Kc8Mv1Nd6Hs3Jf5Gp0Ye"})",
      "toolu_e"));
  server_.enqueue(
      fake::Reply::call("Monitor", R"({"command":"touch m.txt","description":"m"})", "toolu_m"));
  server_.set_fallback(fake::Reply::say("Reviewed."));
  const std::string session = start(RoleId::reviewer());
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(turn_gone());

  EXPECT_FALSE(fs::exists(sandbox_.work() / "d.txt"));
  EXPECT_FALSE(fs::exists(sandbox_.work() / "e.txt"));
  EXPECT_FALSE(fs::exists(sandbox_.work() / "m.txt"));
  EXPECT_FALSE(gate("toolu_d") || gate("toolu_e") || gate("toolu_m"));
  // The model reads the refusal as the tool's error, word for word.
  const auto calls = server_.model_requests();
  ASSERT_GE(calls.size(), 2u);
  const std::string& after_d = calls[1].body;
  EXPECT_NE(after_d.find(std::string(kReviewerRefusal)), std::string::npos) << after_d;
  EXPECT_NE(after_d.find("\"is_error\":true"), std::string::npos) << after_d;

  const std::string log = session_log(session);
  EXPECT_NE(log.find("\"rule\":\"readonly-role-shell-boundary\""), std::string::npos) << log;
  // Monitor's command is judged as the shell command it is.
  EXPECT_NE(log.find("\"tool\":\"Monitor\""), std::string::npos) << log;
  EXPECT_EQ(log.find("Zq7Xw2Lr9Tb4Kc8Mv1Nd6Hs3Jf5Gp0Ye"), std::string::npos) << log;

  // The program itself counts each refusal as a permission denial. tee hands
  // the closing line to the studio before it writes it to the file: wait for
  // it there.
  for (int i = 0; i < 500; ++i) {
    std::ifstream probe(stream);
    const std::string text((std::istreambuf_iterator<char>(probe)), std::istreambuf_iterator<char>());
    if (text.find("\"type\":\"result\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream lines(stream);
  std::vector<std::string> denied;
  for (std::string line; std::getline(lines, line);) {
    boost::system::error_code ec;
    auto parsed = boost::json::parse(line, ec);
    if (ec || !parsed.is_object() || !parsed.as_object().contains("type") ||
        parsed.at("type") != "result")
      continue;
    const auto* denials = parsed.as_object().if_contains("permission_denials");
    ASSERT_TRUE(denials && denials->is_array()) << line;
    for (const auto& d : denials->as_array())
      denied.emplace_back(d.at("tool_use_id").as_string());
  }
  EXPECT_EQ(denied, (std::vector<std::string>{"toolu_d", "toolu_e", "toolu_m"}));
}

TEST_F(PersonInLoopInterop, AtNightAnAutonomousChatsPushIsParkedAndStatusRuns) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  program_ = program;
  ScopedEnv path("PATH", program.parent_path().string() + ":" + env::get("PATH").value_or(""));
  exec(
      "UPDATE project_state SET permission_level = 'autonomous', night_mode = 1 WHERE "
      "project_id = 'p1'");
  server_.enqueue(fake::Reply::call("Bash", R"({"command":"git push origin main"})", "toolu_p"));
  server_.enqueue(fake::Reply::call("Bash", R"({"command":"git status > status.txt"})", "toolu_s"));
  server_.set_fallback(fake::Reply::say("Done for the night."));
  launch_in_sandbox(
      agents_->sessions->hooks.launch, sandbox_, program_,
      claude_sandbox_env(sandbox_.home() / ".claude", server_.base_url(), "sk-ant-test-key"));
  // A single-agent chat of the project (the studio's shell mode).
  agents::SessionOpts opts;
  opts.args.project_path = sandbox_.work().string();
  opts.args.project_id = "p1";
  opts.args.initial_prompt = "Push, then look at the status.";
  auto started = rt::test::run_within(
      rt_,
      agents::start_agent_session_inner(agents::SessionStartEnv{state_, agents_}, "claude",
                                        std::move(opts), true, true, std::nullopt),
      50s);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(turn_gone());

  EXPECT_EQ(query("SELECT count(*) FROM night_log WHERE kind = 'parked'"), "1");
  EXPECT_EQ(query("SELECT detail FROM night_log"), "tiered.git-push: git push origin main");
  const auto calls = server_.model_requests();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_NE(calls[1].body.find("Night Mode: this action is parked for the morning."),
            std::string::npos)
      << calls[1].body;
  EXPECT_TRUE(fs::exists(sandbox_.work() / "status.txt"));
}

TEST_F(PersonInLoopInterop, AnAutonomousCodersQuestionIsAnsweredByTheStudio) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  program_ = program;
  ScopedEnv path("PATH", program.parent_path().string() + ":" + env::get("PATH").value_or(""));
  exec("UPDATE project_state SET permission_level = 'autonomous' WHERE project_id = 'p1'");
  server_.enqueue(fake::Reply::call(
      "AskUserQuestion",
      R"({"questions":[{"question":"Which color?","header":"Color","multiSelect":false,)"
      R"("options":[{"label":"Red","description":"warm"},{"label":"Blue","description":"cool"}]}]})",
      "toolu_q"));
  server_.set_fallback(fake::Reply::say("Red it is."));
  LogCapture log("info");
  const std::string session = start(RoleId::coder());
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(turn_gone()) << log.text();
  EXPECT_FALSE(gate("toolu_q"));
  const auto calls = server_.model_requests();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_NE(calls[1].body.find(R"(Your questions have been answered: \"Which color?\"=\"Red\")"),
            std::string::npos)
      << calls[1].body;
}

TEST_F(PersonInLoopInterop, ACarefulCodersQuestionWaitsForTheUsersAnswer) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  program_ = program;
  ScopedEnv path("PATH", program.parent_path().string() + ":" + env::get("PATH").value_or(""));
  const std::string questions =
      R"({"questions":[{"question":"Which color?","header":"Color","multiSelect":true,)"
      R"("options":[{"label":"Red","description":"warm"},{"label":"Blue","description":"cool"}]}]})";
  server_.enqueue(fake::Reply::call("AskUserQuestion", questions, "toolu_q"));
  server_.set_fallback(fake::Reply::say("Red it is."));
  const std::string session = start(RoleId::coder());
  ASSERT_FALSE(session.empty());
  ASSERT_TRUE(eventually([&] { return gate("toolu_q").has_value(); }, 60s));
  const auto opened = gate("toolu_q");
  const auto* asked = std::get_if<events::AskUserQuestion>(&opened->event);
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->auto_answer, events::AutoAnswer::LevelPolicy);
  EXPECT_TRUE(eventually([&] { return card_status() == "awaiting"; }, 10s)) << card_status();

  // The user's choice arrives as a list; Claude takes one text per question.
  boost::json::value answer = boost::json::parse(questions);
  answer.as_object()["answers"] = boost::json::object{{"Which color?", boost::json::array{"Red"}}};
  auto answered = rt::test::run_within(
      rt_,
      agents::deliver_ask_user_answer_inner(agents::InputEnv{state_, agents_}, "p1", "toolu_q",
                                            asked->request_id, std::move(answer), false),
      20s);
  ASSERT_TRUE(answered) << answered.error().message();
  ASSERT_TRUE(turn_gone());
  const auto calls = server_.model_requests();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_NE(calls[1].body.find(R"(Your questions have been answered: \"Which color?\"=\"Red\")"),
            std::string::npos)
      << calls[1].body;
}

}  // namespace
}  // namespace qb::test::interop
