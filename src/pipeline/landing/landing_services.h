#pragma once
// What the landing pass and its ladders need of the rest of the studio, as
// one interface: the board store, the project's folder, the lane registry,
// the planning ledger, the live defer count, the notifier (the hop to the
// Lead and the user's blocked status) and the event to the front end. The
// pipeline binds it to the application; tests bind a recording double.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "board/ledger/planning_ledger.h"
#include "history/worktree/lane_leases.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::landing {

class LandingServices {
 public:
  virtual ~LandingServices() = default;

  // The board text; an error is never an empty board.
  virtual rt::Task<Result<std::string>> read_board(std::string project_id) = 0;
  virtual rt::Task<void> set_card_integration(std::string project_id, std::string card_id,
                                              std::string status,
                                              std::optional<std::string> detail,
                                              std::optional<std::string> branch) = 0;
  virtual rt::Task<void> park_card_landing(std::string project_id, std::string card_id,
                                           std::string reason) = 0;
  // The folder the project resolves to as its own checkout.
  virtual rt::Task<Result<std::filesystem::path>> project_root(std::string project_id) = 0;

  virtual std::vector<worktree::WorktreeLaneView> lane_leases(std::string project_id) = 0;
  virtual rt::Task<Result<void>> release_card_lane(std::string project_id, std::string card_id,
                                                   std::filesystem::path repo) = 0;

  // Newest first. No arms: rows of those types whatever their arm.
  virtual rt::Task<Result<std::vector<ledger::LedgerRow>>> ledger_rows(
      std::string project_id, std::vector<std::string> event_types,
      std::optional<std::vector<std::string>> arms, std::int64_t limit) = 0;
  // Best effort.
  virtual rt::Task<void> write_ledger_row(std::string project_id, std::string actor,
                                          std::string event_type, std::string payload_json) = 0;

  // The defer ladder's next occurrence kept with the live pipeline; none
  // when no live entry holds one (after a restart).
  virtual std::optional<std::uint32_t> defer_next_occurrence(std::string project_id) = 0;
  virtual void store_defer_occurrence(std::string project_id, std::uint32_t next) = 0;

  virtual rt::Task<bool> lead_seated(std::string project_id) = 0;
  // Neither waits for what it starts.
  virtual void send_lead_hop(std::string project_id, std::string text) = 0;
  virtual void surface_landing_blocked(std::string project_id, std::string text) = 0;

  // "quillbark://parallel-integration" {projectId, cardId, status, detail}.
  virtual void emit_parallel_integration(std::string project_id, std::string card_id,
                                         std::string status,
                                         std::optional<std::string> detail) = 0;
};

}  // namespace qb::landing
