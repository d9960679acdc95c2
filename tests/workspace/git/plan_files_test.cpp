/*
 * Runs list_plan_files and verification_status against real folder trees built in temporary
 * directories. The first is a task and is driven to its end by block_on on a runtime; the second
 * is a plain call on one phase folder. Both tests compare complete results, so the order of the
 * plans and the two flags are fixed along with the names.
 */
#include "workspace/git/plan_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::workspace_git {
namespace {

namespace fs = std::filesystem;

// The parent folders come first because an ofstream does not create them. The stream is a
// temporary, so the file is flushed and closed when its statement ends, before the code under test
// looks at it.
void write_plan_entry(const fs::path& path, const std::string& text = "x\n") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(PlanFiles, PlansWithSummariesAndVerifiedPhasesInByteOrder) {
  rt::Runtime runtime{1};
  test::TempDir dir;
  const fs::path phases = dir / ".planning" / "phases";
  // The entries are written out of order, 03-02 before 03-01 and phase 03 before 01, so the sorted
  // result cannot come from the order of creation.
  write_plan_entry(phases / "03-ui" / "03-02-PLAN.md");
  write_plan_entry(phases / "03-ui" / "03-01-PLAN.md");
  write_plan_entry(phases / "03-ui" / "03-01-SUMMARY.md");
  write_plan_entry(phases / "03-ui" / "03-03-plan.md");  // lower case: not a plan
  write_plan_entry(phases / "03-ui" / "03-VERIFICATION.md", "---\nstatus: \"passed\" # by tester\n---\n");
  write_plan_entry(phases / "01-core" / "01-01-PLAN.md");
  // The comparison minds case: Passed with a capital leaves 01-core unverified, while the quoted
  // passed of 03-ui counts in spite of its trailing comment.
  write_plan_entry(phases / "01-core" / "VERIFICATION.md", "---\nstatus: Passed\n---\n");
  write_plan_entry(phases / "02 bad" / "02-01-PLAN.md");  // a key that is not a safe name
  write_plan_entry(phases / "stray-PLAN.md");               // a file, not a phase
  // The linked folder holds a plan with a valid name, so its absence from the result shows that a
  // linked phase is not entered.
  test::TempDir elsewhere;
  write_plan_entry(elsewhere / "09-01-PLAN.md");
  fs::create_directory_symlink(elsewhere.path(), phases / "09-linked");

  // A key joins the phase folder and the file name without .md by two underscores: 03-ui and
  // 03-01-PLAN.md give 03-ui__03-01-PLAN.
  const std::vector<PlanFile> expected{
      {.key = "01-core__01-01-PLAN", .phase = "01-core", .has_summary = false, .phase_verified = false},
      {.key = "03-ui__03-01-PLAN", .phase = "03-ui", .has_summary = true, .phase_verified = true},
      {.key = "03-ui__03-02-PLAN", .phase = "03-ui", .has_summary = false, .phase_verified = true},
  };
  EXPECT_EQ(rt::block_on(list_plan_files(dir.path())), expected);
  // A project without a .planning folder gives an empty list, not an error.
  test::TempDir bare;
  EXPECT_TRUE(rt::block_on(list_plan_files(bare.path())).empty());
}

TEST(PlanFiles, VerificationStatusReadsOnlyTheFrontMatter) {
  struct Case {
    const char* name;
    std::string text;
    VerificationStatus status;
  };
  // The status line starts at byte 70005 (4 + 70000 + 1). The front matter is well formed, so the
  // expected None means the reader gives up before it gets that far.
  const std::string far = "---\n" + std::string(70000, '#') + "\nstatus: passed\n---\n";
  const Case cases[] = {
      {"03-VERIFICATION.md", "---\nstatus: \"passed\" # by tester\n---\n", VerificationStatus::Passed},
      {"VERIFICATION.md", "---\nstatus: 'passed'\t# tab\n---\n", VerificationStatus::Passed},
      {"03-VERIFICATION.md", "---\r\nstatus: passed\r\n---\r\n", VerificationStatus::Passed},
      {"03-VERIFICATION.md", "---\nstatus: Passed\n---\n", VerificationStatus::NotPassed},
      {"03-VERIFICATION.md", "---\nstatus:\n---\n", VerificationStatus::None},
      {"03-VERIFICATION.md", "---\ntitle: x\n---\nstatus: passed\n", VerificationStatus::None},
      {"03-VERIFICATION.md", "status: passed\n", VerificationStatus::None},
      {"03-VERIFICATION.md", far, VerificationStatus::None},
      {"03-VERIFICATION.md", "---\nstatus: passed\xff\n---\n", VerificationStatus::None},
      {"03-NOTES.md", "---\nstatus: passed\n---\n", VerificationStatus::None},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    write_plan_entry(dir / c.name, c.text);
    // The cut to 40 characters keeps the 70000 byte case out of a failure message.
    EXPECT_EQ(verification_status(dir.path()), c.status) << c.text.substr(0, 40);
  }
  // A folder or a link under a verification name does not count; a later
  // passed file wins over an earlier other status.
  test::TempDir dir;
  fs::create_directories(dir / "x-VERIFICATION.md");
  test::TempDir outside;
  write_plan_entry(outside / "v.md", "---\nstatus: passed\n---\n");
  fs::create_symlink(outside / "v.md", dir / "VERIFICATION.md");
  EXPECT_EQ(verification_status(dir.path()), VerificationStatus::None);
  // This ordinary file with another status moves the answer from None to NotPassed, so the None
  // before it came from the folder and the link being passed over.
  write_plan_entry(dir / "01-VERIFICATION.md", "---\nstatus: gaps_found\n---\n");
  EXPECT_EQ(verification_status(dir.path()), VerificationStatus::NotPassed);
  write_plan_entry(dir / "02-VERIFICATION.md", "---\nstatus: passed\n---\n");
  EXPECT_EQ(verification_status(dir.path()), VerificationStatus::Passed);
}

}  // namespace
}  // namespace qb::workspace_git
