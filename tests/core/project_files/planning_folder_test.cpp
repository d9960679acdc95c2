/*
 * Checks the writers that keep planning notes in a project's .quillbark folder and maintain the
 * AGENTS.md beside it. The writes tested here return nothing to check: a failure appears as a
 * warning in the log, so the tests pair a LogCapture with a look at the disk. A write first needs
 * a real .quillbark folder, and a problem with AGENTS.md does not stop the artifact. Links, FIFOs
 * and names that climb out of the folder are placed on purpose to show that nothing outside
 * changes.
 */
#include "core/project_files/planning_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/log_capture.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace qb::projects {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// A separate copy of the expected paragraph, so a change of wording in the tested code makes these
// tests fail until both agree.
constexpr std::string_view kPointer =
    "Planning artifacts live in .quillbark/ (plan.md, research.md, decisions.md, ui-spec.md, "
    "verification.md); peer work-logs live in .quillbark/roles/; per-phase records (plan slice, "
    "completion summary, verification verdict) live in .quillbark/phases/<phase>/; investigation "
    "notes live in .quillbark/debug/. Read them before starting work.";

// Spells out the whole expected file, with only the heading and description varying, so
// comparisons cover every blank line and the final newline.
std::string agents_md_for(std::string_view heading, std::string_view description) {
  return std::string("# ") + std::string(heading) + "\n\n" + std::string(description) +
         "\n"
         "\n"
         "This file is the canonical context for every AI coding agent working in\n"
         "this project. CLAUDE.md and GEMINI.md point here. Keep it current.\n"
         "\n" +
         std::string(kPointer) +
         "\n"
         "\n"
         "## Conventions\n"
         "\n"
         "Document the coding conventions, style rules, and patterns the team\n"
         "should follow here.\n"
         "\n"
         "## Commands\n"
         "\n"
         "List the build, test, and run commands for this project here.\n"
         "\n"
         "## Notes\n"
         "\n"
         "Anything else an agent should know before making changes.\n";
}

// Opening the stream truncates the file, so a case that writes the same path again starts from its
// own text alone.
void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

class PlanningFolder : public ::testing::Test {
 protected:
  // Declared first because root and outside are built from it.
  test::TempDir tmp;
  fs::path root = tmp / "game";
  fs::path outside = tmp / "outside";

  void SetUp() override {
    fs::create_directories(root);
    fs::create_directories(outside);
  }
  // The empty case is handled apart because appending an empty path would add a trailing
  // separator, and the result would no longer compare equal to the plain folder path.
  fs::path state(std::string_view rel = "") const {
    return rel.empty() ? root / ".quillbark" : root / ".quillbark" / rel;
  }
};

TEST_F(PlanningFolder, TheFirstWriteMakesTheFolderTheDefaultAgentsMdAndTheFile) {
  fs::path fresh = tmp / "new" / "game";  // its parents are made as well
  write_planning_artifact(fresh, "plan.md", "# Plan\n");

  EXPECT_EQ(read_file(fresh / ".quillbark" / "plan.md"), "# Plan\n");
  EXPECT_EQ(read_file(fresh / "AGENTS.md"),
            agents_md_for("Project", "Project conventions and context for AI coding agents."));
  // Pins the length of the copy above, so an accidental edit to it shows up here.
  EXPECT_EQ(kPointer.size(), 335u);
  EXPECT_EQ(kAgentsMdPointerFile, "Project conventions live in AGENTS.md. Read that file.\n");
}

TEST_F(PlanningFolder, BuildAgentsMdTrimsTheNameAndDescriptionAndFallsBackWhenBlank) {
  EXPECT_EQ(build_agents_md("  Moon Lander \n", "\tA lunar game. "),
            agents_md_for("Moon Lander", "A lunar game."));
  // The name holds a space and a no-break space, so trimming must know more than ASCII blanks for
  // it to count as empty and become Project.
  EXPECT_EQ(build_agents_md(" \u00a0", "\n"),
            agents_md_for("Project", "Project conventions and context for AI coding agents."));
}

TEST_F(PlanningFolder, ThePointerIsAppendedOnceToAnAgentsMdWithoutIt) {
  struct Case {
    std::string before;
    std::string after;
  };
  const std::string pointer(kPointer);
  // The paragraph is set off by a blank line: text ending in a newline gets one more, other text
  // gets two. An empty file has no final newline, so it gets two as well.
  const Case cases[] = {
      {"# Mine", "# Mine\n\n" + pointer + "\n"},
      {"# Mine\n", "# Mine\n\n" + pointer + "\n"},
      {"", "\n\n" + pointer + "\n"},
      // The marker anywhere counts, even without the rest of the paragraph.
      {"intro\nsee: Planning artifacts live in .quillbark/ somewhere\n",
       "intro\nsee: Planning artifacts live in .quillbark/ somewhere\n"},
  };
  for (const Case& c : cases) {
    // AGENTS.md is reset for each case, but decisions.md is not and goes on growing through the
    // loop.
    write(root / "AGENTS.md", c.before);
    append_planning_artifact(root, "decisions.md", "- one\n");
    // The second append must find the paragraph added by the first and leave AGENTS.md as it is.
    append_planning_artifact(root, "decisions.md", "- two\n");
    EXPECT_EQ(read_file(root / "AGENTS.md"), c.after) << c.before;
  }
  // Four cases with two appends each leave eight lines in decisions.md, which shows that no entry
  // was lost or overwritten.
  std::string appended;
  for (std::size_t i = 0; i < std::size(cases); ++i) appended += "- one\n- two\n";
  EXPECT_EQ(read_file(state("decisions.md")), appended);
}

TEST_F(PlanningFolder, AnAgentsMdThatIsALinkOrAFifoIsNeitherReadNorChanged) {
  struct Case {
    const char* what;
    // Returns void because ASSERT_EQ, used in the FIFO case, leaves its function with a plain
    // return.
    std::function<void()> place;
    const char* warning;
  };
  const fs::path bashrc = outside / ".bashrc";
  // The dangling link is reported as a failed create and the other three as failed reads, so the
  // warning tells which step refused.
  const Case cases[] = {
      {"link to a file outside",
       [&] {
         write(bashrc, "alias ls='ls -la'\n");
         fs::create_symlink(bashrc, root / "AGENTS.md");
       },
       "AGENTS.md read failed; skipping pointer append (non-fatal)"},
      {"dangling link", [&] { fs::create_symlink(outside / "missing.md", root / "AGENTS.md"); },
       "AGENTS.md create failed (non-fatal)"},
      // A FIFO would hang a plain read until someone writes to it.
      {"fifo", [&] { ASSERT_EQ(::mkfifo((root / "AGENTS.md").c_str(), 0600), 0); },
       "AGENTS.md read failed; skipping pointer append (non-fatal)"},
      {"folder", [&] { fs::create_directory(root / "AGENTS.md"); },
       "AGENTS.md read failed; skipping pointer append (non-fatal)"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    c.place();
    // A new capture in each pass keeps the expected count at 1, though three cases share the same
    // warning.
    test::LogCapture logs;
    write_planning_artifact(root, "plan.md", "plan");
    EXPECT_EQ(logs.count(c.warning), 1u) << c.what;
    EXPECT_EQ(read_file(state("plan.md")), "plan") << c.what;  // the artifact still lands
  }
  // The link's target must not have received the pointer paragraph, and the dangling link must not
  // have had its target created.
  EXPECT_EQ(read_file(bashrc), "alias ls='ls -la'\n");
  EXPECT_FALSE(fs::exists(outside / "missing.md"));
}

TEST_F(PlanningFolder, APlanningFolderThatIsALinkOrAFileGetsNothingAndOneWarning) {
  const std::function<void()> places[] = {
      [&] { fs::create_directory_symlink(outside, state()); },
      [&] { write(state(), "not a folder"); },
  };
  for (const auto& place : places) {
    // remove_all deletes a symbolic link without entering it, so clearing the first case leaves
    // the outside folder in place.
    fs::remove_all(root);
    fs::create_directories(root);
    place();
    test::LogCapture logs;
    // Three entry points are tried, since each has to check the .quillbark folder before it
    // writes.
    write_planning_artifact(root, "plan.md", "plan");
    append_planning_artifact(root, "research.md", "r");
    write_nested_artifact(root, "phases/a", "plan.md", "p");
    const std::string text = logs.text();
    EXPECT_EQ(test::LogCapture::occurrences(text, ".quillbark: create_dir_all failed (non-fatal)"),
              3u);
    // The total equals the count above, so no call went on to log a second failure for AGENTS.md
    // or the artifact.
    EXPECT_EQ(test::LogCapture::occurrences(text, "(non-fatal)"), 3u) << text;
    EXPECT_TRUE(fs::is_empty(outside));
    // AGENTS.md is missing too, which shows that a refused .quillbark folder ends the call before
    // that file is made.
    EXPECT_FALSE(fs::exists(root / "AGENTS.md"));
  }
}

TEST_F(PlanningFolder, ArtifactsAreReplacedWholeButNeverThroughALinkOrAFifo) {
  write_planning_artifact(root, "plan.md", "first version, longer");
  // The new text is shorter than the old, so an overwrite without truncation would leave a visible
  // tail.
  write_planning_artifact(root, "plan.md", "second");
  EXPECT_EQ(read_file(state("plan.md")), "second");

  write(outside / "target.md", "outside");
  fs::create_symlink(outside / "target.md", state("state-digest.md"));
  // Appending to a FIFO with no reader would block in a plain open; the test expects a warning and
  // a return instead.
  ASSERT_EQ(::mkfifo(state("research.md").c_str(), 0600), 0);
  test::LogCapture logs;
  write_planning_artifact(root, "state-digest.md", "digest");
  append_planning_artifact(root, "research.md", "notes");
  // An append to a missing file creates it and logs nothing, so the counts below stay at one each.
  append_planning_artifact(root, "summaries.md", "created by the append");
  const std::string text = logs.text();
  EXPECT_EQ(test::LogCapture::occurrences(text, ".quillbark artifact write failed (non-fatal)"),
            1u);
  EXPECT_EQ(
      test::LogCapture::occurrences(text, ".quillbark artifact open-append failed (non-fatal)"),
      1u);
  EXPECT_EQ(read_file(outside / "target.md"), "outside");
  // The link must survive, since a rename onto its name would replace it without touching the
  // target.
  EXPECT_TRUE(fs::is_symlink(state("state-digest.md")));
  EXPECT_EQ(read_file(state("summaries.md")), "created by the append");
}

TEST_F(PlanningFolder, NestedWritesMakeEveryLevelAndRefuseEscapesAndLinks) {
  write_nested_artifact(root, "phases/core-loop-1a2b3c4d", "summary.md", "done");
  EXPECT_EQ(read_file(state("phases/core-loop-1a2b3c4d/summary.md")), "done");

  // Made after the first nested write, because .quillbark must already exist to hold the link.
  fs::create_directory_symlink(outside, state("debug"));
  struct Case {
    std::string subdir;
    std::string file;
    std::string warning;
  };
  // A bad subfolder fails while the folders are made, a bad file name fails at the write, and the
  // two log different warnings. The name ../../AGENTS.md would climb from .quillbark/phases to the
  // project's own AGENTS.md. The length 7 keeps the NUL inside pha and ses, and phases//a has an
  // empty level, which is refused rather than skipped.
  const Case cases[] = {
      {"../escape", "x.md", ".quillbark nested dir: create_dir_all failed (non-fatal)"},
      {"phases//a", "x.md", ".quillbark nested dir: create_dir_all failed (non-fatal)"},
      {std::string("pha\0ses", 7), "x.md",
       ".quillbark nested dir: create_dir_all failed (non-fatal)"},
      {"debug", "active.json", ".quillbark nested dir: create_dir_all failed (non-fatal)"},
      {"debug/deeper", "a.md", ".quillbark nested dir: create_dir_all failed (non-fatal)"},
      {"phases", "../../AGENTS.md", ".quillbark nested write failed (non-fatal)"},
      {"phases", "a/b.md", ".quillbark nested write failed (non-fatal)"},
  };
  for (const Case& c : cases) {
    test::LogCapture logs;
    write_nested_artifact(root, c.subdir, c.file, "x");
    EXPECT_EQ(logs.count(c.warning), 1u) << c.subdir << " " << c.file;
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(tmp / "escape"));

  test::LogCapture logs;
  // The top-level writer must also refuse names that leave the folder: ../plan.md would land
  // directly in the project root.
  write_planning_artifact(root, "..", "x");
  write_planning_artifact(root, "../plan.md", "x");
  EXPECT_EQ(logs.count(".quillbark artifact write failed (non-fatal)"), 2u);
}

TEST_F(PlanningFolder, ADeletedAgentsMdComesBackWithTheNextWrite) {
  EXPECT_EQ(write_agent_instruction_pointer(root), state());
  fs::remove(root / "AGENTS.md");
  // Uses an append on purpose: restoring AGENTS.md belongs to every kind of write tested here, not
  // just to replacing a file.
  append_planning_artifact(root, "summaries.md", "s");
  EXPECT_EQ(read_file(root / "AGENTS.md"),
            agents_md_for("Project", "Project conventions and context for AI coding agents."));
}

TEST_F(PlanningFolder, DebugSiloAppendsKeepEveryEntryInOrder) {
  EXPECT_EQ(debug_silo_dir(root), root / ".quillbark" / "debug");
  // Asking for the debug path must not create anything on disk.
  EXPECT_FALSE(fs::exists(state()));
  // No subfolder is passed; this function puts its files under debug, and the first call makes
  // both missing levels.
  append_nested_artifact(root, "inv-1.md", "a");
  append_nested_artifact(root, "inv-1.md", "b");
  EXPECT_EQ(read_file(state("debug/inv-1.md")), "ab");
}

TEST_F(PlanningFolder, DebugSiloRefusesLinksAndFilesOnTheWay) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* file;
    const char* warning;
  };
  // The warnings separate three stages: .quillbark itself, the debug folder below it, and opening
  // the file. The name ../../x.md would lead from debug up to x.md in the project root, which the
  // loop checks for.
  const Case cases[] = {
      {"debug is a file", [&] { std::ofstream(state("debug")) << "x"; }, "a.md",
       ".quillbark nested dir: create_dir_all failed (non-fatal)"},
      {"debug is a link", [&] { fs::create_directory_symlink(outside, state("debug")); }, "a.md",
       ".quillbark nested dir: create_dir_all failed (non-fatal)"},
      {"the file is a link",
       [&] {
         fs::create_directories(state("debug"));
         fs::create_symlink(outside / "target.md", state("debug/a.md"));
       },
       "a.md", ".quillbark nested open-append failed (non-fatal)"},
      {"a name with a folder", [&] { fs::create_directories(state("debug")); }, "../../x.md",
       ".quillbark nested open-append failed (non-fatal)"},
      {".quillbark is a link",
       [&] {
         // fs::remove deletes a folder only when it is empty, which holds here because the loop
         // has just recreated it.
         fs::remove(state());
         fs::create_directory_symlink(outside, state());
       },
       "a.md", ".quillbark: create_dir_all failed (non-fatal)"},
  };
  for (const Case& c : cases) {
    // Clears what the previous case arranged; where debug is a link, the link goes and its target
    // stays.
    fs::remove_all(state());
    fs::create_directories(state());
    c.arrange();
    test::LogCapture logs;
    append_nested_artifact(root, c.file, "x");
    EXPECT_EQ(logs.count(c.warning), 1u) << c.what;
    EXPECT_TRUE(fs::is_empty(outside)) << c.what;
    EXPECT_FALSE(fs::exists(root / "x.md")) << c.what;
  }
  // The root is not cleared between cases, so this shows that AGENTS.md was made although the
  // artifacts were refused. symlink_status does not follow links, so a link here would fail the
  // check.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "AGENTS.md")));
}

TEST_F(PlanningFolder, ADroppedSummaryIsLoggedAndTraced) {
  test::LogCapture logs;
  // The arguments are project id, card id and reason; one call must yield both a readable warning
  // and a JSON record in the captured log.
  report_summary_dropped("p1", "c1", "sink_unwritable");
  const std::string text = logs.text();
  EXPECT_NE(text.find(".quillbark/summaries.md: completion summary DROPPED (write-down gap)"),
            std::string::npos)
      << text;
  // The fragment fixes the order of the first four keys and ends in a comma, so a further field
  // must follow but its content is left open.
  EXPECT_NE(
      text.find(
          R"({"card_id":"c1","project_id":"p1","reason":"sink_unwritable","subtype":"summary_missing",)"),
      std::string::npos)
      << text;
}

}  // namespace
}  // namespace qb::projects
