// A crew's whole run with the real Claude Code against the fake model server:
// the Coder finishes the first card, its review hop fires once and the
// Reviewer's turn starts through the drain with the Coder's output, the
// approval marks the card done and the Coder goes on with the second card,
// and after the second review the run ends with its one completion row; the
// durable snapshot follows the turns' ends.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <memory>
#include <string>
#include <vector>

#include "agents/agent_state.h"
#include "agents/orchestration/role_outputs.h"
#include "board/dispatcher_map.h"
#include "core/engine/engine_gate.h"
#include "db/migrate.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "interop/interop.h"
#include "interop/session_sandbox.h"
#include "pipeline/card_continuation.h"
#include "pipeline/drain/handoff_drain.h"
#include "pipeline/turn_end.h"
#include "support/eventually.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/recording_event_sink.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::test::interop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every turn of the run says the same: the Coder's work report, which the
// Reviewer's verdict line closes.
constexpr std::string_view kCrewReply =
    "Implemented the card and checked it by hand.\nquillbark_verdict: APPROVE";

class CrewRunInterop : public AgentCliTest {
 protected:
  void SetUp() override {
    events::attach_sink(sink_);
    ASSERT_TRUE(db::migrate_database(db_path_));
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(state_->put(registry_));
    ASSERT_TRUE(state_->put(gate_));
    ASSERT_TRUE(state_->put(agents_));
    pipeline::register_pipeline_services(*state_, services_);
    ASSERT_TRUE(services_.coordinator->snapshot_pool.set(pool_));
    // As the program's setup: role outputs, the settle's card continuation
    // and the turn-end drain.
    ASSERT_TRUE(state_->put(std::make_shared<agents::RoleOutputStores>()));
    pipeline::register_card_continuation(*state_, agents_);
    pipeline::register_turn_end_pipeline(*state_, agents_);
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
                    R"({"id":"c1","title":"Draw the title","role":"coder","status":"doing"},)"
                    R"({"id":"c2","title":"Add the score","role":"coder","status":"up-next",)"
                    R"("dependsOn":["c1"]}]}])"));
      return s.run();
    }));
    repo_.emplace(sandbox_.work());
    repo_->write("README.md", "a game");
    repo_->commit_all("first");
  }
  void TearDown() override { events::detach_sink(sink_.get()); }

  std::string query(const std::string& sql) {
    auto got = pool_.run_sync([&](db::Connection& c) -> Result<std::string> {
      ASSIGN_OR_RETURN(db::Statement s, c.prepare(sql));
      ASSIGN_OR_RETURN(bool row, s.step());
      return row ? s.column_text(0) : std::string();
    });
    return got.value_or("");
  }
  std::string status_of(int index) {
    return query("SELECT json_extract(course_phases_json, '$[0].cards[" + std::to_string(index) +
                 "].status') FROM projects WHERE id = 'p1'");
  }
  std::string completions() {
    return query("SELECT COUNT(*) FROM planning_ledger WHERE project_id = 'p1' AND event_type = "
                 "'run_completed'");
  }
  bool run_complete_announced() {
    for (const auto& [event, payload] : sink_->snapshot())
      if (event.ends_with("project-status-changed") &&
          payload.find("Run complete.") != std::string::npos)
        return true;
    return false;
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
  std::shared_ptr<RecordingEventSink> sink_ = std::make_shared<RecordingEventSink>();
  std::optional<GitRepo> repo_;
};

TEST_F(CrewRunInterop, TwoCardsAreBuiltReviewedAndTheRunEndsOnce) {
  QB_REQUIRE_AGENT_CLI(program, "claude");
  ScopedEnv path("PATH", program.parent_path().string() + ":" + env::get("PATH").value_or(""));
  server_.set_fallback(fake::Reply::say(std::string(kCrewReply)));
  LogCapture log("info");
  launch_in_sandbox(
      agents_->sessions->hooks.launch, sandbox_, program,
      claude_sandbox_env(sandbox_.home() / ".claude", server_.base_url(), "sk-ant-test-key"));
  // The first card goes to the Coder through the drain, as the course's
  // continuation hands every card on.
  pipeline::drain::DrainedHop hop;
  hop.target_role = RoleId::coder();
  hop.message = "Work on the card c1.";
  hop.card_id = "c1";
  hop.depth = 1;
  std::vector<pipeline::drain::DrainedHop> hops{hop};
  rt::test::run_within(rt_,
                       pipeline::drain::spawn_drained_handoffs(
                           pipeline::drain::default_drain_env(state_, agents_), "p1",
                           std::move(hops)),
                       50s);

  // Coder c1, Reviewer c1, Coder c2, Reviewer c2: the run closes after the
  // last of them, once.
  ASSERT_TRUE(eventually([&] { return completions() == "1"; }, 50s)) << log.text();
  EXPECT_TRUE(eventually([&] { return agents_->sessions->ids().empty(); }, 20s));
  EXPECT_EQ(status_of(0), "done");
  EXPECT_EQ(status_of(1), "done");
  EXPECT_TRUE(run_complete_announced());
  EXPECT_EQ(completions(), "1");

  // Each card was handed to the Reviewer once, with the Coder's output.
  const std::string text = log.text();
  std::size_t fired = 0;
  for (std::size_t at = text.find("handoff rule fired"); at != std::string::npos;
       at = text.find("handoff rule fired", at + 1))
    ++fired;
  EXPECT_EQ(fired, 2u) << text;
  std::size_t carried = 0;
  for (const auto& r : server_.model_requests())
    if (r.body.find("Context from Coder:") != std::string::npos &&
        r.body.find("Implemented the card and checked it by hand.") != std::string::npos)
      ++carried;
  EXPECT_GE(carried, 2u);
  // Nothing is left running or queued.
  auto entry = services_.live->copy_of("p1");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->turns.empty());
  EXPECT_TRUE(entry->queue.empty());
  EXPECT_FALSE(entry->run_started);
  // The durable snapshot followed the last turn's end: none running, nothing
  // queued.
  EXPECT_EQ(query("SELECT json_array_length(snapshot_json, '$.running') || ' ' || "
                  "json_array_length(snapshot_json, '$.queue') FROM pipeline_snapshot WHERE "
                  "project_id = 'p1'"),
            "0 0");
}

}  // namespace
}  // namespace qb::test::interop
