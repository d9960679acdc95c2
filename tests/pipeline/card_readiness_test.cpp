// The readiness picture of a dispatch pass over a real database and a real
// repository: the card check per dependency status, the lenient fallbacks,
// the lane landing gate holding a dependent until its dependency's lane is
// merged, and the hold of a test-shaped card without a test subject.

#include "pipeline/card_readiness.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "db/migrate.h"
#include "db/pool_registry.h"
#include "history/worktree/lane_names.h"
#include "log_lines.h"
#include "pipeline/dispatch_bounds.h"
#include "pipeline/loop_state.h"
#include "pipeline/pipeline_services.h"
#include "pipeline/verify_precondition.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/pool_sql.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::pipeline {
namespace {

std::string readiness_board(const std::string& dep_status, const std::string& dep_extra = "") {
  return R"([{"id":"ph1","name":"Core","cards":[)"
         R"({"id":"c1","title":"Build","role":"coder","status":")" +
         dep_status + "\"" + dep_extra +
         R"(},{"id":"c2","title":"Polish","role":"coder","status":"up-next","dependsOn":["c1"]}]}])";
}

TEST(CardDispatchReady, EachDependencyStatusGivesItsAnswer) {
  struct Case {
    const char* name;
    std::string board;
    std::string card;
    CardReadyAnswer want;
    std::size_t unknown_lines;
  };
  const std::vector<Case> cases = {
      {"done", readiness_board("done"), "c2", {true, {}}, 0},
      {"review", readiness_board("review"), "c2", {true, {}}, 0},
      {"doing", readiness_board("doing"), "c2", {false, {"c1"}}, 0},
      {"up-next", readiness_board("up-next"), "c2", {false, {"c1"}}, 0},
      {"blocked", readiness_board("blocked"), "c2", {false, {"c1"}}, 0},
      {"a dependency naming no card",
       R"([{"id":"p","cards":[{"id":"c2","status":"up-next","dependsOn":["ghost","c3"]},)"
       R"({"id":"c3","status":"doing"}]}])",
       "c2",
       {false, {"c3"}},
       1},
      {"a card not on the board", readiness_board("doing"), "c9", {true, {}}, 0},
      {"a board that does not parse", "{not a board", "c2", {true, {}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    EXPECT_EQ(card_dispatch_ready(c.board, c.card), c.want);
    EXPECT_EQ(test_lines::count_lines(
                  logs, "card_dispatch_ready: unknown dep id, counting satisfied (lenient)"),
              c.unknown_lines);
  }
}

class CardReadinessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    repo_.write("a.txt", "one\n");
    repo_.commit_all("first");
    repo_.git({"branch", "-M", "main"});
    test::pool_exec(pool_, "INSERT INTO projects (id, name, path, course_phases_json) VALUES "
                           "('p1', 'One', '" +
                               repo_.root().string() + "', '[]')");
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(state_->put(registry_));
    register_pipeline_services(*state_, services_);
  }
  void set_board(const std::string& text) {
    test::pool_exec(pool_, "UPDATE projects SET course_phases_json = '" + text + "' WHERE id = 'p1'");
  }
  void set_isolated(bool on) {
    services_.live->with_entry("p1", [&](agents::ActivePipeline& e) { e.parallel_enabled = on; });
  }
  drain::ReadinessSnapshot build(std::vector<ReadinessQuery> queries) {
    return rt::block_on(
        build_card_readiness_snapshot({state_, services_}, "p1", std::move(queries)));
  }
  // A lane branch of the coder seat for the card, with one commit not on main.
  std::string lane_with_work(const std::string& card) {
    const std::string branch = worktree::lane_branch_name("coder", card);
    repo_.git({"checkout", "-q", "-b", branch});
    repo_.write(card + ".txt", "work\n");
    repo_.commit_all("lane work");
    repo_.git({"checkout", "-q", "main"});
    return branch;
  }

  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  rt::Runtime runtime_{2};
  test::GitRepo repo_{dir_ / "game"};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
  PipelineServices services_ = make_pipeline_services();
};

TEST_F(CardReadinessTest, TheBuilderAnswersPerDependencyStatusFromOneBoardRead) {
  struct Case {
    const char* status;
    bool ready;
  };
  for (const auto& c : std::vector<Case>{{"done", true}, {"review", true}, {"doing", false}}) {
    SCOPED_TRACE(c.status);
    set_board(readiness_board(c.status));
    auto snap = build({{RoleId::coder(), "c2"}, {RoleId::coder(), "  "}, {RoleId::tester(), {}}});
    EXPECT_EQ(snap.card_ready, (std::map<std::string, bool>{{"c2", c.ready}}));
    // The coder's next card: c1 unless it is done.
    ASSERT_TRUE(snap.role_ready.contains(RoleId::coder()));
    EXPECT_EQ(snap.role_ready.size(), 2u);
    EXPECT_TRUE(snap.role_ready[RoleId::tester()]);
    EXPECT_FALSE(snap.role_card.contains(RoleId::tester()));
    EXPECT_TRUE(snap.card_unlanded_dep.empty());
    EXPECT_EQ(drain::queued_hop_readiness(RoleId::coder(), "c2", snap).ready, c.ready);
  }
}

TEST_F(CardReadinessTest, AnUnreadableBoardOrNoDatabaseReadsAsEverythingReady) {
  EXPECT_EQ(build({}), drain::ReadinessSnapshot{});
  {
    test::LogCapture logs;
    auto bare = std::make_shared<ManagedState>();
    auto snap = rt::block_on(build_card_readiness_snapshot({bare, services_}, "p1",
                                                           {{RoleId::coder(), "c2"}}));
    EXPECT_EQ(snap, drain::ReadinessSnapshot{});
    EXPECT_EQ(test_lines::count_lines(logs, "card-readiness snapshot: the SQL plug-in state is not "
                                            "registered; degrading to lenient-ready (D-15)"),
              1u);
  }
  test::LogCapture logs;
  auto missing =
      rt::block_on(build_card_readiness_snapshot({state_, services_}, "p9", {{RoleId::coder(), "c2"}}));
  EXPECT_EQ(missing, drain::ReadinessSnapshot{});
  EXPECT_EQ(test_lines::count_lines(
                logs, "card-readiness snapshot: course read failed; degrading to lenient-ready (D-15)"),
            1u);
}

TEST_F(CardReadinessTest, AnUnmergedLaneOfADoneDependencyHoldsItsDependentUntilMerged) {
  set_board(readiness_board("done"));
  const std::string branch = lane_with_work("c1");

  // Without isolated lanes the gate has nothing to wait for.
  set_isolated(false);
  auto shared = build({{RoleId::coder(), "c2"}, {RoleId::coder(), {}}});
  EXPECT_TRUE(shared.card_ready["c2"]);
  EXPECT_TRUE(shared.card_unlanded_dep.empty());

  set_isolated(true);
  test::LogCapture logs;
  auto held = build({{RoleId::coder(), "c2"}, {RoleId::coder(), {}}});
  EXPECT_FALSE(held.card_ready["c2"]);
  EXPECT_EQ(held.card_unlanded_dep, (std::map<std::string, std::string>{{"c2", "c1"}}));
  // The coder's next card is c2 as well: the role waits on the same lane.
  EXPECT_EQ(held.role_card[RoleId::coder()], "c2");
  EXPECT_FALSE(held.role_ready[RoleId::coder()]);
  EXPECT_EQ(held.role_unlanded_dep[RoleId::coder()], "c1");
  EXPECT_GE(test_lines::count_lines(
                logs, "card-readiness gate: waiting for dependency work to land on base"),
            2u);

  // The pass holds the dependent without dropping it: it stays queued.
  agents::ActivePipeline entry;
  entry.turns = {agents::RunningRoleTurn{"s-r", RoleId::reviewer(), {RoleId::reviewer()}, {}, 0,
                                         false, {}}};
  agents::QueuedHandoff hop;
  hop.target_role = RoleId::coder();
  hop.card_id = "c2";
  entry.queue = {hop};
  auto pass = apply_dispatch_bounds(entry, std::chrono::system_clock::now(), &held);
  EXPECT_TRUE(pass.dispatched.empty());
  EXPECT_EQ(entry.queue.size(), 1u);

  // Merged into the base: the next pass finds the lane contained and lets it go.
  repo_.git({"merge", "-q", "--no-ff", "-m", "land c1", branch});
  test::LogCapture after;
  auto landed = build({{RoleId::coder(), "c2"}, {RoleId::coder(), {}}});
  EXPECT_TRUE(landed.card_ready["c2"]);
  EXPECT_TRUE(landed.card_unlanded_dep.empty());
  EXPECT_TRUE(landed.role_unlanded_dep.empty());
  EXPECT_GE(test_lines::count_lines(after, "card-readiness gate: this card's lane is already "
                                           "contained in the base"),
            1u);
  pass = apply_dispatch_bounds(entry, std::chrono::system_clock::now(), &landed);
  ASSERT_EQ(pass.dispatched.size(), 1u);
  EXPECT_EQ(pass.dispatched[0].card_id, std::optional<std::string>("c2"));
}

TEST_F(CardReadinessTest, AMergedIntegrationOrAnotherSeatsBranchNeverGates) {
  set_isolated(true);
  // Integrated as merged: never gates, even with its lane branch present.
  set_board(readiness_board("review", R"(,"integration":{"status":"merged"})"));
  lane_with_work("c1");
  EXPECT_TRUE(build({{RoleId::coder(), "c2"}}).card_ready["c2"]);
  // A card of the tester seat is looked for on the tester's lane branch, so
  // the coder's branch of the same card does not gate it.
  set_board(R"([{"id":"ph1","cards":[{"id":"c1","role":"tester","status":"done"},)"
            R"({"id":"c2","role":"coder","status":"up-next","dependsOn":["c1"]}]}])");
  EXPECT_TRUE(build({{RoleId::coder(), "c2"}}).card_ready["c2"]);
  // A card without a role is looked for on the coder seat's branch.
  set_board(R"([{"id":"ph1","cards":[{"id":"c1","status":"done"},)"
            R"({"id":"c2","role":"coder","status":"up-next","dependsOn":["c1"]}]}])");
  EXPECT_FALSE(build({{RoleId::coder(), "c2"}}).card_ready["c2"]);
  // Two unlanded dependencies: the one hold names the first in the card's list.
  lane_with_work("c0");
  set_board(R"([{"id":"ph1","cards":[{"id":"c0","status":"done"},{"id":"c1","status":"done"},)"
            R"({"id":"c2","role":"coder","status":"up-next","dependsOn":["c1","c0"]}]}])");
  EXPECT_EQ(build({{RoleId::coder(), "c2"}}).card_unlanded_dep,
            (std::map<std::string, std::string>{{"c2", "c1"}}));
}

TEST_F(CardReadinessTest, ATestShapedCardWaitsForATestSubject) {
  set_board(R"([{"id":"ph1","cards":[{"id":"t1","title":"Run the tests","role":"tester",)"
            R"("status":"up-next"},{"id":"k1","title":"Run the tests","role":"coder",)"
            R"("status":"up-next"}]}])");
  repo_.write("package.json", R"({"name":"game"})");
  repo_.write("src/main.ts", "x");
  test::LogCapture logs;
  auto held = build({{RoleId::tester(), "t1"}, {RoleId::coder(), "k1"}});
  ASSERT_TRUE(held.verify_held.contains(RoleId::tester()));
  EXPECT_EQ(held.verify_held[RoleId::tester()].first, "t1");
  EXPECT_EQ(held.verify_held[RoleId::tester()].second,
            subject_fingerprint({"package.json"}, {}, true));
  // Only the test role's card is held, never the coder's.
  EXPECT_EQ(held.verify_held.size(), 1u);
  EXPECT_EQ(test_lines::count_lines(logs, "verify-precondition: the subject of a test-shaped card "
                                          "does not exist in the working tree"),
            1u);
  // A walk cut short (a folder below depth 4) cannot tell: nothing is held.
  repo_.write("deep/a/b/c/d/notes.txt", "x");
  EXPECT_TRUE(build({{RoleId::tester(), "t1"}}).verify_held.empty());
  repo_.write("src/app.test.ts", "x");
  EXPECT_TRUE(build({{RoleId::tester(), "t1"}}).verify_held.empty());
}

TEST_F(CardReadinessTest, ARoundsInputFingerprintChangesOnlyWithItsInputs) {
  set_board(readiness_board("doing"));
  auto fingerprint = [&] {
    return rt::block_on(input_fingerprint({state_, services_}, "p1"));
  };
  const auto first = fingerprint();
  ASSERT_TRUE(first);
  const std::string head = repo_.git({"rev-parse", "HEAD"});
  EXPECT_EQ(*first, "head=" + head.substr(0, head.find_last_not_of("\r\n") + 1) +
                        "\ntree=\ncards=c1=doing<>;c2=up-next<c1>;");
  EXPECT_EQ(fingerprint(), first);
  repo_.write("a.txt", "changed\n");
  repo_.write("new.txt", "x");
  const auto dirty = fingerprint();
  ASSERT_TRUE(dirty);
  EXPECT_NE(dirty->find("\ntree=\nM a.txt\n? new.txt\ncards="), std::string::npos) << *dirty;
  EXPECT_EQ(fingerprint(), dirty);
  set_board(readiness_board("review"));
  EXPECT_NE(fingerprint(), dirty);
  // An unknown project has no board to read.
  EXPECT_FALSE(rt::block_on(input_fingerprint({state_, services_}, "p9")));
}

}  // namespace
}  // namespace qb::pipeline
