/*
 * Calls the Night Mode commands by name with JSON arguments and checks their answers against the
 * rows in the database. The commands find the database through the pool registry in the shell's
 * managed state, so emptying that registry is how the tests take it away. A test sets rows with
 * exec, makes its call and reads the result back with row; errors, like results, come back as JSON
 * text. The later tests call the functions beneath the commands directly: the log writer, the
 * reader of the mode and the rule for deciding without asking.
 */
#include "agents/usage/night_mode_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/areas.h"
#include "core/command/table.h"
#include "db/migrate.h"
#include "db/night_mode.h"
#include "db/pool_registry.h"
#include "support/command_call.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/json/parse.h"
#include "util/rt/runtime.h"

namespace qb::usage {
namespace {

// Night Mode switched, read and logged through the real command table on a
// real migrated database reached through the application's pool registry.
class NightModeCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::migrate_database(dir_ / "quillbark.db"));
    exec(
        "INSERT INTO projects (id, name, path) VALUES ('p1', 'One', '/one'), ('p2', 'Two', "
        "'/two')");
    registry_->install(db::kAppDbKey, pool_);
    ASSERT_TRUE(shell_->managed.put(registry_));
    commands::register_usage_commands(table_);
    // Problems met while registering are collected in the table, so they have to be asked for
    // here. The message is built only when the check fails, which is why front() is not called on
    // an empty list.
    ASSERT_TRUE(table_.problems().empty()) << table_.problems().front();
  }

  // An ASSERT in a helper leaves only the helper: the test is marked as failed but carries on with
  // its next line.
  void exec(const std::string& sql) {
    ASSERT_TRUE(pool_.run_sync([&](db::Connection& c) { return c.exec(sql); })) << sql;
  }
  // Gives the first row as text with its columns joined by a bar, for example "autonomous|1|1".
  // NULL columns, a missing row and a failed query each have a text of their own, so a comparison
  // shows which it was.
  std::string row(const std::string& sql) {
    auto text = pool_.run_sync([&](db::Connection& c) -> Result<std::string> {
      ASSIGN_OR_RETURN(db::Statement s, c.prepare(sql));
      ASSIGN_OR_RETURN(bool found, s.step());
      if (!found) return std::string("<none>");
      std::string out;
      for (int i = 0; i < s.column_count(); ++i)
        out += (i ? "|" : "") + (s.column_is_null(i) ? std::string("NULL") : s.column_text(i));
      return out;
    });
    return text.value_or("<error>");
  }
  test::Answer call(const std::string& name, std::string_view args) {
    return test::call_command(table_, shell_, name, args);
  }
  bool night(const std::string& project) {
    // An aliasing pointer: it points at the managed state inside the shell but shares ownership of
    // the whole shell, which therefore lives as long as the pointer does.
    std::shared_ptr<const ManagedState> app(shell_, &shell_->managed);
    return rt::block_on(db::read_night_mode(app, project));
  }

  test::TempDir dir_;
  rt::Runtime runtime_{2};
  db::PoolHandle pool_{db::PoolOptions{.path = dir_ / "quillbark.db", .max_connections = 4}};
  std::shared_ptr<db::PoolRegistry> registry_ = std::make_shared<db::PoolRegistry>();
  std::shared_ptr<test::TestShell> shell_ = std::make_shared<test::TestShell>();
  cmd::CommandTable table_;
};

TEST_F(NightModeCommandsTest, SwitchingLogsOnlyRealChangesAndOnlyAutonomousWithTheFlagIsOn) {
  struct Case {
    const char* name;
    const char* level;
    int flag;
    bool enable;
    const char* level_after;
    int flag_after;
    const char* row_kind;  // nullptr: no night-log row, no trace
  };
  // The mode counts as on only when the level is autonomous and the flag is 1. So enabling with
  // the flag already set under balanced is a real change and logged as "started", while disabling
  // there only clears a flag without effect and logs nothing. Disabling leaves the level as it is,
  // even at autonomous.
  const std::vector<Case> cases = {
      {"careful, enable", "careful", 0, true, "autonomous", 1, "started"},
      {"already on, enable", "autonomous", 1, true, "autonomous", 1, nullptr},
      {"on, disable", "autonomous", 1, false, "autonomous", 0, "ended"},
      {"already off, disable", "autonomous", 0, false, "autonomous", 0, nullptr},
      {"flag under balanced, enable", "balanced", 1, true, "autonomous", 1, "started"},
      {"flag under balanced, disable", "balanced", 1, false, "balanced", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied for each case, so the log holds at most the one row this case wrote.
    exec("DELETE FROM project_state; DELETE FROM night_log");
    exec(fmt::format(
        "INSERT INTO project_state (project_id, permission_level, night_mode, updated_at) VALUES "
        "('p1', '{}', {}, '2000-01-01 00:00:00')",
        c.level, c.flag));
    EXPECT_EQ(night("p1"), std::string_view(c.level) == "autonomous" && c.flag == 1);
    test::LogCapture log;
    auto a = call("night_mode_set",
                  fmt::format(R"({{"projectId":"p1","enabled":{}}})", c.enable ? "true" : "false"));
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, "null");
    // The third column is 1 when updated_at has moved on from its old date. It is expected in each
    // case, so the state row is written even when nothing is logged.
    EXPECT_EQ(row("SELECT permission_level, night_mode, updated_at != '2000-01-01 00:00:00' FROM "
                  "project_state"),
              fmt::format("{}|{}|1", c.level_after, c.flag_after));
    EXPECT_EQ(night("p1"), c.flag_after == 1);
    // group_concat over no rows yields NULL, which row prints as "NULL"; that is the expected text
    // when no entry was written.
    EXPECT_EQ(row("SELECT group_concat(kind || '/' || subject || '/' || ifnull(detail, 'NULL')) "
                  "FROM night_log WHERE project_id = 'p1' AND at > 0"),
              c.row_kind ? fmt::format("{}/Night Mode/NULL", c.row_kind) : "NULL");
    const std::string text = log.text();
    EXPECT_EQ(test::LogCapture::count(text, "night-mode-changed"), c.row_kind ? 1u : 0u);
    if (c.row_kind) {
      EXPECT_NE(text.find(fmt::format(R"("enabled":{})", c.enable ? "true" : "false")),
                std::string::npos)
          << text;
    }
  }

  exec("DELETE FROM project_state; DELETE FROM night_log");
  // p2 is a known project but has no project_state row. The command answers without an error, yet
  // creates no such row and logs nothing, so the mode stays off.
  EXPECT_EQ(call("night_mode_set", R"({"projectId":"p2","enabled":true})").json, "null");
  EXPECT_EQ(row("SELECT count(*) FROM project_state"), "0");
  EXPECT_EQ(row("SELECT count(*) FROM night_log"), "0");
  EXPECT_FALSE(night("p2"));
}

TEST_F(NightModeCommandsTest, TheLogReadsNewestFirstWithinItsLimits) {
  // Fills ids 1 to 600, with times that rise along with the ids. The three rows inserted next get
  // 601 to 603, which is where the id 602 expected further down comes from.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
      "INSERT INTO night_log (project_id, at, kind, subject, detail) "
      "SELECT 'p1', i, 'parked', 'tool' || i, NULL FROM n");
  exec(
      "INSERT INTO night_log (project_id, at, kind, subject, detail) VALUES "
      "('p1', 9000, 'decided', 'first', 'yes'), ('p1', 9000, 'decided', 'second', NULL), "
      "('p2', 9999, 'parked', 'elsewhere', NULL)");
  auto read = [&](std::string_view limit) {
    auto a = call("night_log_read", fmt::format(R"({{"projectId":"p1"{}}})", limit));
    EXPECT_TRUE(a.ok) << a.json;
    return json::parse(a.json).value().as_array();
  };
  // A missing or null limit means 200, and other values are brought into the range 1 to 500. p1
  // has 602 rows, enough for the upper bound to show.
  const struct {
    const char* limit;
    std::size_t rows;
  } limits[] = {{"", 200}, {R"(,"limit":null)", 200}, {R"(,"limit":0)", 1},
                {R"(,"limit":-5)", 1}, {R"(,"limit":10000)", 500}, {R"(,"limit":3)", 3}};
  for (const auto& l : limits) EXPECT_EQ(read(l.limit).size(), l.rows) << l.limit;

  // "first" and "second" share the time 9000, so the higher id comes first. The row at 9999 is
  // newer but belongs to p2 and must not appear.
  EXPECT_EQ(call("night_log_read", R"({"projectId":"p1","limit":1})").json,
            R"([{"id":602,"projectId":"p1","at":9000,"kind":"decided","subject":"second",)"
            R"("detail":null}])");
  auto top = read(R"(,"limit":3)");
  EXPECT_EQ(top[1].as_object().at("detail").as_string(), "yes");
  EXPECT_EQ(top[2].as_object().at("subject").as_string(), "tool600");

  exec("DROP TABLE night_log");
  auto broken = call("night_log_read", R"({"projectId":"p1"})");
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(broken.json, R"("SELECT night_log: no such table: night_log")");
}

TEST_F(NightModeCommandsTest, DismissRemovesOnlyTheProjectsParkedRows) {
  // Only rows 1 and 4 are both parked and of p1. The others each miss one condition: 2 and 5 by
  // their kind, 3 by its project.
  exec(
      "INSERT INTO night_log (id, project_id, at, kind, subject) VALUES "
      "(1, 'p1', 1, 'parked', 'a'), (2, 'p1', 2, 'decided', 'b'), (3, 'p2', 3, 'parked', 'c'), "
      "(4, 'p1', 4, 'parked', 'd'), (5, 'p1', 5, 'started', 'Night Mode')");
  auto dismiss = [&](const std::string& ids) {
    return call("night_log_dismiss", fmt::format(R"({{"projectId":"p1","ids":{}}})", ids));
  };
  EXPECT_EQ(dismiss("[]").json, "0");
  EXPECT_EQ(dismiss("[2,3,5,77]").json, "0");
  // The answer counts rows removed, not ids sent: three ids with one repeated give 2.
  EXPECT_EQ(dismiss("[1,1,4]").json, "2");
  EXPECT_EQ(row("SELECT group_concat(id) FROM (SELECT id FROM night_log ORDER BY id)"), "2,3,5");

  exec("INSERT INTO night_log (id, project_id, at, kind, subject) VALUES (6, 'p1', 6, 'parked', 'e')");
  // One real id and 499 times the unused id 1000 make exactly 500, which is still accepted.
  // Repeated ids count towards the limit.
  std::string many = "[6";
  for (int i = 0; i < 499; ++i) many += ",1000";
  EXPECT_EQ(dismiss(many + "]").json, "1");
  exec("INSERT INTO night_log (id, project_id, at, kind, subject) VALUES (7, 'p1', 7, 'parked', 'f')");
  // Puts 7 in place of the leading 6 and adds one more id, which makes 501. The call is refused as
  // a whole, so row 7 stays although it stands first in the list.
  auto refused = dismiss(many.replace(1, 1, "7") + ",1000]");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, R"("night log: dismiss accepts at most 500 ids, got 501")");
  EXPECT_EQ(row("SELECT count(*) FROM night_log WHERE id = 7"), "1");

  EXPECT_FALSE(dismiss(R"(["7"])").ok);
  // The registry itself stays in the managed state, so what fails from here on is the lookup of
  // the pool.
  registry_->pools.clear();
  EXPECT_EQ(dismiss("[7]").json, R"("quillbark.db connection not initialized")");
  EXPECT_EQ(call("night_mode_set", R"({"projectId":"p1","enabled":true})").json,
            R"("quillbark.db connection not initialized")");
}

TEST_F(NightModeCommandsTest, TheOneWriterCutsItsTextsAndNeverFailsItsCaller) {
  std::shared_ptr<const ManagedState> app(shell_, &shell_->managed);
  // The text changes letter at the 200th character, so the stored subject shows exactly where it
  // was cut: 200 times s and no x. The detail of 500 characters is kept in full.
  const std::string subject = std::string(200, 's') + std::string(50, 'x');
  test::LogCapture log;
  rt::block_on(db::night_log_write(app, "p1", "parked", subject, std::string(500, 'd')));
  rt::block_on(db::night_log_write(app, "p1", "decided", "q", std::nullopt));
  // "paused" is not a kind the log accepts. No row is written, and the caller learns of it only
  // from the trace, as the call returns normally.
  rt::block_on(db::night_log_write(app, "p1", "paused", "x", std::nullopt));
  EXPECT_EQ(row("SELECT group_concat(kind || ':' || subject || ':' || length(subject) || ':' || "
                "ifnull(length(detail), 'NULL') || ':' || (at > 1700000000000), ' ') FROM "
                "night_log ORDER BY id"),
            "parked:" + std::string(200, 's') + ":200:500:1 decided:q:1:NULL:1");

  registry_->pools.clear();
  rt::block_on(db::night_log_write(app, "p1", "parked", "no pool", std::nullopt));
  std::shared_ptr<const ManagedState> bare = std::make_shared<ManagedState>();
  rt::block_on(db::night_log_write(bare, "p1", "parked", "no registry", std::nullopt));
  // Without a registry, or with an empty one, the mode reads as off, and neither case leaves a
  // "night mode read failed" line.
  EXPECT_FALSE(rt::block_on(db::read_night_mode(bare, "p1")));
  EXPECT_FALSE(rt::block_on(db::read_night_mode(app, "p1")));

  const std::string text = log.text();
  EXPECT_EQ(test::LogCapture::count(text, "night log write failed"), 2u) << text;
  EXPECT_NE(text.find("night log: unknown kind 'paused'"), std::string::npos) << text;
  EXPECT_NE(text.find("quillbark.db connection not initialized"), std::string::npos) << text;
  EXPECT_EQ(text.find("night mode read failed"), std::string::npos) << text;
}

// Classes 0 and 3 pass and 4 does not, which marks the upper bound. Night Mode turns even class 0
// into a refusal, and the level must match in its exact spelling, so "Autonomous" is refused.
TEST(AutonomousAutoDecision, NeverAtNightAndOnlyForTheLowClassesOfTheAutonomousLevel) {
  const struct {
    int request_class;
    const char* level;
    bool night;
    bool allowed;
  } cases[] = {
      {0, "autonomous", false, true},  {3, "autonomous", false, true},
      {4, "autonomous", false, false}, {0, "autonomous", true, false},
      {3, "autonomous", true, false},  {0, "balanced", false, false},
      {0, "careful", false, false},    {0, "Autonomous", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(db::autonomous_auto_decision_allowed(c.request_class, c.level, c.night), c.allowed)
        << c.request_class << " " << c.level << " " << c.night;
}

}  // namespace
}  // namespace qb::usage
