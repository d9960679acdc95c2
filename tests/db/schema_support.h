#pragma once
// Helpers shared by the schema tests: a migrated database in a temporary
// folder, migrations applied up to a chosen version, and small query helpers
// that turn results into text so that expectations read as data.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/migrate.h"
#include "db/migrations.h"
#include "support/temp_dir.h"

namespace qb::test::schema {

inline std::filesystem::path migrations_source_dir() {
  return std::filesystem::path(QB_SOURCE_DIR) / "src" / "db" / "migrations";
}

// A row of query results; NULL reads as nullopt.
using Row = std::vector<std::optional<std::string>>;

inline std::vector<Row> rows(db::Connection& conn, std::string_view sql) {
  std::vector<Row> out;
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << sql << ": " << stmt.error().message();
    return out;
  }
  for (;;) {
    auto more = stmt->step();
    if (!more) {
      ADD_FAILURE() << sql << ": " << more.error().message();
      break;
    }
    if (!*more) break;
    Row row;
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (stmt->column_is_null(i))
        row.emplace_back(std::nullopt);
      else
        row.emplace_back(stmt->column_text(i));
    }
    out.push_back(std::move(row));
  }
  return out;
}

// The first column of the first row, "NULL" for SQL NULL, "<none>" when there is no row.
inline std::string text(db::Connection& conn, std::string_view sql) {
  const auto result = rows(conn, sql);
  if (result.empty() || result.front().empty()) return "<none>";
  return result.front().front().value_or("NULL");
}

inline void exec(db::Connection& conn, std::string_view sql) {
  auto done = conn.exec(sql);
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().message();
}

// The error text of a statement that must fail, or "" when it succeeded.
inline std::string exec_error(db::Connection& conn, std::string_view sql) {
  auto done = conn.exec(sql);
  return done ? std::string() : done.error().message();
}

// A database file with the application's connection settings (foreign keys on),
// migrated by the program's own runner.
class MigratedDb {
 public:
  MigratedDb() {
    auto conn = db::Connection::open_app(dir_ / "quillbark.db");
    if (!conn) {
      ADD_FAILURE() << conn.error().message();
      return;
    }
    conn_ = std::move(*conn);
  }

  db::Connection& conn() { return conn_; }

  // Applies every listed migration up to and including `version`.
  void migrate_to(std::int64_t version) {
    std::vector<db::MigrationEntry> list;
    for (const auto& m : db::migrations())
      if (m.version <= version) list.push_back(m);
    apply(list);
  }

  void migrate_all() { apply(db::migrations()); }

 private:
  void apply(const std::vector<db::MigrationEntry>& list) {
    auto report = db::apply_migrations(conn_, list);
    ASSERT_TRUE(report.has_value()) << report.error().message();
  }

  TempDir dir_;
  db::Connection conn_;
};

}  // namespace qb::test::schema
