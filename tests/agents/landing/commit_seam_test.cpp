// The commit seam pass on a real repository and a real ledger: which dirt
// the turn authored, what it commits, carries or refuses, and the one wedge
// row each pass leaves.

#include "agents/landing/commit_seam.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "agents/landing/authored_commit.h"
#include "agents/landing/seam_records.h"
#include "board/course_fixture.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "util/json/parse.h"
#include "util/json/write.h"

namespace qb::landing {
namespace {

namespace fs = std::filesystem;

class SeamPassTest : public course::test_support::CourseFixture {
 protected:
  void SetUp() override {
    CourseFixture::SetUp();
    ASSERT_TRUE(app_->put<db::PoolRegistry>(registry_));
    repo_.emplace(root("p1") / "game");
    repo_->git({"config", "user.name", "Seam Test"});
    repo_->git({"config", "user.email", "seam@example.invalid"});
    repo_->write("base.txt", "0");
    repo_->commit_all("base");
  }

  // The turn starts now: the baseline of the checkout as it stands.
  SeamContext start(std::vector<std::string> cards, std::string seat = "coder") {
    auto baseline = run(take_seam_baseline(repo_->root()));
    EXPECT_TRUE(baseline) << baseline.error().message();
    return {.app = app_,
            .working_root = repo_->root(),
            .identity_root = repo_->root(),
            .done_cards = std::move(cards),
            .seat_key = std::move(seat),
            .project_id = "p1",
            .baseline_taken = baseline.has_value(),
            .baseline = baseline.value_or(SeamBaseline{})};
  }
  SeamOutcome pass(SeamContext context) { return run(run_commit_seam_pass(std::move(context))); }

  std::vector<boost::json::value> wedges() {
    std::vector<boost::json::value> out;
    auto rows = pool_.run_sync([](db::Connection& c) -> Result<std::vector<std::string>> {
      ASSIGN_OR_RETURN(auto s,
                       c.prepare("SELECT payload_json FROM planning_ledger WHERE "
                                 "event_type = 'wedge' AND actor = 'system' ORDER BY rowid"));
      std::vector<std::string> texts;
      while (true) {
        ASSIGN_OR_RETURN(bool row, s.step());
        if (!row) break;
        texts.push_back(s.column_text(0));
      }
      return texts;
    });
    for (const std::string& text : rows.value()) out.push_back(json::parse(text).value());
    return out;
  }
  std::string changed_in_head() {
    return repo_->git({"diff-tree", "-r", "--name-only", "--no-commit-id", "HEAD^", "HEAD"});
  }

  std::shared_ptr<ManagedState> app_ = std::make_shared<ManagedState>();
  test::TempDir run_dir_;
  test::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", run_dir_.path().string()};
  std::optional<test::GitRepo> repo_;
};

TEST_F(SeamPassTest, CommitsWhatTheTurnChangedAndHoldsTheUsersUntouchedDirt) {
  repo_->write("user.txt", "user edit");     // dirty before, untouched by the turn
  repo_->write("shared.txt", "user start");  // dirty before, changed by the turn
  repo_->write("Doc.txt", "user");           // only its letter case matches the turn's file
  SeamContext context = start({"card-1"});
  repo_->write("shared.txt", "turn changed it");
  repo_->write("new.txt", "turn");
  repo_->write("doc.txt", "turn");

  auto snap = run(seam_end_snapshot(context));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->authored, (std::vector<std::string>{"doc.txt", "new.txt", "shared.txt"}));
  EXPECT_EQ(snap->held, (std::vector<std::string>{"Doc.txt", "user.txt"}));
  EXPECT_EQ(snap->preexisting, 2u);

  SeamOutcome out = pass(context);
  ASSERT_EQ(out.name(), "committed") << out.reason.value_or("");
  EXPECT_EQ(out.commit_sha, repo_->git({"rev-parse", "HEAD"}));
  EXPECT_EQ(changed_in_head(), "doc.txt\nnew.txt\nshared.txt");
  EXPECT_EQ(repo_->git({"log", "-1", "--format=%B"}),
            "quillbark: coder completed 1 card\n\nCards: card-1\nEntries: 3");
  EXPECT_EQ(repo_->git({"rev-parse", std::string(kCardAnchorPrefix) + "card-1"}), *out.commit_sha);
  EXPECT_EQ(repo_->git({"status", "--porcelain"}), "?? Doc.txt\n?? user.txt");

  auto rows = wedges();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(json::to_text(rows[0]),
            R"({"arm":"history-never-advanced","state":"committed","reason":null,"entries":3,)"
            R"("cards":["card-1"],"anchors":1,"carried":[]})");
}

TEST_F(SeamPassTest, RenamesTouchingStartDirtAreNeitherSidesWork) {
  repo_->write("r.txt", "content of r that is long enough to be a rename\n");
  repo_->commit_all("r");
  repo_->write("r.txt", "content of r that is long enough to be a rename\nplus\n");
  SeamContext context = start({"c"});
  repo_->git({"mv", "r.txt", "moved.txt"});
  auto snap = run(seam_end_snapshot(context));
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->authored.empty());
  EXPECT_EQ(snap->preexisting, 1u);
}

TEST_F(SeamPassTest, TheSizeGuardRefusesBeforeStagingAndUnmergedEntriesRefuse) {
  // 2000 paths pass the guard (a carrying pass records them all)...
  SeamContext at_2000 = start({});
  for (int i = 0; i < 2000; ++i) repo_->write(fmt::format("bulk/f{:04}.txt", i), "x");
  EXPECT_EQ(pass(at_2000).name(), "skipped-no-done-cards");
  fs::remove_all(repo_->root() / "bulk");

  // ...and 2001 are refused with the head untouched.
  const std::string head = repo_->git({"rev-parse", "HEAD"});
  SeamContext at_2001 = start({"c"});
  for (int i = 0; i < 2001; ++i) repo_->write(fmt::format("bulk/f{:04}.txt", i), "x");
  SeamOutcome over = pass(at_2001);
  EXPECT_EQ(over.name(), "refused");
  EXPECT_EQ(over.reason, std::string(kAuthoredDeltaOverCap));
  EXPECT_EQ(repo_->git({"rev-parse", "HEAD"}), head);
  fs::remove_all(repo_->root() / "bulk");

  // A conflicted merge leaves an unmerged entry.
  repo_->git({"checkout", "-q", "-b", "side"});
  repo_->write("base.txt", "side");
  repo_->commit_all("side");
  repo_->git({"checkout", "-q", "main"});
  repo_->write("base.txt", "main");
  repo_->commit_all("main");
  SeamContext merging = start({"c"});
  EXPECT_NE(repo_->git_status({"merge", "side"}).status, 0);
  SeamOutcome unmerged = pass(merging);
  EXPECT_EQ(unmerged.reason, std::string(kUnmergedPathsPresent));

  auto rows = wedges();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("state"), "skipped");
  EXPECT_EQ(rows[0].at("entries"), 2000);
  EXPECT_EQ(rows[0].at("carried").as_array().size(), 2000u);
  EXPECT_EQ(rows[1].at("reason").as_string(), kAuthoredDeltaOverCap);
  EXPECT_EQ(rows[1].at("entries"), 2001);
  EXPECT_EQ(rows[2].at("reason").as_string(), kUnmergedPathsPresent);
}

TEST_F(SeamPassTest, CarriedWorkIsReadmittedOnlyWhileItsContentIsUnchanged) {
  // A turn that completes no card carries what it wrote.
  SeamContext first = start({});
  repo_->write("kept.txt", "engine");
  repo_->write("edited.txt", "engine");
  EXPECT_EQ(pass(first).name(), "skipped-no-done-cards");
  auto rows = wedges();
  ASSERT_EQ(rows.size(), 1u);
  const std::string kept_id = repo_->git({"hash-object", "kept.txt"});
  EXPECT_EQ(json::to_text(rows[0].at("carried")),
            R"([{"path":"edited.txt","hash":")" + repo_->git({"hash-object", "edited.txt"}) +
                R"("},{"path":"kept.txt","hash":")" + kept_id + R"("}])");

  // The user changes one of them; the next turn completes a card.
  repo_->write("edited.txt", "user");
  test::LogCapture log;
  SeamContext second = start({"c2"});
  repo_->write("own.txt", "turn");
  SeamOutcome out = pass(second);
  ASSERT_EQ(out.name(), "committed") << out.reason.value_or("");
  EXPECT_EQ(changed_in_head(), "kept.txt\nown.txt");
  EXPECT_EQ(repo_->git({"status", "--porcelain"}), "?? edited.txt");
  EXPECT_EQ(test::LogCapture::count(log.text(), kReadmittedInfo), 1u);

  // A run_started row newer than every wedge row ends the carry.
  exec(
      "INSERT INTO planning_ledger (project_id, event_type, actor, payload_json) VALUES "
      "('p1', 'run_started', 'system', '{}')");
  EXPECT_TRUE(run(read_seam_carry({.app = app_, .project_id = "p1"})).empty());
}

TEST_F(SeamPassTest, CarryReadSkipsForeignRowsAndStopsAtTheNewestSeamRow) {
  auto add = [this](const std::string& payload) {
    exec(
        "INSERT INTO planning_ledger (project_id, event_type, actor, payload_json) VALUES "
        "('p1', 'wedge', 'system', '" +
        payload + "')");
  };
  add(R"({"arm":"history-never-advanced","carried":[{"path":"old.txt","hash":"1"}]})");
  add(R"({"arm":"history-never-advanced","carried":[{"path":"a","hash":"h"},{"path":"","hash":"x"},{"path":"b","hash":7}]})");
  add(R"({"arm":"history-never-advanced","state":"deferred","case":"x"})");
  add(R"({"arm":"verification-view-held","carried":[{"path":"z","hash":"z"}]})");
  const SeamRecordScope scope{.app = app_, .project_id = "p1"};
  EXPECT_EQ(run(read_seam_carry(scope)),
            (std::vector<SeamCarryEntry>{{"a", "h"}, {"b", std::nullopt}}));
  add(R"({"arm":"history-never-advanced","state":"committed","carried":[]})");
  EXPECT_TRUE(run(read_seam_carry(scope)).empty());
  // Only the newest 50 rows are read.
  for (int i = 0; i < 50; ++i) add(R"({"arm":"history-never-advanced","case":"x"})");
  exec("DELETE FROM planning_ledger WHERE payload_json LIKE '%\"carried\":[]%'");
  EXPECT_TRUE(run(read_seam_carry(scope)).empty());

  test::LogCapture log;
  auto bare = std::make_shared<ManagedState>();
  ASSERT_TRUE(bare->put(std::make_shared<db::PoolRegistry>()));
  EXPECT_TRUE(run(read_seam_carry({.app = bare, .project_id = "p1"})).empty());
  EXPECT_TRUE(run(read_seam_carry({.app = nullptr, .project_id = "p1"})).empty());
  EXPECT_EQ(test::LogCapture::count(log.text(), kCarryReadWarning), 1u);

  EXPECT_EQ(seam_wedge_payload("skipped", std::nullopt, 0, {}, 0, {}),
            R"({"arm":"history-never-advanced","state":"skipped","reason":null,"entries":0,)"
            R"("cards":[],"anchors":0,"carried":[]})");
}

TEST_F(SeamPassTest, EmptyTurnsIdentityAndTheKindsThatWriteNoRow) {
  test::LogCapture log;
  EXPECT_EQ(pass(start({"c1"}, "coder:2")).name(), "skipped-empty-set");
  EXPECT_EQ(pass(start({"c1"}, "reviewer")).name(), "skipped-empty-set");

  SeamContext untrusted = start({"c1"});
  untrusted.baseline_taken = false;
  EXPECT_EQ(pass(untrusted).name(), "skipped-untrusted-baseline");
  SeamContext lane = start({"c1"});
  lane.working_root = root("p1") / "lane";
  EXPECT_EQ(pass(lane).name(), "skipped-not-main-root");
  SeamContext no_root = start({"c1"});
  no_root.identity_root.reset();
  EXPECT_EQ(pass(no_root).name(), "skipped-not-main-root");
  // Letter case of the root counts.
  SeamContext other_case = start({"c1"});
  other_case.working_root = root("p1") / "GAME";
  EXPECT_EQ(pass(other_case).name(), "skipped-not-main-root");

  {
    test::ScopedEnv global("GIT_CONFIG_GLOBAL", "/dev/null");
    test::ScopedEnv system("GIT_CONFIG_NOSYSTEM", "1");
    repo_->git({"config", "--unset", "user.email"});
    SeamContext anonymous = start({"c1"});
    repo_->write("work.txt", "w");
    SeamOutcome out = pass(anonymous);
    EXPECT_EQ(out.name(), "refused");
    EXPECT_EQ(out.reason, std::string(kNoCommitIdentity));
    EXPECT_EQ(repo_->git({"log", "--format=%s"}), "base");
  }

  const std::string text = log.text();
  EXPECT_EQ(test::LogCapture::count(
                text,
                "commit seam settled with zero measured entries while the turn flipped 1 "
                "card to done; a coder:2 turn is expected to author files"),
            1u)
      << text;
  EXPECT_EQ(test::LogCapture::count(text, "commit seam settled with zero"), 1u);
  EXPECT_EQ(test::LogCapture::count(text, "commit seam did not fire: the turn ran at "), 3u);

  auto rows = wedges();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("reason").as_string(), kAuthoringTurnSettledEmpty);
  EXPECT_TRUE(rows[1].at("reason").is_null());
  EXPECT_EQ(rows[1].at("state"), "skipped");
  EXPECT_EQ(rows[2].at("reason").as_string(), kNoCommitIdentity);
  EXPECT_EQ(rows[2].at("entries"), 1);
  EXPECT_EQ(json::to_text(rows[2].at("carried")),
            R"([{"path":"work.txt","hash":")" + repo_->git({"hash-object", "work.txt"}) + R"("}])");
}

TEST_F(SeamPassTest, EachOutcomeRowCarriesWhatThatOutcomeLeaves) {
  // A carrying pass that found nothing writes no row.
  EXPECT_EQ(pass(start({})).name(), "skipped-no-done-cards");
  EXPECT_TRUE(wedges().empty());

  // Dirt whose start content is unknown (deleted then) is held, not authored.
  repo_->write("gone.txt", "g0");
  repo_->commit_all("gone");
  fs::remove(repo_->root() / "gone.txt");
  SeamContext unknown = start({"c"});
  repo_->write("gone.txt", "turn");
  auto snap = run(seam_end_snapshot(unknown));
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->authored.empty());
  EXPECT_EQ(snap->held, std::vector<std::string>{"gone.txt"});
  repo_->git({"checkout", "-q", "--", "gone.txt"});

  // A refusal of the authored commit carries the authored paths with their ids.
  repo_->git({"checkout", "-q", "--detach"});
  SeamContext detached = start({"c"});
  repo_->write("work.txt", "w");
  SeamOutcome refused = pass(detached);
  EXPECT_EQ(refused.reason, std::string(kDetachedHead));
  const std::string work_id = repo_->git({"hash-object", "work.txt"});
  fs::remove(repo_->root() / "work.txt");
  repo_->git({"checkout", "-q", "main"});

  // Work staged and then undone leaves nothing to commit: that row carries
  // nothing, not the carry it read.
  repo_->write("base.txt", "staged");
  SeamContext undone = start({"c"});
  repo_->git({"add", "base.txt"});
  repo_->write("base.txt", "0");
  EXPECT_EQ(pass(undone).name(), "skipped-empty-set");
  repo_->git({"reset", "-q"});

  // A checkout whose status cannot be read refuses with the carry it read.
  const fs::path plain = root("p1") / "plain";
  fs::create_directories(plain);
  SeamContext broken = start({"c"});
  broken.working_root = plain;
  broken.identity_root = plain;
  EXPECT_EQ(pass(broken).reason, std::string(kAuthoredStageFailed));

  auto rows = wedges();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(json::to_text(rows[0]),
            R"({"arm":"history-never-advanced","state":"refused","reason":"detached-head",)"
            R"("entries":1,"cards":["c"],"anchors":0,"carried":[{"path":"work.txt","hash":")" +
                work_id + R"("}]})");
  EXPECT_EQ(json::to_text(rows[1]),
            R"({"arm":"history-never-advanced","state":"skipped","reason":null,"entries":0,)"
            R"("cards":["c"],"anchors":0,"carried":[]})");
  EXPECT_EQ(rows[2].at("state"), "refused");
  EXPECT_EQ(rows[2].at("reason").as_string(), kAuthoredStageFailed);
  EXPECT_EQ(rows[2].at("entries"), 0);

  // A run_started row newer than a row with a carry ends that carry too.
  exec(
      "INSERT INTO planning_ledger (project_id, event_type, actor, payload_json) VALUES "
      "('p1', 'wedge', 'system', "
      "'{\"arm\":\"history-never-advanced\",\"carried\":[{\"path\":\"a\",\"hash\":\"h\"}]}')");
  EXPECT_EQ(run(read_seam_carry({.app = app_, .project_id = "p1"})).size(), 1u);
  exec(
      "INSERT INTO planning_ledger (project_id, event_type, actor, payload_json) VALUES "
      "('p1', 'run_started', 'system', '{}')");
  EXPECT_TRUE(run(read_seam_carry({.app = app_, .project_id = "p1"})).empty());
}

TEST(SeamMessage, CardsLineListsTwentyAndCountsTheRest) {
  std::vector<std::string> cards;
  for (int i = 1; i <= 23; ++i) cards.push_back("c" + std::to_string(i));
  EXPECT_EQ(seam_commit_message("  reviewer  ", cards, 5),
            "quillbark: reviewer completed 23 cards\n\nCards: c1, c2, c3, c4, c5, c6, c7, c8, c9, "
            "c10, c11, c12, c13, c14, c15, c16, c17, c18, c19, c20 (+3 more)\nEntries: 5\n");
  // Twenty ids fit without a remark; the twenty-first is counted.
  cards.resize(21);
  EXPECT_TRUE(seam_commit_message("coder", cards, 1).ends_with(", c20 (+1 more)\nEntries: 1\n"));
  cards.resize(20);
  EXPECT_TRUE(seam_commit_message("coder", cards, 1).ends_with(", c20\nEntries: 1\n"));
  EXPECT_EQ(seam_commit_message("", {"only"}, 1),
            "quillbark: agent completed 1 card\n\nCards: only\nEntries: 1\n");
}

TEST(SeamTurnHelpers, ChangedFilesFilterAndSummaryLines) {
  const std::vector<std::pair<std::string, char>> at_start = {{"a", 'M'}, {"b", 'A'}};
  const std::vector<std::pair<std::string, char>> now = {
      {"a", 'M'}, {"b", 'M'}, {"c", 'I'}, {"d", '?'}};
  EXPECT_EQ(turn_changed_files_filter(at_start, now),
            (std::vector<std::pair<std::string, char>>{{"b", 'M'}, {"d", '?'}}));

  test::TempDir dir;
  EXPECT_FALSE(summary_has_card(dir.path(), "c1"));
  fs::create_directories(dir / ".quillbark");
  std::ofstream(dir / ".quillbark" / "summaries.md") << "# S\n## Card c1 - Menu\n## Card c22 -\n";
  EXPECT_TRUE(summary_has_card(dir.path(), "c1"));
  EXPECT_FALSE(summary_has_card(dir.path(), "c2"));
  EXPECT_FALSE(summary_has_card(dir.path(), "c22"));
}

}  // namespace
}  // namespace qb::landing

namespace qb::landing {
namespace {

TEST(CardAnchors, OnlyStrictIdsAndWellFormedShasBecomeRefs) {
  struct ShaCase {
    std::string sha;
    bool valid;
  };
  const std::vector<ShaCase> shas = {{std::string(40, '0'), false},
                                     {std::string(39, 'a'), false},
                                     {std::string(65, 'a'), false},
                                     {std::string(64, 'A'), true},
                                     {" " + std::string(40, 'f') + "\n", true},
                                     {std::string(39, 'a') + "g", false}};
  for (const ShaCase& c : shas) EXPECT_EQ(valid_commit_id(c.sha), c.valid) << c.sha;

  rt::Runtime runtime{2};
  test::GitRepo repo;
  repo.write("a.txt", "a");
  const std::string head = repo.commit_all("base");
  test::LogCapture log;
  const std::vector<std::string> ids = {
      "a.b", "-x", "", std::string(65, 'c'), "x/y", "Ab_9-z", std::string(64, 'd')};
  EXPECT_EQ(rt::block_on(write_card_anchors(repo.root(), ids, head)), 2u);
  EXPECT_EQ(rt::block_on(write_card_anchors(repo.root(), {"ok"}, std::string(40, '0'))), 0u);
  EXPECT_EQ(repo.git({"for-each-ref", "--format=%(refname) %(objectname)", "refs/quillbark/"}),
            "refs/quillbark/card-anchors/Ab_9-z " + head + "\nrefs/quillbark/card-anchors/" +
                std::string(64, 'd') + " " + head);
  const std::string text = log.text();
  EXPECT_EQ(test::LogCapture::count(text, kUnsafeCardIdWarning), 5u) << text;
  EXPECT_EQ(test::LogCapture::count(text, kMalformedShaWarning), 1u) << text;
}

}  // namespace
}  // namespace qb::landing
