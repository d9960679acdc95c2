/*
 * Checks the Markdown files kept for a project's phases: first the splitting, formatting and
 * naming helpers on plain values, then whole writes into a temporary project folder, then writes
 * that cannot succeed. One board text feeds the tests, and the verdict builder numbers its blocks
 * so that the surviving ones can be told apart. In the second test the steps build on each other:
 * the verdicts counted near its end include those written earlier for the same phase, so adding or
 * moving a write changes what is kept.
 */
#include "projects/phase_records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "projects/stable_names.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/json/parse.h"

namespace qb::projects {
namespace {

namespace fs = std::filesystem;

// Reads raw bytes, so the comparisons see the exact line ends. A file that cannot be opened gives
// an empty string, not an error.
std::string records_slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The number is just a marker inside the block. It need not match the phase id passed to the
// write: verdict(6) is stored under phase p1 below.
std::string verdict(int n) { return "## Phase: p" + std::to_string(n) + "\nVerdict: pass\n"; }

// Carries the uneven input the fallbacks need: a number among the dependencies, a blank name
// beside an id, a blank status, an empty card list, and a phase with a title but no id whose cards
// are not a list.
constexpr std::string_view kBoard = R"([
  {"id":"p1","name":"Core loop","desc":"Make it move.","cards":[
    {"title":"Jump physics","status":"doing","role":"coder","dependsOn":["c0",3,"c9"],"desc":"Feels right"},
    {"name":"  ","id":"c2"},
    {"status":" "}]},
  {"id":"p2","cards":[]},
  {"title":"p3","cards":"none"}
])";

TEST(PhaseRecords, BlocksCardLinesAndPhasesAreFoundAsTheLogsNeed) {
  // Text before the first heading is dropped, CRLF becomes LF, and blank lines at the end of a
  // block are trimmed, so the first block comes back as two lines.
  EXPECT_EQ(split_phase_blocks("junk\r\n## Phase: a\r\nok\r\n\r\n## Phase: b\nfine\n\n"),
            (std::vector<std::string>{"## Phase: a\nok", "## Phase: b\nfine"}));
  EXPECT_TRUE(split_phase_blocks("no heading\n").empty());

  auto board = json::parse(kBoard);
  ASSERT_TRUE(board);
  const auto& phases = board->as_array();
  const auto& cards = phases[0].as_object().at("cards").as_array();
  EXPECT_EQ(format_card_line(cards[0].as_object()), "- Jump physics [doing] (role: coder)");
  // A blank name is passed over for the id. With no title, name or id the fixed label is used, and
  // a blank status leaves out the brackets.
  EXPECT_EQ(format_card_line(cards[1].as_object()), "- c2");
  EXPECT_EQ(format_card_line(cards[2].as_object()), "- Untitled task");
  // The addresses are compared: the result points into the parsed board, so it is valid no longer
  // than the board is. The third phase has no id and is found by its title.
  EXPECT_EQ(find_board_phase(phases, "p2"), &phases[1].as_object());
  EXPECT_EQ(find_board_phase(phases, "p3"), &phases[2].as_object());
  EXPECT_EQ(find_board_phase(phases, "Core loop"), nullptr);  // the id comes first

  // The hash of the id keeps two phases with the same name in separate folders. A name with no
  // usable characters becomes x, and a blank name gives way to the id.
  EXPECT_EQ(phase_folder_name("p1", "Core loop"), "core-loop-" + short_fnv_hash("p1"));
  EXPECT_NE(phase_folder_name("p1", "Core loop"), phase_folder_name("p9", "Core loop"));
  EXPECT_EQ(phase_folder_name("p1", "!!!"), "x-" + short_fnv_hash("p1"));
  EXPECT_EQ(phase_folder_name("Phase One", "  "), "phase-one-" + short_fnv_hash("Phase One"));
}

TEST(PhaseRecords, ThePhaseFilesHoldTheBoardsSliceAndTheLogsKeepTheNewest) {
  test::TempDir dir;
  const fs::path root = dir / "game";
  fs::create_directories(root);
  // The name is passed with spaces around it, yet the folder is the one for the trimmed name. This
  // also stores the first of p1's seven verdicts.
  write_phase_records(root, "proj", kBoard, "p1", " Core loop ", verdict(0));
  const fs::path folder = root / ".quillbark" / "phases" / phase_folder_name("p1", "Core loop");
  // Of the dependencies "c0", 3 and "c9", the number is skipped. A card without dependencies or
  // description gets its own line and nothing below it.
  EXPECT_EQ(records_slurp(folder / "plan.md"),
            "# Plan slice: Core loop\n\nPhase id: p1\n\nMake it move.\n\n"
            "- Jump physics [doing] (role: coder)\n  - depends on: c0, c9\n  - goal: Feels right\n"
            "- c2\n- Untitled task\n");
  const std::string summary = records_slurp(folder / "summary.md");
  // The time of writing differs from run to run, so the text is matched in two pieces around it. A
  // search that may start no later than position 0 is a prefix test.
  EXPECT_EQ(summary.rfind("# Completion summary: Core loop\n\nPhase id: p1\nGenerated: ", 0), 0u);
  EXPECT_NE(summary.find("+00:00\nCards: 3\n\n- Jump physics [doing] (role: coder)\n- c2\n- "
                         "Untitled task\n"),
            std::string::npos)
      << summary;

  write_phase_records(root, "proj", kBoard, "p2", "", verdict(0));
  const fs::path bare = root / ".quillbark" / "phases" / phase_folder_name("p2", "");
  EXPECT_EQ(records_slurp(bare / "plan.md"),
            "# Plan slice: p2\n\nPhase id: p2\n\n(No tasks in this phase.)\n");

  // The folder still follows the name passed in, so the earlier plan is replaced, but the heading
  // falls back to the id because the board gives no name.
  write_phase_records(root, "proj", "not json", "p1", "Core loop", verdict(1));
  EXPECT_EQ(records_slurp(folder / "plan.md"),
            "# Plan slice: p1\n\nPhase id: p1\n\n(No readable board content for this phase.)\n");
  const std::string unread = records_slurp(folder / "summary.md");
  EXPECT_NE(unread.find("\n\n(No readable board content for this phase.)\n"), std::string::npos);
  EXPECT_EQ(unread.find("Cards:"), std::string::npos);

  // Seven verdicts in a phase keep six; thirteen in the project keep twelve.
  for (int i = 2; i <= 6; ++i) write_phase_records(root, "proj", kBoard, "p1", "Core loop", verdict(i));
  // Phase p1 received verdicts 0 and 1 above and 2 to 6 here. The newest comes first, so p6 leads
  // and p0 is the one dropped.
  auto kept = split_phase_blocks(records_slurp(folder / "verification.md"));
  ASSERT_EQ(kept.size(), 6u);
  EXPECT_EQ(kept.front(), "## Phase: p6\nVerdict: pass");
  EXPECT_EQ(kept.back(), "## Phase: p1\nVerdict: pass");

  // Opening the stream replaces the log with text that has no heading. Such text is not carried
  // over by the next write, and of p1 to p13 the oldest, p1, falls out.
  std::ofstream(root / ".quillbark" / "verification.md") << "stray notes\n";
  for (int i = 1; i <= 13; ++i) record_verification_verdict(root, verdict(i));
  const std::string log = records_slurp(root / ".quillbark" / "verification.md");
  kept = split_phase_blocks(log);
  ASSERT_EQ(kept.size(), 12u);
  EXPECT_EQ(kept.front(), "## Phase: p13\nVerdict: pass");
  EXPECT_EQ(kept.back(), "## Phase: p2\nVerdict: pass");
  EXPECT_EQ(log.find("stray"), std::string::npos);
  EXPECT_TRUE(log.ends_with("Verdict: pass\n"));
}

TEST(PhaseRecords, EveryFileMissingAfterItsWriteIsReported) {
  test::TempDir dir;
  const fs::path root = dir / "game";
  const std::string name = phase_folder_name("p1", "Core loop");
  // A folder in the file's place makes a mere existence check insufficient: the path is there, but
  // no summary was stored. The other two files are written, hence one gap.
  fs::create_directories(root / ".quillbark" / "phases" / name / "summary.md");  // a folder
  {
    test::LogCapture log;
    write_phase_records(root, "proj", kBoard, "p1", "Core loop", verdict(1));
    const std::string text = log.text();
    EXPECT_EQ(test::LogCapture::count(
                  text, ".quillbark/phases: per-phase artifact DROPPED (write-down gap)"),
              1u);
    EXPECT_NE(text.find("artifact path exists but is not a regular file"), std::string::npos);
    EXPECT_NE(text.find("phase_artifact_missing"), std::string::npos);
  }
  // Phases is a file: nothing can be written below it, and all three are missing.
  fs::remove_all(root / ".quillbark" / "phases");
  // Looking up a path below a plain file fails with the system text "Not a directory", which the
  // log passes on. Three files with two lines apiece give the six matches.
  std::ofstream(root / ".quillbark" / "phases") << "in the way";
  test::LogCapture log;
  write_phase_records(root, "proj", kBoard, "p1", "Core loop", verdict(1));
  const std::string text = log.text();
  EXPECT_EQ(test::LogCapture::count(
                text, ".quillbark/phases: per-phase artifact DROPPED (write-down gap)"),
            3u);
  // Each gap is told twice: the error line and its decision trace.
  EXPECT_EQ(test::LogCapture::count(text, "artifact absent after write: Not a directory"), 6u);
}

}  // namespace
}  // namespace qb::projects
