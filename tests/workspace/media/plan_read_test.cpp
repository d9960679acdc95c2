/*
 * Checks how planning folders are turned into the list of plans to run next, and how a single
 * planning document is read. The name rules come first, because the folder lookup, the plan ids
 * and their order rest on them. The next tests build phase folders on disk and compare whole
 * answers: whether the phase could be decided, the ids of the lowest open wave, the plans found
 * and the plans skipped. The last test reads artifacts under a byte limit and goes through the
 * refusals for bad limits, paths, missing files and links.
 */
#include "workspace/media/plan_read.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "support/temp_dir.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

void plan_put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The wave text is pasted in as it is, so callers can pass quotes, words or numbers that are too
// large.
std::string plan_with_wave(std::string_view wave) {
  return fmt::format("---\nphase: 5\nwave: {}\n---\n# Plan\n", wave);
}

TEST(PlanRead, TheNamesOfPhasesPlansAndTheirOrder) {
  for (std::string_view yes : {"3", "03", "12A", "3.1", "12A.2.5"}) EXPECT_TRUE(is_phase_number(yes)) << yes;
  for (std::string_view no : {"12a", "3.", ".3", "3..1", "A3", ""}) EXPECT_FALSE(is_phase_number(no)) << no;
  // Each part between dots loses its leading zeros: "03.010" becomes "3.10". The zero at the end
  // of "010" counts and stays.
  EXPECT_EQ(normalize_phase_number("03.010"), normalize_phase_number("3.10"));
  EXPECT_EQ(normalize_phase_number("007A"), "7A");
  // A part made only of zeros keeps one digit, so it does not end up empty.
  EXPECT_EQ(normalize_phase_number("00.0"), "0.0");
  EXPECT_EQ(plan_id_of("158-04-PLAN.md"), "158-04");
  EXPECT_EQ(plan_id_of("3.1-02b-combat-loop-PLAN.md"), "3.1-02b");
  // An id needs both a phase and a plan number, and "158" alone could be either.
  EXPECT_EQ(plan_id_of("158-PLAN.md"), std::nullopt);
  EXPECT_EQ(plan_id_of("05-01-Big-PLAN.md"), std::nullopt);
  EXPECT_TRUE(is_phase_folder_name("03-core-loop"));
  EXPECT_FALSE(is_phase_folder_name("03-Core"));
  EXPECT_FALSE(is_phase_folder_name("03-"));
  EXPECT_FALSE(is_phase_folder_name("3a-x"));
  EXPECT_TRUE(is_plan_artifact_name("03-01-VERIFICATION.md"));
  EXPECT_FALSE(is_plan_artifact_name("03 01-PLAN.md"));
  EXPECT_FALSE(is_plan_artifact_name("-PLAN.md"));
  // Runs of digits compare as numbers, so 2 comes before 10. A plain text comparison would put
  // "3.10-01" first.
  EXPECT_TRUE(natural_less("3.2-01", "3.10-01"));
  EXPECT_TRUE(natural_less("158-9", "158-10"));
  EXPECT_TRUE(natural_less("a", "ab"));
  // "007" and "7" are equal in value, so neither is less than the other. Answering true both ways
  // would break the ordering that std::sort relies on.
  EXPECT_FALSE(natural_less("007", "7"));
  EXPECT_FALSE(natural_less("7", "007"));
  EXPECT_FALSE(natural_less("b", "a"));
}

TEST(PlanRead, TheNextPlansAreTheLowestWaveWithoutASummary) {
  test::TempDir project;
  const fs::path phase = project / ".planning/phases/05-combat";
  plan_put(phase / "05-01-PLAN.md", plan_with_wave("1"));
  plan_put(phase / "05-01-SUMMARY.md", "done");
  plan_put(phase / "05-02-PLAN.md", plan_with_wave("1"));
  plan_put(phase / "05-03-PLAN.md", plan_with_wave("2"));
  // 05-01 has a summary and is done, so wave 1 is left with 05-02, and 05-03 of wave 2 has to
  // wait. The count of 3 still includes the finished plan.
  EXPECT_EQ(read_plan_ids(project.path(), "5"), (PlanIdsRead{true, {"05-02"}, 3, 0}));
  plan_put(phase / "05-02-SUMMARY.md", "done");
  // With wave 1 finished the answer moves on to wave 2. The phase is now written "05" and still
  // finds the same folder.
  EXPECT_EQ(read_plan_ids(project.path(), "05"), (PlanIdsRead{true, {"05-03"}, 3, 0}));

  // Waves written in each accepted form, in natural order; the skipped ones.
  plan_put(phase / "05-10-PLAN.md", plan_with_wave("\"2\""));
  plan_put(phase / "05-9-PLAN.md", plan_with_wave("'02'"));
  plan_put(phase / "05-04-PLAN.md", "no front matter\nwave: 1\n");
  plan_put(phase / "05-05-PLAN.md", plan_with_wave("two"));
  // The front matter is valid and stands at the start, so only the size, above 4096 bytes, can
  // rule this plan out.
  plan_put(phase / "05-06-PLAN.md", plan_with_wave("1") + std::string(4097, 'x'));
  // The wave line stands after the closing dashes, where it is ordinary text.
  plan_put(phase / "05-07-PLAN.md", "---\ntitle: x\n---\nwave: 1\n");
  // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number can hold.
  plan_put(phase / "05-08-PLAN.md", plan_with_wave("4294967296"));
  plan_put(phase / "notes-PLAN.md", plan_with_wave("1"));
  plan_put(phase / "05-11-PLAN.md", "---\r\nwave:   \r\nwave: 3 \r\n---\r\n");
  fs::create_directories(project / "outside");
  plan_put(project / "outside/x.md", plan_with_wave("0"));
  // The target says wave 0, so following the link would make 05-12 the only answer.
  fs::create_symlink(project / "outside/x.md", phase / "05-12-PLAN.md");
  // The 13 plans include notes-PLAN.md and the link. The seven skipped are 05-04 to 05-08, notes
  // and 05-12. Wave 2 is the lowest left, and 9 sorts before 10.
  EXPECT_EQ(read_plan_ids(project.path(), "5"),
            (PlanIdsRead{true, {"05-03", "05-9", "05-10"}, 13, 7}));

  // A plan of exactly 4096 bytes is read.
  std::string exact = plan_with_wave("0");
  // Pads the body up to the limit. Its wave 0 is below every other open wave, so the plan appears
  // alone if it was read.
  exact += std::string(4096 - exact.size(), 'x');
  plan_put(phase / "05-13-PLAN.md", exact);
  EXPECT_EQ(read_plan_ids(project.path(), "5").plan_ids, std::vector<std::string>{"05-13"});
}

TEST(PlanRead, PhasesThatCannotBeDecidedAnswerNotOk) {
  test::TempDir project;
  const PlanIdsRead no{};
  EXPECT_EQ(read_plan_ids(project.path(), "3"), no) << "no planning folder";
  fs::create_directories(project / ".planning/phases/03-core-loop");
  plan_put(project / ".planning/phases/03-core-loop/03-01-PLAN.md", plan_with_wave("1"));
  EXPECT_EQ(read_plan_ids(project.path(), "3"), (PlanIdsRead{true, {"03-01"}, 1, 0}));
  EXPECT_EQ(read_plan_ids(project.path(), "3a"), no);
  fs::create_directories(project / ".planning/phases/3-polish");
  // "03-core-loop" and "3-polish" both normalize to phase 3, and no folder is picked over the
  // other.
  EXPECT_EQ(read_plan_ids(project.path(), "3"), no) << "ambiguous";
  plan_put(project / ".planning/phases/04-notes", "a file");
  EXPECT_EQ(read_plan_ids(project.path(), "4"), no) << "a file matches";
  fs::create_directories(project / ".planning/phases/06-many");
  for (int i = 1; i <= 201; ++i)
    plan_put(project / fmt::format(".planning/phases/06-many/06-{:03}-PLAN.md", i), plan_with_wave("1"));
  // One plan too many withdraws the whole answer instead of cutting the list. Once a file is
  // removed, all 200 are returned.
  EXPECT_EQ(read_plan_ids(project.path(), "6"), no) << "201 plans";
  fs::remove(project / ".planning/phases/06-many/06-201-PLAN.md");
  EXPECT_EQ(read_plan_ids(project.path(), "6").plan_ids.size(), 200u);
}

TEST(PlanRead, OneArtifactIsReadWithinItsShapeAndLimit) {
  test::TempDir project;
  const std::string plan = ".planning/phases/03-core-loop/03-01-PLAN.md";
  plan_put(project / plan, "---\nwave: 1\n---\nBuild the loop.\xff\n");
  plan_put(project / ".planning/milestones/1.2-phases/02-start/02-01-SUMMARY.md", "summary");
  // This file really exists, so its refusal further down comes from its path and not from its
  // absence.
  plan_put(project / ".planning/STATE.md", "state");

  auto whole = read_plan_artifact(project.path(), plan, 1048576);
  ASSERT_TRUE(whole && whole->text);
  // The byte 0xFF cannot occur in UTF-8, so it comes back as the replacement character U+FFFD,
  // three bytes long.
  EXPECT_EQ(*whole->text, "---\nwave: 1\n---\nBuild the loop.\xEF\xBF\xBD\n");
  auto cut = read_plan_artifact(project.path(), plan, 10);
  // A file over the caller's limit is a successful read without text, unlike the refusals below,
  // which return an error.
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->text) << "too large";
  auto milestone = read_plan_artifact(
      project.path(), ".planning/milestones/1.2-phases/02-start/02-01-SUMMARY.md", 100);
  ASSERT_TRUE(milestone && milestone->text);
  EXPECT_EQ(*milestone->text, "summary");

  struct Refused {
    std::string rel;
    std::uint64_t cap;
    std::string reason;
  };
  // The cap rows use a readable plan with limits just outside 1 to 1048576, so only the limit can
  // be at fault. The "missing" row has a well-formed path, which separates an absent file from a
  // path of the wrong shape.
  const std::vector<Refused> refused = {
      {plan, 0, "cap"},
      {plan, 1048577, "cap"},
      {".planning/STATE.md", 100, "shape"},
      {".planning\\phases\\03-core-loop\\03-01-PLAN.md", 100, "shape"},
      {".planning/phases/03-Core/03-01-PLAN.md", 100, "shape"},
      {".planning/milestones/1.2/02-start/02-01-SUMMARY.md", 100, "shape"},
      {".planning/phases/03-core-loop/03-02-PLAN.md", 100, "missing"},
      {".planning/phases/03-core-loop/03-01-NOTES.md", 100, "shape"},
  };
  for (const auto& r : refused) {
    auto got = read_plan_artifact(project.path(), r.rel, r.cap);
    ASSERT_FALSE(got) << r.rel;
    EXPECT_EQ(got.error().reason, r.reason) << r.rel;
  }
  EXPECT_EQ(read_plan_artifact(project.path(), plan, 0).error().sentence,
            "The read limit must be 1 byte to 1 MB.");
  EXPECT_EQ(read_plan_artifact(project.path(), ".planning/STATE.md", 9).error().sentence,
            "Quillbark reads only plan, summary, verification and review files here.");

  fs::create_directories(project / "elsewhere/03-x");
  plan_put(project / "elsewhere/03-x/03-01-PLAN.md", "x");
  // "03-linked" is a proper phase folder name, so the path passes the shape check and gets as far
  // as the link. The sentence then names the folder, not the file below it.
  fs::create_symlink(project / "elsewhere/03-x", project / ".planning/phases/03-linked");
  auto linked = read_plan_artifact(project.path(), ".planning/phases/03-linked/03-01-PLAN.md", 10);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().reason, "link");
  EXPECT_EQ(linked.error().sentence,
            ".planning/phases/03-linked is a link or a junction, so Quillbark does not open it.");
}

}  // namespace
}  // namespace qb::workspace
