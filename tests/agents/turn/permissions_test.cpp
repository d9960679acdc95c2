#include "agents/turn/permissions.h"

#include <gtest/gtest.h>

#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agents/guard/autonomous_decision.h"
#include "db/migrate.h"
#include "db/night_mode.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::agents::turn {
namespace {

namespace fs = std::filesystem;

struct BrokerRowCase {
  bool read_only;
  std::string level;
  std::string tool;
  std::string input;
  BrokerAction action;
  std::string rule;
};

std::string action_name(BrokerAction action) {
  switch (action) {
    case BrokerAction::refuse:
      return "refuse";
    case BrokerAction::deferred:
      return "deferred";
    case BrokerAction::auto_run:
      return "auto_run";
    case BrokerAction::prompt:
      return "prompt";
  }
  return "?";
}

TEST(PermissionBrokerJudgement, EachRequestGetsItsOutcomeAndRule) {
  test::TempDir dir;
  const std::string root = (dir / "game").string();
  fs::create_directories(root);
  const std::string outside = (dir / "elsewhere" / "x.txt").string();
  const auto ro = BrokerAction::refuse;
  const std::vector<BrokerRowCase> rows = {
      // Writable roles: project-scoped changes run unasked above careful.
      {false, "balanced", "Bash", R"({"command":"touch c.txt"})", BrokerAction::auto_run,
       "broker-in-scope"},
      {false, "careful", "Bash", R"({"command":"touch c.txt"})", BrokerAction::prompt,
       "broker-in-scope"},
      {false, "careful", "Bash", R"({"command":"git status"})", BrokerAction::auto_run,
       "broker-in-scope"},
      {false, "autonomous", "Bash", R"({"command":"touch c.txt"})", BrokerAction::deferred,
       "broker-in-scope"},
      // Outside writes and unknown tools prompt at every level.
      {false, "balanced", "Write", R"({"file_path":")" + outside + R"(","content":"x"})",
       BrokerAction::prompt, "broker-out-of-project-escape"},
      {false, "autonomous", "Write", R"({"file_path":")" + outside + R"(","content":"x"})",
       BrokerAction::deferred, "broker-out-of-project-escape"},
      {false, "balanced", "Workflow", R"({"steps":[]})", BrokerAction::prompt,
       "broker-out-of-project-escape"},
      {false, "balanced", "Monitor", R"({"command":"tail -f log.txt","cwd":"/tmp"})",
       BrokerAction::prompt, "broker-out-of-project-escape"},
      {false, "balanced", "WebFetch", R"({"url":"https://example.com"})", BrokerAction::prompt,
       "broker-no-local-target"},
      {false, "balanced", "Read", R"({"file_path":"README.md"})", BrokerAction::prompt,
       "broker-declared-filesystem-read"},
      {false, "careful", "Bash", R"({"command":"cat ~/.ssh/id_rsa"})", BrokerAction::prompt,
       "broker-sensitive-veto"},
      // The read-only boundary, at every level.
      {true, "careful", "Bash", R"({"command":"ls -la"})", BrokerAction::auto_run,
       "broker-in-scope"},
      {true, "careful", "Bash", R"({"command":"touch d.txt"})", ro, "readonly-role-shell-boundary"},
      {true, "autonomous", "Bash", R"({"command":"bash -c \"touch e.txt\""})", ro,
       "readonly-role-shell-boundary"},
      {true, "balanced", "Bash", R"({"command":"find . -delete"})", ro,
       "readonly-role-shell-boundary"},
      {true, "balanced", "Bash", R"({"command":"sort -o a a"})", ro,
       "readonly-role-shell-boundary"},
      {true, "careful", "Monitor", R"({"command":"touch e.txt"})", ro,
       "readonly-role-shell-boundary"},
      {true, "careful", "Edit", R"({"file_path":"a.txt","old_string":"a","new_string":"b"})",
       BrokerAction::prompt, "broker-readonly-role-mutating"},
      {true, "careful", "mcp__quillbark__git_push", R"({})", ro, "readonly-role-mcp-boundary"},
      {true, "autonomous", "mcp__other__run", R"({})", ro, "readonly-role-mcp-boundary"},
      {true, "careful", "mcp__quillbark__ping", R"({})", BrokerAction::prompt,
       "broker-no-local-target"},
  };
  for (const auto& row : rows) {
    const auto j = judge_broker_request(row.read_only, row.level, row.tool,
                                        boost::json::parse(row.input), root, {});
    EXPECT_EQ(action_name(j.action), action_name(row.action))
        << row.tool << " " << row.input << " at " << row.level << " ro=" << row.read_only;
    EXPECT_EQ(j.rule, row.rule) << row.tool << " " << row.input << " at " << row.level;
  }
  // The refusal names what was refused.
  EXPECT_EQ(judge_broker_request(true, "careful", "Monitor",
                                 boost::json::parse(R"({"command":"touch e.txt"})"), root, {})
                .refusal_text,
            "Quillbark capability boundary: this role runs read-only and is not authorized to run "
            "a Monitor command that changes files. Do not retry it, and do not rewrite the command "
            "to make the same change another way. Continue with commands that only read.");
}

TEST(OutsideProjectNote, NamesWhatLeavesTheProject) {
  test::TempDir dir;
  const std::string root = (dir / "game").string();
  fs::create_directories(root);
  const std::string outside = (dir / "elsewhere.txt").string();
  const auto note = [&](std::string tool, std::string input) {
    return outside_project_note(tool, boost::json::parse(input), root);
  };
  auto file = note("Edit", R"({"file_path":")" + outside + R"("})");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind, events::OutsideNoteKind::File);
  EXPECT_EQ(file->path, outside);
  auto unresolved = note("Write", R"({"file_path":"$NOPE_NOT_SET/x"})");
  ASSERT_TRUE(unresolved);
  EXPECT_EQ(unresolved->kind, events::OutsideNoteKind::Unresolved);
  auto command = note("Bash", R"({"command":"cp a.txt )" + outside + R"("})");
  ASSERT_TRUE(command);
  EXPECT_EQ(command->kind, events::OutsideNoteKind::Command);
  EXPECT_FALSE(note("Edit", R"({"file_path":"src/a.txt"})"));
  EXPECT_FALSE(note("Bash", R"({"command":"ls src"})"));
}

TEST(NightDevelopmentWork, OutwardAndCredentialCommandsAreNotPlainWork) {
  struct Row {
    std::string command;
    bool plain;
  };
  const std::vector<Row> rows = {
      {"git status", true},
      {"git push origin main", false},
      {"cat foo.env", true},
      {"cat .env", false},
      {"git diff main..HEAD", true},
      {"cd .. && ls", false},
      {"ls .claude/worktrees/a", true},
      {"cat .claude/settings.json", false},
      {"npm run build", true},
      {"curl https://example.com", false},
      {"echo dispatcher", true},
      {"echo x | ssh host", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(night_plain_development_work(row.command), row.plain) << row.command;
}

TEST(AskUserAnswers, EachQuestionTakesItsFirstOptionAsText) {
  events::AskUserQuestion ask;
  ask.questions.push_back({"Which color?",
                           "Color",
                           {{"Red", "warm", std::nullopt}, {"Blue", "cool", std::nullopt}},
                           false});
  ask.questions.push_back(
      {"Which sizes?", "Size", {{"A", "", std::nullopt}, {"B", "", std::nullopt}}, true});
  ask.questions.push_back({"Anything else?", "Notes", {}, false});
  const auto doc = first_option_answers(ask);
  EXPECT_EQ(boost::json::serialize(doc.at("answers")),
            R"({"Which color?":"Red","Which sizes?":"A","Anything else?":""})");
  EXPECT_EQ(doc.at("questions").as_array().size(), 3u);
  EXPECT_EQ(boost::json::serialize(doc.at("questions").at(0)),
            R"({"question":"Which color?","header":"Color","options":[{"label":"Red",)"
            R"("description":"warm"},{"label":"Blue","description":"cool"}],"multiSelect":false})");
}

// A project in a real migrated database, a session log for the decision
// records and Claude's input as a real pipe.
class PermissionHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project_);
    ASSERT_TRUE(db::migrate_database(db_path_));
    pool_.emplace(db::PoolOptions{.path = db_path_, .max_connections = 2});
    exec("INSERT INTO projects (id, name, path, course_phases_json) VALUES ('p1', 'One', '" +
         project_.string() +
         R"(', '[{"id":"ph1","name":"One","state":"active","cards":[{"id":"C-1","title":"t",)"
         R"("role":"coder","status":"doing"}]}]'))");
    exec("INSERT INTO project_state (project_id, permission_level) VALUES ('p1', 'balanced')");
    registry_->install(db::kAppDbKey, *pool_);
    ASSERT_TRUE(app_->put(registry_));
    auto log = decision_trace::SessionLog::open(dir_ / "s1.log");
    ASSERT_TRUE(log);
    trace_ = *log;
    boost::asio::connect_pipe(read_end_, *write_end_);
    input_->pipe = write_end_;
    forget_project_roots_cache();
  }
  void TearDown() override { forget_project_roots_cache(); }
  void exec(const std::string& sql) {
    ASSERT_TRUE(pool_->run_sync([&](db::Connection& c) { return c.exec(sql); })) << sql;
  }
  std::string query(const std::string& sql) {
    auto got = pool_->run_sync([&](db::Connection& c) -> Result<std::string> {
      ASSIGN_OR_RETURN(db::Statement s, c.prepare(sql));
      ASSIGN_OR_RETURN(bool row, s.step());
      return row ? s.column_text(0) : std::string();
    });
    return got.value_or("");
  }
  PermissionTurn turn(std::optional<std::string> role = "coder", bool read_only = false) {
    return PermissionTurn{app_,  agents_,         input_,    "s1",  "claude",
                          "p1",  std::move(role), read_only, false, project_.string(),
                          trace_};
  }
  static events::PermissionRequest ask(std::string id, std::string tool, std::string input) {
    events::PermissionRequest r;
    r.id = r.request_id = r.tool_use_id = std::move(id);
    r.tool = std::move(tool);
    r.input = boost::json::parse(input);
    return r;
  }
  // The next line the program would read on its input.
  boost::json::value next_input_line() {
    boost::asio::streambuf buffer;
    boost::asio::read_until(read_end_, buffer, '\n');
    std::string line((std::istreambuf_iterator<char>(&buffer)), std::istreambuf_iterator<char>());
    return boost::json::parse(line);
  }
  std::vector<boost::json::object> trace_records() {
    std::ifstream in(dir_ / "s1.log");
    std::vector<boost::json::object> out;
    for (std::string line; std::getline(in, line);)
      out.push_back(boost::json::parse(line).as_object());
    return out;
  }
  std::string card_status() {
    return query(
        "SELECT json_extract(course_phases_json, '$[0].cards[0].status') FROM projects WHERE id = "
        "'p1'");
  }

  rt::Runtime runtime_{2};
  test::TempDir dir_;
  fs::path db_path_ = dir_ / "quillbark.db";
  fs::path project_ = dir_ / "game";
  std::optional<db::PoolHandle> pool_;
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<ManagedState> app_ = std::make_shared<ManagedState>();
  std::shared_ptr<AgentState> agents_ = std::make_shared<AgentState>();
  std::shared_ptr<decision_trace::SessionLog> trace_;
  boost::asio::readable_pipe read_end_{runtime_.io()};
  std::shared_ptr<boost::asio::writable_pipe> write_end_ =
      std::make_shared<boost::asio::writable_pipe>(runtime_.io());
  std::shared_ptr<SessionStdin> input_ = std::make_shared<SessionStdin>();
};

TEST_F(PermissionHandlersTest, TheBrokerRefusesGrantsAndPassesOnWithItsRecords) {
  // A read-only role's change: refused on the program's input.
  auto refused = rt::block_on(broker_tool_permission(
      turn("reviewer", true), ask("toolu_1", "Bash", R"({"command":"touch d.txt"})")));
  EXPECT_FALSE(refused.forward);
  EXPECT_FALSE(refused.turn_cancel);
  auto line = next_input_line();
  EXPECT_EQ(line.at("response").at("response").at("behavior"), "deny");
  EXPECT_EQ(line.at("response").at("response").at("message"),
            "Quillbark capability boundary: this role runs read-only and is not authorized to run "
            "a Bash command that changes files. Do not retry it, and do not rewrite the command "
            "to make the same change another way. Continue with commands that only read.");
  // A writable role's project-scoped change at balanced: allowed as asked.
  auto granted = rt::block_on(
      broker_tool_permission(turn(), ask("toolu_2", "Bash", R"({"command":"touch c.txt"})")));
  EXPECT_FALSE(granted.forward);
  line = next_input_line();
  EXPECT_EQ(line.at("response").at("response").at("behavior"), "allow");
  EXPECT_EQ(line.at("response").at("response").at("updatedInput").at("command"), "touch c.txt");
  // No role, or another engine: untouched.
  EXPECT_TRUE(rt::block_on(broker_tool_permission(turn(std::nullopt),
                                                  ask("toolu_3", "Bash", R"({"command":"rm x"})")))
                  .forward);
  // A credential in the command is never written in clear.
  auto prompted = rt::block_on(broker_tool_permission(
      turn(),
      ask("toolu_4", "Bash",
          R"({"command":"cp a.txt /tmp/b.txt # Authorization: Bearer sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789"})")));
  EXPECT_TRUE(prompted.forward);

  const auto records = trace_records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].at("decision"), "auto_deny");
  EXPECT_EQ(records[0].at("rule"), "readonly-role-shell-boundary");
  EXPECT_EQ(records[0].at("delivered"), true);
  EXPECT_EQ(records[0].at("role"), "reviewer");
  EXPECT_EQ(records[0].at("subtype"), "permission");
  EXPECT_EQ(records[1].at("decision"), "auto_run");
  EXPECT_EQ(records[1].at("reason"), "writable role, project-scoped -> auto_run");
  EXPECT_EQ(records[2].at("decision"), "prompt");
  const std::string command(records[2].at("command").as_string());
  EXPECT_EQ(command.find("sk-ant-api03-abcdefghij"), std::string::npos) << command;
}

TEST_F(PermissionHandlersTest, AnUndeliverableRefusalEndsTheTurn) {
  input_->pipe.reset();
  test::LogCapture log;
  auto out = rt::block_on(broker_tool_permission(
      turn("reviewer", true), ask("toolu_1", "Bash", R"({"command":"touch d.txt"})")));
  EXPECT_FALSE(out.forward);
  EXPECT_TRUE(out.turn_cancel.has_value());
  const auto records = trace_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("delivered"), false);
  EXPECT_EQ(records[1].at("decision"), "terminate_turn");
  EXPECT_NE(log.text().find("terminating the turn rather than letting it proceed"),
            std::string::npos);
}

TEST_F(PermissionHandlersTest, StoredRulesGrantBelowAlwaysConfirmAndTheCardWaitsOtherwise) {
  exec(
      "INSERT INTO permission_rules (project_id, tool_name, bash_prefix, decided_at) VALUES "
      "('p1', 'Bash', 'git', 1)");
  exec(
      "INSERT INTO permission_rules (project_id, tool_name, bash_prefix, decided_at) VALUES "
      "('p1', 'Write', NULL, 1)");
  // "git status" matches the Bash rule for "git".
  EXPECT_FALSE(rt::block_on(
      resolve_tool_permission(turn(), ask("toolu_1", "Bash", R"({"command":"  git   status"})"))));
  EXPECT_EQ(next_input_line().at("response").at("response").at("behavior"), "allow");
  // Another first word, or an AlwaysConfirm write outside: forwarded.
  EXPECT_TRUE(rt::block_on(
      resolve_tool_permission(turn(), ask("toolu_2", "Bash", R"({"command":"make all"})"))));
  EXPECT_TRUE(rt::block_on(resolve_tool_permission(
      turn(), ask("toolu_3", "Write",
                  R"({"file_path":")" + (dir_ / "out.txt").string() + R"(","content":"x"})"))));
  // An engine the gate does not serve.
  auto codex = turn();
  codex.agent_id = "codex";
  EXPECT_TRUE(rt::block_on(
      resolve_tool_permission(codex, ask("toolu_4", "Bash", R"({"command":"git status"})"))));

  // A forwarded request stamps its tier and puts the card in "awaiting".
  auto forwarded = ask("toolu_5", "Write",
                       R"({"file_path":")" + (dir_ / "out.txt").string() + R"(","content":"x"})");
  EXPECT_EQ(rt::block_on(settle_permission_request(turn(), &forwarded)),
            PermissionSettled::Forward);
  EXPECT_EQ(forwarded.risk_tier, events::RiskTier::AlwaysConfirm);
  EXPECT_EQ(forwarded.session_id, "s1");
  EXPECT_EQ(card_status(), "awaiting");
  rt::block_on(clear_card_awaiting_permission(app_, "p1", "coder", "permission-turn-end"));
  EXPECT_EQ(card_status(), "doing");
  // A shell chat's forwarded request says where it leaves the project.
  auto chat = turn(std::nullopt);
  chat.shell_session = true;
  auto edit = ask("toolu_6", "Edit", R"({"file_path":")" + (dir_ / "out.txt").string() + R"("})");
  test::LogCapture log;
  EXPECT_EQ(rt::block_on(settle_permission_request(chat, &edit)), PermissionSettled::Forward);
  EXPECT_NE(log.text().find(R"("subtype":"shell-permission-requested")"), std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find(R"("tool_use_id":"toolu_6")"), std::string::npos);
  EXPECT_EQ(edit.auto_answer, events::AutoAnswer::Refused);
  ASSERT_TRUE(edit.outside_project);
  EXPECT_EQ(edit.outside_project->kind, events::OutsideNoteKind::File);
  // A card the user's decline blocked keeps its block.
  exec(
      R"(UPDATE projects SET course_phases_json = json_set(course_phases_json, '$[0].cards[0].status', 'blocked'))");
  rt::block_on(clear_card_awaiting_permission(app_, "p1", "coder", "permission-turn-end"));
  EXPECT_EQ(card_status(), "blocked");
}

TEST_F(PermissionHandlersTest, NightModeParksAnOutwardCommandWithOneNightLogRow) {
  exec(
      "UPDATE project_state SET permission_level = 'autonomous', night_mode = 1 WHERE "
      "project_id = 'p1'");
  EXPECT_FALSE(rt::block_on(resolve_tool_permission(
      turn(), ask("toolu_1", "Bash", R"({"command":"git push origin main"})"))));
  auto line = next_input_line();
  EXPECT_EQ(line.at("response").at("response").at("behavior"), "deny");
  EXPECT_EQ(line.at("response").at("response").at("message"),
            boost::json::string(db::kNightModeParkedSentence));
  EXPECT_EQ(query("SELECT count(*) FROM night_log WHERE kind = 'parked'"), "1");
  EXPECT_EQ(query("SELECT subject || ' | ' || detail FROM night_log"),
            "Bash | tiered.git-push: git push origin main");
  // Plain work still runs at night.
  EXPECT_FALSE(rt::block_on(
      resolve_tool_permission(turn(), ask("toolu_2", "Bash", R"({"command":"git status"})"))));
  EXPECT_EQ(next_input_line().at("response").at("response").at("behavior"), "allow");
  EXPECT_EQ(query("SELECT count(*) FROM night_log"), "1");
}

TEST_F(PermissionHandlersTest, AQuestionIsAnsweredForTheCrewButNotForItsPlanner) {
  exec("UPDATE project_state SET permission_level = 'autonomous' WHERE project_id = 'p1'");
  exec(R"(UPDATE projects SET role_order_json = '["lead","coder"]' WHERE id = 'p1')");
  events::AskUserQuestion question;
  question.request_id = "req-1";
  question.tool_use_id = "toolu_q";
  question.questions.push_back({"Which color?", "Color", {{"Red", "", std::nullopt}}, false});
  auto coder_asks = question;
  EXPECT_TRUE(rt::block_on(answer_ask_user_question(turn(), &coder_asks)));
  const auto line = next_input_line();
  EXPECT_EQ(line.at("response").at("request_id"), "req-1");
  EXPECT_EQ(
      boost::json::serialize(line.at("response").at("response").at("updatedInput").at("answers")),
      R"({"Which color?":"Red"})");
  auto lead_asks = question;
  EXPECT_FALSE(rt::block_on(answer_ask_user_question(turn("lead"), &lead_asks)));
  EXPECT_EQ(lead_asks.auto_answer, events::AutoAnswer::Refused);
  // Below autonomous the user answers.
  exec("UPDATE project_state SET permission_level = 'careful' WHERE project_id = 'p1'");
  auto careful = question;
  EXPECT_FALSE(rt::block_on(answer_ask_user_question(turn(), &careful)));
  EXPECT_EQ(careful.auto_answer, events::AutoAnswer::LevelPolicy);
}

}  // namespace
}  // namespace qb::agents::turn
