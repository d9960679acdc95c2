/*
 * Checks the threading mode and version of the linked SQLite, then runs statements in an in-memory
 * database that need its full-text, R-Tree and JSON support.
 */
#include <gtest/gtest.h>

#include <string>

#include "db/sqlite.h"

namespace {

// The built-in library must carry the features the schema relies on.
TEST(SqliteBuild, HasTheFeaturesTheSchemaNeeds) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // The value 1 means serialized mode.
  EXPECT_EQ(sqlite3_threadsafe(), 1);
  EXPECT_GE(std::string(sqlite3_libversion()), std::string("3.53"));
  // Order matters: the MATCH query reads the f4 table made just before it.
  const char* statements[] = {
      "CREATE VIRTUAL TABLE m USING fts5(body, content='', contentless_delete=1, "
      "tokenize='unicode61 remove_diacritics 2')",
      "CREATE VIRTUAL TABLE f4 USING fts4(body)",
      "SELECT * FROM f4 WHERE f4 MATCH '(a OR b) AND c'",
      "CREATE VIRTUAL TABLE r USING rtree(id, x0, x1)",
      "SELECT json_extract('{\"a\":[1,2]}', '$.a[1]')",
  };
  for (const char* sql : statements) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK)
        << sql << ": " << (message ? message : "");
    // SQLite allocated the message, so SQLite must free it; null is accepted.
    sqlite3_free(message);
  }
  sqlite3_close(db);
}

}  // namespace
