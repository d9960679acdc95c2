/*
 * Removes entries below a temporary root and checks how links are treated: a link among the
 * folders stops the removal, while a link in last place is itself removed. The rows run in order
 * on one shared tree, so earlier removals shape later results.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/project_files/no_follow_files.h"
#include "support/temp_dir.h"

namespace qb::project_files {
namespace {

namespace fs = std::filesystem;

TEST(RemoveFileNoFollow, RemovesOneFileAndNeverReachesThroughALinkedFolder) {
  test::TempDir outside;
  std::ofstream(outside / "victim.txt") << "keep me\n";
  test::TempDir root;
  fs::create_directories(root / "d");
  std::ofstream(root / "d" / "f.txt") << "x";
  std::ofstream(root / "plain.txt") << "x";
  fs::create_symlink(outside.path(), root / "linked");
  fs::create_symlink(outside / "victim.txt", root / "file-link");
  fs::create_directories(root / "folder");

  struct Case {
    std::vector<std::string> path;
    std::optional<RemoveOutcome> outcome;  // none: refused with an error
  };
  // The second d/f.txt row needs the first to have run. A file standing where a folder is needed,
  // as in plain.txt/below, counts as already gone.
  const std::vector<Case> cases = {
      {{"d", "f.txt"}, RemoveOutcome::Removed},
      {{"d", "f.txt"}, RemoveOutcome::AlreadyGone},
      {{"plain.txt", "below"}, RemoveOutcome::AlreadyGone},
      {{"missing", "x"}, RemoveOutcome::AlreadyGone},
      {{"linked", "victim.txt"}, RemoveOutcome::FolderIsLink},
      {{"file-link"}, RemoveOutcome::Removed},
      {{"folder"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.back());
    auto removed = remove_file_no_follow(root.path(), c.path);
    if (c.outcome) {
      ASSERT_TRUE(removed) << removed.error().message();
      EXPECT_EQ(*removed, *c.outcome);
    } else {
      EXPECT_FALSE(removed);
    }
  }
  // Both links led to this file, directly or through its folder, so its survival shows that
  // neither was followed.
  EXPECT_TRUE(fs::exists(outside / "victim.txt"));
  EXPECT_TRUE(fs::is_directory(root / "folder"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "file-link")));
}

}  // namespace
}  // namespace qb::project_files
