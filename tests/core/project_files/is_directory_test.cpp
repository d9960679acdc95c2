/*
 * Checks what is_directory answers for folders, links, files, missing paths and paths with an
 * embedded NUL, on entries built in a temporary directory. A plain file gives false, while a path
 * that cannot be looked up gives an error, so callers have to tell the two apart.
 */
#include "core/project_files/is_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace qb::project_files {
namespace {

namespace fs = std::filesystem;

TEST(IsDirectory, FoldersAndLinksToThemAreFoldersAMissingPathIsAFailure) {
  test::TempDir dir;
  fs::create_directory(dir / "folder");
  std::ofstream(dir / "file") << "x";
  fs::create_directory_symlink(dir / "folder", dir / "link");
  EXPECT_EQ(is_directory((dir / "folder").string()), true);
  EXPECT_EQ(is_directory((dir / "link").string()), true);
  EXPECT_EQ(is_directory((dir / "file").string()), false);
  const std::string missing = (dir / "missing").string();
  auto r = is_directory(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stat failed for " + missing + ": No such file or directory");
}

TEST(IsDirectory, APathHoldingANulIsRefused) {
  test::TempDir dir;
  fs::create_directory(dir / "folder");
  // The length 6 counts the NUL and the five characters of /file; without it the literal would end
  // at the NUL and add nothing.
  const std::string text = (dir / "folder").string() + std::string("\0/file", 6);
  auto r = is_directory(text);
  ASSERT_FALSE(r) << "the path was cut at its NUL";
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(r.error().message(), "refused path '" + (dir / "folder").string() +
                                     "\\0/file': a path cannot hold a NUL character");
}

}  // namespace
}  // namespace qb::project_files
