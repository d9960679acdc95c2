// The GSD chain end to end on the real Claude Code against the fake model
// server: the fixture kit installed by its own installer into a private home,
// the pinned test Node as the studio's managed runtime, and the chain driven
// through the command table: a check, a stage run on Claude by run next, the
// wait for the user, and the next stage.

#include "interop/gsd_chain_fixture.h"

namespace qb::test::interop {
namespace {

class GsdChainInterop : public GsdChainFixture {};

TEST_F(GsdChainInterop, ACheckedProjectRunsItsStagesOnByRunNext) {
  claude_with_kit();
  if (IsSkipped() || HasFatalFailure()) return;
  const fs::path planning = env_.project() / ".planning";
  env_.planning("PROJECT.md", "# Game\n");
  server_.enqueue(write_call(planning / "ROADMAP.md", R"(# Roadmap\n\n## Phase 1: Snake\n)",
                             "toolu_gsd_roadmap"));
  server_.enqueue(
      write_call(planning / "STATE.md", R"(# State\n\nmilestone: v1.0\n)", "toolu_gsd_state"));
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
  // The new-milestone stage runs on Claude; its files move the chain on to
  // the first phase, which waits for the user.
  ASSERT_TRUE(waiting_for(2)) << events_text();
  gsd::ChainSnapshot waiting = snapshot();
  EXPECT_EQ(std::get<gsd::chain_state::Waiting>(waiting.state).command, "/gsd-discuss-phase 1");
  ASSERT_TRUE(waiting.current_stage);
  EXPECT_EQ(waiting.current_stage->meta.verb, "new-milestone");
  EXPECT_EQ(waiting.current_stage->outcome, gsd::StageOutcome{gsd::outcome::Finished{}});
  const std::string first_stage = waiting.current_stage->stage_id;
  const auto calls = server_.model_requests();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.front().body.find("<command-name>/gsd-new-milestone</command-name>"),
            std::string::npos)
      << calls.front().body.substr(0, 4000);
  EXPECT_EQ(read_text(planning / "ROADMAP.md"), "# Roadmap\n\n## Phase 1: Snake\n");
  ASSERT_TRUE(eventually([&] { return history().size() == 1; }, 20s));
  EXPECT_EQ(history()[0].first, "new-milestone");

  ran = call("gsd_chain_run_next", R"({"projectId":"p1","decisionId":2})");
  ASSERT_TRUE(ran.ok) << ran.json;
  EXPECT_NE(ran.json.find(R"("state":"running")"), std::string::npos) << ran.json;
  gsd::ChainSnapshot next = snapshot();
  ASSERT_TRUE(next.current_stage);
  EXPECT_NE(next.current_stage->stage_id, first_stage);
  EXPECT_EQ(next.current_stage->meta.verb, "discuss-phase");
  const std::string second_stage = next.current_stage->stage_id;
  // The next stage runs its turn to the end and the chain leaves running.
  ASSERT_TRUE(comes_to_rest()) << events_text();
  ASSERT_TRUE(eventually([&] { return history().size() == 2; }, 20s));
  EXPECT_EQ(history()[1].first, "discuss-phase");

  const auto seqs = seqs_by_stage();
  for (const auto& stage : {first_stage, second_stage}) {
    ASSERT_TRUE(seqs.contains(stage)) << stage;
    const auto& list = seqs.at(stage);
    EXPECT_FALSE(list.empty());
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1], list[i]) << stage;
  }
}

// The start path: new-project runs on Claude, asks its question, gets the
// user's description in the same session and writes the project's plan.
class GsdChainStartInterop : public GsdChainInterop {
 protected:
  void start_with_claude() {
    claude_with_kit();
    if (IsSkipped() || HasFatalFailure()) return;
    planning_ = env_.project() / ".planning";
    server_.enqueue(write_call(planning_ / "PROJECT.md", R"(# Snake\n)", "toolu_gsd_project"));
    server_.enqueue(fake::Reply::say("What kind of game would you like to make?"));
    server_.enqueue(write_call(planning_ / "ROADMAP.md", R"(# Roadmap\n\n## Phase 1: Snake\n)",
                               "toolu_gsd_roadmap"));
    server_.enqueue(
        write_call(planning_ / "STATE.md", R"(# State\n\nmilestone: v1.0\n)", "toolu_gsd_state"));
    server_.enqueue(fake::Reply::say("The project is set up."));
  }

  // Whether the model was given the description, as the user's own message.
  bool description_reached_the_model() {
    for (const auto& request : server_.model_requests())
      if (request.body.find("A snake game for two players") != std::string::npos) return true;
    return false;
  }

  fs::path planning_;
};

TEST_F(GsdChainStartInterop, AStartedProjectTakesItsDescriptionAndWaitsForTheNextStage) {
  start_with_claude();
  if (IsSkipped() || HasFatalFailure()) return;
  server_.enqueue(fake::Reply::say("Let us discuss phase 1."));

  auto started = call("gsd_chain_start_project",
                      R"({"projectId":"p1","description":"A snake game for two players"})");
  ASSERT_TRUE(started.ok) << started.json;
  EXPECT_NE(started.json.find(R"("origin":"start")"), std::string::npos) << started.json;
  ASSERT_TRUE(eventually(
      [&] {
        return allowing([&] {
          gsd::ChainSnapshot s = snapshot();
          auto* w = std::get_if<gsd::chain_state::Waiting>(&s.state);
          return w && w->decision_id == 1;
        });
      },
      40s))
      << events_text();
  gsd::ChainSnapshot waiting = snapshot();
  EXPECT_EQ(std::get<gsd::chain_state::Waiting>(waiting.state).command, "/gsd-discuss-phase 1");
  ASSERT_TRUE(waiting.current_stage);
  EXPECT_EQ(waiting.current_stage->meta.verb, "new-project");
  EXPECT_EQ(waiting.current_stage->origin, gsd::StageOrigin::Start);
  EXPECT_EQ(waiting.current_stage->outcome, gsd::StageOutcome{gsd::outcome::Finished{}});
  EXPECT_TRUE(description_reached_the_model());
  EXPECT_EQ(read_text(planning_ / "PROJECT.md"), "# Snake\n");
  EXPECT_EQ(read_text(planning_ / "STATE.md"), "# State\n\nmilestone: v1.0\n");
  const std::string first_stage = waiting.current_stage->stage_id;
  // One session served both turns: its process is gone once the stage ended.
  EXPECT_TRUE(eventually([&] { return agents_->sessions->ids().empty(); }, 10s));

  auto ran = call("gsd_chain_run_next", R"({"projectId":"p1","decisionId":1})");
  ASSERT_TRUE(ran.ok) << ran.json;
  gsd::ChainSnapshot next = snapshot();
  ASSERT_TRUE(next.current_stage);
  EXPECT_NE(next.current_stage->stage_id, first_stage);
  EXPECT_EQ(next.current_stage->meta.verb, "discuss-phase");
  ASSERT_TRUE(comes_to_rest()) << events_text();
  ASSERT_TRUE(eventually([&] { return history().size() == 2; }, 20s)) << events_text();
  EXPECT_EQ(history()[0].first, "new-project");
  EXPECT_EQ(history()[1].first, "discuss-phase");
  const auto seqs = seqs_by_stage();
  ASSERT_TRUE(seqs.contains(first_stage));
  const auto& list = seqs.at(first_stage);
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1], list[i]);
}

TEST_F(GsdChainStartInterop, AtTheAutonomousLevelTheChainRunsOnUntilNothingIsNext) {
  ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) {
    return c.exec(
        "INSERT INTO project_state (project_id, permission_level) VALUES ('p1', 'autonomous')");
  }));
  start_with_claude();
  if (IsSkipped() || HasFatalFailure()) return;
  // The discussion folds the only phase away: nothing is left to run.
  server_.enqueue(write_call(planning_ / "ROADMAP.md", R"(# Roadmap\n)", "toolu_gsd_fold"));
  server_.enqueue(fake::Reply::say("Phase 1 is folded into the project."));

  auto started = call("gsd_chain_start_project",
                      R"({"projectId":"p1","description":"A snake game for two players"})");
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
  EXPECT_TRUE(description_reached_the_model());
  EXPECT_EQ(read_text(planning_ / "ROADMAP.md"), "# Roadmap\n");
  ASSERT_TRUE(eventually([&] { return history().size() == 2; }, 20s));
  EXPECT_EQ(history()[0].first, "new-project");
  EXPECT_EQ(history()[1].first, "discuss-phase");
}

}  // namespace
}  // namespace qb::test::interop
