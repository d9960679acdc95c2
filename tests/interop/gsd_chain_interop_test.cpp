// The GSD chain end to end on the real Claude Code against the fake model
// server, with the pinned test Node as the studio's managed runtime and the
// chain driven through the command table. Each run is made twice: on the
// fixture kit installed by its own installer into a private home, and on the
// kit installed by gsd_install as a first install.

#include "interop/gsd_chain_fixture.h"

namespace qb::test::interop {
namespace {

enum class KitFrom { ItsOwnInstaller, GsdInstall };

std::string kit_from_name(KitFrom from) {
  return from == KitFrom::ItsOwnInstaller ? "ItsOwnInstaller" : "GsdInstall";
}
void PrintTo(KitFrom from, std::ostream* out) {
  *out << kit_from_name(from);
}

class GsdChainInterop : public GsdChainFixture, public ::testing::WithParamInterface<KitFrom> {
 protected:
  void prepare() {
    if (GetParam() == KitFrom::ItsOwnInstaller)
      claude_with_kit();
    else
      claude_with_installed_kit();
    planning_ = env_.project() / ".planning";
  }

  // new-project writes PROJECT.md and asks its question; the description,
  // sent into the same session, has it write the plan.
  void script_new_project() {
    server_.enqueue(write_call(planning_ / "PROJECT.md", R"(# Snake\n)", "toolu_gsd_project"));
    server_.enqueue(fake::Reply::say("What kind of game would you like to make?"));
    server_.enqueue(write_call(planning_ / "ROADMAP.md", R"(# Roadmap\n\n## Phase 1: Snake\n)",
                               "toolu_gsd_roadmap"));
    server_.enqueue(
        write_call(planning_ / "STATE.md", R"(# State\n\nmilestone: v1.0\n)", "toolu_gsd_state"));
    server_.enqueue(fake::Reply::say("The project is set up."));
  }

  Answer start() {
    return call("gsd_chain_start_project",
                R"({"projectId":"p1","description":"A snake game for two players"})");
  }

  // Run next with the decision starts discuss-phase, which runs to its end.
  void run_next_discusses(std::uint64_t decision, const std::string& previous_stage) {
    auto ran = call("gsd_chain_run_next",
                    R"({"projectId":"p1","decisionId":)" + std::to_string(decision) + "}");
    ASSERT_TRUE(ran.ok) << ran.json;
    EXPECT_NE(ran.json.find(R"("state":"running")"), std::string::npos) << ran.json;
    gsd::ChainSnapshot next = snapshot();
    ASSERT_TRUE(next.current_stage);
    EXPECT_NE(next.current_stage->stage_id, previous_stage);
    EXPECT_EQ(next.current_stage->meta.verb, "discuss-phase");
    const std::string stage = next.current_stage->stage_id;
    ASSERT_TRUE(comes_to_rest()) << events_text();
    ASSERT_TRUE(eventually([&] { return history().size() == 2; }, 20s)) << events_text();
    EXPECT_EQ(history()[1].first, "discuss-phase");
    expect_rising_seqs({previous_stage, stage});
  }

  fs::path planning_;
};

TEST_P(GsdChainInterop, ACheckedProjectRunsItsStagesOnByRunNext) {
  prepare();
  if (IsSkipped() || HasFatalFailure()) return;
  env_.planning("PROJECT.md", "# Game\n");
  server_.enqueue(write_call(planning_ / "ROADMAP.md", R"(# Roadmap\n\n## Phase 1: Snake\n)",
                             "toolu_gsd_roadmap"));
  server_.enqueue(
      write_call(planning_ / "STATE.md", R"(# State\n\nmilestone: v1.0\n)", "toolu_gsd_state"));
  server_.enqueue(fake::Reply::say("The milestone is set up."));
  server_.enqueue(fake::Reply::say("Let us discuss phase 1."));

  auto checked = call("gsd_chain_check", R"({"projectId":"p1"})");
  ASSERT_TRUE(checked.ok) << checked.json;
  ASSERT_NE(checked.json.find(R"("decisionId":1,"command":"/gsd-new-milestone")"),
            std::string::npos)
      << checked.json;
  auto ran = call("gsd_chain_run_next", R"({"projectId":"p1","decisionId":1})");
  ASSERT_TRUE(ran.ok) << ran.json;
  EXPECT_NE(ran.json.find(R"("state":"running")"), std::string::npos) << ran.json;
  // The new-milestone stage runs on Claude with the installed kit's skill;
  // its files move the chain on to the first phase, which waits for the user.
  ASSERT_TRUE(waiting_for(2)) << events_text();
  gsd::ChainSnapshot waiting = snapshot();
  EXPECT_EQ(std::get<gsd::chain_state::Waiting>(waiting.state).command, "/gsd-discuss-phase 1");
  ASSERT_TRUE(waiting.current_stage);
  EXPECT_EQ(waiting.current_stage->meta.verb, "new-milestone");
  EXPECT_EQ(waiting.current_stage->outcome, gsd::StageOutcome{gsd::outcome::Finished{}});
  const auto calls = server_.model_requests();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.front().body.find("<command-name>/gsd-new-milestone</command-name>"),
            std::string::npos)
      << calls.front().body.substr(0, 4000);
  EXPECT_NE(calls.front().body.find("Written by the new-milestone stage."), std::string::npos)
      << calls.front().body.substr(0, 4000);
  EXPECT_EQ(read_file(planning_ / "ROADMAP.md"), "# Roadmap\n\n## Phase 1: Snake\n");
  ASSERT_TRUE(eventually([&] { return history().size() == 1; }, 20s));
  EXPECT_EQ(history()[0].first, "new-milestone");

  run_next_discusses(2, waiting.current_stage->stage_id);
}

TEST_P(GsdChainInterop, AStartedProjectTakesItsDescriptionAndWaitsForTheNextStage) {
  prepare();
  if (IsSkipped() || HasFatalFailure()) return;
  script_new_project();
  server_.enqueue(fake::Reply::say("Let us discuss phase 1."));

  auto started = start();
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_NE(started.json.find(R"("origin":"start")"), std::string::npos) << started.json;
  ASSERT_TRUE(waiting_for(1)) << events_text();
  gsd::ChainSnapshot waiting = snapshot();
  EXPECT_EQ(std::get<gsd::chain_state::Waiting>(waiting.state).command, "/gsd-discuss-phase 1");
  ASSERT_TRUE(waiting.current_stage);
  EXPECT_EQ(waiting.current_stage->meta.verb, "new-project");
  EXPECT_EQ(waiting.current_stage->origin, gsd::StageOrigin::Start);
  EXPECT_EQ(waiting.current_stage->outcome, gsd::StageOutcome{gsd::outcome::Finished{}});
  EXPECT_TRUE(model_was_given("Written by the new-project stage."));
  EXPECT_TRUE(model_was_given("A snake game for two players"));
  EXPECT_EQ(read_file(planning_ / "PROJECT.md"), "# Snake\n");
  EXPECT_EQ(read_file(planning_ / "STATE.md"), "# State\n\nmilestone: v1.0\n");
  // One session served both turns: its process is gone once the stage ended,
  // and each turn's record is finished.
  EXPECT_TRUE(eventually([&] { return agents_->sessions->ids().empty(); }, 10s));
  const auto turns = turn_states();
  EXPECT_GE(turns.size(), 2u);
  EXPECT_EQ(std::ranges::count(turns, time_machine::RecordState::Finished), turns.size());
  ASSERT_TRUE(eventually([&] { return history().size() == 1; }, 20s));
  EXPECT_EQ(history()[0].first, "new-project");

  run_next_discusses(1, waiting.current_stage->stage_id);
}

TEST_P(GsdChainInterop, AtTheAutonomousLevelTheChainRunsOnUntilNothingIsNext) {
  ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) {
    return c.exec(
        "INSERT INTO project_state (project_id, permission_level) VALUES ('p1', 'autonomous')");
  }));
  prepare();
  if (IsSkipped() || HasFatalFailure()) return;
  script_new_project();
  // The discussion folds the only phase away: nothing is left to run.
  server_.enqueue(write_call(planning_ / "ROADMAP.md", R"(# Roadmap\n)", "toolu_gsd_fold"));
  server_.enqueue(fake::Reply::say("Phase 1 is folded into the project."));

  auto started = start();
  ASSERT_TRUE(started.ok) << started.json;
  ASSERT_TRUE(eventually(
      [&] {
        return allowing(
            [&] { return std::holds_alternative<gsd::chain_state::Stopped>(snapshot().state); });
      },
      50s))
      << events_text();
  const gsd::ChainSnapshot done = snapshot();
  EXPECT_TRUE(std::holds_alternative<gsd::stop::NothingNext>(
      std::get<gsd::chain_state::Stopped>(done.state).reason))
      << events_text();
  EXPECT_TRUE(model_was_given("A snake game for two players"));
  EXPECT_EQ(read_file(planning_ / "ROADMAP.md"), "# Roadmap\n");
  ASSERT_TRUE(eventually([&] { return history().size() == 2; }, 20s));
  EXPECT_EQ(history()[0].first, "new-project");
  EXPECT_EQ(history()[1].first, "discuss-phase");
}

INSTANTIATE_TEST_SUITE_P(Kits, GsdChainInterop,
                         ::testing::Values(KitFrom::ItsOwnInstaller, KitFrom::GsdInstall),
                         [](const auto& info) { return kit_from_name(info.param); });

}  // namespace
}  // namespace qb::test::interop
