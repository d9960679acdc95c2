/*
 * Drives the ordered integration pass and the ladders behind it against a real git repository,
 * real lane worktrees and a database, then checks board stamps, ledger rows, notices and git
 * history. The main fixture hands hooks to the landing services that append to a shared record, so
 * a test can compare what was announced with what git and the board hold. A test writes the board
 * of project p1 as JSON, prepares lanes or bare branches, and then runs the pass or calls a ladder
 * directly. A derived fixture puts a shell script in front of git to forge single answers. The
 * last two tests call plain functions and need no fixture.
 */
#include "pipeline/landing/landing_pass.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "history/worktree/lane_git.h"
#include "history/worktree/lane_names.h"
#include "history/worktree/worktree_test_fixture.h"
#include "pipeline/landing/db_landing_services.h"
#include "pipeline/landing/landing_ladders.h"
#include "support/log_capture.h"
#include "util/env/env.h"
#include "util/json/json.h"
#include "util/json/parse.h"

namespace qb::landing {
namespace {

namespace fs = std::filesystem;

// Shared between the fixture and the hooks, so the record lives as long as either of them does.
// Hook writes and test reads both take the mutex, so a hook may fire on a thread other than the
// test's.
struct LandingNotices {
  std::mutex mutex;
  std::vector<std::string> hops, blocked, events;
};

class LandingPassTest : public worktree::WorktreeFixture {
 protected:
  void SetUp() override {
    WorktreeFixture::SetUp();
    // Forces the branch name, whatever git chose when the repository was made, because the lane
    // requests and checkouts below name main outright.
    repo_.git({"branch", "-M", "main"});
    // The services are given the registry and not a pool, so the fixture's pool has to be
    // installed under the application key for them to reach the same database the helpers write
    // to.
    registry_->install(db::kAppDbKey, pool_);
    LandingHooks hooks;
    // The hooks capture the shared record by value and not the fixture itself. The project id is
    // ignored because these tests use p1 alone.
    hooks.send_lead_hop = [n = notices_](const std::string&, const std::string& text) {
      std::lock_guard lock(n->mutex);
      n->hops.push_back(text);
    };
    hooks.surface_blocked = [n = notices_](const std::string&, const std::string& text) {
      std::lock_guard lock(n->mutex);
      n->blocked.push_back(text);
    };
    // An event is flattened to card and status, as in "c1:merged". The optional detail is dropped
    // here and read back from the board by integration() where it matters.
    hooks.emit = [n = notices_](const std::string&, const std::string& card,
                                const std::string& status, const std::optional<std::string>&) {
      std::lock_guard lock(n->mutex);
      n->events.push_back(card + ":" + status);
    };
    services_ = std::make_shared<DbLandingServices>(registry_, lanes_, mgr_, hooks);
  }
  // The text is spliced into the statement between single quotes, so a board passed in must not
  // contain one. The double quotes of JSON do no harm.
  void board(const std::string& text) {
    test::pool_exec(pool_, "UPDATE projects SET course_phases_json = '" + text + "' WHERE id = 'p1'");
  }
  std::string board_text() {
    return test::pool_text(pool_, "SELECT course_phases_json FROM projects WHERE id = 'p1'");
  }
  // The card's integration status and detail as stamped on the board.
  std::pair<std::string, std::string> integration(const std::string& card) {
    auto v = json::parse(board_text());
    for (const auto& phase : v->as_array())
      for (const auto& c : phase.as_object().at("cards").as_array()) {
        const auto& o = c.as_object();
        // Phases are searched in turn until the id matches, so a card is found whichever phase
        // holds it.
        if (o.at("id").as_string() != card) continue;
        const auto* in = o.if_contains("integration");
        // A card that was never stamped gives two empty strings, which keeps it apart from a wrong
        // id, for which the function ends with "<no card>".
        if (!in) return {"", ""};
        const auto& io = in->as_object();
        const auto* d = io.if_contains("detail");
        // A detail that is absent or null reads as an empty string.
        return {std::string(io.at("status").as_string()),
                d && d->is_string() ? std::string(d->as_string()) : std::string()};
      }
    return {"<no card>", ""};
  }
  // Takes the lane through the program's own reacquire call, so the pass later finds a real lease
  // and worktree. The lane is based on main as it stands at the call; commits made to main
  // afterwards leave the lane behind it.
  worktree::WorktreeLaneView lane(const std::string& card) {
    worktree::LaneRequest request{.project_id = "p1", .project_path = repo_.root(),
                                  .seat_key = "coder", .card_id = card, .base_ref = "main",
                                  .main_branch = "main"};
    return run(worktree::lane_reacquire(pool_, lanes_, mgr_, request));
  }
  static void commit_in(const fs::path& folder, const std::string& file, const std::string& text) {
    write_file(folder / file, text);
    test::run_git_in(folder, {"add", "-A"});
    // The identity is given on the command line because the fixture hides the git configuration,
    // and git refuses to commit without a name and address.
    test::run_git_in(folder, {"-c", "user.name=t", "-c", "user.email=t@e.invalid", "commit", "-qm",
                              "work " + file});
  }
  // The result is the number of lanes landed: two in the dependency test, zero when a pass is
  // deferred, blocked or in conflict.
  std::uint64_t pass() { return run(ordered_integration_pass(services_, "p1")); }
  std::vector<std::string> events() {
    std::lock_guard lock(notices_->mutex);
    return notices_->events;
  }
  // Gives the states of one ladder arm from oldest to newest. The ledger returns the newest row
  // first, hence the reverse walk, and at most 50 rows are read.
  std::vector<std::string> wedge_states(const std::string& arm) {
    auto rows = run(services_->ledger_rows("p1", {"wedge"}, std::vector<std::string>{arm}, 50));
    std::vector<std::string> out;
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
      auto o = json::parse(it->payload_json)->as_object();
      // The arm is compared again with the one in the payload, so the list cannot mix two ladders
      // even if the query returned more rows.
      if (o.at("arm").as_string() == arm) out.emplace_back(o.at("state").as_string());
    }
    return out;
  }

  // No committer identity anywhere but the studio's own.
  test::ScopedEnv home_{"HOME", data_.path().string()};
  // The variables are set when the fixture is constructed, before SetUp runs git. HOME can point
  // into data_ because base class members are built before those of the derived class.
  test::ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  test::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<LandingNotices> notices_ = std::make_shared<LandingNotices>();
  std::shared_ptr<DbLandingServices> services_;
};

TEST_F(LandingPassTest, ADependencyLandsFirstAndTheDependantIsFreshenedOntoIt) {
  // The dependant c2 is listed first on purpose: if the pass went by board order, the events below
  // would come out the other way round.
  board(R"([{"cards":[{"id":"c2","status":"done","dependsOn":["c1"]},{"id":"c1","status":"done"}]}])");
  const auto l1 = lane("c1");
  const auto l2 = lane("c2");
  ASSERT_TRUE(l1.isolated && l2.isolated);
  commit_in(l1.path, "one.txt", "from c1\n");
  commit_in(l2.path, "two.txt", "from c2\n");
  // This file stays uncommitted in c1's lane. It reaches main only if the pass commits the
  // leftovers itself before merging.
  write_file(fs::path(l1.path) / "left.txt", "never committed\n");
  // Main gains a commit after both lanes were cut, so neither landing can be a plain fast-forward.
  repo_.write("main.txt", "main moved\n");
  repo_.commit_all("main moves");

  test::LogCapture log;
  EXPECT_EQ(pass(), 2u);
  EXPECT_EQ(events(), (std::vector<std::string>{"c1:merged", "c2:merged"}));
  EXPECT_EQ(integration("c1").first, "merged");
  EXPECT_EQ(integration("c2").first, "merged");
  for (const char* f : {"one.txt", "two.txt", "left.txt", "main.txt"})
    EXPECT_TRUE(fs::exists(repo_ / f)) << f;
  // The output must equal this one subject, so exactly one leftover commit exists: c1 had a stray
  // file, c2 had none and must not get an empty commit.
  EXPECT_EQ(repo_.git({"log", "--format=%s", "--grep=residual"}),
            "quillbark: land residual parallel-lane changes for c1");
  // c2's lane was freshened with the tip that already held c1's landing.
  EXPECT_EQ(test::run_git_in(repo_.root(), {"merge-base", "--is-ancestor", l1.branch, l2.branch})
                .status,
            0);
  // With the git configuration hidden, this committer name can only come from the identity the
  // program passes to git for its own merges.
  EXPECT_EQ(repo_.git({"log", "-1", "--format=%cn"}), "Quillbark");
  EXPECT_EQ(repo_.git({"status", "--porcelain"}), "");
  // Teardowns ran after both lands.
  EXPECT_FALSE(fs::exists(l1.path));
  EXPECT_FALSE(fs::exists(l2.path));
  EXPECT_TRUE(project_lane_leases(*lanes_, "p1").empty());
  const std::string text = log.text();
  // The last match is taken so that the comparison covers both lands. Were the text missing, rfind
  // would return npos, the largest value, and the check against the teardown position would fail
  // too.
  const auto second_land = text.rfind("landed reviewed lane onto main");
  const auto teardowns = text.find("deferred lane teardowns ran AFTER every land");
  ASSERT_NE(teardowns, std::string::npos) << text;
  EXPECT_LT(second_land, teardowns);
  // Merged cards are no candidates again.
  EXPECT_EQ(pass(), 0u);
  // Still the two events of the first pass, so the empty second pass announced nothing.
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(LandingPassTest, ATrialConflictIsStampedOnceAndItsDependantWaits) {
  // An orphan lane of an earlier run: its branch, no lease, no worktree.
  const std::string branch = worktree::lane_branch_name("coder", "c3");
  repo_.git({"checkout", "-q", "-b", branch});
  // Both sides add the same 25 files with different text, which makes a conflict in each one. That
  // is more than the 20 lines a stamped detail holds, so the cut is exercised as well.
  for (int i = 0; i < 25; ++i) repo_.write("f" + std::to_string(i) + ".txt", "lane\n");
  repo_.commit_all("lane side");
  repo_.git({"checkout", "-q", "main"});
  for (int i = 0; i < 25; ++i) repo_.write("f" + std::to_string(i) + ".txt", "main\n");
  repo_.commit_all("main side");
  const std::string dep_branch = worktree::lane_branch_name("coder", "c4");
  // This branch starts at the tip of main and has nothing that could conflict. What holds c4 back
  // is its dependency on c3 alone.
  repo_.git({"branch", dep_branch});
  // The name has the prefix of a lane branch but belongs to no card on the board, so the pass must
  // leave the branch where it is.
  repo_.git({"branch", "quillbark/lane/stranger-00000000"});
  board(R"([{"cards":[{"id":"c3","status":"done"},{"id":"c4","status":"done","dependsOn":["c3"]}]}])");
  // Kept so that a trial merge which moved main or left a commit behind would show up after the
  // pass.
  const std::string head = repo_.git({"rev-parse", "HEAD"});

  test::LogCapture log;
  EXPECT_EQ(pass(), 0u);
  const auto [status, detail] = integration("c3");
  EXPECT_EQ(status, "conflict");
  EXPECT_LE(detail.size(), 2000u);
  // Nineteen line breaks make twenty lines, the most that is kept of the conflict report, while
  // the check above bounds its length.
  EXPECT_EQ(std::count(detail.begin(), detail.end(), '\n'), 19) << detail;
  // Waiting for a parked dependency is not stamped on the card, so c4 stays without any
  // integration entry.
  EXPECT_EQ(integration("c4").first, "");
  EXPECT_EQ(repo_.git({"rev-parse", "HEAD"}), head);
  EXPECT_EQ(repo_.git({"status", "--porcelain"}), "");
  EXPECT_EQ(events(), std::vector<std::string>{"c3:conflict"});
  // The same conflict next pass is not written again.
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(events(), std::vector<std::string>{"c3:conflict"});
  const std::string text = log.text();
  // Two passes each adopt two orphan branches, those of c3 and c4, which makes four. The messages
  // below come once per pass and so twice.
  EXPECT_EQ(test::LogCapture::count(text, "orphan lane branch adopted for landing"), 4u);
  EXPECT_EQ(test::LogCapture::count(text, "it depends on a card parked earlier in the pass"), 2u);
  EXPECT_EQ(test::LogCapture::count(
                text, "unmatched lane branch 'quillbark/lane/stranger-00000000' left in place"),
            2u);
}

TEST_F(LandingPassTest, UserDirtDefersThePassAndTheDeferLadderClimbsOnce) {
  // Puts a lead among the project's roles; the hop checked further down is a message to that lead.
  test::pool_exec(pool_, R"(UPDATE projects SET role_order_json = '["lead","coder"]')");
  board(R"([{"cards":[{"id":"c5","status":"done"}]}])");
  const auto l5 = lane("c5");
  commit_in(l5.path, "five.txt", "5\n");
  // The studio's own state folder never counts as the user's work.
  write_file(repo_ / ".quillbark" / "state.json", "{}\n");
  repo_.write("notes.txt", "the user's draft\n");
  // The first pass writes the deferred row, the second escalates and the third adds nothing, so
  // three passes leave two rows and one hop.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pass(), 0u) << i;
  EXPECT_FALSE(fs::exists(repo_ / "five.txt"));
  EXPECT_EQ(repo_.read("notes.txt"), "the user's draft\n");
  EXPECT_EQ(wedge_states(std::string(kDeferArm)),
            (std::vector<std::string>{"deferred", "escalated"}));
  {
    std::lock_guard lock(notices_->mutex);
    // The history ladder speaks for the same dirt on its own arm.
    std::vector<std::string> defer_hops;
    for (const auto& h : notices_->hops)
      if (h.starts_with("Ordered integration cannot merge")) defer_hops.push_back(h);
    ASSERT_EQ(defer_hops.size(), 1u);
    EXPECT_TRUE(defer_hops[0].starts_with(
        "Ordered integration cannot merge finished lane work into this project's main checkout. "
        "Git reports 1 status ENTRIES in the working tree that belong to the user. Those are "
        "separate from Quillbark's own .quillbark entries, of which Git reports 1."));
    EXPECT_TRUE(defer_hops[0].ends_with(
        "\n\nExamples of the entries Git reported:\n  ?? notes.txt\n"));
    // Searched for and not compared with the whole list, because another ladder may report the
    // same dirt there.
    EXPECT_NE(std::find(notices_->blocked.begin(), notices_->blocked.end(),
                        "Integration is paused: Git reports 1 uncommitted or untracked entries "
                        "here. Commit or move them so finished work can merge."),
              notices_->blocked.end());
  }
  // Only the draft goes away and .quillbark/state.json stays, so the landing that follows also
  // shows that the studio's own folder does not hold up a pass.
  fs::remove(repo_ / "notes.txt");
  EXPECT_EQ(pass(), 1u);
  EXPECT_TRUE(fs::exists(repo_ / "five.txt"));
  // The first pass that gets through closes the open wedge with a resolved row.
  EXPECT_EQ(wedge_states(std::string(kDeferArm)),
            (std::vector<std::string>{"deferred", "escalated", "resolved"}));
}

TEST_F(LandingPassTest, TheHistoryLadderDefersEscalatesOnceThenStaysSilent) {
  test::pool_exec(pool_, R"(UPDATE projects SET role_order_json = '["lead","coder"]')");
  board(R"([{"cards":[{"id":"c6","status":"done"},{"id":"c7","status":"done"}]}])");
  repo_.write("a.txt", "edited but never committed\n");
  // The ladder is called directly, without lanes or a pass, so each call stands for one sighting
  // of the trouble.
  LadderContext ctx{services_, "p1", repo_.root()};
  std::vector<HistoryArmOutcome> outcomes;
  for (int i = 0; i < 3; ++i)
    outcomes.push_back(run(history_arm_check(ctx, HistoryCase::WorkNeverCommitted)));
  // The third outcome is over the cap and leaves no trace: the wedge rows further down go from
  // escalated straight to resolved.
  EXPECT_EQ(outcomes, (std::vector<HistoryArmOutcome>{HistoryArmOutcome::Deferred,
                                                      HistoryArmOutcome::Escalated,
                                                      HistoryArmOutcome::OverCap}));
  {
    std::lock_guard lock(notices_->mutex);
    ASSERT_EQ(notices_->hops.size(), 1u);
    // The count of 2 comes from the board, where both c6 and c7 are done.
    EXPECT_TRUE(notices_->hops[0].starts_with(
        "Quillbark has finished 2 cards in this project, but their work has NOT reached Git "
        "history. Git reports 1 status ENTRIES"));
    EXPECT_NE(notices_->hops[0].find("Suggested resequence: DO NOT re-run the finished cards. "
                                     "Their work already exists"),
              std::string::npos);
    EXPECT_EQ(notices_->blocked,
              std::vector<std::string>{
                  "Finished work is not reaching Git history: 2 cards are done and Git reports 1 "
                  "uncommitted entries in this folder. Commit or move them so the record matches "
                  "the board."});
  }
  // Undoing the edit removes the cause. The next check finds nothing wrong and, because a wedge
  // was open, writes the resolved row.
  repo_.git({"checkout", "--", "a.txt"});
  EXPECT_EQ(run(history_arm_check(ctx, HistoryCase::WorkNeverCommitted)),
            HistoryArmOutcome::NothingWrong);
  EXPECT_EQ(wedge_states(std::string(kHistoryArm)),
            (std::vector<std::string>{"deferred", "escalated", "resolved"}));
  // A folder that is no repository writes nothing.
  LadderContext elsewhere{services_, "p1", data_.path()};
  // Stops git from searching the parent folders for a repository. Without it, a temp folder lying
  // inside some checkout would be taken for part of that checkout and the outcome would not be
  // NoRepo.
  test::ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", data_.path().parent_path().string());
  EXPECT_EQ(run(history_arm_check(elsewhere, HistoryCase::DetachedHead)),
            HistoryArmOutcome::NoRepo);
}

TEST_F(LandingPassTest, TheCardLadderNamesItsCaseFromRealCommitCounts) {
  // Both lane branches start at this commit, so commits are counted from here: lane-empty has
  // none, lane-ahead will have one.
  const std::string base = repo_.git({"rev-parse", "HEAD"});
  repo_.git({"branch", "lane-empty"});
  repo_.git({"checkout", "-q", "-b", "lane-ahead"});
  repo_.write("x.txt", "x\n");
  repo_.commit_all("ahead");
  repo_.git({"checkout", "-q", "main"});
  // The tree the project resolves to, on a line of its own that holds no lane.
  repo_.git({"checkout", "-q", "--orphan", "other-line"});
  // An orphan checkout keeps the old files in the index, so they are removed first. The commit
  // that follows then holds o.txt alone and shares no history with main.
  repo_.git({"rm", "-rfq", "."});
  repo_.write("o.txt", "o\n");
  repo_.commit_all("other line");
  repo_.git({"checkout", "-q", "-f", "main"});
  test::TempDir identity;
  const fs::path other = identity / "tree";
  // A linked worktree shares branches and objects with the repository, so the lane branches can be
  // looked up from there although its own HEAD contains neither.
  repo_.git({"worktree", "add", "-q", "--detach", other.string(), "other-line"});
  struct Case {
    const char* card;
    const char* branch;
    std::optional<fs::path> tree;
    const char* expected;
  };
  // The same branch gives different cases in different trees. lane-empty has 0 commits beyond the
  // base: in the unrelated tree that means nothing was produced, while main already contains its
  // tip. lane-ahead has 1 commit that the unrelated tree cannot reach. Without a tree there is
  // nothing to ask, whatever the branch holds.
  const Case cases[] = {
      {"k1", "lane-empty", other, "lane-produced-nothing"},
      {"k2", "lane-ahead", other, "work-not-reachable"},
      {"k3", "lane-empty", repo_.root(), "already-ancestor"},
      {"k4", "lane-ahead", std::nullopt, "identity-tree-unresolved"},
  };
  LadderContext ctx{services_, "p1", repo_.root()};
  for (const auto& c : cases) {
    // The reason is the same for all four cards, so the case written to the ledger has to come
    // from what git answers and not from the caller's words.
    CardLandingInput input{c.card, "coder", "identity-tree-head-unchanged-after-merge", c.tree,
                           c.branch, base};
    EXPECT_FALSE(run(card_landing_arm(ctx, input))) << c.card;  // the first time: a row only
  }
  auto rows = run(services_->ledger_rows("p1", {"card_work_not_landed"}, std::nullopt, 50));
  ASSERT_EQ(rows->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // Rows come newest first while the cases ran in order, so row 0 belongs to k4 and row 3 to k1.
    const auto& c = cases[3 - i];
    auto o = json::parse((*rows)[i].payload_json)->as_object();
    EXPECT_EQ(o.at("card_id").as_string(), c.card);
    EXPECT_EQ(o.at("case").as_string(), c.expected) << c.card;
    EXPECT_EQ((*rows)[i].actor, "coder");
  }
  // Row 2 belongs to k2, whose branch is one commit past the base.
  auto k2 = json::parse((*rows)[2].payload_json)->as_object();
  EXPECT_EQ(k2.at("commits_ahead").as_int64(), 1);
  EXPECT_EQ(k2.at("branch_in_identity").as_bool(), false);
  auto k4 = json::parse((*rows)[0].payload_json)->as_object();
  // Without a tree the count is null and not zero, which would read as a lane without work.
  EXPECT_TRUE(k4.at("commits_ahead").is_null());
  EXPECT_TRUE(k4.at("identity_tree_dirt").as_object().at("probe_failed").as_bool());

  // The second time parks the card and tells the user; a transient case never counts.
  board(R"([{"cards":[{"id":"k2","status":"done"},{"id":"k3","status":"done"}]}])");
  // k2 already has one row from the loop above, so this call is its second occurrence and returns
  // true.
  CardLandingInput again{"k2", "coder", "identity-tree-head-unchanged-after-merge", other,
                         "lane-ahead", base};
  EXPECT_TRUE(run(card_landing_arm(ctx, again)));
  EXPECT_NE(board_text().find("\"landingBlocked\":true"), std::string::npos);
  // k3 has an earlier row as well, but a lane whose tip the tree already contains is the transient
  // case, so the repeat returns false and parks nothing.
  CardLandingInput transient{"k3", "coder", "identity-tree-head-unchanged-after-merge",
                             repo_.root(), "lane-empty", base};
  EXPECT_FALSE(run(card_landing_arm(ctx, transient)));
  std::lock_guard lock(notices_->mutex);
  // Of the six calls in this test only the second one for k2 reached the user, hence exactly one
  // message.
  EXPECT_EQ(notices_->blocked,
            std::vector<std::string>{"Integration is paused: the merge advanced a checkout that "
                                     "is not this project's folder. Check which folder this "
                                     "project points at."});
}

// A `git` in front of the real one that changes what one kind of run answers.
class FakeGitLandingTest : public LandingPassTest {
 protected:
  // The body runs first and may answer and exit by itself. Any call it does not catch falls
  // through to the real git with its arguments unchanged.
  void fake(const std::string& body) {
    // The real git is found by its full path while PATH is still untouched. Calling it by bare
    // name from the script would find the script again, without end.
    const std::string real = test::run_git_in(repo_.root(), {"--exec-path"}).out + "/git";
    // Each git call is a new process and remembers nothing, so the body can use the MARK file to
    // tell later calls that something has happened.
    write_file(bin_ / "git", "#!/bin/sh\nREAL='" + real + "'\nMARK='" +
                                 (bin_ / "merged").string() + "'\n" + body +
                                 "exec \"$REAL\" \"$@\"\n");
    fs::permissions(bin_ / "git", fs::perms::owner_all);
    // The override begins here and not in SetUp, so tests can build their lanes with the real git
    // first. path_ is declared after bin_ and is therefore destroyed before the script's folder.
    path_.emplace("PATH", bin_.path().string() + ":" + env::get("PATH").value_or(""));
  }
  test::TempDir bin_;
  std::optional<test::ScopedEnv> path_;
};

TEST_F(FakeGitLandingTest, AMergeTreeFailureWithoutATreeIdIsABlockedProbeNotAConflict) {
  // Git's merge-tree also exits with 1 for a true conflict, but then prints a tree id first. The
  // script exits with 1 and prints plain text instead, so the exit code alone cannot decide
  // between the two.
  board(R"([{"cards":[{"id":"c8","status":"done"}]}])");
  const auto l8 = lane("c8");
  commit_in(l8.path, "eight.txt", "8\n");
  fake("case \" $* \" in *\" merge-tree \"*) echo 'merge: lane - not something we can merge'; "
       "echo 'fatal: refusing' >&2; exit 1;; esac\n");
  EXPECT_EQ(pass(), 0u);
  // The detail is built from the exit code and the error output. The text printed to standard
  // output does not appear in it.
  EXPECT_EQ(integration("c8"), (std::pair<std::string, std::string>{
                                   "blocked", "git merge-tree exited with 1: fatal: refusing"}));
  EXPECT_EQ(events(), std::vector<std::string>{"c8:blocked"});
  EXPECT_FALSE(fs::exists(repo_ / "eight.txt"));
}

TEST_F(FakeGitLandingTest, AnUnreadableHeadAfterTheMergeNeverStampsMerged) {
  board(R"([{"cards":[{"id":"c9","status":"done"}]}])");
  const auto l9 = lane("c9");
  commit_in(l9.path, "nine.txt", "9\n");
  // Once the land has merged, HEAD cannot be read any more.
  fake("case \" $* \" in *\" merge --no-ff --no-edit quillbark/lane/\"*) \"$REAL\" \"$@\"; s=$?; "
       ": > \"$MARK\"; exit $s;; *\" rev-parse HEAD \"*) [ -e \"$MARK\" ] && exit 128;; esac\n");
  // The merge itself went through in git, but the pass cannot confirm where HEAD is now. It
  // therefore counts no landing, stamps no card and sends no event.
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(integration("c9").first, "");
  EXPECT_TRUE(events().empty());
  // Worktree and lease both survive, because teardown may only follow a landing that was
  // confirmed.
  EXPECT_TRUE(fs::exists(l9.path));
  ASSERT_EQ(project_lane_leases(*lanes_, "p1").size(), 1u);
  auto rows = run(services_->ledger_rows("p1", {"card_work_not_landed"}, std::nullopt, 50));
  ASSERT_EQ(rows->size(), 1u);
  auto o = json::parse(rows->front().payload_json)->as_object();
  EXPECT_EQ(o.at("reason").as_string(), "identity-tree-unresolved");
  EXPECT_EQ(o.at("case").as_string(), "identity-tree-unresolved");
}

TEST(LandingStatusLines, OwnedEntriesAndDoneCounts) {
  struct Case {
    const char* line;
    bool owned;
  };
  // An entry is two status letters, a space and a path. The folder counts at any depth, but only
  // as a whole path component, so .quillbarkish is not owned. A rename from outside into the
  // folder is not owned either, since the user's file is gone from its old place. Git puts names
  // with spaces in quotes, which must not hide the folder.
  const Case cases[] = {
      {"?? .quillbark/", true},
      {" M .quillbark/state.json", true},
      {"R  .quillbark/a -> .quillbark/b", true},
      {"R  src/a -> .quillbark/a", false},
      {" M sub/.quillbark/x", true},
      {" M game/.quillbark", true},
      {" M .quillbarkish", false},
      {"??", false},
      {"?? \".quillbark/with space\"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_owned_status_entry(c.line), c.owned) << c.line;
  // The status is compared exactly, so "Done" does not count, and a phase without cards is passed
  // over. That leaves one card.
  EXPECT_EQ(board_done_card_count(R"([{"cards":[{"status":"done"},{"status":"Done"}]},{"x":1}])"),
            1u);
  EXPECT_EQ(board_done_card_count("not json"), 0u);
}

// The lane step's escalation names the cards missing from the base while
// the text stays under 240 characters.
TEST(MissingFromBase, NamesTheIdsThatFitEachCleanedAndCut) {
  const std::string base = "Base text.";
  const std::string long_id(50, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::string expected;
  };
  // White space is removed, so " c 1\t" becomes c1. Other unwanted characters turn into a question
  // mark one by one: the slash gives one, and the two-byte letter at the end gives one and not
  // two.
  const Case cases[] = {
      {"none", {}, base},
      {"two", {"c1", "card-0a1b2c3d"}, base + " Missing from base: c1, card-0a1b2c3d."},
      {"white space dropped, others shown as ?", {" c 1\t", "a/b\xc3\xa9"},
       base + " Missing from base: c1, a?b?."},
      {"an id that keeps nothing is passed over", {" \n ", "c2"}, base + " Missing from base: c2."},
      {"at most 44 kept characters", {long_id}, base + " Missing from base: " + long_id.substr(0, 44) + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with_missing_cards(base, c.ids), c.expected);
  }
  // 200 + 20 + 19 = 239 fits; one more character would reach 240.
  const std::string wide(200, 'x');
  EXPECT_EQ(with_missing_cards(wide, {std::string(19, 'b'), "c"}),
            wide + " Missing from base: " + std::string(19, 'b') + ".");
  // With 20 characters the first id brings the sum to 240 and is refused. The single "c" would
  // give only 221, but the search ends at the first id that does not fit, so the base text comes
  // back unchanged.
  EXPECT_EQ(with_missing_cards(wide, {std::string(20, 'b'), "c"}), wide);
}

}  // namespace
}  // namespace qb::landing
