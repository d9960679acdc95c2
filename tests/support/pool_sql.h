#pragma once
// Plain SQL against a test's pool: a statement that must succeed, and the
// first column of the first row as text ("<none>" for no row, the error's
// message when the query fails) for exact comparisons.

#include <gtest/gtest.h>

#include <string>

#include "db/pool.h"

namespace qb::test {

inline void pool_exec(const db::PoolHandle& pool, const std::string& sql) {
  ASSERT_TRUE(pool.run_sync([&](db::Connection& c) { return c.exec(sql); })) << sql;
}

inline std::string pool_text(const db::PoolHandle& pool, const std::string& sql) {
  auto out = pool.run_sync([&](db::Connection& c) -> Result<std::string> {
    ASSIGN_OR_RETURN(db::Statement s, c.prepare(sql));
    ASSIGN_OR_RETURN(bool row, s.step());
    return row ? s.column_text(0) : std::string("<none>");
  });
  return out ? *out : out.error().message();
}

}  // namespace qb::test
