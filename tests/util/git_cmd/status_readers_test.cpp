/*
 * Changes files in a real repository and checks how the readers turn git's status, hash and tree
 * output into entries. The short listing folds git's two-letter state into one code per path,
 * while the version two reader keeps both letters and the source of a rename. Fixed byte strings
 * cover shapes that are awkward to get from real git, such as invalid UTF-8 or a record that is
 * too short. The last test covers the text helpers without running git.
 */
#include "util/git_cmd/status_readers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/git_repo.h"
#include "util/process/job.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::git {
namespace {

namespace fs = std::filesystem;

// Takes the literal as an array so that NULs inside it survive; building a string from a plain
// pointer would stop at the first one. N - 1 leaves out the terminator the compiler adds.
template <std::size_t N>
std::string bytes_of(const char (&text)[N]) {
  return std::string(text, N - 1);
}

class StatusReadersTest : public ::testing::Test {
 protected:
  // Commits a file for each kind of change the tests make later: edit, staged edit, deletion and
  // rename, plus an ignored folder.
  void SetUp() override {
    process::ignore_sigpipe();
    repo_.write(".gitignore", "build/\n");
    repo_.write("a.txt", "a\n");
    repo_.write("both.txt", "1\n");
    repo_.write("gone.txt", "g\n");
    repo_.write("ab c.txt", "source\n");
    repo_.commit_all("first");
  }
  rt::Runtime rt_{2};
  test::GitRepo repo_;
};

TEST_F(StatusReadersTest, ShortListingsFromRealGitGiveOneCodePerPath) {
  repo_.write("build/out.o", "x");
  repo_.write("new file.txt", "n\n");
  repo_.write("a.txt", "changed\n");
  repo_.write("both.txt", "2\n");
  repo_.git({"add", "both.txt"});
  // Now the index holds 2 and the working tree 3, so git reports a change on both sides, yet the
  // path must appear once, as M.
  repo_.write("both.txt", "3\n");
  fs::remove(repo_ / "gone.txt");
  // A staged rename whose source has a blank in third place.
  repo_.git({"mv", "ab c.txt", "renamed.txt"});
  repo_.write("caf\xc3\xa9.txt", "e\n");

  auto entries = rt::test::run_within(rt_, porcelain_ignored_status(repo_.root()));
  std::map<std::string, char> codes;
  for (const auto& e : entries) codes[e.path] = e.code;
  EXPECT_EQ(codes, (std::map<std::string, char>{{"a.txt", 'M'},
                                                {"both.txt", 'M'},
                                                {"build/", 'I'},
                                                {"caf\xc3\xa9.txt", 'A'},
                                                {"gone.txt", 'D'},
                                                {"new file.txt", 'A'},
                                                {"renamed.txt", 'R'}}));

  auto all = rt::test::run_within(rt_, status_with_ignored(repo_.root()));
  EXPECT_NE(std::ranges::find(all, PorcelainEntry{"build/", 'I'}), all.end());

  // With NUL separators the source of a rename follows as a record of its own. "ab c.txt" looks
  // like the code "ab" and the path "c.txt", so the parser has to step over it. "xy" is too short
  // to hold a code, a blank and a path, and is dropped.
  const std::vector<std::pair<std::string, std::vector<PorcelainEntry>>> parsed = {
      {bytes_of("R  new\0ab c.txt\0 M x\0"), {{"new", 'R'}, {"x", 'M'}}},
      {bytes_of("?? a\xff.txt\0"), {{"a\xef\xbf\xbd.txt", 'A'}}},
      {bytes_of("!! b/\0xy\0"), {{"b/", 'I'}}},
  };
  for (const auto& [bytes, want] : parsed) EXPECT_EQ(parse_porcelain_z(bytes), want);
  // The folder above is not a repository, and this reader answers that with an empty list.
  EXPECT_TRUE(
      rt::test::run_within(rt_, porcelain_ignored_status(repo_.root().parent_path())).empty());
}

TEST_F(StatusReadersTest, VersionTwoStatusKeepsRenamesWholeAndHashesSkipFolders) {
  repo_.git({"mv", "ab c.txt", "x y.txt"});
  repo_.write("a.txt", "changed\n");
  repo_.write("u/new.txt", "n\n");
  auto status = rt::test::run_within(rt_, git_status_porcelain_v2(repo_.root()));
  ASSERT_TRUE(status) << status.error().message();
  // x is the state in the index, y that in the working tree, and a dot means unchanged. The new
  // file is listed by its own path, not folded into "u/".
  std::vector<SeamStatusEntry> want = {
      {.path = "a.txt", .x = '.', .y = 'M', .kind = SeamEntryKind::Ordinary},
      {.path = "x y.txt",
       .orig_path = "ab c.txt",
       .x = 'R',
       .y = '.',
       .kind = SeamEntryKind::RenamedOrCopied},
      {.path = "u/new.txt", .x = '?', .y = '?', .kind = SeamEntryKind::Untracked},
  };
  EXPECT_EQ(*status, want);

  fs::create_symlink("a.txt", repo_ / "to-file");
  fs::create_symlink("u", repo_ / "to-folder");
  // Links are followed: to-file gets the hash of a.txt, and to-folder gets none, like the folder
  // itself. A missing file also gives an empty slot, not an error, so positions keep matching the
  // input.
  std::vector<std::string> paths = {"u", "missing.txt", "a.txt", "to-file", "to-folder"};
  // Brings the list to 5 + 65 = 70 paths; checking index 69 shows that the order holds up to the
  // end.
  for (int i = 0; i < 65; ++i) paths.push_back("u/new.txt");
  auto hashes = rt::test::run_within(rt_, seam_hash_object(repo_.root(), paths));
  ASSERT_TRUE(hashes) << hashes.error().message();
  const std::string a = repo_.git({"hash-object", "a.txt"});
  EXPECT_EQ((*hashes)[0], std::nullopt);
  EXPECT_EQ((*hashes)[1], std::nullopt);
  EXPECT_EQ((*hashes)[2], a);
  EXPECT_EQ((*hashes)[3], a);
  EXPECT_EQ((*hashes)[4], std::nullopt);
  EXPECT_EQ((*hashes)[69], repo_.git({"hash-object", "u/new.txt"}));
  EXPECT_EQ(rt::test::run_within(rt_, head_sha(repo_.root())).value_or(""),
            repo_.git({"rev-parse", "HEAD"}));
}

TEST(GitFailureText, WordsJoinAndCutsKeepCharacters) {
  Result<GitOutput> ran = GitOutput{1, "", "fatal:  one\n  two   words\n"};
  // Line breaks and runs of blanks shrink to one blank, which keeps the failure on a single line.
  EXPECT_EQ(git_failure_text(ran), "exit=Some(1) stderr=fatal: one two words");
  // The text has 3 bytes, and a cut at 2 would split the two-byte character, so the cut moves back
  // to 1.
  EXPECT_EQ(clip_to_char_boundary("a\xc3\xa9", 2), "a");
  EXPECT_EQ(split_nul_paths(bytes_of("a\0\0b\0")), (std::vector<std::string>{"a", "b"}));
  auto tree =
      parse_tree_listing("100644 blob abc\tx y\n040000 tree def\td\n100755 blob 123\tx y\n");
  // The path starts after the tab, so its blank survives. "x y" is listed twice and the later
  // entry wins, which leaves two paths in all.
  EXPECT_EQ(tree.at("x y"), (std::pair<std::string, std::string>{"100755", "123"}));
  EXPECT_EQ(tree.size(), 2u);
}

}  // namespace
}  // namespace qb::git
