#pragma once
// The project's soft spend ceiling, counted in tokens: the breach rule, the
// durable hold that keeps the work the run was about to dispatch, and the
// permit every autonomous start takes first.
//
//   auto permit = co_await reserve_autonomous_spawn(ctx, project_id, hop.depth);
//   if (!permit) ... std::get<SpendCeilingRefusal>(permit.error()) hands the hop to the hold
//   ... start the turn; register it inside the permit, then permit->commit();
//   ... or, on every other path, co_await permit->rollback();

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/managed_state.h"
#include "core/role_id/role_id.h"
#include "pipeline/drain/drain_probes.h"
#include "pipeline/pipeline_services.h"
#include "util/error.h"
#include "util/rt/async_mutex.h"
#include "util/rt/task.h"

namespace qb::pipeline::drain {

// What the drain and the ceiling reach.
struct DrainContext {
  std::shared_ptr<const ManagedState> app;
  PipelineServices services;
};

inline constexpr std::uint32_t kAutonomousTurnCap = 50;

// No hold: due at a ceiling above 0 once spent reaches it. Held or stopped:
// always due. Releasing or approved: due once spent reaches the re-arm point.
bool spend_ceiling_due(std::optional<SpendCeilingHoldState> hold, std::uint64_t spent,
                       std::uint64_t ceiling, std::uint64_t rearm_at);

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The project's ceiling; 0 (none) without a pool, a row or a readable value.
rt::Task<std::uint64_t> project_spend_ceiling(DrainContext ctx, std::string project_id);

// Read-only due check for the project's active run.
rt::Task<bool> spend_ceiling_pauses_autoadvance(DrainContext ctx, std::string project_id);

struct BoundaryWork {
  std::optional<RoleId> role;
};
using HeldHopWork = std::variant<std::vector<DrainedHop>, BoundaryWork>;

struct NoBreach {
  HeldHopWork work;
};
struct HoldRaised {
  SpendCeilingHold hold;
  std::size_t held_hops = 0;
};
using RaiseOutcome = std::variant<NoBreach, HoldRaised, Error>;

// Raises or refreshes the active run's hold with `work`, durably; emits the
// breach only once the snapshot is written.
rt::Task<RaiseOutcome> raise_spend_ceiling_hold(DrainContext ctx, std::string project_id,
                                                HeldHopWork work, std::uint64_t ceiling);

// True when a boundary hold pauses the continuation.
rt::Task<bool> spend_ceiling_early_arm(DrainContext ctx, std::string project_id);

// A granted autonomous start: the entry as it was before the turn was counted
// and the project's transition guard, held until commit or rollback.
class SpawnPermit {
 public:
  SpawnPermit(DrainContext ctx, std::string project_id, rt::AsyncMutex::Guard guard,
              std::optional<agents::ActivePipeline> before, agents::ActivePipeline after,
              std::uint32_t depth);
  SpawnPermit(SpawnPermit&&) noexcept = default;
  SpawnPermit& operator=(SpawnPermit&&) noexcept = default;
  SpawnPermit(const SpawnPermit&) = delete;
  SpawnPermit& operator=(const SpawnPermit&) = delete;
  // A permit dropped without either is taken back in memory, and logged.
  ~SpawnPermit();

  // The started turn keeps the counted turn; the guard goes.
  void commit();
  // Takes the reservation back, durably where the write succeeds; the guard goes.
  rt::Task<void> rollback();

  bool live() const { return guard_.owns_lock(); }
  std::uint32_t depth() const { return depth_; }
  const std::string& project_id() const { return project_id_; }
  const DrainContext& context() const { return ctx_; }

 private:
  DrainContext ctx_;
  std::string project_id_;
  rt::AsyncMutex::Guard guard_;
  std::optional<agents::ActivePipeline> before_;
  agents::ActivePipeline after_;
  std::uint32_t depth_ = 0;
};

rt::Task<std::expected<SpawnPermit, PermitRefusal>> reserve_autonomous_spawn(
    DrainContext ctx, std::string project_id, std::uint32_t depth);

// "pipeline callback rejected: project <p> stopped at generation <n>" after a Stop.
std::optional<std::string> reject_stopped_pipeline_callback(PipelineSnapshotCoordinator& coordinator,
                                                            const std::string& project_id);

// One planning_ledger row of type "system", best effort.
rt::Task<void> append_system_ledger_row(DrainContext ctx, std::string project_id,
                                        std::string payload_json);

// UTC now, RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string utc_now_rfc3339();

}  // namespace qb::pipeline::drain
