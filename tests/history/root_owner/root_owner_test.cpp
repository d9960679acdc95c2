/*
 * Pins down which folder answers a request for a project's root. Working-root and identity
 * requests end at the given path or the registered folder. A verification view instead weighs the
 * authoring stamp on the card, the lane registry and the project checkout of a merged card, and
 * refuses with its collected reasons when none gives a tree other than the asker's. The fixture
 * feeds these sources through the board JSON in the projects row and an installed lane lookup.
 */
#include "history/root_owner/root_owner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/migrate.h"
#include "db/pool.h"
#include "support/git_repo.h"
#include "support/pool_sql.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::worktree {
namespace {

namespace fs = std::filesystem;

// The repository and its lane worktree are real, so checks that a tree exists or is the same tree
// run against the disk.
class RootOwnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(db_path_));
    // A real lane: a worktree of the project's repository on a lane branch.
    repo_.write("a.txt", "one\n");
    // The lane branch starts from this commit, so it has to come before the worktree, whose folder
    // git creates itself.
    repo_.commit_all("first");
    repo_.git({"worktree", "add", "-q", "-b", "quillbark/lane/c1", lane_.string()});
    test::pool_exec(pool_, "INSERT INTO projects (id, name, path) VALUES ('p1', 'p1', '" +
                               repo_.root().string() + "')");
  }
  // The lookup is installed outside the fixture, so without this reset one test's leases could
  // answer in the next.
  void TearDown() override { install_lane_lease_lookup(nullptr); }

  void set_board(const std::string& board) {
    // The board is spliced into a quoted SQL string, so it must not contain a single quote. The
    // update has no WHERE clause and reaches each project row; here there is just p1.
    test::pool_exec(pool_, "UPDATE projects SET course_phases_json = '" + board + "'");
  }
  // The lane registry holding `leases` by lane key.
  static void lanes(std::map<std::string, LaneLeaseView> leases) {
    // The lambda owns the map it was given, so the leases live as long as the installed lookup.
    // Keys join project and card, as in p1::c1.
    install_lane_lease_lookup(
        [leases = std::move(leases)](std::string_view key) -> std::optional<LaneLeaseView> {
          auto it = leases.find(std::string(key));
          if (it == leases.end()) return std::nullopt;
          return it->second;
        });
  }
  Result<fs::path> owner(RootOwnerRequest request) {
    return rt::test::run_within(runtime_, root_owner_for_view(pool_, std::move(request)),
                                std::chrono::seconds(20));
  }

  test::TempDir data_;
  fs::path db_path_ = data_ / "quillbark.db";
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = db_path_, .max_connections = 2}};
  test::GitRepo repo_;
  test::TempDir lanes_;
  fs::path lane_ = lanes_ / "p1-c1";
};

TEST_F(RootOwnerTest, WorkingRootAndProjectIdentityAnswerTheirFolders) {
  // The board holds a finished, merged card, so the last case shows that a blank bound card is
  // refused and not replaced by a card that would have resolved.
  set_board(R"([{"cards":[{"id":"c1","status":"done","integration":{"status":"merged"}}]}])");
  struct Case {
    const char* name;
    RootOwnerRequest request;
    // Either the expected folder or the expected error message; the loop compares whichever one
    // the call produced.
    std::string answer;
  };
  const std::string registered = repo_.root().string();
  // Trimming decides only whether a path is blank: three spaces fall back to the registered
  // folder, but " /w/lane 1 " is returned with its outer spaces.
  const std::vector<Case> cases = {
      {"working root as given, spaces kept",
       {.project_id = "p1", .kind = ViewRootKind::WorkingRoot, .explicit_path = " /w/lane 1 "},
       " /w/lane 1 "},
      {"a blank working root is the registered folder",
       {.project_id = "p1", .kind = ViewRootKind::WorkingRoot, .explicit_path = "   "},
       registered},
      {"project identity ignores the explicit path",
       {.project_id = "p1", .kind = ViewRootKind::ProjectIdentity, .explicit_path = "/w/lane"},
       registered},
      {"an unknown project", {.project_id = "ghost", .kind = ViewRootKind::WorkingRoot},
       "project not found: ghost"},
      {"a verification without a bound card, though a merged card is there",
       {.project_id = "p1",
        .kind = ViewRootKind::VerificationView,
        .bound_card_id = "  ",
        .asking_seat = "reviewer"},
       "verification-view REFUSED [no-bound-card] for project p1: this turn carries no bound "
       "card, so there is nothing to resolve a verification view from. This REFUSES rather than "
       "falling back to the caller's own working root."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = owner(c.request);
    EXPECT_EQ(answer ? answer->string() : answer.error().message(), c.answer);
  }
}

TEST_F(RootOwnerTest, AVerificationViewNeverAnswersTheAskersOwnTree) {
  // An empty folder is enough for a stamp to be accepted: the recorded tree must exist, but it
  // need not be a git checkout.
  test::TempDir authored;
  const std::string registered = repo_.root().string();
  const std::string lane = lane_.string();
  const std::string stamp_gone = (authored / "gone").string();
  // Shared by two refusals, whose cards both lack an integration status.
  const std::string not_merged =
      "not-merged: the card's integration status is not `merged`, so the writer's work is not in "
      "the project checkout";
  struct Case {
    const char* name;
    std::string card;  // the card's members after its id and status
    std::map<std::string, LaneLeaseView> leases;
    // For a verification view, own_root is passed as the explicit path and marks the tree the
    // asker stands in; it is not a folder to fall back on.
    std::optional<std::string> seat, own_root;
    std::string answer;
  };
  // Seats compare without regard to case: asker coder is refused the stamp of Coder and gets the
  // designer's lane, its outer spaces trimmed. Standing in lane/src counts as standing in the
  // lane. With no seat recorded that lane is refused, but with coder recorded and reviewer asking
  // it is returned, because a known different author outweighs the overlap. A lease whose first
  // member is false is passed over, so the merged card leads to the registered folder.
  const std::vector<Case> cases = {
      {"the stamp of another seat",
       R"("authoringWorkingRoot":")" + authored.path().string() + R"(","authoringSeat":"Coder")",
       {},
       "reviewer",
       lane,
       authored.path().string()},
      {"the asker's own stamp, then the lane of another seat",
       R"("authoringWorkingRoot":")" + authored.path().string() + R"(","authoringSeat":"Coder")",
       {{"p1::c1", {true, " " + lane + " ", "designer"}}},
       "coder",
       std::nullopt,
       lane},
      {"the lane the asker stands in with no seat recorded",
       "",
       {{"p1::c1", {true, lane, ""}}},
       "reviewer",
       lane + "/src",
       "verification-view REFUSED [self-lane-exhausted] for project p1, card c1, asking seat "
       "reviewer: every tree that could be resolved for this card was the asking turn's own. "
       "Rejected: registry (the candidate is the SAME LOGICAL TREE as the one the asking turn is "
       "standing in, and no DIFFERENT author seat is recorded for it (author: (unrecorded), "
       "asker: reviewer); returning it would hand the asker its own tree). Reasons: stamp-absent: "
       "no authoring tree was recorded for this card; " +
           not_merged +
           ". This REFUSES rather than falling back to the caller's own working root."},
      {"the same lane with a different seat recorded",
       "",
       {{"p1::c1", {true, lane, "coder"}}},
       "reviewer",
       lane + "/src",
       lane},
      {"a serial lease offers nothing; Merged reads as merged",
       R"("integration":{"status":"Merged"})",
       {{"p1::c1", {false, lane, "coder"}}},
       "reviewer",
       lane,
       registered},
      {"a stamp whose tree is gone",
       R"("authoringWorkingRoot":")" + stamp_gone + R"(","authoringSeat":"coder")",
       {},
       std::nullopt,
       std::nullopt,
       "verification-view REFUSED [nothing-to-resolve] for project p1, card c1, asking seat "
       "(unrecorded): no producer offered a tree that holds this card's work. Reasons: "
       "stamp-stale: the recorded authoring tree no longer exists: " +
           stamp_gone + "; " + not_merged +
           ". Re-run the writer turn after recreating or integrating the missing tree; this "
           "REFUSES rather than falling back to the caller's own working root."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The id carries spaces while the request and the lease key say c1, so card ids must be
    // trimmed before matching.
    std::string card = R"({"id":" c1 ","status":"review")";
    if (!c.card.empty()) card += "," + c.card;
    // A finished card c0 comes first, so the bound card has to be found by id and not by position.
    set_board(R"([{"cards":[{"id":"c0","status":"done"},)" + card + "}]}]");
    // Installed even when the case has no leases, so that the previous case's lane cannot answer.
    lanes(c.leases);
    auto answer = owner({.project_id = "p1",
                         .kind = ViewRootKind::VerificationView,
                         .explicit_path = c.own_root,
                         .bound_card_id = "c1",
                         .asking_seat = c.seat});
    EXPECT_EQ(answer ? answer->string() : answer.error().message(), c.answer);
  }
}

TEST_F(RootOwnerTest, WithoutABoardRowOnlyTheRegistryCanAnswer) {
  // No projects row exists for p9, so there is no board and no registered folder to draw on.
  RootOwnerRequest request{.project_id = "p9",
                           .kind = ViewRootKind::VerificationView,
                           .bound_card_id = "c1",
                           .asking_seat = "reviewer"};
  auto refused = owner(request);
  ASSERT_FALSE(refused);
  // The missing row becomes one of the listed reasons and does not end the lookup with a plain
  // error. No stamp or merge reason appears, as there was no card to read.
  EXPECT_EQ(refused.error().message(),
            "verification-view REFUSED [nothing-to-resolve] for project p9, card c1, asking seat "
            "reviewer: no producer offered a tree that holds this card's work. Reasons: "
            "course-blob-unreadable: project not found: p9. Re-run the writer turn after "
            "recreating or integrating the missing tree; this REFUSES rather than falling back to "
            "the caller's own working root.");
  // A lease is found by its key alone, so the same request now succeeds without a projects row.
  lanes({{"p9::c1", {true, lane_.string(), "coder"}}});
  // Called directly because owner() returns only the folder, and the author seat and producer are
  // checked too.
  auto view = rt::test::run_within(runtime_, resolve_verification_view(pool_, request),
                                   std::chrono::seconds(20));
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->folder, lane_);
  EXPECT_EQ(view->author_seat, "coder");
  EXPECT_EQ(view->producer, "registry");
}

TEST(PathsOverlap, ComparesCanonicalComponentsExactly) {
  test::TempDir dir;
  fs::create_directories(dir / "lane" / "src");
  // Gives the lane a second spelling, which matches only if links are resolved before comparing.
  fs::create_directory_symlink(dir / "lane", dir / "link");
  const std::string d = dir.path().string();
  struct Case {
    std::string a, b;
    bool overlap;
  };
  // Overlap means the same folder or one inside the other, compared by whole components:
  // /a/./b/../b/c becomes /a/b/c, inside /a/b, while /a/bc merely shares its first letters. Case
  // counts, a backslash is an ordinary character in a name, and an empty path overlaps nothing.
  const std::vector<Case> cases = {
      {"/a/b", "/a/./b/../b/c", true},
      {"/a/b/", "/a/b", true},
      {"/a/bc", "/a/b", false},
      {"/a/B", "/a/b", false},
      {"/a\\b", "/a", false},
      {"", "/a", false},
      {d + "/link/src", d + "/lane", true},
      {d + "/lane", d + "/other", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paths_overlap(c.a, c.b), c.overlap) << c.a << " | " << c.b;
    // Either side may be the outer folder, so swapping the arguments must not change the answer.
    EXPECT_EQ(paths_overlap(c.b, c.a), c.overlap) << c.b << " | " << c.a;
  }
}

TEST(CardIntegrationFields, ReadsEveryCardWithATextId) {
  // Two phases with three cards: the numeric id 7 drops its own card without spoiling the rest,
  // leaving a and b.
  auto fields = card_integration_fields(
      R"([{"cards":[{"id":"a","status":"done","dependsOn":["x","y"],)"
      R"("integration":{"status":"merged","detail":"ok"},"landingBlocked":true},)"
      R"({"id":7,"status":"doing"}]},{"cards":[{"id":"b","status":"up-next"}]}])");
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].id, "a");
  EXPECT_EQ(fields[0].depends_on, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(fields[0].integration_status, "merged");
  EXPECT_EQ(fields[0].integration_detail, "ok");
  EXPECT_TRUE(fields[0].landing_blocked);
  EXPECT_EQ(fields[1].id, "b");
  EXPECT_EQ(fields[1].phase_index, 1u);
  // Positions start at zero and the card index restarts in each phase, so b is card 0 of phase 1.
  EXPECT_EQ(fields[1].card_index, 0u);
  EXPECT_FALSE(fields[1].integration_status);
  // Text that is not JSON gives an empty list, which looks the same as a board without cards.
  EXPECT_TRUE(card_integration_fields("not a board").empty());
}

}  // namespace
}  // namespace qb::worktree
