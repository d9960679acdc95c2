#pragma once
// A database with the real schema of a given migration version, as a backup
// made by that version holds it. A version past the program's newest is
// recorded without a schema of its own, as a newer program's would be.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "db/connection.h"
#include "db/migrate.h"
#include "db/migrations.h"

namespace qb::test {

inline void migrate_to(db::Connection& conn, std::int64_t version) {
  std::vector<db::MigrationEntry> list;
  for (const db::MigrationEntry& entry : db::migrations())
    if (entry.kind == db::MigrationKind::Forward && entry.version <= version) list.push_back(entry);
  ASSERT_TRUE(db::apply_migrations(conn, list));
  if (version <= db::newest_known_migration()) return;
  ASSERT_TRUE(db::ensure_migration_table(conn));
  auto s = conn.prepare(
      "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
      "VALUES (?1, 'newer', 1, x'00', 0)");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->bind(1, version));
  ASSERT_TRUE(s->run());
}

}  // namespace qb::test
