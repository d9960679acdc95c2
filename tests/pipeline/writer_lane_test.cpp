/*
 * Checks when a writing hop gets a worktree lane of its own and when it runs on the project's main
 * tree, with a real git repository and a migrated database underneath. The first two tests cover
 * plain helpers: reading card ids from commit text, and telling which roles write. The others set
 * the board, call acquire_writer_lane and judge by the answer, the log, the lane leases, the
 * ledger and the texts sent to the user. A default WriterLaneAnswer stands for the main tree.
 * SetUp has to fill the shared state first, since without those stores no lane is given.
 */
#include "pipeline/writer_lane.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "db/migrate.h"
#include "db/pool_registry.h"
#include "history/worktree/lane_leases.h"
#include "pipeline/landing/db_landing_services.h"
#include "pipeline/pipeline_services.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/pool_sql.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::pipeline {
namespace {

namespace fs = std::filesystem;

// The part common to the fallback warnings; the particular reason is searched for separately.
constexpr std::string_view kSharedTreeLine = "will run on the SHARED main tree";

// An id is a run of at least eight hex digits in either case, with up to three lower-case words
// before it, joined by hyphens. So ab-cd-ef-0a1b2c3d passes with three, and a fourth word drops
// the token. A token that does not fit is left out without spoiling its neighbours: "ABCDEF12 x"
// still yields the first. Text ahead of "Cards:" disqualifies the line.
TEST(CardTrailerIds, ReadsCardIdsFromCardsLinesAsWritten) {
  struct Case {
    const char* log;
    std::set<std::string> ids;
  };
  // Each character is a valid hex digit, so only the length can rule this token out.
  const std::string long_token(65, 'a');
  const Case cases[] = {
      {"work\n\nCards: abcdef12, card-0a1b2c3d\n", {"abcdef12", "card-0a1b2c3d"}},
      {"  Cards:\tdone-later\n", {}},
      {"Cards: 0123456\n", {}},                       // seven bytes
      {"Cards: ab-cd-ef-0a1b2c3d\n", {"ab-cd-ef-0a1b2c3d"}},  // hex-only words stay
      {"Cards: one-two-three-four-0a1b2c3d\n", {}},   // four prefixes
      {"Cards: ABCDEF12 x\nnot Cards: 11111111\n", {"ABCDEF12"}},
      {"Cards: Word-0a1b2c3d\n", {}},                 // a prefix is lower case only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    EXPECT_EQ(card_trailer_ids(c.log), c.ids);
  }
  EXPECT_TRUE(card_trailer_ids("Cards: " + long_token + "\n").empty());
}

// A custom role counts as a writer like the Lead and the Coder, while a turn whose roles are only
// Reviewer and Researcher does not.
TEST(ProjectHasLiveWriter, LeadCoderAndCustomRolesWrite) {
  struct Case {
    std::set<RoleId> roles;
    bool writer;
  };
  const Case cases[] = {
      {{RoleId::lead()}, true},
      {{RoleId::coder()}, true},
      {{RoleId::custom("designer")}, true},
      {{RoleId::tester()}, false},
      {{RoleId::reviewer(), RoleId::researcher()}, false},
  };
  for (const auto& c : cases) {
    // Only the set of roles is filled in and the single role field keeps its default, so the
    // answer follows the set.
    agents::RunningRoleTurn turn;
    turn.roles = c.roles;
    EXPECT_EQ(project_has_live_writer({turn}), c.writer) << to_string(*c.roles.begin());
  }
  EXPECT_FALSE(project_has_live_writer({}));
}

// A project with a repository and the program's stores, parallel lanes on.
class WriterLaneTest : public ::testing::Test {
 protected:
  // The commit comes early because a lane is cut from existing history. The pool is registered
  // under the app key and the stores go into state_ before a test asks for a lane. The landing
  // services are cast to their interface so that put sees that type and not the concrete class.
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(dir_ / "quillbark.db"));
    repo_.write("a.txt", "one\n");
    repo_.commit_all("first");
    test::pool_exec(pool_, "INSERT INTO projects (id, name, path) VALUES ('p1', 'p1', '" +
                               repo_.root().string() + "')");
    board(R"([{"cards":[{"id":"c1","role":"coder","status":"up-next"}]}])");
    registry_->install(db::kAppDbKey, pool_);
    state_->put(registry_);
    state_->put(mgr_);
    state_->put(lanes_);
    state_->put(std::static_pointer_cast<landing::LandingServices>(
        std::make_shared<landing::DbLandingServices>(registry_, lanes_, mgr_, hooks())));
    services_.live->with_entry("p1", [](agents::ActivePipeline& e) { e.parallel_enabled = true; });
  }
  // Collects the texts meant for the user, in the order they arrive, so a test can count them and
  // read the wording.
  landing::LandingHooks hooks() {
    landing::LandingHooks h;
    h.surface_blocked = [this](const std::string&, const std::string& text) {
      blocked_.push_back(text);
    };
    return h;
  }
  // Replaces the whole board. The text is pasted between single quotes in the SQL, so it must not
  // contain one itself.
  void board(const std::string& text) {
    test::pool_exec(pool_, "UPDATE projects SET course_phases_json = '" + text + "' WHERE id = 'p1'");
  }
  // concurrent defaults to true because without another writer no lane is considered at all. The
  // time limit keeps a stuck git call from hanging the run.
  WriterLaneAnswer acquire(RoleId role, std::optional<std::string> card, bool concurrent = true) {
    return rt::test::run_within(runtime_,
                                acquire_writer_lane({state_, services_}, "p1", std::move(role),
                                                    std::move(card), concurrent),
                                std::chrono::seconds(60));
  }
  // Joins the states of all wedge events with commas, so a result of just "deferred" also proves
  // that there is exactly one such event.
  std::string wedge_states() {
    return test::pool_text(pool_,
                           "SELECT group_concat(json_extract(payload_json, '$.state'), ',') FROM "
                           "planning_ledger WHERE event_type = 'wedge'");
  }

  test::TempDir dir_;
  // The environment is set before the runtime, the repository and the services are built, so they
  // see it from the start. Data and home point into the temp folder, and git reads no global
  // config, which keeps the machine's own settings out of the results.
  test::ScopedEnv override_{"QUILLBARK_LOCAL_DATA_OVERRIDE", (dir_ / "data").string()};
  test::ScopedEnv home_{"HOME", dir_.path().string()};
  test::ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  rt::Runtime runtime_{2};
  test::GitRepo repo_{dir_ / "game"};
  db::PoolHandle pool_{db::PoolOptions{.path = dir_ / "quillbark.db", .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<worktree::WorktreeMgr> mgr_ = std::make_shared<worktree::WorktreeMgr>();
  std::shared_ptr<worktree::ParallelLaneRegistry> lanes_ =
      std::make_shared<worktree::ParallelLaneRegistry>();
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
  PipelineServices services_ = make_pipeline_services();
  std::vector<std::string> blocked_;
};

// Hops that never get a lane, silently or with the reason logged.
TEST_F(WriterLaneTest, HopsThatRunOnTheMainTree) {
  struct Case {
    const char* name;
    RoleId role;
    std::optional<std::string> card;
    bool concurrent;
    bool parallel;
    bool stores;
    // Also picks the branch of the check below: null demands that the shared-tree line is missing
    // from the log.
    const char* reason;  // null: no warning
  };
  // The first four are ordinary outcomes and stay silent. The last two are hops that qualified for
  // a lane and could not get one, so they warn. The designer fails because it has no bound card
  // and the board's only card belongs to the coder.
  const Case cases[] = {
      {"a Tester", RoleId::tester(), "c1", true, true, true, nullptr},
      {"a Lead", RoleId::lead(), "c1", true, true, true, nullptr},
      {"no concurrent writer", RoleId::coder(), "c1", false, true, true, nullptr},
      {"parallel off", RoleId::coder(), "c1", true, false, true, nullptr},
      {"no stores", RoleId::coder(), "c1", true, true, false,
       "managed worktree state unavailable"},
      {"no card for the role", RoleId::custom("designer"), std::nullopt, true, true, true,
       "no lane card could be resolved for this hop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew in each round, as all cases share one live entry and "parallel off" would otherwise
    // carry over into the next.
    services_.live->with_entry("p1",
                               [&](agents::ActivePipeline& e) { e.parallel_enabled = c.parallel; });
    drain::DrainContext ctx{c.stores ? state_ : std::make_shared<ManagedState>(), services_};
    test::LogCapture log;
    auto answer = rt::test::run_within(
        runtime_, acquire_writer_lane(ctx, "p1", c.role, c.card, c.concurrent),
        std::chrono::seconds(60));
    EXPECT_EQ(answer, WriterLaneAnswer{});
    const std::string text = log.text();
    if (c.reason) {
      EXPECT_NE(text.find(kSharedTreeLine), std::string::npos) << text;
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find(kSharedTreeLine), std::string::npos) << text;
    }
  }
  // Checked once at the end: the registry is shared by all the cases, so a lease left by any of
  // them would still be here.
  EXPECT_TRUE(worktree::project_lane_leases(*lanes_, "p1").empty());
}

// A blank bound card takes the role's next card; the same card's lane is
// taken again on the next call.
TEST_F(WriterLaneTest, ABlankBoundCardTakesTheRolesNextCardAndItsLaneIsReused) {
  test::LogCapture log;
  // Three blanks count as no card. The fallback then looks for the coder's next card and finds c1,
  // and the log names that route.
  const auto first = acquire(RoleId::coder(), std::string("   "));
  ASSERT_TRUE(first.isolated);
  ASSERT_TRUE(first.cwd_override);
  EXPECT_TRUE(fs::is_directory(*first.cwd_override));
  EXPECT_NE(log.text().find("RoleFallback"), std::string::npos) << log.text();
  const auto leases = worktree::project_lane_leases(*lanes_, "p1");
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0].card_id, "c1");
  // This time the card is named outright. Equal answers mean the same folder, so the lane was
  // reused and not cut again.
  EXPECT_EQ(acquire(RoleId::coder(), std::string("c1")), first);
}

// A finished card whose work sits uncommitted on the main tree blocks the
// cut of a new lane until history carries it: a "Cards:" trailer does.
TEST_F(WriterLaneTest, AFinishedCardMissingFromHistoryBlocksTheCutUntilATrailerCarriesIt) {
  board(R"([{"cards":[{"id":"card-0a1b2c3d","role":"coder","status":"done"},)"
        R"({"id":"c1","role":"coder","status":"up-next"}]}])");
  // The done card alone would not be enough: uncommitted work on the main tree is what puts it at
  // risk of missing from a lane cut from history.
  repo_.write("b.txt", "the finished card's work, never committed\n");
  test::LogCapture log;
  EXPECT_EQ(acquire(RoleId::coder(), std::string("c1")), WriterLaneAnswer{});
  EXPECT_NE(log.text().find("lane cut skipped: the base does not carry the finished work"),
            std::string::npos);
  EXPECT_NE(log.text().find("1 of the finished cards at risk on this pass have no seam commit"),
            std::string::npos);
  // One refusal leaves one ledger event, in its first state, and no lease.
  EXPECT_EQ(wedge_states(), "deferred");
  EXPECT_TRUE(worktree::project_lane_leases(*lanes_, "p1").empty());

  repo_.write("c.txt", "more\n");
  // Adds c.txt only. b.txt stays uncommitted, so it is the trailer in the message that lifts the
  // block and not a clean tree.
  repo_.git({"add", "c.txt"});
  // The identity is passed on the command line because the fixture turns the global git config
  // off.
  repo_.git({"-c", "user.name=t", "-c", "user.email=t@e.invalid", "commit", "-qm",
             "land it\n\nCards: card-0a1b2c3d"});
  const auto lane = acquire(RoleId::coder(), std::string("c1"));
  EXPECT_TRUE(lane.isolated);
}

// When the history cannot be read every at-risk card counts as missing, and
// the user is told why when the ladder escalates.
TEST_F(WriterLaneTest, AnUnreadableHistoryCountsEveryAtRiskCardAndSaysSo) {
  board(R"([{"cards":[{"id":"card-0a1b2c3d","role":"coder","status":"done"},)"
        R"({"id":"c1","role":"coder","status":"up-next"}]}])");
  repo_.write("b.txt", "uncommitted\n");
  // A log that fails: HEAD names a branch with no commits.
  repo_.git({"checkout", "-q", "--orphan", "empty"});
  test::LogCapture log;
  // Two passes with nothing changed between them: both fall back to the main tree, and together
  // they send the user a single text.
  EXPECT_EQ(acquire(RoleId::coder(), std::string("c1")), WriterLaneAnswer{});
  EXPECT_EQ(acquire(RoleId::coder(), std::string("c1")), WriterLaneAnswer{});
  // With no history to look at, the code cannot claim that the cards lack a commit, so that line
  // must not appear. The text to the user gives the unreadable history as the reason instead.
  EXPECT_EQ(log.text().find("have no seam commit"), std::string::npos);
  ASSERT_EQ(blocked_.size(), 1u);
  EXPECT_NE(blocked_[0].find("A lane was cut from a base that does not carry the finished work"),
            std::string::npos)
      << blocked_[0];
  EXPECT_NE(blocked_[0].find("Let the next pass reconcile, or commit them yourself. Missing from "
                            "base: card-0a1b2c3d. The commit history could not be read"),
            std::string::npos)
      << blocked_[0];
}

}  // namespace
}  // namespace qb::pipeline
