/*
 * Checks how the active investigation pointer is written below a project root, using real
 * temporary directories. A name first has to pass the filename rule; a refused name is logged and
 * leaves the earlier pointer untouched. The write itself must survive leftovers of an interrupted
 * run and must not follow a linked directory out of the project. The setter's result is not
 * examined here, so the evidence comes from file contents and captured log text.
 */
#include "projects/debug_silo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "core/project_files/planning_folder.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qb::projects {
namespace {

namespace fs = std::filesystem;

// Reads the file byte for byte; a file that cannot be opened gives an empty string, which then
// fails the comparisons below.
std::string silo_slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DebugSilo, LegalNamesAreShortPlainMarkdownNamesThatAreNoDevice) {
  // The length limit counts the extension: 61 letters plus ".md" make 64 characters and pass, 62
  // make 65 and fail. Device names are refused in either case, but com10 passes because the
  // reserved ports have a single digit.
  const std::pair<std::string, bool> cases[] = {
      {"jump-glitch.md", true},
      {"A1-b2.md", true},
      {std::string(61, 'a') + ".md", true},
      {std::string(62, 'a') + ".md", false},
      {".md", false},
      {"notes/x.md", false},
      {"../x.md", false},
      {"x.txt", false},
      {"x.MD", false},
      {"my notes.md", false},
      {"x_y.md", false},
      {"CON.md", false},
      {"lpt9.md", false},
      {"Com1.md", false},
      {"com10.md", true},
      {"", false},
  };
  for (const auto& [name, legal] : cases) EXPECT_EQ(is_legal_silo_filename(name), legal) << name;
}

TEST(DebugSilo, ThePointerIsWrittenWholeAndAnIllegalNameKeepsTheOldOne) {
  test::TempDir dir;
  const fs::path root = dir / "game";
  fs::create_directories(root);
  set_active_investigation(root, "jump-glitch.md");
  const fs::path pointer = root / ".quillbark" / "debug" / "active.json";
  const std::string first = silo_slurp(pointer);
  // regex_match must cover the whole text, so even a trailing newline would fail. Fractional
  // seconds are optional, but the offset must be +00:00.
  EXPECT_TRUE(std::regex_match(
      first, std::regex(R"(\{"file":"jump-glitch\.md","started":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00","version":1\})")))
      << first;
  EXPECT_NE(silo_slurp(root / "AGENTS.md").find(kPlanningPointerMarker), std::string::npos);

  for (const char* bad : {"notes/x.md", "x.txt", "NUL.md", "a b.md"}) {
    // A fresh capture for each name keeps the count at one per refusal.
    test::LogCapture log;
    set_active_investigation(root, bad);
    EXPECT_EQ(test::LogCapture::count(
                  log.text(), "debug silo: refusing to point active.json at an illegal filename"),
              1u)
        << bad;
  }
  // Equality includes the start time, so rewriting the same name would also show up.
  EXPECT_EQ(silo_slurp(pointer), first);

  // A leftover temporary file of an interrupted write is no obstacle, and no
  // temporary file stays behind.
  std::ofstream(root / ".quillbark" / "debug" / "active.json.tmp") << "half";
  set_active_investigation(root, "second.md");
  EXPECT_NE(silo_slurp(pointer).find(R"("file":"second.md")"), std::string::npos);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root / ".quillbark" / "debug"))
    ++entries;
  EXPECT_EQ(entries, 2u);  // active.json and the leftover
}

TEST(DebugSilo, ALinkedSiloIsNeverWrittenThrough) {
  test::TempDir dir;
  const fs::path root = dir / "game";
  const fs::path outside = dir / "outside";
  // The debug directory itself is not created here, because the link has to take its place.
  fs::create_directories(root / ".quillbark");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, root / ".quillbark" / "debug");
  test::LogCapture log;
  set_active_investigation(root, "x.md");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(test::LogCapture::count(log.text(),
                                    ".quillbark nested dir: create_dir_all failed (non-fatal)"),
            1u);
}

}  // namespace
}  // namespace qb::projects
