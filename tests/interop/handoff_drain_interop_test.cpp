// A Lead hop drained through the real admission runs the real Claude Code
// against the fake model server: the model receives the hop's prompt as a user
// text, carrying the board's phase keys, the team roster and the hop's
// message, and the snapshot row records the started session as running.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <memory>
#include <string>
#include <vector>

#include "agents/agent_state.h"
#include "core/engine/engine_gate.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "interop/interop.h"
#include "interop/session_sandbox.h"
#include "pipeline/drain/handoff_drain.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::test::interop {
namespace {

namespace fs = std::filesystem;

// The text blocks of the user messages of a model request, in order.
std::vector<std::string> user_texts(const std::string& body) {
  std::vector<std::string> texts;
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (ec || !value.is_object()) return texts;
  const auto* messages = value.as_object().if_contains("messages");
  if (!messages || !messages->is_array()) return texts;
  for (const auto& m : messages->as_array()) {
    const auto* role = m.as_object().if_contains("role");
    if (!role || *role != "user") continue;
    const auto& content = m.as_object().at("content");
    if (content.is_string()) {
      texts.emplace_back(content.as_string());
      continue;
    }
    for (const auto& block : content.as_array())
      if (const auto* text = block.as_object().if_contains("text"); text && text->is_string())
        texts.emplace_back(text->as_string());
  }
  return texts;
}

class HandoffDrainInterop : public AgentCliTest {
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
                    "course_phases_json) VALUES ('p1', 'One', ?1, '[\"lead\",\"coder\"]', "
                    "'{\"lead\":{\"agent\":\"claude\"},\"coder\":{\"agent\":\"claude\"}}', ?2)"));
      TRY(s.bind(1, work));
      TRY(s.bind(2, R"([{"id":"ph1","name":"Title screen","stableKey":"title-screen","state":"active","cards":[)"
                    R"({"id":"C-1","title":"Draw the title screen","role":"coder","status":"done"}]}])"));
      return s.run();
    }));
    repo_.emplace(sandbox_.work());
    repo_->write("README.md", "a game");
    repo_->commit_all("first");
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
};

TEST_F(HandoffDrainInterop, ADrainedLeadHopReachesClaudeWithThePhaseKeysAndRoster) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  ScopedEnv path("PATH", program.parent_path().string() + ":" + env::get("PATH").value_or(""));
  server_.set_fallback(fake::Reply::say("Phase 1: Title screen"));
  launch_in_sandbox(agents_->sessions->hooks.launch, sandbox_, program,
                    claude_sandbox_env(sandbox_.home() / ".claude", server_.base_url(),
                                       "sk-ant-test-key"));
  const std::string message = "Re-plan the title screen with a start button.";
  pipeline::drain::DrainedHop hop;
  hop.target_role = RoleId::lead();
  hop.trigger_rule_id = pipeline::HandoffRuleId::LeadPlan;
  hop.message = message;
  hop.depth = 1;
  std::vector<pipeline::drain::DrainedHop> hops{hop};
  auto env = pipeline::drain::default_drain_env(state_, agents_);
  rt::test::run_within(rt_, pipeline::drain::spawn_drained_handoffs(env, "p1", std::move(hops)),
                       50s);

  auto entry = services_.live->copy_of("p1");
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->turns.size(), 1u);
  const std::string session = entry->turns[0].session_id;
  EXPECT_FALSE(session.empty());
  EXPECT_TRUE(agents_->sessions->find(session));
  EXPECT_EQ(entry->total_turns, 1u);

  std::string text;
  for (int n = 1; text.empty() && server_.wait_for_model_requests(n, std::chrono::seconds(50));
       ++n)
    for (const auto& call : server_.model_requests())
      for (const auto& t : user_texts(call.body))
        if (text.empty() && t.find(message) != std::string::npos) text = t;
  std::string seen;
  for (const auto& call : server_.model_requests()) seen += call.body.substr(0, 600) + "\n---\n";
  ASSERT_FALSE(text.empty()) << "no model call carried the hop's message:\n" << seen;
  EXPECT_EQ(text.rfind("EXISTING BOARD PHASES:\n- Title screen (key: title-screen)", 0), 0u) << text;
  EXPECT_NE(text.find("TEAM ROSTER: this project's team is exactly: lead, coder."),
            std::string::npos);
  EXPECT_NE(text.find(message + "\n\nPLAN FORMAT: Structure your plan as numbered phases."),
            std::string::npos);

  auto row = pool_.run_sync([](db::Connection& c) -> Result<std::string> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT json_extract(snapshot_json, '$.running[0].session_id') || "
                               "' ' || json_extract(snapshot_json, '$.total_turns') FROM "
                               "pipeline_snapshot WHERE project_id = 'p1'"));
    ASSIGN_OR_RETURN(bool found, s.step());
    return found ? s.column_text(0) : std::string("no row");
  });
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, session + " 1");
}

}  // namespace
}  // namespace qb::test::interop
