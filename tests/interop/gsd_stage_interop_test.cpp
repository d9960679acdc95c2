// A GSD stage run through the chain's stage start on the real Claude Code
// against the fake model server: the stage chat is opened in the database,
// the session is launched bare and sent the stage command, which expands the
// installed fixture kit's skill; a rejected request fails the seat.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agents/agent_state.h"
#include "agents/claude_stdin.h"
#include "core/engine/engine_gate.h"
#include "db/connection.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "gsd/chain/chain_services.h"
#include "gsd/chain/chain_session_observer.h"
#include "gsd/chain/db_stage_host.h"
#include "gsd/chain/follow_up_log.h"
#include "gsd/chain/registry.h"
#include "gsd/chain/stage_start.h"
#include "gsd/kit/child_run.h"
#include "interop/interop.h"
#include "interop/session_sandbox.h"
#include "platform/system_path.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/env/env.h"
#include "util/rt/runtime.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::test::interop {
namespace {

namespace fs = std::filesystem;

class GsdStageInterop : public AgentCliTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(db_path_));
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) {
      return c.exec("INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '" +
                    sandbox_.work().string() + "')");
    }));
    pools_->install(db::kAppDbKey, pool_);
    gate_->engine_enabled.store(false);
    app_->put(pools_);
    app_->put(gate_);
    app_->put(agents_);
    ASSERT_TRUE(gsd::register_chain_registry(*app_, registry_));
    gsd::ChainServices services = gsd::make_app_chain_services(app_);
    services.follow_ups = gsd::recording_follow_ups(follow_ups_);
    registry_->set_services(std::move(services));
    // A style guide with a brief: the stage is not followed by the design nudge.
    // The project is a git repository, where a turn's restore point is made.
    GitRepo repo(sandbox_.work());
    repo.write("docs/bible/bible.json",
               R"({"schema":"quillbark.bible/1.1","targets":[],"brief":{"line":"A snake game"}})");
    repo.commit_all("first");
  }

  void use_claude(const fs::path& program) {
    launch_in_sandbox(agents_->sessions->hooks.launch, sandbox_, program,
                      claude_sandbox_env(config_, server_.base_url()));
  }

  gsd::ChainSnapshot start(std::string step_line) {
    gsd::StageMeta meta;
    meta.seat = "plan";
    meta.agent_id = "claude";
    meta.verb = step_line.substr(0, step_line.find(' '));
    meta.phase = "3";
    meta.command = "/gsd-" + step_line;
    gsd::StageStartRequest request{"p1",
                                   sandbox_.work().string(),
                                   std::move(step_line),
                                   std::move(meta),
                                   std::nullopt,
                                   std::make_shared<gsd::DbStageHost>(app_)};
    return rt::block_on(gsd::start_gsd_stage(registry_, std::move(request)));
  }

  std::string events_text() {
    std::string out = "\nmodel requests: " + std::to_string(server_.model_requests().size());
    gsd::with_chain_record(*registry_, "p1", [&](gsd::ChainRecord& r) {
      for (const auto& u : r.unacked_stages)
        for (const auto& e : u.events) out += "\n" + events::agent_event_to_json(e.event);
    });
    return out;
  }

  gsd::ChainState state() { return gsd::chain_state_of(*registry_, "p1"); }

  TempDir data_dir_;
  ScopedEnv data_{"QUILLBARK_LOCAL_DATA_OVERRIDE", data_dir_.path().string()};
  TempDir db_dir_;
  fs::path db_path_ = db_dir_ / "quillbark.db";
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> pools_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<ManagedState> app_ = std::make_shared<ManagedState>();
  std::shared_ptr<agents::EngineGate> gate_ = std::make_shared<agents::EngineGate>();
  std::shared_ptr<agents::AgentState> agents_ = std::make_shared<agents::AgentState>();
  std::shared_ptr<gsd::ChainRegistry> registry_ = std::make_shared<gsd::ChainRegistry>(
      std::make_shared<gsd::DbStageHistoryStore>(pools_), std::make_shared<gsd::GsdAdmission>());
  std::shared_ptr<gsd::FollowUpLog> follow_ups_ = std::make_shared<gsd::FollowUpLog>();
  fs::path config_ = sandbox_.home() / ".claude";
};

TEST_F(GsdStageInterop, ClaudeRunsThePlanPhaseSkillSentAfterItsLaunch) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  auto node = platform::find_executable("node", env::get("PATH").value_or(""));
  if (!node) GTEST_SKIP() << "no Node on PATH to run the fixture kit's installer";
  auto installed = gsd::run_kit_installer(*node, fs::path(QB_FIXTURES_DIR) / "gsd-kit",
                                          {"--claude", "--global"}, config_);
  ASSERT_TRUE(installed) << installed.error().message();
  use_claude(program);

  const fs::path plan = sandbox_.work() / ".planning/phases/01-start/01-01-PLAN.md";
  server_.enqueue(fake::Reply::call(
      "Write",
      R"({"file_path": ")" + plan.string() +
          R"(", "content": "# plan phase\n\nWritten by the plan-phase stage.\n"})",
      "toolu_gsd_plan_write"));
  server_.enqueue(fake::Reply::say("The plan is written."));

  qb::test::LogCapture log;
  gsd::ChainSnapshot started = start("plan-phase 3");
  ASSERT_TRUE(started.current_stage);
  ASSERT_TRUE(started.current_stage->session_id) << qb::json::to_string(started);
  EXPECT_TRUE(std::holds_alternative<gsd::chain_state::Running>(started.state));
  std::optional<events::PermissionRequest> asked;
  ASSERT_TRUE(eventually(
      [&] {
        gsd::with_chain_record(*registry_, "p1", [&](gsd::ChainRecord& r) {
          for (const auto& e : r.unacked_stages.back().events)
            if (auto* p = std::get_if<events::PermissionRequest>(&e.event)) asked = *p;
        });
        return asked.has_value();
      },
      50s))
      << events_text();
  auto session = agents_->sessions->find(*started.current_stage->session_id);
  ASSERT_TRUE(session);
  ASSERT_TRUE(rt::block_on(allow(session->input, *asked)));
  ASSERT_TRUE(
      eventually([&] { return std::holds_alternative<gsd::chain_state::Checking>(state()); }, 50s))
      << qb::json::to_string(gsd::gsd_chain_snapshot(*registry_, "p1")) << events_text();

  const auto calls = server_.model_requests();
  ASSERT_FALSE(calls.empty());
  const std::string& body = calls.front().body;
  EXPECT_NE(body.find("This stage writes one file."), std::string::npos) << body.substr(0, 4000);
  EXPECT_NE(
      body.find("<command-name>/gsd-plan-phase</command-name>\\n<command-args>3</command-args>"),
      std::string::npos)
      << body.substr(0, 4000);
  EXPECT_EQ(read_file(plan), "# plan phase\n\nWritten by the plan-phase stage.\n");
  // The command went in through the chain's text slot, traced like the user's own.
  const std::string logged = log.text();
  EXPECT_EQ(qb::test::LogCapture::count(logged, R"("subtype":"user-send")"), 1u) << logged;
  EXPECT_EQ(qb::test::LogCapture::count(logged, R"("outcome":"written")"), 1u) << logged;

  gsd::ChainSnapshot s = gsd::gsd_chain_snapshot(*registry_, "p1");
  EXPECT_EQ(s.current_stage->outcome, gsd::StageOutcome{gsd::outcome::Finished{}});
  EXPECT_GT(s.current_stage->last_seq, 0u);
  ASSERT_EQ(follow_ups_->taken().size(), 1u);
  EXPECT_EQ(follow_ups_->taken()[0].kind, gsd::FollowUpLog::Kind::Handoff);
}

TEST_F(GsdStageInterop, ARejectedRequestFailsTheSeat) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  use_claude(program);
  server_.set_fallback(fake::Reply::error(429, "fake rate limit"));

  start("execute-phase 3");
  ASSERT_TRUE(
      eventually([&] { return std::holds_alternative<gsd::chain_state::Stopped>(state()); }, 50s));
  const auto stopped = std::get<gsd::chain_state::Stopped>(state());
  const auto* failed = std::get_if<gsd::stop::SeatFailed>(&stopped.reason);
  ASSERT_TRUE(failed) << qb::json::to_string(stopped.reason);
  EXPECT_EQ(failed->error, "API Error: Request rejected (429) \xC2\xB7 fake rate limit");
}

}  // namespace
}  // namespace qb::test::interop
