#pragma once
// The stage history: one row of `gsd_stage_history` per GSD stage a project
// ran. The chain reaches the table only through StageHistoryStore; the
// application's store is DbStageHistoryStore over the database pool.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool_registry.h"
#include "gsd/chain/chain_types.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::gsd {

// Each project keeps its newest rows only.
inline constexpr std::int64_t STAGE_HISTORY_KEEP = 50;

enum class StageHistoryOutcome : std::uint8_t {
  Running = 0,
  Finished = 1,
  Stopped = 2,
  Interrupted = 3
};
std::string_view stage_history_outcome_word(StageHistoryOutcome outcome);

// What the chain hands the store for a write.
struct StageHistoryRow {
  std::string project_id;
  std::string stage_id;
  StageOrigin origin = StageOrigin::Chain;
  std::string verb;
  std::string phase;
  std::optional<std::string> phase_name;
  std::string seat;
  std::string command;  // the canonical "/gsd-" form
  std::string agent_id;
  std::vector<std::string> review_lanes;
  std::optional<std::string> conversation_id;
  std::int64_t started_at = 0;  // Unix milliseconds
  std::optional<std::string> origin_stage_id;
};

// One row as read back, newest first.
struct StageHistoryEntry {
  std::string stage_id;
  std::string origin;
  std::string verb;
  std::string phase;
  std::optional<std::string> phase_name;
  std::string seat;
  std::string command;
  std::string agent_id;
  std::vector<std::string> review_lanes;
  std::optional<std::string> conversation_id;
  bool chat_exists = false;
  std::string outcome;
  std::optional<StopReason> stop_reason;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
  std::optional<std::string> origin_stage_id;
};

// Every operation but the first answers its value or one error text.
class StageHistoryStore {
 public:
  virtual ~StageHistoryStore() = default;
  virtual bool history_enabled() const = 0;
  // Rows started before `now_ms` and still running become interrupted.
  virtual rt::Task<Result<void>> reconcile_interrupted(std::int64_t now_ms) = 0;
  virtual rt::Task<Result<void>> record_stage_start(StageHistoryRow row) = 0;
  virtual rt::Task<Result<void>> record_stage_end(StageHistoryRow row, StageHistoryOutcome outcome,
                                                  std::optional<std::string> stop_reason_json,
                                                  std::int64_t ended_at) = 0;
  virtual rt::Task<Result<std::vector<StageHistoryEntry>>> read_stage_history(
      std::string project_id) = 0;
  virtual rt::Task<Result<std::optional<std::string>>> newest_finished_stage_id(
      std::string project_id) = 0;
  virtual rt::Task<Result<std::optional<std::string>>> newest_finished_verb(
      std::string project_id) = 0;
};

// Waits between readiness tries; tests pass one that returns at once.
using ReadySleep = std::function<rt::Task<void>(std::chrono::milliseconds)>;

class DbStageHistoryStore final : public StageHistoryStore {
 public:
  explicit DbStageHistoryStore(std::shared_ptr<const db::PoolRegistry> registry,
                               ReadySleep sleep = {});

  bool history_enabled() const override { return true; }
  rt::Task<Result<void>> reconcile_interrupted(std::int64_t now_ms) override;
  rt::Task<Result<void>> record_stage_start(StageHistoryRow row) override;
  rt::Task<Result<void>> record_stage_end(StageHistoryRow row, StageHistoryOutcome outcome,
                                          std::optional<std::string> stop_reason_json,
                                          std::int64_t ended_at) override;
  rt::Task<Result<std::vector<StageHistoryEntry>>> read_stage_history(
      std::string project_id) override;
  rt::Task<Result<std::optional<std::string>>> newest_finished_stage_id(
      std::string project_id) override;
  rt::Task<Result<std::optional<std::string>>> newest_finished_verb(
      std::string project_id) override;

 private:
  std::shared_ptr<const db::PoolRegistry> registry_;
  ReadySleep sleep_;
};

// The database step every store operation runs through: waits, 50 ms apart
// and at most 600 times, while the pool is missing ("not initialized" or
// "not ready"); any other error is answered at once.
inline constexpr std::string_view kDbNotReadyText = "the database is not ready";

}  // namespace qb::gsd
