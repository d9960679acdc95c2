#pragma once
// The landing services on the studio's own stores: the board and the
// planning ledger in quillbark.db, the project's registered folder, the lane
// registry and the worktree manager. What reaches other parts of the
// pipeline (the Lead hop, the user's blocked status, the front-end event,
// the live defer count) goes through hooks the pipeline sets; an unset hook
// drops its notice with a debug line.
//
//   LandingHooks hooks{.send_lead_hop = ..., .surface_blocked = ..., .emit = ...};
//   auto services = std::make_shared<DbLandingServices>(registry, lanes, worktrees, hooks);
//   co_await lane_integration_flush(services, project_id, "drain-spawned-nothing");

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "db/pool_registry.h"
#include "history/worktree/lane_leases.h"
#include "pipeline/landing/landing_services.h"

namespace qb::landing {

struct LandingHooks {
  std::function<void(const std::string& project_id, const std::string& text)> send_lead_hop{};
  std::function<void(const std::string& project_id, const std::string& text)> surface_blocked{};
  std::function<void(const std::string& project_id, const std::string& card_id,
                     const std::string& status, const std::optional<std::string>& detail)>
      emit{};
  // The live pipeline's defer count; without them the count lives in this object.
  std::function<std::optional<std::uint32_t>(const std::string& project_id)> defer_get{};
  std::function<void(const std::string& project_id, std::uint32_t next)> defer_put{};
};

class DbLandingServices final : public LandingServices {
 public:
  DbLandingServices(std::shared_ptr<const db::PoolRegistry> registry,
                    std::shared_ptr<worktree::ParallelLaneRegistry> lanes,
                    std::shared_ptr<worktree::WorktreeMgr> worktrees, LandingHooks hooks);

  rt::Task<Result<std::string>> read_board(std::string project_id) override;
  rt::Task<void> set_card_integration(std::string project_id, std::string card_id,
                                      std::string status, std::optional<std::string> detail,
                                      std::optional<std::string> branch) override;
  rt::Task<void> park_card_landing(std::string project_id, std::string card_id,
                                   std::string reason) override;
  rt::Task<Result<std::filesystem::path>> project_root(std::string project_id) override;
  std::vector<worktree::WorktreeLaneView> lane_leases(std::string project_id) override;
  rt::Task<Result<void>> release_card_lane(std::string project_id, std::string card_id,
                                           std::filesystem::path repo) override;
  rt::Task<Result<std::vector<ledger::LedgerRow>>> ledger_rows(
      std::string project_id, std::vector<std::string> event_types,
      std::optional<std::vector<std::string>> arms, std::int64_t limit) override;
  rt::Task<void> write_ledger_row(std::string project_id, std::string actor,
                                  std::string event_type, std::string payload_json) override;
  std::optional<std::uint32_t> defer_next_occurrence(std::string project_id) override;
  void store_defer_occurrence(std::string project_id, std::uint32_t next) override;
  rt::Task<bool> lead_seated(std::string project_id) override;
  void send_lead_hop(std::string project_id, std::string text) override;
  void surface_landing_blocked(std::string project_id, std::string text) override;
  void emit_parallel_integration(std::string project_id, std::string card_id, std::string status,
                                 std::optional<std::string> detail) override;

 private:
  std::shared_ptr<const db::PoolRegistry> registry_;
  std::shared_ptr<worktree::ParallelLaneRegistry> lanes_;
  std::shared_ptr<worktree::WorktreeMgr> worktrees_;
  LandingHooks hooks_;
  std::mutex defer_mutex_;
  std::map<std::string, std::uint32_t> defer_;
};

}  // namespace qb::landing
