/*
 * Checks how a folder of decision files becomes pages of history, and how a cache kept between
 * reads spares files that were already parsed. The current time is passed in as milliseconds, so
 * retry pauses are tested without waiting, and the cache's read counter tells a remembered answer
 * from a fresh one.
 */
#include "workspace/decisions/decision_history.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "support/temp_dir.h"
#include "workspace/decisions/decision_files.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

// Both the id and the time come from n: 1 gives d_000000000001 at 05:06:08Z, one second after the
// base. The id needs 14 characters and the terminator, which fit in the 16 bytes.
Decision history_decision(int n) {
  Decision d;
  char id[16];
  std::snprintf(id, sizeof id, "d_%012x", n);
  d.id = id;
  // One file a second, so names sort in the order they were made.
  d.at = rfc3339_text(1741064767000LL + static_cast<std::int64_t>(n) * 1000);
  d.kind = "not-now";
  d.tool = "art";
  d.item = "hero";
  d.round = 1;
  d.via = "item-page";
  d.safety_mode = "careful";
  return d;
}

std::string history_name(int n) {
  const auto d = history_decision(n);
  return decision_file_name(d.id, d.at).value();
}

struct History : ::testing::Test {
  test::TempDir tmp;
  fs::path root() const { return tmp.path(); }
  void write(int n) { ASSERT_TRUE(write_decision_file(root(), DecisionFile{history_decision(n)})); }
  // Creates no folder, so a normal write must have come first.
  void put_raw(const std::string& name, std::string_view bytes) {
    std::ofstream(root() / kDecisionsFolder / name, std::ios::binary) << bytes;
  }
};

TEST_F(History, AFileIsReadOnceAndAFailureIsRetriedWithAPause) {
  write(1);
  write(2);
  auto cache = decision_file_cache_for_root(root());
  // One root leads to one shared cache, which is why the counts below add up from call to call.
  EXPECT_EQ(cache, decision_file_cache_for_root(root()));
  const std::string broken = history_name(3);
  put_raw(broken, "{");

  auto first = read_decision_history_task(root(), std::nullopt, 0, *cache).value();
  EXPECT_EQ(first.all.size(), 2U);
  // A failed read counts as well: two good files and one broken one.
  EXPECT_EQ(cache->reads(), 3U);
  ASSERT_EQ(first.unreadable.size(), 1U);
  EXPECT_EQ(first.unreadable[0].code, "unreadable");
  EXPECT_EQ(first.page.size(), 2U);
  EXPECT_EQ(first.page[0].file_name, history_name(2));

  // Within the pause nothing is read again; at its end only the broken file is.
  read_decision_history_task(root(), std::nullopt, 999, *cache).value();
  EXPECT_EQ(cache->reads(), 3U);
  read_decision_history_task(root(), std::nullopt, 1000, *cache).value();
  EXPECT_EQ(cache->reads(), 4U);
  // The second pause is 2000 ms, from the second failure.
  read_decision_history_task(root(), std::nullopt, 2999, *cache).value();
  // The second failure came at 1000, so its pause runs to 3000 and 2999 is still inside it.
  EXPECT_EQ(cache->reads(), 4U);
  // A changed file is tried at once.
  put_raw(broken, decision_json_text(history_decision(3)));
  auto mended = read_decision_history_task(root(), std::nullopt, 3000, *cache).value();
  // Only the mended file adds a read; the other two are remembered.
  EXPECT_EQ(cache->reads(), 5U);
  EXPECT_EQ(mended.all.size(), 3U);
  // A file gone from the folder leaves the cache.
  fs::remove(root() / kDecisionsFolder / history_name(1));
  EXPECT_EQ(read_decision_history_task(root(), std::nullopt, 3000, *cache).value().all.size(), 2U);
}

TEST_F(History, PagesAreNewestFirstWithTheirCursor) {
  for (int n = 1; n <= 502; ++n) write(n);
  // This loader succeeds with no entries for whatever name it gets. The pages still fill up, so
  // they are built from file names and not from parsed records.
  DecisionFileCache cache([](const std::string&) {
    return std::expected<std::optional<std::vector<DecisionEntry>>, std::string>(std::nullopt);
  });
  auto first = read_decision_history_task(root(), std::nullopt, 0, cache).value();
  EXPECT_TRUE(first.truncated);
  ASSERT_EQ(first.page.size(), 500U);
  EXPECT_EQ(first.page.front().file_name, history_name(502));
  // A page holds 500 files, here 502 down to 3. The cursor is the last name shown and is
  // exclusive, so the next page starts at 2.
  EXPECT_EQ(first.next_before, history_name(3));
  auto second = read_decision_history_task(root(), first.next_before, 0, cache).value();
  EXPECT_FALSE(second.truncated);
  EXPECT_EQ(second.next_before, std::nullopt);
  ASSERT_EQ(second.page.size(), 2U);
  EXPECT_EQ(second.page[0].file_name, history_name(2));

  test::TempDir empty;
  auto none = read_decision_history_task(empty.path(), std::nullopt, 0, cache).value();
  EXPECT_TRUE(none.page.empty());
  EXPECT_FALSE(none.truncated);
}

}  // namespace
}  // namespace qb::workspace
