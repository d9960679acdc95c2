/*
 * Runs SQL given as text through execute_restricted and select_restricted and checks what a policy
 * lets through on a fully migrated database. Values come in as a JSON array and rows go back as
 * JSON objects keyed by column name. Statements outside the policy must fail with a fixed text and
 * change nothing. The checks then use the same connection directly, so they also show that the
 * restriction ends with the call.
 */
#include "db/restricted_sql.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>

#include "db/migrate.h"
#include "support/temp_dir.h"

namespace qb::db {
namespace {

namespace json = boost::json;

// The real schema, with one project whose chat the statements reach.
class RestrictedSqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(migrate_database(dir_ / "quillbark.db"));
    // The file must be migrated before it is opened here. conn_ is declared after dir_, so it
    // closes before the folder is removed.
    conn_ = *Connection::open_app(dir_ / "quillbark.db");
    ASSERT_TRUE(conn_.exec(
        "INSERT INTO projects (id, path, name) VALUES ('p1', '/games/p1', 'P1');"
        "INSERT INTO conversations (id, project_id, agent_id) VALUES ('c1', 'p1', 'claude')"));
  }

  // A query without a value gives -1, which no expected count here can match.
  std::int64_t count(std::string_view sql) { return conn_.query_int64(sql)->value_or(-1); }

  test::TempDir dir_;
  Connection conn_;
  // The prefix also covers the tables that SQLite's full-text index keeps under names starting
  // with its own. A key column opens just that column: projects.id can be read for a foreign key
  // check, while projects.path stays refused.
  RestrictedSqlPolicy policy_{.tables = {"conversations", "messages", "agent_sessions"},
                              .table_prefixes = {"messages_fts"},
                              .key_columns = {{"projects", "id"},
                                              {"applied_diffs", "conversation_id"},
                                              {"applied_diffs", "message_id"}}};
};

TEST_F(RestrictedSqlTest, WritesAndReadsTheChatTablesWithBoundValuesAndFeedsTheSearchIndex) {
  // The two raw strings join into one JSON text. The fourth value is a string that itself contains
  // JSON, not an object, and the last one binds NULL.
  const auto values =
      json::parse(R"(["m1", "c1", "user", "{\"type\":\"userMessage\",\"data\":{\"text\":)"
                  R"(\"the src/lib/foo.ts café\"}}", null])")
          .as_array();
  auto inserted = execute_restricted(
      conn_,
      "INSERT INTO messages (id, conversation_id, role, agent_event_json, agent_id) "
      "VALUES (?, ?, ?, ?, ?)",
      values, policy_);
  ASSERT_TRUE(inserted) << inserted.error().message();
  // The row that the trigger adds to the search index is not counted, so one insert reports 1.
  EXPECT_EQ(inserted->rows_affected, 1);
  EXPECT_GT(inserted->last_insert_id, 0);
  // The migration's trigger indexed it, inside the same statement.
  EXPECT_EQ(
      count("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH '\"src/lib/foo.ts\"'"), 1);
  // The stored word has an accent and the search word has none, so the index must fold accents.
  EXPECT_EQ(count("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'cafe'"), 1);

  auto rows = select_restricted(
      conn_,
      "SELECT id, role, created_at > 0 AS stamped, NULL AS empty, 1.5 AS half FROM messages "
      "WHERE conversation_id = ?",
      json::parse(R"(["c1"])").as_array(), policy_);
  ASSERT_TRUE(rows) << rows.error().message();
  // A comparison comes back as the integer 1, not as true, while NULL and 1.5 keep their JSON
  // kinds.
  EXPECT_EQ(json::value(*rows),
            json::parse(R"([{"id":"m1","role":"user","stamped":1,"empty":null,"half":1.5}])"));

  // Booleans, whole numbers and objects are bound as SQLite keeps them.
  auto updated = execute_restricted(
      conn_, "UPDATE conversations SET archived_at = ?, cli_session_ids = ? WHERE id = ? AND ?",
      json::parse(R"([7, {"claude":"s-1"}, "c1", true])").as_array(), policy_);
  ASSERT_TRUE(updated) << updated.error().message();
  // The last placeholder stands alone as a condition: true is bound as 1, so the row with id c1
  // still matches. Bound as 0 or NULL it would leave no row to update.
  EXPECT_EQ(updated->rows_affected, 1);
  // Finds the row by the exact text, so the object must have been stored as compact JSON without
  // spaces.
  EXPECT_EQ(
      count("SELECT archived_at FROM conversations WHERE cli_session_ids = '{\"claude\":\"s-1\"}'"),
      7);

  // A new conversation is checked against its project's key.
  EXPECT_TRUE(execute_restricted(
      conn_, "INSERT INTO conversations (id, project_id, agent_id) VALUES ('c2', 'p1', 'codex')",
      {}, policy_));
  auto orphan = execute_restricted(
      conn_, "INSERT INTO conversations (id, project_id, agent_id) VALUES ('c3', 'nope', 'codex')",
      {}, policy_);
  ASSERT_FALSE(orphan);
  // This refusal comes from SQLite's key check and not from the policy, so only the telling part
  // of its text is looked for.
  EXPECT_NE(orphan.error().message().find("FOREIGN KEY"), std::string::npos);
}

TEST_F(RestrictedSqlTest, RefusesWhatReachesBeyondTheChatTablesAndChangesNothing) {
  const std::string beyond =
      "The statement reaches beyond the chat's tables, or changes the schema, a setting or a "
      "transaction. Nothing was run.";
  // `values` is JSON text, and `error` must be the same from both functions.
  struct Case {
    const char* sql;
    const char* values;
    std::string error;
  };
  // The cases share one database without a reset, which works because none of them may change
  // anything. Comments before VACUUM show that looking at the first characters is not enough, and
  // a harmless first statement does not excuse a second one. The last two cases cover too few and
  // too many values: two placeholders with one value, then none with one.
  const Case cases[] = {
      {"SELECT path FROM projects", "[]", beyond},
      {"SELECT pre_image FROM applied_diffs", "[]", beyond},
      // Deleting a chat would reach the undo records that point at it.
      {"DELETE FROM conversations", "[]", beyond},
      {"DELETE FROM messages", "[]", beyond},
      {"DELETE FROM projects", "[]", beyond},
      {"SELECT m.id FROM messages m JOIN projects p ON p.path = '/games/p1'", "[]", beyond},
      {"PRAGMA data_version = 3", "[]", beyond},
      {"SELECT name FROM sqlite_master", "[]", beyond},
      {"PRAGMA foreign_keys = OFF", "[]", beyond},
      {"PRAGMA journal_mode", "[]", beyond},
      {"ATTACH DATABASE '/tmp/other.db' AS other", "[]", beyond},
      {"BEGIN", "[]", beyond},
      {"SAVEPOINT s", "[]", beyond},
      {"CREATE TABLE mine (x)", "[]", beyond},
      {"DROP TRIGGER messages_ai", "[]", beyond},
      {"CREATE TEMP TRIGGER t AFTER INSERT ON messages BEGIN DELETE FROM projects; END", "[]",
       beyond},
      // Reaching another table inside a common table expression, a subquery,
      // a RETURNING clause or a table-valued pragma.
      {"WITH p AS (SELECT path FROM projects) SELECT * FROM p", "[]", beyond},
      {"UPDATE messages SET content = (SELECT path FROM projects)", "[]", beyond},
      {"INSERT INTO messages (id, conversation_id, role) VALUES ('m9', 'c1', 'user') "
       "RETURNING (SELECT path FROM projects)",
       "[]", beyond},
      {"SELECT * FROM pragma_table_info('projects')", "[]", beyond},
      {"SELECT sql FROM sqlite_schema", "[]", beyond},
      {"CREATE VIEW v AS SELECT path FROM projects", "[]", beyond},
      // A copy of the whole file, written anywhere, asks the authorizer nothing.
      {"VACUUM INTO '{copy}'", "[]", beyond},
      {"/* a comment */ VACUUM", "[]", beyond},
      {"-- a comment\nVACUUM main INTO ?", R"(["{copy}"])", beyond},
      {"EXPLAIN SELECT id FROM messages", "[]", beyond},
      {"SELECT 1; DELETE FROM projects", "[]", "The text holds more than one statement."},
      {"SELECT id FROM messages WHERE id = ? AND role = ?", R"(["m1"])",
       "The statement takes 2 values, but 1 was given. Nothing was run."},
      {"SELECT id FROM messages", R"(["m1"])",
       "The statement takes 0 values, but 1 was given. Nothing was run."},
  };
  const std::string copy = (dir_ / "copy.db").string();
  // The copy's path is known only at run time, so the table holds a six-character mark that is
  // replaced here, in the SQL or in the values.
  const auto with_copy = [&](std::string text) {
    if (const auto at = text.find("{copy}"); at != std::string::npos) text.replace(at, 6, copy);
    return text;
  };
  for (const auto& c : cases) {
    const auto values = json::parse(with_copy(c.values)).as_array();
    const std::string sql = with_copy(c.sql);
    // Each text goes through both functions, so a write is also tried as a read and a read as a
    // write; neither may be a way round the other's checks.
    auto done = execute_restricted(conn_, sql, values, policy_);
    ASSERT_FALSE(done) << c.sql;
    EXPECT_EQ(done.error().message(), c.error) << c.sql;
    auto rows = select_restricted(conn_, sql, values, policy_);
    ASSERT_FALSE(rows) << c.sql;
    EXPECT_EQ(rows.error().message(), c.error) << c.sql;
  }
  EXPECT_EQ(count("SELECT count(*) FROM projects"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);
  // The refused VACUUM cases would have written the whole database to this path.
  EXPECT_FALSE(std::filesystem::exists(copy));
  // The trigger still exists after the refused DROP, and the table from the refused CREATE does
  // not.
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = 'messages_ai'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = 'mine'"), 0);
  // The connection is left as it was: no transaction open, keys enforced, and
  // the program's own statements run unrestricted again.
  EXPECT_EQ(count("PRAGMA foreign_keys"), 1);
  // SQLite rejects BEGIN inside an open transaction, so its success shows that the refused BEGIN
  // and SAVEPOINT left nothing open.
  EXPECT_TRUE(conn_.exec("BEGIN; COMMIT"));
}

// A text the program itself prepared sits in the connection's statement cache;
// the same text from outside is parsed again and meets the authorizer.
TEST_F(RestrictedSqlTest, ATextThatTheProgramCachedIsStillAuthorized) {
  // projects is not among the policy's tables, so the same text is fine for the program and
  // refused from outside.
  constexpr std::string_view kText = "SELECT count(*) FROM projects";
  EXPECT_EQ(count(kText), 1);
  // Makes sure that the cache really holds a statement; without one the refusal below would not
  // prove the point.
  EXPECT_GE(conn_.cached_statements(), 1u);
  // SQLite asks the authorizer while it compiles a statement, so one reused from the cache would
  // run without being asked about.
  auto rows = select_restricted(conn_, kText, {}, policy_);
  ASSERT_FALSE(rows);
  // The refusal must not spoil the text for the program, which can still run it directly
  // afterwards.
  EXPECT_EQ(count(kText), 1);
}

}  // namespace
}  // namespace qb::db
