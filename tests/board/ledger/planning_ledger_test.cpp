/*
 * Exercises the ledger's append and list calls against a real SQLite file that is created and
 * migrated anew for each test. Rows go in through the coroutine append, driven by rt::block_on, or
 * through its synchronous twin, and come back as the returned row, a raw count or a page of
 * payloads. The tests share no rows, so absolute counts and exact list contents can be asserted.
 * The last test leaves the fixture's pool alone and opens a second one on the same file, where it
 * can use up the only connection.
 */
#include "board/ledger/planning_ledger.h"

#include <gtest/gtest.h>

#include "db/migrate.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::ledger {
namespace {

// SetUp must migrate before anything queries, because the pool opens the same path and the two
// project rows need their table.
class PlanningLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(path_));
    ASSERT_TRUE(pool_.run_sync([](db::Connection& c) {
      return c.exec(
          "INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/tmp/one'), "
          "('p2', 'Two', '/tmp/two')");
    }));
  }
  // Two dereferences: the first unwraps the pool call's result, the second the value the query
  // yields.
  std::int64_t count() {
    return **pool_.run_sync(
        [](db::Connection& c) { return c.query_int64("SELECT count(*) FROM planning_ledger"); });
  }

  // Declaration order matters: path_ is built from dir_ and pool_ from path_. Destruction runs in
  // reverse, so the pool goes before the directory that holds its file.
  test::TempDir dir_;
  std::filesystem::path path_ = dir_ / "quillbark.db";
  rt::Runtime rt_{1};
  db::PoolHandle pool_{db::PoolOptions{.path = path_, .max_connections = 4}};
};

TEST_F(PlanningLedgerTest, AppendWritesAUuidRowAndReadsItBack) {
  auto row = rt::block_on(
      planning_ledger_append(pool_, "p1", "decision", "planner", R"({"verdict":"approve"})"));
  ASSERT_TRUE(row) << row.error().message();
  // A UUID in text form has 36 characters with groups of 8-4-4-4-12, so the first dash is at index
  // 8 and the version digit at 8+1+4+1 = 14.
  EXPECT_EQ(row->id.size(), 36u);
  EXPECT_EQ(row->id[8], '-');
  EXPECT_EQ(row->id[14], '4');
  EXPECT_EQ(row->project_id, "p1");
  EXPECT_EQ(row->event_type, "decision");
  EXPECT_EQ(row->actor, "planner");
  // Nineteen characters fit the form "2024-01-01 10:00:00": ten for the date, a space and eight
  // for the time.
  EXPECT_EQ(row->recorded_at.size(), 19u);
  EXPECT_EQ(row->payload_json, R"({"verdict":"approve"})");

  // The payload is kept as plain text, so one that is not JSON is stored and returned unchanged.
  auto same = planning_ledger_append_sync(pool_, "p1", "system", "system", "not json");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->payload_json, "not json");
  EXPECT_EQ(count(), 2);
}

TEST_F(PlanningLedgerTest, AnUnknownEventTypeIsRefusedAndWritesNothing) {
  auto row = planning_ledger_append_sync(pool_, "p1", "made_up", "system", "{}");
  ASSERT_FALSE(row);
  // The refusal comes from the table's CHECK constraint, not from a test in the append call, so
  // only the start of the message is compared.
  EXPECT_TRUE(row.error().message().starts_with("INSERT planning_ledger: CHECK constraint failed"))
      << row.error().message();
  EXPECT_EQ(count(), 0);
}

TEST_F(PlanningLedgerTest, EveryEnumeratedTypeIsAcceptedByTheTable) {
  // The cast from an index needs enumerators that run from 0 without gaps up to the count. A type
  // added to the enum but not to the table's constraint fails here.
  for (std::size_t i = 0; i < kPlanningLedgerEventTypeCount; ++i) {
    const auto type = static_cast<PlanningLedgerEventType>(i);
    EXPECT_EQ(parse_planning_ledger_event_type(to_string(type)), type);
    EXPECT_TRUE(planning_ledger_append_sync(pool_, "p1", to_string(type), "system", "{}"))
        << to_string(type);
  }
  EXPECT_EQ(to_string(PlanningLedgerEventType::AutoComplete), "auto_complete");
}

TEST_F(PlanningLedgerTest, ListsAreNewestFirstAndFilterByTypeAndArm) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"wedge", R"({"arm":"landing"})"},
      {"wedge", R"({"arm":"lanes"})"},
      {"wedge", "not json"},
      {"wedge", R"({"state":"x"})"},
      {"decision", R"({"arm":"landing"})"}};
  for (const auto& [type, payload] : rows)
    ASSERT_TRUE(planning_ledger_append_sync(pool_, "p1", type, "system", payload));
  // A newer wedge of another project, which would head the wedge pages if the project filter were
  // lost.
  ASSERT_TRUE(planning_ledger_append_sync(pool_, "p2", "wedge", "system", "{}"));

  auto result =
      pool_.run_sync([](db::Connection& c) -> Result<std::vector<std::vector<std::string>>> {
        const std::vector<std::string> wedge = {"wedge"};
        const std::vector<std::string> both = {"wedge", "decision"};
        const std::vector<std::string> landing = {"landing"};
        const std::vector<std::string> none;
        std::vector<std::vector<std::string>> payloads;
        // Opens a new list even for an empty result, so that p[0] to p[4] below match the five
        // calls in order.
        auto collect = [&](const Result<std::vector<LedgerRow>>& r) -> Result<void> {
          if (!r) return std::unexpected(r.error());
          payloads.emplace_back();
          for (const auto& row : *r) payloads.back().push_back(row.payload_json);
          return {};
        };
        TRY(collect(planning_ledger_page_by_types(c, "p1", both, 10, 0)));
        TRY(collect(planning_ledger_page_by_types(c, "p1", wedge, 2, 1)));
        TRY(collect(planning_ledger_page_by_types(c, "p1", none, 10, 0)));
        TRY(collect(planning_ledger_list_by_types(c, "p1", wedge, landing, 10, 0)));
        TRY(collect(planning_ledger_list_by_types(c, "p1", wedge, none, 10, 0)));
        return payloads;
      });
  ASSERT_TRUE(result) << result.error().message();
  const auto& p = *result;
  // Rows written within one second keep their insert order, later first.
  EXPECT_EQ(p[0], (std::vector<std::string>{R"({"arm":"landing"})", R"({"state":"x"})", "not json",
                                            R"({"arm":"lanes"})", R"({"arm":"landing"})"}));
  // Newest first, the wedges are state, not json, lanes, landing; offset 1 skips the first and
  // limit 2 takes the next two.
  EXPECT_EQ(p[1], (std::vector<std::string>{"not json", R"({"arm":"lanes"})"}));
  EXPECT_TRUE(p[2].empty());
  // The arm filter drops only the row that names a different arm, "lanes". Rows with no arm or
  // with unreadable JSON pass it.
  EXPECT_EQ(p[3],
            (std::vector<std::string>{R"({"state":"x"})", "not json", R"({"arm":"landing"})"}));
  EXPECT_TRUE(p[4].empty()) << "an empty arm list gives nothing";
}

TEST_F(PlanningLedgerTest, ATakeThatTimesOutIsReportedWithItsPrefix) {
  db::PoolHandle small(db::PoolOptions{
      .path = path_, .max_connections = 1, .acquire_timeout = std::chrono::milliseconds(30)});
  // The lease has to stay alive until the append has given up, since it occupies the pool's single
  // connection.
  auto held = small.acquire_blocking();
  ASSERT_TRUE(held);
  auto row = rt::block_on(planning_ledger_append(small, "p1", "decision", "system", "{}"));
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().message(),
            "acquire connection for planning_ledger append: pool timed out "
            "while waiting for an open connection");
}

}  // namespace
}  // namespace qb::ledger
