#pragma once
// The planning ledger: the one write path into planning_ledger, the
// write-and-read-back helper most writers use, and the filtered list helpers.
// Every failure is returned as text for the caller to log as non-fatal; the
// ledger never retries.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "db/ledger_event_types.h"
#include "db/pool.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::ledger {

struct LedgerRow {
  std::string id;
  std::string project_id;
  std::string event_type;
  std::string actor;
  std::string recorded_at;
  std::string payload_json;

  friend bool operator==(const LedgerRow&, const LedgerRow&) = default;
};
QB_JSON_RECORD(LedgerRow, field("id", &LedgerRow::id), field("project_id", &LedgerRow::project_id),
               field("event_type", &LedgerRow::event_type), field("actor", &LedgerRow::actor),
               field("recorded_at", &LedgerRow::recorded_at),
               field("payload_json", &LedgerRow::payload_json))

using db::PlanningLedgerEventType;

inline constexpr std::size_t kPlanningLedgerEventTypeCount = db::kLedgerEventTypes.size();
using db::to_string;
std::optional<PlanningLedgerEventType> parse_planning_ledger_event_type(std::string_view text);

// Inserts one row with a fresh UUID v4 id on the caller's connection (or open
// transaction) and returns the id.
Result<std::string> planning_ledger_insert(db::Connection& conn, std::string_view project_id,
                                           std::string_view event_type, std::string_view actor,
                                           std::string_view payload_json);

// Takes a connection from the pool (no retry), inserts, and returns the row as
// stored, read in the same statement.
rt::Task<Result<LedgerRow>> planning_ledger_append(db::PoolHandle pool, std::string project_id,
                                                   std::string event_type, std::string actor,
                                                   std::string payload_json);
// The same for callers on a blocking thread.
Result<LedgerRow> planning_ledger_append_sync(const db::PoolHandle& pool,
                                              std::string_view project_id,
                                              std::string_view event_type, std::string_view actor,
                                              std::string_view payload_json);

// A project's rows of the given types, newest first, paged.
Result<std::vector<LedgerRow>> planning_ledger_page_by_types(
    db::Connection& conn, std::string_view project_id, std::span<const std::string> event_types,
    std::int64_t limit, std::int64_t offset);

// As above, and a row's payload must carry no `arm` or one of `arms`.
Result<std::vector<LedgerRow>> planning_ledger_list_by_types(
    db::Connection& conn, std::string_view project_id, std::span<const std::string> event_types,
    std::span<const std::string> arms, std::int64_t limit, std::int64_t offset);

}  // namespace qb::ledger
