#pragma once
// The dispatch bounds: one pass over a project's whole handoff queue that
// decides, in queue order, which hops start now, which stay queued (and why)
// and which are dropped for good, then keeps a queue of card-gated hops from
// deadlocking while nothing runs. The pass only decides; its caller starts
// the hops. It runs under the dispatcher state lock and never waits.
//
//   auto pass = apply_dispatch_bounds(entry, std::chrono::system_clock::now(), &readiness);
//   start(pass.dispatched);

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/dispatcher_map.h"
#include "core/role_id/role_id.h"
#include "pipeline/drain/drain_probes.h"

namespace qb::pipeline {

inline constexpr std::uint32_t kMaxHandoffDepth = 15;
inline constexpr std::chrono::seconds kQueueEntryMaxAge{300};
inline constexpr std::chrono::seconds kVerifyReobserveSpacing{30};
inline constexpr std::uint32_t kVerifyBound = 3;
inline constexpr std::uint32_t kAntiStallLimit = 3;

// Reason texts of the pass.
inline constexpr std::string_view kHoldVerificationHeld = "verification-held";
inline constexpr std::string_view kDropDepthExceeded = "depth-exceeded";
inline constexpr std::string_view kDropOrphanAged = "orphan-aged";
inline constexpr std::string_view kHoldCap = "cap";
inline constexpr std::string_view kHoldWriterGuard = "writer-guard";
inline constexpr std::string_view kHoldCardNotReady = "card-not-ready";
inline constexpr std::string_view kHoldVerifySubjectAbsent = "verify-subject-absent";
inline constexpr std::string_view kHoldDependencyUnmet = "dependency-unmet";
inline constexpr std::string_view kHoldAntiStallExhausted = "anti-stall-exhausted";
inline constexpr std::string_view kForcedAntiStall = "anti-stall";

enum class BoundsOutcomeKind : std::uint8_t { Dispatched, Kept, Dropped };
struct BoundsOutcome {
  BoundsOutcomeKind kind = BoundsOutcomeKind::Kept;
  std::optional<std::string> reason;
  RoleId target_role = RoleId::coder();
  std::optional<std::string> card_id;
  friend bool operator==(const BoundsOutcome&, const BoundsOutcome&) = default;
};

// Notice kinds: a hold, a drop, a forced dispatch.
inline constexpr std::uint8_t kNoticeHold = 3;
inline constexpr std::uint8_t kNoticeDrop = 6;
inline constexpr std::uint8_t kNoticeForced = 0;
struct HoldNotice {
  RoleId target_role = RoleId::coder();
  std::string reason;
  std::uint8_t kind = kNoticeHold;
  friend bool operator==(const HoldNotice&, const HoldNotice&) = default;
};

struct StallReport {
  bool stalled = false;
  std::size_t queue_length = 0;  // read only when stalled
  std::optional<std::string> blocking;
  friend bool operator==(const StallReport&, const StallReport&) = default;
};

struct DispatchPass {
  std::vector<agents::QueuedHandoff> dispatched;
  std::vector<BoundsOutcome> outcomes;
  std::vector<HoldNotice> notices;
  StallReport stall;
};

// 0 allows 2 lanes; otherwise the setting, at most 3.
unsigned lane_cap(unsigned max_lanes);

// `readiness` is the pass's readiness context, none at a turn's end (then
// every hop the structural bounds let through goes).
DispatchPass apply_dispatch_bounds(agents::ActivePipeline& pipeline,
                                   std::chrono::system_clock::time_point now,
                                   const drain::ReadinessSnapshot* readiness);

// The drain's bounds over a live entry: the pass at the current time with
// the drain's readiness, reduced to the hops it lets go.
std::vector<agents::QueuedHandoff> dispatch_bounds_release(agents::ActivePipeline& pipeline,
                                                           const drain::ReadinessSnapshot& readiness);

}  // namespace qb::pipeline
