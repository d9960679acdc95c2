#pragma once
// How the ledger's readers select, read and run: shared by the ledger itself
// and the commands over it.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/ledger/planning_ledger.h"
#include "db/connection.h"
#include "db/pool.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::ledger {

// The columns of a LedgerRow, in its member order.
inline constexpr std::string_view kLedgerColumns =
    "id, project_id, event_type, actor, recorded_at, payload_json";

// The current row of a statement selecting kLedgerColumns.
inline LedgerRow read_ledger_row(const db::Statement& s) {
  return LedgerRow{s.column_text(0), s.column_text(1), s.column_text(2),
                   s.column_text(3), s.column_text(4), s.column_text(5)};
}

// Every remaining row of a statement selecting kLedgerColumns.
inline Result<std::vector<LedgerRow>> collect_ledger_rows(db::Statement& s) {
  std::vector<LedgerRow> rows;
  for (;;) {
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) break;
    rows.push_back(read_ledger_row(s));
  }
  return rows;
}

// Takes one connection from the pool and runs fn on a blocking thread. A
// failed take or open carries `prefix`; fn prefixes its own errors.
template <class T, class F>
rt::Task<Result<T>> on_connection(db::PoolHandle pool, std::string_view prefix, F fn) {
  auto lease = co_await pool.acquire();
  if (!lease) co_return std::unexpected(prefixed(prefix, lease.error()));
  auto job = [held = std::move(*lease), prefix, work = std::move(fn)]() mutable -> Result<T> {
    auto conn = held.connection();
    if (!conn) return std::unexpected(prefixed(prefix, conn.error()));
    return work(**conn);
  };
  Result<T> result = co_await rt::run_blocking(std::move(job));
  co_return result;
}

}  // namespace qb::ledger
