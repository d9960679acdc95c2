#pragma once
// The front end's commands over the planning ledger: one append and four
// readers. Each runs its statement on the application pool through
// with_app_db_pool; nothing here retries.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/ledger/planning_ledger.h"
#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::ledger {

inline constexpr std::int64_t kLedgerListDefaultLimit = 200;
inline constexpr std::size_t kMaxMoveDecisionItems = 500;

inline constexpr std::string_view kReadEntryMessage = "invoke-hang diag: read command ENTRY";
inline constexpr std::string_view kReadReturnMessage = "invoke-hang diag: read command RETURN";

// The ENTRY/RETURN pair of the read commands, used to find commands that hang.
// Construct it right after the arguments are decoded; finish() once.
class ReadCommandDiag {
 public:
  ReadCommandDiag(std::string_view command, std::string_view project_id,
                  std::optional<std::size_t> item_count = std::nullopt);
  void finish(bool ok) const;

 private:
  std::string_view command_;
  std::chrono::steady_clock::time_point start_;
};

// The application's pool registry, as the command table hands it over.
using Registry = cmd::State<db::PoolRegistry>;

rt::Task<Result<LedgerRow>> ledger_append(Registry registry, std::string project_id,
                                          std::string event_type, std::string actor,
                                          std::string payload_json);

rt::Task<Result<std::vector<LedgerRow>>> ledger_list(Registry registry, std::string project_id,
                                                     std::optional<std::int64_t> limit,
                                                     std::optional<std::int64_t> offset);

rt::Task<Result<std::vector<LedgerRow>>> ledger_list_by_types(Registry registry,
                                                              std::string project_id,
                                                              std::vector<std::string> event_types,
                                                              std::optional<std::int64_t> limit,
                                                              std::optional<std::int64_t> offset);

// The newest row of the type, or none.
rt::Task<Result<std::optional<LedgerRow>>> ledger_query_latest(Registry registry,
                                                               std::string project_id,
                                                               std::string event_type);

// For each item, the newest decision row whose payload names it in
// movedItemId; newest first, at most one row per item.
rt::Task<Result<std::vector<LedgerRow>>> ledger_latest_move_decisions(
    Registry registry, std::string project_id, std::vector<std::string> item_ids);

}  // namespace qb::ledger
