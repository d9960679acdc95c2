// A Coder turn admitted through start_role_turn runs the real Claude Code
// against the fake model server: the model sees the task block naming the
// card and both pictures, the run gets one run_started row, and the recorded
// turn reaches the snapshot row.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agents/agent_state.h"
#include "core/engine/engine_gate.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "interop/interop.h"
#include "interop/session_sandbox.h"
#include "pipeline/dispatched_turns.h"
#include "pipeline/role_turn_admission.h"
#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::test::interop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg"
    "==";

class RoleTurnAdmissionInterop : public AgentCliTest {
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
      TRY(s.bind(2, R"([{"id":"ph1","name":"One","state":"active","cards":[)"
                    R"({"id":"C-1","title":"Draw the title screen","role":"coder","status":"doing"}]}])"));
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

TEST_F(RoleTurnAdmissionInterop, ACoderTurnOnACardReachesClaudeWithItsPictures) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  // Admission looks for the seat's program on the PATH, as on a user's machine.
  ScopedEnv path("PATH", program.parent_path().string() + ":" + env::get("PATH").value_or(""));
  server_.set_fallback(fake::Reply::say("Done with C-1."));
  launch_in_sandbox(agents_->sessions->hooks.launch, sandbox_, program,
                    claude_sandbox_env(sandbox_.home() / ".claude", server_.base_url(),
                                       "sk-ant-test-key"));
  pipeline::RoleTurnRequest request;
  request.prompt = "Build the card.";
  request.images = {{"image/png", std::string(kPng)}, {"image/png", std::string(kPng)}};
  request.bound_card_id = "C-1";
  request.role = RoleId::coder();
  request.app = state_;
  request.agents = agents_;
  request.project_id = "p1";
  auto session = rt::test::run_within(rt_, pipeline::start_role_turn(request), 50s);
  ASSERT_TRUE(session) << session.error().message();
  ASSERT_FALSE(session->empty());
  ASSERT_TRUE(rt::test::run_within(
      rt_,
      pipeline::record_dispatched_turn(
          services_, pipeline::DispatchRecord{"p1", RoleId::coder(), *session, "C-1", 0}),
      20s));

  // Claude Code may make side calls (a title, a quota probe); the turn's own
  // call carries the task block.
  std::string body;
  for (int n = 1; body.empty() && server_.wait_for_model_requests(n, std::chrono::seconds(50));
       ++n) {
    const auto calls = server_.model_requests();
    for (const auto& call : calls)
      if (call.body.find("- C-1: Draw the title screen") != std::string::npos &&
          call.body.find(std::string(kPng)) != std::string::npos)
        body = call.body;
  }
  ASSERT_FALSE(body.empty()) << "no model call carried the task block with the pictures";
  std::size_t images = 0;
  for (auto at = body.find(std::string(kPng)); at != std::string::npos;
       at = body.find(std::string(kPng), at + 1))
    ++images;
  EXPECT_EQ(images, 2u);

  auto row = pool_.run_sync([](db::Connection& c) -> Result<std::string> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT (SELECT count(*) FROM planning_ledger WHERE event_type = "
                               "'run_started') || ' ' || json_extract(snapshot_json, "
                               "'$.running[0].card_id') FROM pipeline_snapshot"));
    ASSIGN_OR_RETURN(bool found, s.step());
    return found ? s.column_text(0) : std::string("no row");
  });
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, "1 C-1");
}

}  // namespace
}  // namespace qb::test::interop
