/*
 * Calls the ledger commands by name with JSON arguments and pins their replies, both rows and
 * error texts. Most tests seed rows with chosen times and ids, so the expected order can be read
 * from the data: newest first, and for equal times the later insert first. The failure tests share
 * one table of valid calls and break one thing beneath them, such as the registered pool, its free
 * connection or the table itself. Where writes could have happened, the row count is read through
 * the fixture's own pool.
 */
#include "board/ledger/ledger_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/command/table.h"
#include "db/migrate.h"
#include "ledger_command_fixture.h"
#include "support/temp_dir.h"

namespace qb::ledger {
namespace {

using namespace std::chrono_literals;

using test_support::Answer;
using test_support::OneReplySink;
using test_support::Row;
using test_support::TestShell;

class LedgerCommandsTest : public test_support::LedgerCommandFixture {};

TEST_F(LedgerCommandsTest, AppendRepliesWithTheStoredRowAsASnakeCaseObject) {
  Answer a = call("ledger_append", R"({"projectId":"p1","eventType":"decision","actor":"planner",)"
                                   R"("payloadJson":"{\"movedItemId\":\"c1\"}"})");
  ASSERT_TRUE(a.ok) << a.json;
  auto row = json::from_value<LedgerRow>(json::parse(a.json).value());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->id.size(), 36u);
  EXPECT_EQ(row->recorded_at.size(), 19u);
  // The full text is compared to fix member names and order, with the varying id and time taken
  // from the decoded row. The payload remains an escaped string and is not turned into a nested
  // object.
  EXPECT_EQ(a.json, fmt::format(R"({{"id":"{}","project_id":"p1","event_type":"decision",)"
                                R"("actor":"planner","recorded_at":"{}",)"
                                R"("payload_json":"{{\"movedItemId\":\"c1\"}}"}})",
                                row->id, row->recorded_at));
  EXPECT_EQ(ids(rows_of("ledger_list", R"({"projectId":"p1"})")), std::vector{row->id});

  // An event type outside the allowed set is stopped by the table's CHECK constraint, and the
  // database text reaches the caller after the prefix. The count below still sees just the first
  // row.
  EXPECT_TRUE(error_of("ledger_append", R"({"projectId":"p1","eventType":"made_up","actor":"x",)"
                                        R"("payloadJson":"{}"})")
                  .starts_with("INSERT planning_ledger: CHECK constraint failed"));
  EXPECT_EQ(count(), 1);
}

TEST_F(LedgerCommandsTest, ListIsNewestFirstWithDefaultPagingAndBindsLimitAndOffsetUnchanged) {
  std::vector<Row> rows;
  // Rows are one second apart, so r202 is stamped 00:03:22. With a default page of 200, the
  // newest-first list runs from r202 to r003 and leaves out three.
  for (int i = 0; i < 203; ++i)
    rows.push_back({fmt::format("r{:03}", i), "p1", "system",
                    fmt::format("2024-01-01 00:{:02}:{:02}", i / 60, i % 60), "{}"});
  // The newest row of all belongs to p2, so it would come first if the project filter were lost.
  rows.push_back({"other", "p2", "system", "2030-01-01 00:00:00", "{}"});
  insert(rows);

  auto all = rows_of("ledger_list", R"({"projectId":"p1"})");
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().id, "r202");
  EXPECT_EQ(all.back().id, "r003");
  EXPECT_EQ(all.front().project_id, "p1");
  EXPECT_EQ(all.front().recorded_at, "2024-01-01 00:03:22");

  EXPECT_EQ(ids(rows_of("ledger_list", R"({"projectId":"p1","limit":2,"offset":1})")),
            (std::vector<std::string>{"r201", "r200"}));
  // SQLite reads a negative limit as no limit. Skipping 200 of 203 rows then leaves the three
  // oldest, which shows that -1 reaches the statement unaltered.
  EXPECT_EQ(ids(rows_of("ledger_list", R"({"projectId":"p1","limit":-1,"offset":200})")),
            (std::vector<std::string>{"r002", "r001", "r000"}));
  EXPECT_TRUE(rows_of("ledger_list", R"({"projectId":"nobody"})").empty());
}

TEST_F(LedgerCommandsTest, ListByTypesFiltersAndBreaksSameSecondTiesByInsertOrder) {
  // Rows a and b share a second; b was inserted later and so counts as newer. Row d has an earlier
  // time in spite of its later insert, so time is compared first. Row c has another type and e
  // another project.
  insert({{"a", "p1", "wedge", "2024-01-01 10:00:00", "{}"},
          {"b", "p1", "stall", "2024-01-01 10:00:00", "{}"},
          {"c", "p1", "decision", "2024-01-01 11:00:00", "{}"},
          {"d", "p1", "wedge", "2024-01-01 09:00:00", "{}"},
          {"e", "p2", "wedge", "2024-01-02 00:00:00", "{}"}});
  EXPECT_EQ(
      ids(rows_of("ledger_list_by_types", R"({"projectId":"p1","eventTypes":["stall","wedge"]})")),
      (std::vector<std::string>{"b", "a", "d"}));
  EXPECT_EQ(ids(rows_of("ledger_list_by_types",
                        R"({"projectId":"p1","eventTypes":["wedge"],"limit":1,"offset":1})")),
            (std::vector<std::string>{"d"}));
  // An empty type list means no rows, not every type, and it is a success.
  Answer empty = call("ledger_list_by_types", R"({"projectId":"p1","eventTypes":[]})");
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.json, "[]");
}

TEST_F(LedgerCommandsTest, QueryLatestGivesTheNewestRowOfTheTypeOrNull) {
  // The first two rows have equal times, so the later insert must win. The last two are newer but
  // differ in type or project, and would be returned if either filter were dropped.
  insert({{"old", "p1", "run_started", "2024-01-01 10:00:00", R"({"run_id":"1"})"},
          {"new", "p1", "run_started", "2024-01-01 10:00:00", R"({"run_id":"2"})"},
          {"later", "p1", "decision", "2024-01-02 10:00:00", "{}"},
          {"elsewhere", "p2", "run_started", "2025-01-01 10:00:00", "{}"}});
  Answer a = call("ledger_query_latest", R"({"projectId":"p1","eventType":"run_started"})");
  ASSERT_TRUE(a.ok) << a.json;
  auto row = json::from_value<LedgerRow>(json::parse(a.json).value());
  ASSERT_TRUE(row) << a.json;
  EXPECT_EQ(row->id, "new");
  EXPECT_EQ(row->payload_json, R"({"run_id":"2"})");

  // No matching row is a normal answer: the call succeeds with null.
  Answer none = call("ledger_query_latest", R"({"projectId":"p1","eventType":"wedge"})");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.json, "null");
}

TEST_F(LedgerCommandsTest, MoveDecisionsKeepTheNewestDecisionPerRequestedItem) {
  // Each row tests one rule: two decisions for c1 at the same second, an item nobody asks for, a
  // matching payload under another type, a payload that is not JSON, and a newer decision for c1
  // in another project. The broken payload must be skipped without failing the query.
  insert({{"c1-old", "p1", "decision", "2024-01-01 10:00:00", R"({"movedItemId":"c1"})"},
          {"c1-new", "p1", "decision", "2024-01-01 10:00:00", R"({"movedItemId":"c1"})"},
          {"c2", "p1", "decision", "2024-01-03 10:00:00", R"({"movedItemId":"c2","to":"done"})"},
          {"c3-unasked", "p1", "decision", "2024-01-04 10:00:00", R"({"movedItemId":"c3"})"},
          {"c4-wedge", "p1", "wedge", "2024-01-04 10:00:00", R"({"movedItemId":"c4"})"},
          {"broken", "p1", "decision", "2024-01-05 10:00:00", "movedItemId c4"},
          {"other-project", "p2", "decision", "2024-01-06 10:00:00", R"({"movedItemId":"c1"})"}});
  // The result is ordered by time, not by the request. Asking for c1 twice still gives one row,
  // and c4 and c9 are absent because neither has a usable decision.
  EXPECT_EQ(ids(rows_of("ledger_latest_move_decisions",
                        R"({"projectId":"p1","itemIds":["c1","c2","c4","c9","c1"]})")),
            (std::vector<std::string>{"c2", "c1-new"}));
  Answer empty = call("ledger_latest_move_decisions", R"({"projectId":"p1","itemIds":[]})");
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.json, "[]");

  // Makes a request of exactly n ids: c1 plus the fillers x1 to x(n-1), which match no row.
  auto many = [](int n) {
    std::string args = R"({"projectId":"p1","itemIds":["c1")";
    for (int i = 1; i < n; ++i) args += fmt::format(R"(,"x{}")", i);
    return args + "]}";
  };
  // 500 ids are still accepted and 501 are refused, with the received number in the message.
  EXPECT_EQ(ids(rows_of("ledger_latest_move_decisions", many(500))),
            (std::vector<std::string>{"c1-new"}));
  EXPECT_EQ(error_of("ledger_latest_move_decisions", many(501)),
            "latest_move_decisions: at most 500 item ids may be requested, got 501");
}

struct Refusal {
  std::string command;
  std::string args;
  std::string prefix;  // what a failed statement or take is reported under
};

// The arguments here are valid, so a refusal in the tests below must come from the state, the pool
// or the database and not from decoding.
const Refusal kEveryCommand[] = {
    {"ledger_append", R"({"projectId":"p1","eventType":"system","actor":"a","payloadJson":"{}"})",
     "acquire connection for planning_ledger append: "},
    {"ledger_list", R"({"projectId":"p1"})", "list planning_ledger: "},
    {"ledger_list_by_types", R"({"projectId":"p1","eventTypes":["wedge"]})",
     "list planning_ledger by types: "},
    {"ledger_query_latest", R"({"projectId":"p1","eventType":"wedge"})",
     "query latest planning_ledger: "},
    {"ledger_latest_move_decisions", R"({"projectId":"p1","itemIds":["c1"]})",
     "latest move decisions: "},
};

TEST_F(LedgerCommandsTest, WithoutTheApplicationPoolEveryCommandFailsAsNotInitialised) {
  registry_->pools.clear();
  // A pool is registered, but under another key. The commands must look up the application's own
  // key and not settle for whichever pool is open.
  registry_->install("sqlite:other.db", pool_);
  for (const auto& c : kEveryCommand)
    EXPECT_EQ(error_of(c.command, c.args), "quillbark.db connection not initialized") << c.command;
  EXPECT_EQ(count(), 0);

  // This shell has no registry at all, which fails earlier and with a different text: the
  // command's state cannot be supplied, so its body is not reached.
  auto bare = std::make_shared<TestShell>();
  shell_ = bare;
  EXPECT_EQ(error_of("ledger_list", R"({"projectId":"p1"})"),
            "state `state` of command `ledger_list` was never registered with the application "
            "at start-up");
}

TEST_F(LedgerCommandsTest, ASaturatedPoolFailsEachCommandWithItsPrefixAndTheTimeOutText) {
  // The only connection is held for the whole loop, so each command waits 50 ms and then fails.
  // The count at the end uses pool_, a separate pool on the same file, and is not blocked.
  db::PoolHandle tight{
      db::PoolOptions{.path = path_, .max_connections = 1, .acquire_timeout = 50ms}};
  registry_->install(db::kAppDbKey, tight);
  auto held = tight.acquire_blocking();
  ASSERT_TRUE(held);
  for (const auto& c : kEveryCommand)
    EXPECT_EQ(error_of(c.command, c.args),
              c.prefix + "pool timed out while waiting for an open connection")
        << c.command;
  EXPECT_EQ(count(), 0);
}

TEST_F(LedgerCommandsTest, DatabaseErrorsKeepTheDatabaseTextAfterThePrefix) {
  ASSERT_TRUE(
      pool_.run_sync([](db::Connection& c) { return c.exec("DROP TABLE planning_ledger"); }));
  for (const auto& c : kEveryCommand) {
    // Append has its own prefix for taking a connection. Here it gets one and fails at the insert,
    // so the statement's prefix applies; the other commands use one prefix for both failures.
    std::string prefix = c.command == "ledger_append" ? "INSERT planning_ledger: " : c.prefix;
    EXPECT_EQ(error_of(c.command, c.args), prefix + "no such table: planning_ledger") << c.command;
  }
}

TEST_F(LedgerCommandsTest, ArgumentsThatDoNotDecodeAreRefusedBeforeAnyWrite) {
  // The wrong types are a string in place of a list and a quoted number. Only the start of the
  // message is fixed, as the decoder's detail follows it.
  EXPECT_TRUE(
      error_of("ledger_latest_move_decisions", R"({"projectId":"p1","itemIds":"c1"})")
          .starts_with("invalid args `itemIds` for command `ledger_latest_move_decisions`: "));
  EXPECT_TRUE(error_of("ledger_list", R"({"projectId":"p1","limit":"10"})")
                  .starts_with("invalid args `limit` for command `ledger_list`: "));
  // A missing argument is named by its camelCase key, together with the command, so the caller can
  // see which one to add.
  EXPECT_EQ(error_of("ledger_append", R"({"projectId":"p1","eventType":"system","actor":"a"})"),
            "invalid args `payloadJson` for command `ledger_append`: command ledger_append "
            "missing required key payloadJson");
  EXPECT_EQ(count(), 0);
}

}  // namespace
}  // namespace qb::ledger
