/*
 * Drives sync_status_in and quick_commit_in on real repositories and compares their JSON answers.
 * The status test changes an upstream and its clone step by step; the commit test lets changes
 * pile up in one repository, so its later answers depend on what the earlier steps left behind.
 * Folders that are not repositories are tried with both.
 */
#include "workspace/git/quick_commit.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/rt/test_util.h"

namespace qb::workspace_git {
namespace {

namespace fs = std::filesystem;
namespace bjson = boost::json;
using namespace std::chrono_literals;

class QuickCommitTest : public ::testing::Test {
 protected:
  bjson::value status(const fs::path& folder) {
    return rt::test::run_within(rt_, sync_status_in(folder), 30s);
  }
  bjson::value commit(const fs::path& folder, std::string message) {
    return rt::test::run_within(rt_, quick_commit_in(admission_, "p1", folder, std::move(message)),
                                60s);
  }
  test::TempDir home_;
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  test::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  test::ScopedEnv name_{"GIT_AUTHOR_NAME", "T"};
  rt::Runtime rt_{2};
  std::shared_ptr<gsd::GsdAdmission> admission_ = std::make_shared<gsd::GsdAdmission>();
};

TEST_F(QuickCommitTest, TheSyncStatusCountsAheadAndBehindOrIsNull) {
  test::GitRepo upstream;
  upstream.write("a.txt", "1\n");
  upstream.commit_all("one");
  test::TempDir place;
  const fs::path clone = place.path() / "clone";
  test::run_git_in(place.path(), {"clone", "-q", upstream.root().string(), clone.string()});
  test::GitRepo local(clone);
  EXPECT_EQ(status(clone), bjson::parse(R"({"ahead":0,"behind":0})"));
  upstream.write("b.txt", "1\n");
  upstream.commit_all("two");
  // The fetch updates the remote-tracking branch without merging. Without it the clone would not
  // know of commit two, and behind would stay 0 instead of 1.
  local.git({"fetch", "-q"});
  local.write("c.txt", "1\n");
  local.commit_all("three");
  local.write("d.txt", "1\n");
  local.commit_all("four");
  EXPECT_EQ(status(clone), bjson::parse(R"({"ahead":2,"behind":1})"));
  // A branch made from a local one has no upstream, so there is nothing to count against and the
  // answer is null, not zeros.
  local.git({"checkout", "-q", "-b", "lonely"});
  EXPECT_EQ(status(clone), bjson::value(nullptr));
  test::TempDir plain;
  EXPECT_EQ(status(plain.path()), bjson::value(nullptr));
}

TEST_F(QuickCommitTest, EveryChangedPathButThePlanningFolderIsSaved) {
  test::GitRepo repo;
  repo.git({"config", "user.name", "T"});
  repo.git({"config", "user.email", "t@example.invalid"});
  repo.write("a.txt", "1\n");
  repo.write(".Planning/old.md", "1\n");
  repo.commit_all("first");
  // A change inside the planning folder does not count as work to save, in whichever case the
  // folder's name is written.
  repo.write(".planning/plan.md", "new\n");
  EXPECT_EQ(commit(repo.root(), "m"), bjson::parse(R"({"error":"nothingToSave"})"));
  // The move is staged with its source in the planning folder and its target outside. It still
  // counts as nothing to save.
  repo.git({"mv", ".Planning/old.md", "moved.md"});
  EXPECT_EQ(commit(repo.root(), "m"), bjson::parse(R"({"error":"nothingToSave"})"));

  repo.write("a.txt", "2\n");
  repo.write("new.txt", "n\n");
  // There are changes to save by now, so the message of blanks is the reason for this refusal.
  EXPECT_EQ(commit(repo.root(), "  ").at("reason"), "emptyMessage");
  const bjson::value saved = commit(repo.root(), "footer save");
  ASSERT_TRUE(saved.is_object() && saved.as_object().contains("ok")) << bjson::serialize(saved);
  // The empty format drops the commit header and leaves the paths. The untracked new.txt is saved
  // along with a.txt, while the staged moved.md stays out of the commit.
  const std::string names = repo.git({"show", "--name-only", "--format=", "HEAD"});
  EXPECT_EQ(names, "a.txt\nnew.txt");
  test::TempDir plain;
  EXPECT_EQ(commit(plain.path(), "m"), bjson::parse(R"({"error":"failed"})"));
}

}  // namespace
}  // namespace qb::workspace_git
