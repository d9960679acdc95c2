/*
 * Exercises the `.quillbark/design` folder of a project: resolving it, listing, reading and
 * walking inside it, and the presence verdict drawn from its files. The tests work on real files
 * and links under a temporary directory. A test first gets the folder from resolve_design_dir and
 * passes that value to the path, list, read and walk calls, while design_presence takes the
 * project root and a time. Refusals are compared by their exact text, so a reworded message fails
 * here.
 */
#include "design/design_folder.h"
#include "design/design_presence.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace qb::design {
namespace {

namespace fs = std::filesystem;

class DesignFolderTest : public ::testing::Test {
 protected:
  // Creates the parent folders first, so a test can name a nested file directly. Writing an
  // existing name replaces its content and renews its modification time, which is why age_all runs
  // again after such a write.
  void write(const fs::path& rel, std::string_view text) {
    const fs::path path = design_ / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  test::TempDir dir_;
  // Built from the member above it, so the order of declaration matters. These are paths only; a
  // test creates the folders it needs.
  fs::path root_ = dir_ / "game";
  fs::path design_ = root_ / ".quillbark" / "design";
};

TEST_F(DesignFolderTest, ALinkOnTheWayOrAPathThatIsNotPlainIsRefused) {
  fs::create_directories(dir_ / "elsewhere" / "design");
  fs::create_directories(root_);
  // The link's target holds a real `design` folder, so following the link would succeed. The
  // refusal therefore comes from the link itself.
  fs::create_directory_symlink(dir_ / "elsewhere", root_ / ".quillbark");
  auto linked = resolve_design_dir(root_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(),
            "'.quillbark' is a link or junction, so the design files behind it are not used");
  EXPECT_EQ(design_presence(root_, std::chrono::system_clock::now()), DesignPresence::Absent);
  // Removes the link and not its target, so `elsewhere/design` is still there for the next case.
  fs::remove(root_ / ".quillbark");

  fs::create_directories(root_ / ".quillbark");
  fs::create_directory_symlink(dir_ / "elsewhere" / "design", design_);
  ASSERT_FALSE(resolve_design_dir(root_));
  EXPECT_EQ(resolve_design_dir(root_).error().text(),
            "'.quillbark/design' is a link or junction, so the design files behind it are not used");
  fs::remove(design_);

  write("screens/home/empty.html", "<p>hi</p>");
  fs::create_directories(dir_ / "other");
  fs::create_directory_symlink(dir_ / "other", design_ / "screens" / "away");
  auto dir = resolve_design_dir(root_);
  ASSERT_TRUE(dir) << dir.error().text();
  auto listing = list_design_folder(*dir, "screens");
  ASSERT_TRUE(listing);
  // A link inside the folder does not fail the listing. Entries carry bare names, while links
  // carry the path from the design folder.
  EXPECT_EQ(listing->entries, (std::vector<DesignEntry>{{"home", true}}));
  EXPECT_EQ(listing->links, (std::vector<std::string>{"screens/away"}));
  EXPECT_EQ(design_path(*dir, "screens/away/x.html").error().text(),
            "'screens/away' is a link or junction, so the design files behind it are not used");
  for (std::string_view bad : {"../x", "/x", "a//b", "a/", "a\\b", "a:b", "a/./b"})
    EXPECT_EQ(design_path(*dir, bad).error().text(),
              "'" + std::string(bad) + "' is not a plain relative path")
        << bad;
  // A file in a screen that does not exist yet resolves inside the folder.
  EXPECT_EQ(design_path(*dir, "screens/new/a.html").value(), design_ / "screens/new/a.html");
  // A missing folder lists empty.
  auto missing = list_design_folder(*dir, "fixtures");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->entries.empty() && missing->links.empty());
}

TEST_F(DesignFolderTest, ReadsStopAtTheCapAndWalksAtTheirDepth) {
  write("big.bin", "");
  // truncate extends the empty file to the wanted size without writing its bytes. A file of
  // exactly the cap is read whole; one byte more is refused.
  ASSERT_EQ(::truncate((design_ / "big.bin").c_str(), kDesignReadCap), 0);
  write("bigger.bin", "");
  ASSERT_EQ(::truncate((design_ / "bigger.bin").c_str(), kDesignReadCap + 1), 0);
  fs::create_directories(design_ / "screens");
  auto dir = resolve_design_dir(root_);
  ASSERT_TRUE(dir);
  EXPECT_EQ(read_design_file(*dir, "big.bin").value().size(), kDesignReadCap);
  EXPECT_EQ(read_design_file(*dir, "bigger.bin").error().text(),
            "'bigger.bin' is larger than the read cap");
  EXPECT_EQ(read_design_file(*dir, "screens").error().text(), "'screens' is not a regular file");

  std::string deep = "d";
  // Adds 31 levels to the first, so `deep` has 32 components and the walk accepts it. The 33rd,
  // created below, is refused by its path.
  for (int i = 1; i < 32; ++i) deep += "/d";
  fs::create_directories(design_ / deep);
  EXPECT_TRUE(walk_design_tree(*dir, ""));
  fs::create_directories(design_ / deep / "d");
  auto too_deep = walk_design_tree(*dir, "");
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().text(), "'" + deep + "/d' is nested too deeply");
}

TEST_F(DesignFolderTest, ADesignIsCompleteOnlyWhenItsFilesHoldTextAndHaveSettled) {
  const auto now = std::chrono::system_clock::now();
  // Sets each file's age to ten seconds so that settling plays no part in the next verdict. The
  // design folder must exist by then, since the directory iterator throws on a missing one.
  auto age_all = [&] {
    for (const auto& entry : fs::recursive_directory_iterator(design_))
      if (entry.is_regular_file())
        fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::seconds(10));
  };
  EXPECT_EQ(design_presence(root_, now), DesignPresence::Absent);
  write("tokens.css", ":root { --color-bg: #fff; }");
  age_all();
  EXPECT_EQ(design_presence(root_, now), DesignPresence::Incomplete);
  write("layout.md", "\n  \n");
  write("assumptions.md", "Sample names.");
  // On a case-sensitive file system `Screens` is another folder than `screens`, so this page does
  // not count as a screen.
  write("Screens/home/empty.html", "<p>hi</p>");
  age_all();
  EXPECT_EQ(design_presence(root_, now), DesignPresence::Incomplete);  // blank layout
  write("layout.md", "Two columns.");
  age_all();
  EXPECT_EQ(design_presence(root_, now), DesignPresence::Incomplete);  // no slug screen
  write("screens/Home/empty.html", "<p>hi</p>");
  write("screens/home/Empty.HTML", "<p>hi</p>");
  age_all();
  EXPECT_EQ(design_presence(root_, now), DesignPresence::Complete);
  // A required file past 512 KiB is no design file.
  write("layout.md", std::string(524289, 'x'));
  age_all();
  EXPECT_EQ(design_presence(root_, now), DesignPresence::Incomplete);
  // 512 * 1024 = 524288 bytes is the largest size still accepted; the write before it was one byte
  // longer.
  write("layout.md", std::string(524288, 'x'));
  age_all();
  EXPECT_EQ(design_presence(root_, now), DesignPresence::Complete);
  // A fixture saved a second ago is still being written.
  write("fixtures/people.json", "[]");
  fs::last_write_time(design_ / "fixtures/people.json",
                      fs::file_time_type::clock::now() - std::chrono::seconds(1));
  // The time is read again because `now` dates from the start of the test. One second of age is
  // too fresh; asked about a moment two seconds later, the same file is about three seconds old
  // and counts as settled.
  EXPECT_EQ(design_presence(root_, std::chrono::system_clock::now()), DesignPresence::Incomplete);
  EXPECT_EQ(design_presence(root_, std::chrono::system_clock::now() + std::chrono::seconds(2)),
            DesignPresence::Complete);
}

}  // namespace
}  // namespace qb::design
