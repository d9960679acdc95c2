/*
 * Exercises the retention pass, the rebuild of the message search index and the hourly sweeper
 * against freshly migrated SQLite files in temporary directories. Tests write and count rows over
 * one connection while the code under test works through a pool on the same file, so they see what
 * a pass has committed. Settings are changed by updating db_retention_config before a pass runs.
 * Time is fed in through a fixed now, a replaceable sleep and a manual clock; the ages of ledger
 * rows are the exception and follow SQLite's own clock.
 */
#include "db/retention.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/connection.h"
#include "db/migrate.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"

namespace qb::db {
namespace {

using namespace std::chrono_literals;

// pass() reports this as the current time unless the caller supplies a clock, so message ages are
// the same on any day: kNow - 15 * kDay is fifteen days old.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kDay = 86400;

class Retention : public ::testing::Test {
 protected:
  // Migration comes first because the seed rows need its tables. Messages name a conversation and
  // ledger rows a project, so both are seeded here: c1 and c2 belong to p1, c3 to p2.
  void SetUp() override {
    path_ = dir_.path() / "quillbark.db";
    auto migrated = migrate_database(path_);
    ASSERT_TRUE(migrated.has_value()) << migrated.error().message();
    auto conn = Connection::open_app(path_);
    ASSERT_TRUE(conn.has_value());
    conn_ = std::move(*conn);
    exec(
        "INSERT INTO projects (id, path, name) VALUES ('p1', '/w/p1', 'p1'), "
        "('p2', '/w/p2', 'p2');"
        "INSERT INTO conversations (id, project_id, agent_id) VALUES ('c1', 'p1', 'claude'), "
        "('c2', 'p1', 'claude'), ('c3', 'p2', 'claude');");
  }

  // ASSERT_TRUE returns from this helper alone. A failed statement marks the test as failed, but
  // the calling test carries on with its next line.
  void exec(const std::string& sql) {
    auto done = conn_.exec(sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message();
  }

  // -1 cannot be mistaken for a row count. A failed query also records a test failure, while an
  // empty optional gives -1 without one.
  std::int64_t count(const std::string& sql) {
    auto n = conn_.query_int64(sql);
    EXPECT_TRUE(n.has_value()) << sql;
    return n && *n ? **n : -1;
  }

  // `n` messages of one role in a conversation, created at `at`, `at`+1, ...
  void add_messages(std::string_view conversation, std::string_view role, int n, std::int64_t at,
                    std::string_view text = "hello") {
    // The recursive query yields 0 to n-1, and its first row comes before the limit is checked, so
    // n must be at least 1. Ids are built from conversation, role, `at` and i; a second call with
    // the same three values collides unless the earlier rows are gone. The text is pasted into the
    // SQL, so it must not contain a single quote.
    exec(fmt::format(
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {0}) "
        "INSERT INTO messages (id, conversation_id, role, agent_event_json, created_at) "
        "SELECT '{1}-{2}-{3}-' || i, '{1}', '{2}', "
        "json_object('type', 'assistantDelta', 'data', json_object('text', '{4}')), {3} + i "
        "FROM k",
        n, conversation, role, at, text));
  }

  // `n` ledger rows of one type, the newest `age_days` old; ids sort by age.
  void add_ledger(std::string_view project, std::string_view type, int n, int age_days) {
    // Row i lies n - i seconds beyond the age in days. With n = 1500 and one day, id ...-000000 is
    // a day and 1500 seconds old and ...-001499 a day and one second. The zero padding makes text
    // order equal number order.
    exec(fmt::format(
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {0}) "
        "INSERT INTO planning_ledger (id, project_id, event_type, recorded_at) "
        "SELECT '{1}-{2}-{3}-' || printf('%06d', i), '{1}', '{2}', "
        "datetime('now', '-{3} days', '-' || ({0} - i) || ' seconds') FROM k",
        n, project, type, age_days));
  }

  // Compaction is skipped by default, so tests that look at deletes do not rewrite the file as
  // well. A clock already set in env is kept.
  Result<std::int64_t> pass(bool skip_compaction = true, RetentionEnv env = {}) {
    if (!env.now_unix) env.now_unix = [] { return kNow; };
    return rt::block_on(run_db_retention(pool_, skip_compaction, std::move(env)));
  }

  std::int64_t triggers() {
    return count(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN ('messages_ai', "
        "'messages_au', 'messages_ad')");
  }

  // Members are destroyed in reverse order, so the runtime outlives the pool and the connection.
  rt::Runtime runtime_{2, 16};
  test::TempDir dir_;
  std::filesystem::path path_;
  Connection conn_;
  // This initializer runs before SetUp, while path_ is still empty, so the path is built from
  // dir_, which has to be declared above it.
  PoolHandle pool_{PoolOptions{.path = dir_.path() / "quillbark.db"}};
};

// The default age limit lies between 13 and 15 days: 4500 assistant and 2000 tool rows go, 6500 in
// all, while the three 13-day-old ones stay. The 4500 rows span only 75 minutes, so even the
// newest is well over 14 days old. The second pass finding nothing shows that the first did not
// stop after one batch.
TEST_F(Retention, OldAgentMessagesGoInBatchesAndUserMessagesStay) {
  add_messages("c1", "assistant", 4500, kNow - 15 * kDay);
  add_messages("c2", "user", 5, kNow - 40 * kDay);
  add_messages("c2", "assistant", 3, kNow - 13 * kDay);
  add_messages("c3", "tool", 2000, kNow - 20 * kDay);

  auto deleted = pass();
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(*deleted, 6500);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE role = 'user'"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE role <> 'user'"), 3);
  EXPECT_EQ(*pass(), 0);
}

TEST_F(Retention, LongConversationsKeepTheirNewestAgentMessages) {
  struct Case {
    const char* what;
    const char* settings;
    std::int64_t deleted;
    std::int64_t c1_left;
  };
  // In c1 a cap of 4 removes 5 of the 9 assistant rows and leaves 4 + 6. The case with both passes
  // off must stay last, because the checks after the loop need its 9 assistant rows.
  const Case cases[] = {
      {"cap of 4", "message_retention_days = 0, message_conversation_cap = 4", 5, 4 + 6},
      {"both passes off", "message_retention_days = 0, message_conversation_cap = 0", 0, 9 + 6},
  };
  for (const auto& c : cases) {
    // Settings persist between cases, so each case sets both columns and starts from an empty
    // table.
    exec("DELETE FROM messages");
    add_messages("c1", "assistant", 9, kNow - 100 * kDay);
    add_messages("c1", "user", 6, kNow - 200 * kDay);
    add_messages("c2", "assistant", 4, kNow - 100 * kDay);
    exec(std::string("UPDATE db_retention_config SET ") + c.settings);

    auto deleted = pass();
    ASSERT_TRUE(deleted.has_value()) << c.what << ": " << deleted.error().message();
    EXPECT_EQ(*deleted, c.deleted) << c.what;
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conversation_id = 'c1'"), c.c1_left)
        << c.what;
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE role = 'user'"), 6) << c.what;
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE conversation_id = 'c2'"), 4) << c.what;
  }
  EXPECT_EQ(count("SELECT MIN(created_at) FROM messages WHERE conversation_id = 'c1' AND role = "
                  "'assistant'"),
            kNow - 100 * kDay);
  // The age pass is still off from the last case. Rows 0 to 4 of the nine go, so the oldest one
  // left was created at offset 5.
  exec("UPDATE db_retention_config SET message_conversation_cap = 4");
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(count("SELECT MIN(created_at) FROM messages WHERE conversation_id = 'c1' AND role = "
                  "'assistant'"),
            kNow - 100 * kDay + 5)
      << "the oldest ones go";
}

// Two rules add up here. The burst cap keeps 1000 refusals per project, so p1 loses 500 of 1500
// and p2, exactly at the cap, loses none. The age limit falls between 29 and 31 days and takes the
// 2500 old card transitions, but spares decisions and phase transitions even at 400 days.
TEST_F(Retention, TheLedgerPrunesNoisyTypesByAgeAndCapsBurstsPerProject) {
  add_ledger("p1", "verification_view_refused", 1500, 1);
  add_ledger("p2", "verification_view_refused", 1000, 1);
  add_ledger("p1", "card_transition", 2500, 31);
  add_ledger("p1", "card_transition", 7, 29);
  add_ledger("p2", "decision", 20, 400);
  add_ledger("p2", "phase_transition", 3, 400);

  auto deleted = pass();
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(*deleted, 500 + 2500);
  auto left = [&](std::string_view project, std::string_view type) {
    return count(fmt::format(
        "SELECT COUNT(*) FROM planning_ledger WHERE project_id = '{}' AND event_type = '{}'",
        project, type));
  };
  EXPECT_EQ(left("p1", "verification_view_refused"), 1000);
  // Ids sort by age, so this range covers exactly the 500 oldest rows. It proves which rows went,
  // where the count above proves only how many.
  EXPECT_EQ(count("SELECT COUNT(*) FROM planning_ledger WHERE "
                  "id < 'p1-verification_view_refused-1-000500' AND "
                  "id >= 'p1-verification_view_refused-1-000000'"),
            0)
      << "the oldest 500 went";
  EXPECT_EQ(left("p2", "verification_view_refused"), 1000);
  EXPECT_EQ(left("p1", "card_transition"), 7);
  EXPECT_EQ(left("p2", "decision"), 20);
  EXPECT_EQ(left("p2", "phase_transition"), 3);

  // The first pass left no burst over the cap, so a result of 0 here speaks for the age rule
  // alone.
  exec("UPDATE db_retention_config SET planning_ledger_retention_days = 0");
  add_ledger("p1", "stall", 5, 90);
  ASSERT_EQ(*pass(), 0);
  EXPECT_EQ(left("p1", "stall"), 5) << "the age pass is off";
}

// Search is off by default in a migrated database, although the migrations install the triggers;
// the first pass brings the two into line. The messages are dated kNow, so that pass deletes none
// of them.
TEST_F(Retention, SearchOffDropsTheTriggersAndKeepsTheIndexRows) {
  add_messages("c1", "assistant", 3, kNow, "lanternfish");
  ASSERT_EQ(triggers(), 3);
  ASSERT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'lanternfish'"), 3);

  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(triggers(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'lanternfish'"), 3);
  // With the insert trigger gone this row is not indexed, and the count stays at 3.
  add_messages("c1", "assistant", 1, kNow + 10, "lanternfish");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'lanternfish'"), 3);
}

TEST_F(Retention, SearchOnRestoresTheSchemaTriggersAndRefillsTheIndex) {
  // Keeps the trigger texts as the migrations wrote them, for comparison after the rebuild. In
  // LIKE the underscore matches any one character, so the pattern finds messages_ad, messages_ai
  // and messages_au. The lambda ends the statement before the test alters the schema.
  const std::string original = [&] {
    std::string all;
    auto stmt = conn_.prepare(
        "SELECT group_concat(sql, '|') FROM (SELECT sql FROM sqlite_master WHERE type = "
        "'trigger' AND name LIKE 'messages_a_' ORDER BY name)");
    if (stmt && stmt->step().value_or(false)) all = stmt->column_text(0);
    return all;
  }();
  ASSERT_FALSE(original.empty());
  add_messages("c1", "assistant", 2, kNow, "lanternfish");
  // Leaves just the insert trigger, so the index goes wrong in a known way: 2 + 4 entries, of
  // which the two for c1 outlive their messages. A refill that only added rows would not get down
  // to 4.
  exec(
      "DROP TRIGGER messages_au; DROP TRIGGER messages_ad;"
      "UPDATE db_retention_config SET message_fts_enabled = 1");
  add_messages("c2", "assistant", 4, kNow, "lanternfish");    // indexed by messages_ai
  exec("DELETE FROM messages WHERE conversation_id = 'c1'");  // left behind in the index
  ASSERT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'lanternfish'"), 6);

  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(triggers(), 3);
  auto again = conn_.prepare(
      "SELECT group_concat(sql, '|') FROM (SELECT sql FROM sqlite_master WHERE type = "
      "'trigger' AND name LIKE 'messages_a_' ORDER BY name)");
  ASSERT_TRUE(again && again->step().value_or(false));
  EXPECT_EQ(again->column_text(0), original);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'lanternfish'"), 4);

  exec("DELETE FROM messages WHERE id = 'c2-assistant-" + std::to_string(kNow) + "-0'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'lanternfish'"), 3)
      << "the delete trigger is back";
}

// A direct rebuild ignores the setting, which is still 0 afterwards. When the search table does
// not exist, the rebuild succeeds without creating triggers, and a pass with search on still
// deletes old messages.
TEST_F(Retention, RebuildWorksWhateverTheSettingAndWithoutTheSearchTable) {
  add_messages("c1", "assistant", 2, kNow, "lanternfish");
  exec("DROP TRIGGER messages_ai; DELETE FROM messages_fts");
  auto rebuilt = rt::block_on(ensure_messages_fts(pool_));
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
  EXPECT_EQ(triggers(), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'lanternfish'"), 2);
  EXPECT_EQ(count("SELECT message_fts_enabled FROM db_retention_config"), 0);

  // The triggers belong to messages, so dropping messages_fts would leave them in place and the
  // next insert into messages would fail.
  exec(
      "DROP TRIGGER messages_ai; DROP TRIGGER messages_au; DROP TRIGGER messages_ad;"
      "DROP TABLE messages_fts; UPDATE db_retention_config SET message_fts_enabled = 1");
  EXPECT_TRUE(rt::block_on(ensure_messages_fts(pool_)).has_value());
  EXPECT_EQ(triggers(), 0);
  add_messages("c1", "assistant", 1, kNow - 30 * kDay);
  auto deleted = pass();
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(*deleted, 1) << "the pass goes on without the search table";
}

// Foreign keys are switched off because dropping a table with them on first deletes its rows,
// which would take the messages along by cascade. The failed fill must undo the clearing as well:
// without a rollback the count at the end would not be 2.
TEST_F(Retention, AFailedRebuildLeavesTheIndexAsItWas) {
  add_messages("c1", "assistant", 2, kNow, "lanternfish");
  // The fill reads the conversations; without them it fails after the triggers
  // were replaced and the old rows cleared.
  exec("PRAGMA foreign_keys = OFF; DROP TABLE conversations");
  auto rebuilt = rt::block_on(ensure_messages_fts(pool_));
  ASSERT_FALSE(rebuilt.has_value());
  EXPECT_TRUE(rebuilt.error().message().starts_with("backfill messages_fts: "))
      << rebuilt.error().message();
  EXPECT_EQ(triggers(), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'lanternfish'"), 2);
}

TEST_F(Retention, RebuildsAndPassesFromManyConnectionsAtOnceAllSucceed) {
  add_messages("c1", "assistant", 20, kNow, "lanternfish");
  // With search off, a pass drops the triggers, and the final count of three would depend on which
  // call came last.
  exec("UPDATE db_retention_config SET message_fts_enabled = 1");
  constexpr int kWriters = 4;
  constexpr int kCallsEach = 8;
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // A pool of its own: separate connections racing on the file's locks.
      // The rebuild's turn-taking lock is process-wide, so these pools model
      // other users of this process, not other processes.
      PoolHandle pool{PoolOptions{.path = path_}};
      for (int i = 0; i < kCallsEach; ++i) {
        Result<void> outcome{};
        // Each thread alternates between the two calls and neighbouring threads start on different
        // ones, so rebuilds and passes overlap.
        if ((w + i) % 2 == 0) {
          outcome = rt::block_on(ensure_messages_fts(pool));
        } else {
          auto pass = rt::block_on(
              run_db_retention(pool, true, RetentionEnv{.now_unix = [] { return kNow; }}));
          if (!pass) outcome = std::unexpected(pass.error());
        }
        if (!outcome) {
          std::lock_guard lock(mutex);
          // The context names SQLite's extended result code (5 busy, 517
          // busy snapshot, 6 locked...), which says which lock was lost.
          failures.push_back(outcome.error().message() + " [" + outcome.error().context() + "]");
        }
      }
      pool.close_blocking();
    });
  }
  for (auto& t : writers) t.join();
  // The streamed text is evaluated only if the check fails, so front() is not called on an empty
  // vector. The joins above make it fine to read failures without the mutex.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  EXPECT_EQ(triggers(), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'lanternfish'"), 20);
}

// The bound is inclusive: 2560 free pages call for compaction, 2559 do not.
TEST_F(Retention, CompactsOnlyAboveTheFreePageBoundAndWhenAllowed) {
  EXPECT_FALSE(needs_compaction(2559));
  EXPECT_TRUE(needs_compaction(2560));

  // Filling and dropping a table moves its pages to the freelist. The assertion on free_pages
  // confirms that 3000 blobs are enough to pass the bound.
  exec(
      "CREATE TABLE ballast (b BLOB);"
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < 3000) "
      "INSERT INTO ballast SELECT randomblob(4000) FROM k; DROP TABLE ballast;");
  const auto free_pages = count("PRAGMA freelist_count");
  ASSERT_GT(free_pages, 2559);

  ASSERT_TRUE(pass(/*skip_compaction=*/true).has_value());
  EXPECT_GE(count("PRAGMA freelist_count"), free_pages);
  ASSERT_TRUE(pass(/*skip_compaction=*/false).has_value());
  EXPECT_EQ(count("PRAGMA freelist_count"), 0);

  // Now the freelist is not empty but well below the bound, so it must survive a pass that is
  // allowed to compact.
  exec(
      "CREATE TABLE ballast (b BLOB);"
      "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < 100) "
      "INSERT INTO ballast SELECT randomblob(4000) FROM k; DROP TABLE ballast;");
  const auto few = count("PRAGMA freelist_count");
  ASSERT_GT(few, 0);
  ASSERT_TRUE(pass(false).has_value());
  EXPECT_GE(count("PRAGMA freelist_count"), few);
}

// Adds a second connection that holds the write lock and a pool that does not wait for it, so the
// deletes of a pass meet a busy database at once.
class RetentionBusy : public Retention {
 protected:
  void SetUp() override {
    Retention::SetUp();
    // Without the search table no step before the deletes writes.
    exec(
        "DROP TRIGGER messages_ai; DROP TRIGGER messages_au; DROP TRIGGER messages_ad;"
        "DROP TABLE messages_fts;");
    add_messages("c1", "assistant", 3, kNow - 30 * kDay);
    auto blocker = Connection::open_app(path_);
    ASSERT_TRUE(blocker.has_value());
    blocker_ = std::move(*blocker);
    // The lock is held from here until a test commits or rolls back, so the messages have to be
    // added before it.
    ASSERT_TRUE(blocker_.exec("BEGIN IMMEDIATE").has_value());
  }

  // A zero timeout makes SQLite report busy immediately; otherwise each attempt would first wait
  // inside the engine.
  PoolHandle impatient_{PoolOptions{.path = dir_.path() / "quillbark.db",
                                    .connection = {.busy_timeout = std::chrono::milliseconds(0)}}};
  Connection blocker_;
};

TEST_F(RetentionBusy, ABusyBatchIsRetriedFourTimesWithGrowingPauses) {
  std::vector<std::int64_t> pauses;
  RetentionEnv env{.now_unix = [] { return kNow; },
                   .sleep = [&](std::chrono::milliseconds d) -> rt::Task<void> {
                     pauses.push_back(d.count());
                     // Releasing the lock during the fourth pause lets the fifth attempt succeed.
                     // The sleep only records its length, so the test does not wait the 1.5
                     // seconds the pauses add up to.
                     if (pauses.size() == 4) (void)blocker_.exec("COMMIT");
                     co_return;
                   }};
  auto deleted = rt::block_on(run_db_retention(impatient_, true, env));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(*deleted, 3);
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{100, 200, 400, 800}));
}

// The blocker keeps its lock throughout: five attempts with four pauses between them, then the
// error is returned.
TEST_F(RetentionBusy, AFifthBusyFailureEndsThePassWithItsPrefix) {
  int pauses = 0;
  RetentionEnv env{.now_unix = [] { return kNow; },
                   .sleep = [&](std::chrono::milliseconds) -> rt::Task<void> {
                     ++pauses;
                     co_return;
                   }};
  auto deleted = rt::block_on(run_db_retention(impatient_, true, env));
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(deleted.error().message().starts_with("retention batched delete: "))
      << deleted.error().message();
  // Busy and locked are read from the engine's code, the extended forms too;
  // a sentence that merely mentions a lock is not the engine's answer.
  EXPECT_TRUE(is_db_busy(Error(ErrorKind::Conflict, "database is locked").with_sqlite_code(5)));
  // An extended code carries the primary one in its low byte: 262 is 256 + 6, and 6 is locked.
  EXPECT_TRUE(is_db_busy(Error(ErrorKind::Conflict, "table is locked").with_sqlite_code(262)));
  EXPECT_FALSE(is_db_busy(Error(ErrorKind::Io, "disk I/O error").with_sqlite_code(10)));
  EXPECT_FALSE(is_db_busy(Error(ErrorKind::Timeout, std::string(kPoolTimeoutText))));
  EXPECT_EQ(pauses, 4);
  (void)blocker_.exec("ROLLBACK");
}

TEST_F(Retention, TheSweeperPassesAtOnceThenHourlyAndOutlivesFailures) {
  auto clock = std::make_shared<rt::ManualClock>();
  std::mutex mutex;
  std::vector<std::optional<std::int64_t>> outcomes;  // none: the pass failed
  auto seen = [&] {
    std::lock_guard lock(mutex);
    return outcomes.size();
  };
  add_messages("c1", "assistant", 2, kNow - 30 * kDay);
  RetentionSweeperOptions options{
      .clock = clock,
      .skip_compaction = [] { return true; },
      .env = {.now_unix = [] { return kNow; }},
      .observer =
          [&](const Result<std::int64_t>& r) {
            std::lock_guard lock(mutex);
            outcomes.push_back(r ? std::optional(*r) : std::nullopt);
          },
  };
  rt::spawn_detached("retention sweep under test", retention_sweeper(pool_, std::move(options)));

  // Waiting for the sleeper too matters: if the clock moved between the observer call and the
  // sleep, the hour could be counted from the later time.
  ASSERT_TRUE(test::eventually([&] { return seen() == 1 && clock->sleepers() == 1; }));
  // These reuse the ids of the first two messages, which works because the first pass has deleted
  // them.
  add_messages("c1", "assistant", 3, kNow - 30 * kDay);
  clock->advance(59min);
  // Waits until the sleeper has looked at the new time and gone on sleeping. Without this, a count
  // still at 1 might only mean that it had not woken yet.
  ASSERT_TRUE(test::eventually([&] { return clock->last_look() == clock->now(); }));
  EXPECT_EQ(clock->sleepers(), 1);
  EXPECT_EQ(seen(), 1u);
  clock->advance(1min);
  ASSERT_TRUE(test::eventually([&] { return seen() == 2 && clock->sleepers() == 1; }));

  // Passes on a closed pool fail. Two failures in a row show that the loop goes on after an error.
  rt::block_on(pool_.close());
  clock->advance(1h);
  ASSERT_TRUE(test::eventually([&] { return seen() == 3 && clock->sleepers() == 1; }));
  clock->advance(1h);
  ASSERT_TRUE(test::eventually([&] { return seen() == 4; }));
  // The detached sweeper's observer refers to mutex and outcomes on this stack, so the runtime has
  // to stop before they go out of scope.
  runtime_.stop_and_join();
  std::lock_guard lock(mutex);
  EXPECT_EQ(outcomes, (std::vector<std::optional<std::int64_t>>{2, 3, std::nullopt, std::nullopt}));
}

// The second round starts a sweeper again in the same process, which shows that the limit is tied
// to the runtime and not to the process.
TEST(RetentionSweeperStart, EachRuntimeGetsOneSweeper) {
  test::TempDir dir;
  const auto path = dir.path() / "quillbark.db";
  ASSERT_TRUE(migrate_database(path).has_value());
  for (int round = 0; round < 2; ++round) {
    rt::Runtime runtime(1, 4);
    PoolHandle pool(PoolOptions{.path = path});
    auto clock = std::make_shared<rt::ManualClock>();
    EXPECT_TRUE(start_retention_sweeper(pool, clock)) << "round " << round;
    EXPECT_FALSE(start_retention_sweeper(pool, clock)) << "round " << round;
    ASSERT_TRUE(test::eventually([&] { return clock->sleepers() == 1; }));
    runtime.stop_and_join();
  }
}

// The probe is process-wide, so the first check needs a process in which none has been registered
// yet.
TEST(RetentionCompactionFlag, CompactionWaitsUntilPipelinesCanBeAskedAndAreIdle) {
  EXPECT_TRUE(retention_skips_compaction()) << "nobody can vouch yet";
  // Static because the probe stays registered after this test returns and still reads the flag.
  static std::atomic<bool> busy{true};
  ASSERT_TRUE(register_pipeline_activity_probe([] { return busy.load(); }));
  EXPECT_TRUE(retention_skips_compaction());
  busy = false;
  EXPECT_FALSE(retention_skips_compaction());
  // A second probe is refused and the first stays in force; had this one replaced it, the next
  // check would see compaction skipped.
  EXPECT_FALSE(register_pipeline_activity_probe([] { return true; }));
  EXPECT_FALSE(retention_skips_compaction());
}

}  // namespace
}  // namespace qb::db
