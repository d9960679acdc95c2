/*
 * Checks which leftover save files a sweep removes, and what a save through the git seam does with
 * listed paths that are missing on disk. The sweep gets its clock value from the test, so ages are
 * exact. The save runs real git in a throwaway repository, with HOME on a temporary folder and
 * system config switched off.
 */
#include "history/git/save_seam.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/git_repo.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "util/process/job.h"
#include "util/rt/test_util.h"

namespace qb::git_seam {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SaveSeamFiles, TheFolderTagAndTheSweepOfDayOldSaveFiles) {
  // Letter case, slash direction and a trailing separator must not change the tag.
  EXPECT_EQ(folder_tag("C:\\Users\\Me\\Proj\\"), "6bc40e34");
  EXPECT_EQ(folder_tag("c:/users/me/proj"), "6bc40e34");

  test::TempDir temp;
  const auto now = fs::file_time_type::clock::now();
  struct Entry {
    const char* name;
    fs::file_time_type modified;
    bool stays;
  };
  // Removal needs both the prefix and the age: 25h goes, 23h stays, a future time stays, and
  // other-old stays at 48h for lack of the prefix.
  const Entry entries[] = {{"qb-save-0000abcd-index-old", now - 25h, false},
                           {"qb-save-0000abcd-paths-fresh", now - 23h, true},
                           {"qb-save-0000abcd-index-future", now + 1h, true},
                           {"other-old", now - 48h, true}};
  for (const Entry& e : entries) {
    std::ofstream(temp / e.name) << "x";
    fs::last_write_time(temp / e.name, e.modified);
  }
  sweep_stale_save_files(temp.path(), now);
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(temp / e.name), e.stays) << e.name;
}

class SaveSeamTest : public ::testing::Test {
 protected:
  void SetUp() override { process::ignore_sigpipe(); }
  SeamOutcome save(const test::GitRepo& repo, std::vector<std::string> paths) {
    return rt::test::run_within(
        rt_, save_through_seam({.folder = repo.root(), .message = "m", .paths = std::move(paths)}),
        60s);
  }
  test::TempDir home_;
  // Reads home_, so it must be declared after it.
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  test::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  rt::Runtime rt_{2};
};

TEST_F(SaveSeamTest, AGoneTrackedFileIsSavedAsADeletionAndAPathNeverThereIsDropped) {
  test::GitRepo repo;
  repo.git({"config", "user.name", "Saver"});
  repo.git({"config", "user.email", "saver@example.invalid"});
  repo.write("gone.txt", "g\n");
  repo.commit_all("first");
  auto nothing = save(repo, {"never.txt"});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind, FailureKind::NothingToSave);

  // Only the disk copy goes; git still tracks the file, which makes it a deletion.
  fs::remove(repo / "gone.txt");
  auto saved = save(repo, {"never.txt", "gone.txt"});
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->saved_paths, std::vector<std::string>{"gone.txt"});
  EXPECT_EQ(repo.git({"show", "--name-status", "--format=", "HEAD"}), "D\tgone.txt");
  // An index still listing gone.txt after the commit would show up here.
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

}  // namespace
}  // namespace qb::git_seam
