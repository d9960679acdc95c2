/*
 * Checks how saved playtest items become the list of recordings a user sees. Valid items go
 * through the review store, and their JSON is then copied and altered by hand to produce files the
 * store would not have written. A single read has to sort the good sessions newest first, say
 * whether each recording is on disk, and report unusable items beside them instead of failing. The
 * second test fixes the limit on how many item files are read.
 */
#include "workspace/media/playtest_sessions.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"
#include "workspace/review/store.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

void sessions_put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string sessions_slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The source carries the same id as the item and, unless a path is given, the matching mp4 path. A
// listed item needs both to agree. Size and length are fixed numbers that do not come from a real
// file.
ReviewItem recording_item(const std::string& id, const std::string& at, std::string path = "") {
  ReviewItem item;
  item.schema = std::string(kReviewSchemaV1);
  item.id = id;
  item.tool = ReviewTool::Playtest;
  item.source = Source{"recording", id, path.empty() ? recording_path_of(id, "mp4") : path};
  item.session = Session{at, 1234, 65.432};
  return item;
}

void save_recording_item(const fs::path& root, const ReviewItem& item) {
  // The assertion only returns from this helper, so a test goes on after a failed save.
  auto saved = save_review_item(root, ReviewTool::Playtest, item, std::nullopt);
  ASSERT_EQ(saved.state, SaveState::Saved) << saved.refusal.sentence;
}

const fs::path kItems = ".quillbark/workspace/items/playtest";

TEST(PlaytestSessions, RecordingsAreListedNewestFirstWithWhatCannotBeUsed) {
  test::TempDir project;
  auto empty = read_playtest_sessions(project.path(), "sessions-p0");
  // A project without an items folder gives an empty list, not an error.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->sessions.empty());
  EXPECT_FALSE(empty->truncated);
  EXPECT_TRUE(empty->failed.empty());

  save_recording_item(project.path(), recording_item("s_20261216T071000Z_aaaa", "2026-12-16T07:10:00Z"));
  save_recording_item(project.path(), recording_item("s_20261216T081000Z_bbbb", "2026-12-16T08:10:00Z"));
  save_recording_item(project.path(), recording_item("s_20261216T081000Z_cccc", "2026-12-16T08:10:00Z"));
  // Only this item gets a recording, so it is the one expected to be present.
  sessions_put(project / recording_path_of("s_20261216T071000Z_aaaa", "mp4"), "video");
  const std::string one = sessions_slurp(project / kItems / "s_20261216T071000Z_aaaa.json");
  // The two names differ only in case and would be one file on a file system that ignores case, so
  // both are reported and neither is chosen. This needs a test folder that tells them apart.
  sessions_put(project / kItems / "s_1.json", one);
  sessions_put(project / kItems / "S_1.json", one);
  // The upper-case extension keeps this file out altogether: it appears neither among the sessions
  // nor among the failures.
  sessions_put(project / kItems / "x.JSON", one);
  sessions_put(project / kItems / "bad.json", "{");
  // An item whose source names another recording.
  std::string other = one;
  // The search includes both quotes, 25 characters in all, so whole id values change but the id
  // inside the recording path stays. The path then belongs to another recording than the item's
  // id.
  for (auto at = other.find("\"s_20261216T071000Z_aaaa\""); at != std::string::npos;
       at = other.find("\"s_20261216T071000Z_aaaa\"", at + 1))
    other.replace(at, 25, "\"s_other\"");
  sessions_put(project / kItems / "s_other.json", other);

  auto list = read_playtest_sessions(project.path(), "sessions-p1");
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& s : list->sessions) ids.push_back(s.id);
  // The first two share the same import time, so the id decides, also in descending order: "cccc"
  // before "bbbb".
  EXPECT_EQ(ids, (std::vector<std::string>{"s_20261216T081000Z_cccc", "s_20261216T081000Z_bbbb",
                                           "s_20261216T071000Z_aaaa"}));
  // The size of 1234 comes from the item; the file on disk holds only the five bytes of "video".
  EXPECT_EQ(list->sessions.back(),
            (SessionEntry{"s_20261216T071000Z_aaaa", "2026-12-16T07:10:00Z", 1234, 65.432, 0, true,
                          ".quillbark/workspace/recordings/s_20261216T071000Z_aaaa.mp4"}));
  EXPECT_FALSE(list->sessions.front().present) << "its recording was never copied";
  std::vector<std::pair<std::string, std::string>> failed;
  for (const auto& f : list->failed) {
    EXPECT_EQ(f.tool, "playtest");
    failed.emplace_back(f.file_id, f.reason);
  }
  // Capitals sort before small letters, and "s_1" before "s_other", which fixes the four positions
  // checked below.
  std::ranges::sort(failed);
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed[0], std::make_pair(std::string("S_1"), std::string("case-clash")));
  EXPECT_EQ(failed[1].first, "bad");
  EXPECT_EQ(failed[2], std::make_pair(std::string("s_1"), std::string("case-clash")));
  EXPECT_EQ(failed[3], std::make_pair(std::string("s_other"), std::string("unreadable")));
}

TEST(PlaytestSessions, AtMostFiveHundredItemFilesAreRead) {
  test::TempDir project;
  save_recording_item(project.path(), recording_item("s_000", "2026-12-16T07:10:00Z"));
  const std::string one = sessions_slurp(project / kItems / "s_000.json");
  for (int i = 1; i <= 500; ++i) {
    const std::string id = fmt::format("s_{:03}", i);
    // Replacing the id everywhere, in the path too, keeps each copy consistent. The padded number
    // keeps it at five characters, as in "s_007". Together with s_000 this makes 501 files.
    std::string text = one;
    for (auto at = text.find("s_000"); at != std::string::npos; at = text.find("s_000", at + 1))
      text.replace(at, 5, id);
    sessions_put(project / kItems / (id + ".json"), text);
  }
  auto list = read_playtest_sessions(project.path(), "sessions-p2");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->truncated);
  EXPECT_EQ(list->sessions.size() + list->failed.size(), 500u);
  // The streamed text is evaluated only if the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(list->failed.empty()) << list->failed.front().reason;
  // With exactly 500 files left, all are read and the list no longer counts as cut short.
  fs::remove(project / kItems / "s_500.json");
  auto all = read_playtest_sessions(project.path(), "sessions-p2");
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->truncated);
  EXPECT_EQ(all->sessions.size(), 500u);
}

}  // namespace
}  // namespace qb::workspace
