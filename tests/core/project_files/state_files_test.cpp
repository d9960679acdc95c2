/*
 * Checks appending to, replacing and reading text files in a project's .quillbark folder,
 * addressed by root, subfolder text and file name. An empty subfolder text means the state folder
 * itself. Most results are read back with a plain stream, independently of read_state_file, and
 * refused writes are also checked for traces behind the link.
 */
#include "core/project_files/state_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace qb::project_files {
namespace {

namespace fs = std::filesystem;
using qb::test::TempDir;

// A file that cannot be opened reads as an empty text, so a comparison fails instead of throwing.
std::string state_text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class StateFiles : public ::testing::Test {
 protected:
  // Only the project folder is made here; the first write has to create .quillbark, and roles
  // below it.
  void SetUp() override { fs::create_directories(root_); }
  // Must stay declared before root_, whose initialiser reads it; state_ depends on root_ in the
  // same way.
  TempDir dir_;
  TempDir outside_;
  fs::path root_ = dir_.path() / "game";
  fs::path state_ = root_ / ".quillbark";
};

TEST_F(StateFiles, AppendsAndReplacesInsideTheStateFolder) {
  EXPECT_TRUE(append_state_file(root_, "", "summaries.md", "one\n"));
  EXPECT_TRUE(append_state_file(root_, "", "summaries.md", "two\n"));
  EXPECT_EQ(read_state_file(root_, "", "summaries.md"), "one\ntwo\n");
  EXPECT_TRUE(append_state_file(root_, "roles", "coder.md", "entry\n"));
  EXPECT_EQ(state_text_of(state_ / "roles" / "coder.md"), "entry\n");
  EXPECT_TRUE(replace_state_file(root_, "", "recent-changes.md", "new\n"));
  EXPECT_TRUE(replace_state_file(root_, "", "recent-changes.md", "newer\n"));
  EXPECT_EQ(state_text_of(state_ / "recent-changes.md"), "newer\n");
}

TEST_F(StateFiles, WritersAtTheSameTimeLoseNoneOfEachOthersText) {
  constexpr int kWriters = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> writers;
  // w is copied because the loop changes it while earlier threads still run. What is captured by
  // reference outlives the threads, since they are joined below.
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i)
        append_state_file(root_, "", "decisions.md",
                          "w" + std::to_string(w) + "-" + std::to_string(i) + "\n");
    });
  for (auto& writer : writers) writer.join();
  const std::string text = state_text_of(state_ / "decisions.md");
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i) {
      // The newline belongs to the searched text: without it w1-2 would also be found inside
      // w1-20.
      const std::string line = "w" + std::to_string(w) + "-" + std::to_string(i) + "\n";
      EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

TEST_F(StateFiles, NeverWritesThroughALinkOrIntoAMissingProject) {
  // A linked file: refused, the file it points at untouched.
  fs::create_directories(state_);
  std::ofstream(outside_.path() / "target.md") << "theirs";
  fs::create_symlink(outside_.path() / "target.md", state_ / "summaries.md");
  EXPECT_FALSE(append_state_file(root_, "", "summaries.md", "mine"));
  EXPECT_FALSE(replace_state_file(root_, "", "summaries.md", "mine"));
  EXPECT_FALSE(read_state_file(root_, "", "summaries.md"));
  EXPECT_EQ(state_text_of(outside_.path() / "target.md"), "theirs");

  // A linked roles folder: nothing lands in the folder it points at.
  fs::create_directory_symlink(outside_.path(), state_ / "roles");
  EXPECT_FALSE(append_state_file(root_, "roles", "coder.md", "mine"));
  EXPECT_FALSE(fs::exists(outside_.path() / "coder.md"));

  // The state folder itself swapped for a link.
  fs::remove_all(state_);
  fs::create_directory_symlink(outside_.path(), state_);
  EXPECT_FALSE(replace_state_file(root_, "", "decisions.md", "mine"));
  EXPECT_FALSE(fs::exists(outside_.path() / "decisions.md"));

  // A project that lost its folder gets no new one.
  const fs::path gone = dir_.path() / "gone";
  // Missing folders are created from .quillbark downwards, not the project above it.
  EXPECT_FALSE(append_state_file(gone, "", "summaries.md", "mine"));
  EXPECT_FALSE(fs::exists(gone));
}

}  // namespace
}  // namespace qb::project_files
