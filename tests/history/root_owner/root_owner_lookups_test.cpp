/*
 * Drives the root lookups from the application's state, through the pool registry and a migrated
 * database, to a project's folder. When a verification view is refused, a further git test on that
 * folder decides between Refused and Skipped. The tests then break one link at a time: an empty
 * registry, a missing one, an unreadable repository, or a pool with no free connection.
 */
#include "history/root_owner/root_owner_lookups.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "db/migrate.h"
#include "support/git_repo.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::worktree {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The lookups against a real migrated database reached through the
// application's state, a plain folder (p1), a real git repository (p2), a
// repository git cannot read (p3: its index is garbage) and a folder that is
// gone (p4).
class RootOwnerLookupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The INSERT below needs the projects table, so the migration runs before the pool is first
    // used.
    ASSERT_TRUE(db::migrate_database(path_));
    fs::create_directories(plain_);
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s, c.prepare("INSERT INTO projects (id, name, path) VALUES "
                                                  "('p1', 'Plain', ?1), ('p2', 'Git', ?2), "
                                                  "('p3', 'Broken', ?3), ('p4', 'Gone', ?4)"));
      TRY(s.bind(1, plain_.string()));
      TRY(s.bind(2, repo_.root().string()));
      TRY(s.bind(3, broken_.root().string()));
      TRY(s.bind(4, (dir_ / "gone").string()));
      return s.run();
    }));
    // state_ shares this registry object, so a test can clear or replace the pools later and the
    // lookups see the change.
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(state_->put(registry_));
  }

  // Records each pause and returns at once.
  db::BackoffSleep recorder() {
    // A coroutine lambda keeps its captures in the function object, not in the coroutine frame, so
    // that object and the fixture must outlive the returned task.
    return [this](std::chrono::milliseconds pause) -> rt::Task<void> {
      pauses_.push_back(pause);
      co_return;
    };
  }

  test::TempDir dir_;
  fs::path path_ = dir_ / "quillbark.db";
  fs::path plain_ = dir_ / "plain";
  rt::Runtime runtime_{2};
  test::GitRepo repo_;
  test::GitRepo broken_;
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<ManagedState> state_ = std::make_shared<ManagedState>();
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(RootOwnerLookupsTest, TheJobsAnswerTheirFolders) {
  // Spaces and a tab count as no folder and fall back to the registered one. The test never
  // creates /lane/tree, yet it comes back as given: a working folder is not checked on disk.
  const struct {
    const char* name;
    ViewRootKind kind;
    std::optional<std::string> folder;
    fs::path expected;
  } cases[] = {
      {"blank working folder", ViewRootKind::WorkingRoot, "  \t", plain_},
      {"no working folder", ViewRootKind::WorkingRoot, std::nullopt, plain_},
      {"given working folder", ViewRootKind::WorkingRoot, "/lane/tree", "/lane/tree"},
      {"identity ignores a folder", ViewRootKind::ProjectIdentity, "/lane/tree", plain_},
  };
  for (const auto& c : cases) {
    auto root = rt::block_on(
        resolve_root_owner(state_, {.project_id = "p1", .kind = c.kind, .explicit_path = c.folder}));
    ASSERT_TRUE(root) << c.name << ": " << root.error().message();
    EXPECT_EQ(*root, c.expected) << c.name;
  }
  auto ghost = rt::block_on(resolve_root_owner(state_, {.project_id = "ghost"}));
  EXPECT_EQ(ghost.error().message(), "project not found: ghost");

  // The registry is still in the state but holds no pool, which gives a different message from a
  // state without any registry, tried next.
  registry_->pools.clear();
  EXPECT_EQ(rt::block_on(resolve_root_owner(state_, {.project_id = "p1"})).error().message(),
            "quillbark.db connection not initialized");
  auto bare = std::make_shared<ManagedState>();
  EXPECT_EQ(rt::block_on(resolve_root_owner(bare, {.project_id = "p1"})).error().message(),
            kPoolRegistryMissingText);
  // The verification wrapper reports the missing registry as an outcome with text, and as Failed,
  // so it cannot be mistaken for a refusal or a skip.
  auto failed = rt::block_on(
      verification_view_root_owner(bare, "p1", std::nullopt, "c1", "reviewer"));
  EXPECT_EQ(failed.outcome, VerificationOutcome::Failed);
  EXPECT_EQ(failed.text, kPoolRegistryMissingText);
}

TEST_F(RootOwnerLookupsTest, ARefusalIsSkippedOnlyWhereThereIsNoGit) {
  broken_.write(".git/index", "garbage");
  // git fails on p3 with exit 128 too, but for another reason: it has git.
  ASSERT_EQ(broken_.git_status({"status", "--porcelain"}).status, 128);
  // Only a folder that is there and has no repository gives true. A missing folder (p4) or an
  // unknown project (ghost) proves nothing about git, so both give false and their refusals would
  // stand.
  const struct {
    const char* project;
    bool no_git;
  } cases[] = {{"p1", true}, {"p2", false}, {"p3", false}, {"p4", false}, {"ghost", false}};
  for (const auto& c : cases)
    EXPECT_EQ(rt::block_on(project_has_no_git_repository(state_, c.project)), c.no_git)
        << c.project;

  test::LogCapture log;
  // No card is bound, so both views below are refused at first; p1 has no git and ends as Skipped,
  // while p2 keeps its refusal.
  auto plain = rt::block_on(
      verification_view_root_owner(state_, "p1", std::nullopt, std::nullopt, "reviewer"));
  EXPECT_EQ(plain.outcome, VerificationOutcome::Skipped);
  EXPECT_EQ(plain.text, kNoGitSkipSentence);

  auto git = rt::block_on(
      verification_view_root_owner(state_, "p2", std::nullopt, std::nullopt, "reviewer"));
  EXPECT_EQ(git.outcome, VerificationOutcome::Refused);
  EXPECT_TRUE(git.text.starts_with("verification-view REFUSED [no-bound-card] for project p2"))
      << git.text;

  const std::string text = log.text();
  EXPECT_EQ(test::LogCapture::count(text, "SKIPPING the check"), 1u) << text;
  EXPECT_NE(text.find("(none)"), std::string::npos) << text;
  // The caller got just the skip sentence, so the log is where the refusal behind it can still be
  // read.
  EXPECT_NE(text.find("verification-view REFUSED [no-bound-card] for project p1"),
            std::string::npos);
}

TEST_F(RootOwnerLookupsTest, ThreeTimedOutTakesAreRefusedAfterTwoPausesWithoutAGitRun) {
  // With one connection, held by the test until its end, each take runs into the 30ms timeout.
  // Installing under the same key puts this pool in place of the fixture's.
  db::PoolHandle tight{
      db::PoolOptions{.path = path_, .max_connections = 1, .acquire_timeout = 30ms}};
  registry_->install(db::kAppDbKey, tight);
  auto held = tight.acquire_blocking();
  ASSERT_TRUE(held);

  test::LogCapture log;
  // p1 has no git: a git test would have turned the refusal into a skip.
  auto view = rt::block_on(
      verification_view_root_owner(state_, "p1", std::nullopt, "c1", "tester", recorder()));
  EXPECT_EQ(view.outcome, VerificationOutcome::Refused);
  EXPECT_NE(view.text.find(db::kPoolTimeoutText), std::string::npos) << view.text;
  // Take, pause 200ms, take, pause 400ms, take, give up: three takes have two pauses between them,
  // and the second is twice the first.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{200ms, 400ms}));

  pauses_.clear();
  auto root = rt::block_on(resolve_root_owner(state_, {.project_id = "p1"}, recorder()));
  // The plain lookup hands back the bare timeout text, where the view wraps it in a refusal.
  EXPECT_EQ(root.error().message(), db::kPoolTimeoutText);
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{200ms, 400ms}));

  const std::string text = log.text();
  // Two retries for the view plus two for the plain lookup.
  EXPECT_EQ(test::LogCapture::count(text, "retrying with backoff"), 4u);
  EXPECT_NE(text.find("verification-view"), std::string::npos);
  EXPECT_EQ(text.find("SKIPPING"), std::string::npos);
}

}  // namespace
}  // namespace qb::worktree
