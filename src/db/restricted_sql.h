#pragma once
// Statements written outside the program's own code (the page's SQL plug-in):
// one statement per call, its values bound by position, parsed afresh under an
// authorizer that admits reading and writing the tables a policy names and
// nothing else: no schema change, no PRAGMA, no ATTACH, no transaction (a
// pooled connection must go back the way it came).
//
//   RestrictedSqlPolicy policy{.tables = {"messages"}, .table_prefixes = {}};
//   ASSIGN_OR_RETURN(auto rows, select_restricted(conn, "SELECT id FROM messages", {}, policy));

#include <boost/json/array.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.h"
#include "util/error.h"

namespace qb::db {

struct RestrictedSqlPolicy {
  std::vector<std::string> tables;
  // Tables whose name starts with one of these (the internal tables of a
  // full-text index that triggers of the named tables write).
  std::vector<std::string> table_prefixes;
  // Columns of other tables that may only be read: the keys the database
  // reads itself to enforce the foreign keys of the named tables.
  std::vector<std::pair<std::string, std::string>> key_columns = {};
};

struct ExecuteOutcome {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
};

// `values` are JSON: null, a boolean (as 0 or 1), a whole number, a number, a
// text; an array or object is bound as its JSON text. Their count must match
// the statement's parameters.
Result<ExecuteOutcome> execute_restricted(Connection& conn, std::string_view sql,
                                          const boost::json::array& values,
                                          const RestrictedSqlPolicy& policy);

// Every row as an object of column name to value (a blob as an array of its
// bytes).
Result<boost::json::array> select_restricted(Connection& conn, std::string_view sql,
                                             const boost::json::array& values,
                                             const RestrictedSqlPolicy& policy);

}  // namespace qb::db
