/*
 * Checks file helpers that refuse to go through symbolic links, both by full path and relative to
 * an opened RealFolder. Each test places links, folders or FIFOs where a file is expected, then
 * looks at the returned error and at the disk. The file outside.txt serves as a witness: its text
 * must stay the same whenever a link points at it.
 */
#include "core/project_files/no_follow_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/temp_dir.h"

namespace qb::project_files {
namespace {

namespace fs = std::filesystem;
using test::read_file;

void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

class NoFollowFiles : public ::testing::Test {
 protected:
  // Must stay the first member, since the two paths below are initialised from it in declaration
  // order.
  test::TempDir tmp;
  fs::path target = tmp / "AGENTS.md";
  fs::path outside = tmp / "outside.txt";
  void SetUp() override { write(outside, "outside"); }
};

TEST_F(NoFollowFiles, CreateIfAbsentWritesOnlyWhereNothingIs) {
  using Create = std::function<Result<CreateOutcome>(const fs::path&, std::string_view)>;
  // Both ways of creating a file run through the same checks, so their outcomes and error texts
  // have to stay identical.
  const std::pair<std::string, Create> forms[] = {
      {"by path",
       [](const fs::path& p, std::string_view b) { return create_file_if_absent(p, b); }},
      {"in a real folder", [](const fs::path& p, std::string_view b) -> Result<CreateOutcome> {
         ASSIGN_OR_RETURN(auto folder, RealFolder::open(p.parent_path()));
         return folder.create_file_if_absent(p.filename().string(), b);
       }}};
  for (const auto& [form, create] : forms) {
    SCOPED_TRACE(form);
    // A folder per form lets the second form start without the AGENTS.md that the first one made.
    const fs::path dir = tmp / form;
    fs::create_directory(dir);
    const fs::path file = dir / "AGENTS.md";
    auto made = create(file, "new");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(*made, CreateOutcome::Created);
    EXPECT_EQ(read_file(file), "new");

    made = create(file, "again");
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, CreateOutcome::NotCreated);
    EXPECT_EQ(read_file(file), "new");

    // An occupied target counts as NotCreated even when it is a folder; it is a normal outcome,
    // not an error.
    fs::create_directory(dir / "folder");
    made = create(dir / "folder", "x");
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, CreateOutcome::NotCreated);

    // One link leads to an existing file and one to nothing. Both must be errors, unlike the
    // occupied targets above, and the dangling one must not bring missing.txt into being.
    for (const fs::path& to : {outside, tmp / "missing.txt"}) {
      fs::path link = dir / ("link-" + to.filename().string());
      fs::create_symlink(to, link);
      made = create(link, "through the link");
      ASSERT_FALSE(made) << to;
      EXPECT_EQ(made.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(made.error().message(), "refusing to write: a link is at the target path");
    }
    EXPECT_EQ(read_file(outside), "outside");
    EXPECT_FALSE(fs::exists(tmp / "missing.txt"));
  }
}

TEST_F(NoFollowFiles, AgentsMdOpensOnlyAsARegularFile) {
  write(target, "hello");
  auto read = open_agents_md_checked(target, OpenFor::Read);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read->read_to_end(), "hello");
  auto append = open_agents_md_checked(target, OpenFor::Append);
  ASSERT_TRUE(append);
  ASSERT_TRUE(append->write_all(" world"));
  EXPECT_EQ(read_file(target), "hello world");

  // Each callback puts something other than a regular file at the path: a link, a folder, then a
  // FIFO.
  const std::function<void(const fs::path&)> places[] = {
      [&](const fs::path& p) { fs::create_symlink(outside, p); },
      [&](const fs::path& p) { fs::create_directory(p); },
      [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
  };
  int n = 0;
  for (const auto& place : places) {
    // The counter gives case0, case1 and case2, so every placement finds an unused path.
    fs::path path = tmp / ("case" + std::to_string(n++)) / "AGENTS.md";
    fs::create_directories(path.parent_path());
    place(path);
    // A plain blocking open of a FIFO waits for the other end, so a check made after such an open
    // would hang here in either mode.
    for (OpenFor mode : {OpenFor::Read, OpenFor::Append}) {
      auto opened = open_agents_md_checked(path, mode);
      ASSERT_FALSE(opened) << path;
      EXPECT_EQ(opened.error().message(), "refusing to use AGENTS.md: it is a link or not a file");
    }
  }
  EXPECT_EQ(read_file(outside), "outside");
  // Appending never creates the file.
  EXPECT_FALSE(open_agents_md_checked(tmp / "none" / "AGENTS.md", OpenFor::Append));
  EXPECT_FALSE(fs::exists(tmp / "none"));
}

TEST_F(NoFollowFiles, ARealFolderRefusesLinksOnTheWayAndAtTheFile) {
  auto base = RealFolder::open(tmp.path());
  ASSERT_TRUE(base);
  const std::vector<std::string> deep{"a", "b", "c"};
  auto folder = base->ensure_child(deep);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(folder->path(), tmp / "a" / "b" / "c");
  // The second call shows that an existing regular file is replaced, in contrast to the
  // create-if-absent functions.
  ASSERT_TRUE(folder->replace_file("x.md", "one"));
  ASSERT_TRUE(folder->replace_file("x.md", "two"));
  EXPECT_EQ(read_file(tmp / "a/b/c/x.md"), "two");
  // Only the target is left: the temporary file went with the rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "a/b/c"), fs::directory_iterator()), 1);

  // The link loop points back to a, so a/b/loop/d would resolve to a/d if it were followed. That
  // is why the absence of a/d is checked below.
  fs::create_directory_symlink(tmp / "a", tmp / "a" / "b" / "loop");
  const std::vector<std::string> through_link{"a", "b", "loop", "d"};
  EXPECT_FALSE(base->ensure_child(through_link));
  EXPECT_FALSE(fs::exists(tmp / "a" / "d"));

  fs::create_symlink(outside, tmp / "a/b/c/link.md");
  EXPECT_FALSE(folder->replace_file("link.md", "x"));
  EXPECT_FALSE(folder->open_append("link.md"));
  EXPECT_EQ(read_file(outside), "outside");
  // Replacing by rename could swap the link itself for a file and leave outside.txt untouched, so
  // the link has to be checked as well.
  EXPECT_TRUE(fs::is_symlink(tmp / "a/b/c/link.md"));
}

}  // namespace
}  // namespace qb::project_files
