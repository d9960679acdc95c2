/*
 * Sorts a project's handoff queue into hops to start, hops to keep and hops to drop.
 * apply_dispatch_bounds empties the queue and feeds each hop, oldest place first, to
 * Pass::examine, which ends in keep, drop or dispatch. The list of working turns grows with each
 * dispatch, so a hop is judged against those let go before it. When nothing runs and nothing was
 * let go, anti_stall may force the head. The kept hops then become the new queue, and the stall
 * state is worked out from the final result.
 */
#include "pipeline/dispatch_bounds.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"

namespace qb::pipeline {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::dispatcher";

bool is_writer(const RoleId& role) { return role == RoleId::lead() || role == RoleId::coder(); }

// One occupied lane: a turn already running, or a hop this pass has let go.
struct WorkingTurn {
  std::set<RoleId> roles;
  bool isolated = false;
};

// With isolated lanes on, a writer in its own tree does not block another; with them off, each
// lead or coder turn does.
bool writer_occupies(const std::vector<WorkingTurn>& turns, bool isolated_lanes) {
  return std::ranges::any_of(turns, [&](const WorkingTurn& t) {
    if (isolated_lanes && t.isolated) return false;
    return std::ranges::any_of(t.roles, is_writer);
  });
}

// Looks at the turns running when the pass began, not at hops let go during it. A turn with an
// empty role set is judged by its single role.
bool dependency_running(const agents::ActivePipeline& p, const agents::QueuedHandoff& hop) {
  return std::ranges::any_of(p.turns, [&](const agents::RunningRoleTurn& t) {
    const auto& roles = t.roles.empty() ? std::set<RoleId>{t.role} : t.roles;
    return std::ranges::any_of(hop.deps, [&](const RoleId& d) { return roles.contains(d); });
  });
}

bool readiness_stops(const agents::QueuedHandoff& hop, const drain::ReadinessSnapshot& readiness) {
  return !drain::queued_hop_readiness(drain::hop_target_role(hop), hop.card_id, readiness).ready;
}

// Stops at the maximum, since wrapping to 0 would start a bound over again.
std::uint32_t saturating_add(std::uint32_t v) {
  return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1;
}

// State of one pass. It is filled by position in apply_dispatch_bounds, so the order of the fields
// matters.
struct Pass {
  agents::ActivePipeline& p;
  std::chrono::system_clock::time_point now;
  const drain::ReadinessSnapshot* readiness;
  DispatchPass out;
  std::deque<agents::QueuedHandoff> kept;
  std::vector<WorkingTurn> working;
  unsigned cap = 2;
  // Hops held by card readiness alone; anti_stall is tried only when this is above 0.
  std::uint32_t card_not_ready = 0;

  // Adds to outcomes and kept together, so the first Kept outcome belongs to the front of the new
  // queue. The role and card are read before the hop is moved away.
  void keep(agents::QueuedHandoff hop, std::optional<std::string_view> reason, bool notice) {
    const RoleId role = drain::hop_target_role(hop);
    out.outcomes.push_back({BoundsOutcomeKind::Kept,
                            reason ? std::optional<std::string>(*reason) : std::nullopt, role,
                            hop.card_id});
    if (notice && reason) out.notices.push_back({role, std::string(*reason), kNoticeHold});
    kept.push_back(std::move(hop));
  }
  // The hop enters neither kept nor dispatched, so it leaves the queue for good.
  void drop(const agents::QueuedHandoff& hop, std::string_view reason) {
    const RoleId role = drain::hop_target_role(hop);
    out.outcomes.push_back({BoundsOutcomeKind::Dropped, std::string(reason), role, hop.card_id});
    out.notices.push_back({role, std::string(reason), kNoticeDrop});
  }
  void dispatch(agents::QueuedHandoff hop) {
    const RoleId role = drain::hop_target_role(hop);
    out.outcomes.push_back({BoundsOutcomeKind::Dispatched, std::nullopt, role, hop.card_id});
    // Takes the lane at once. With a cap of 2 and one turn running, the first hop goes and the
    // next is held for "cap".
    working.push_back({{role}, p.parallel_enabled});
    out.dispatched.push_back(std::move(hop));
  }

  // Step 8b: true when the hop is held for its absent test subject.
  bool verify_holds(const agents::QueuedHandoff& hop) {
    const RoleId role = drain::hop_target_role(hop);
    auto held = readiness->verify_held.find(role);
    // The hold is for one role and one card; a hop of the same role for another card passes.
    if (held == readiness->verify_held.end() || !hop.card_id || held->second.first != *hop.card_id)
      return false;
    const std::uint64_t stamp = held->second.second;
    auto [it, fresh] = p.verify_observations.try_emplace(*hop.card_id);
    auto& seen = it->second;
    // A new stamp means the subject changed, so counting restarts at 1.
    if (fresh || seen.stamp != stamp) {
      seen = {now, stamp, 1};
      return true;
    }
    // Passes closer together than 30 s do not count. Passes at 0, 10, 30 and 60 s give counts 1,
    // 1, 2 and 3, and the one at 60 s lets the hop go.
    if (now - seen.observed_at >= kVerifyReobserveSpacing) {
      seen.count = saturating_add(seen.count);
      seen.observed_at = now;
    }
    if (seen.count < kVerifyBound) return true;
    QB_WARN(kTarget,
            fmt::format("dispatcher: verify-precondition bound reached — the subject still looks "
                        "absent after {} meaningful re-observations; giving up and dispatching (the "
                        "detector is a heuristic and this is its fail-safe)",
                        kVerifyBound),
            {"role_id", role.text()}, {"card_id", *hop.card_id}, {"stamp", stamp});
    return false;
  }

  // The first check that applies decides. The two quiet holds come before the drops, so a hop that
  // is too deep or too old stays queued while its dependency runs. Readiness comes last, so a hop
  // held for the cap or the writer guard is not counted as card-not-ready.
  void examine(agents::QueuedHandoff hop) {
    const RoleId role = drain::hop_target_role(hop);
    if (hop.card_id && p.verification_held.contains(*hop.card_id))
      return keep(std::move(hop), kHoldVerificationHeld, false);
    if (dependency_running(p, hop)) return keep(std::move(hop), std::nullopt, false);
    // Depth 15 still passes; 16 is dropped.
    if (hop.depth > kMaxHandoffDepth) {
      QB_WARN(kTarget,
              "dispatcher: dropping handoff exceeding MAX_HANDOFF_DEPTH (bounded runaway chain — "
              "terminated, not dispatched)",
              {"depth", hop.depth}, {"role_id", role.text()});
      return drop(hop, kDropDepthExceeded);
    }
    // Only a hop with dependencies and a known queue time can age out.
    if (!hop.deps.empty() && hop.enqueued_at && now - *hop.enqueued_at > kQueueEntryMaxAge) {
      const auto age = std::chrono::duration<double>(now - *hop.enqueued_at).count();
      QB_WARN(kTarget,
              "dispatcher: evicting orphaned queue entry past QUEUE_ENTRY_MAX_AGE (deps reference "
              "a role that is gone and will never satisfy)",
              {"age_secs", age}, {"role_id", role.text()});
      return drop(hop, kDropOrphanAged);
    }
    if (working.size() >= cap) return keep(std::move(hop), kHoldCap, true);
    if (is_writer(role) && writer_occupies(working, p.parallel_enabled))
      return keep(std::move(hop), kHoldWriterGuard, true);
    if (readiness) {
      if (readiness_stops(hop, *readiness)) {
        ++card_not_ready;
        return keep(std::move(hop), kHoldCardNotReady, true);
      }
      if (verify_holds(hop)) return keep(std::move(hop), kHoldVerifySubjectAbsent, true);
    }
    dispatch(std::move(hop));
  }

  // The last hold notice of this pass for the role, if any.
  std::optional<std::string> last_hold_for(const RoleId& role) const {
    // Read backwards so that a reason added by relabel_head wins over the one the head was first
    // held for.
    for (auto it = out.notices.rbegin(); it != out.notices.rend(); ++it)
      if (it->kind == kNoticeHold && it->target_role == role) return it->reason;
    return std::nullopt;
  }

  // The head of the new queue is the first entry this pass kept.
  BoundsOutcome& head_outcome() {
    // Needs at least one Kept outcome, as the result of the search is dereferenced unchecked.
    // anti_stall ensures this by returning early on an empty kept list.
    return *std::ranges::find(out.outcomes, BoundsOutcomeKind::Kept, &BoundsOutcome::kind);
  }

  void relabel_head(std::string_view reason) {
    auto& head = head_outcome();
    head.reason = std::string(reason);
    out.notices.push_back({head.target_role, std::string(reason), kNoticeHold});
  }

  void anti_stall() {
    if (kept.empty()) return;
    const auto& head = kept.front();
    const RoleId role = drain::hop_target_role(head);
    // A head that readiness still stops is parked, not forced, and the anti-stall count stays as
    // it was.
    if (readiness_stops(head, *readiness)) {
      const auto recorded = last_hold_for(role);
      relabel_head(kHoldDependencyUnmet);
      QB_WARN(kTarget,
              "dispatcher: D-15 anti-stall — the head hop is card-gated by a PRESENT-but-unbuilt "
              "dependency; PARKING it (dependency-unmet) instead of force-dispatching, holding for "
              "a real done-flip wake",
              {"queue_len", kept.size()}, {"hold_reason", recorded.value_or("unattributed")});
      return;
    }
    const std::pair<RoleId, HandoffRuleId> key{role, head.trigger_rule_id};
    // The same role and rule at the head continue the streak; another pair restarts it at 1.
    // Counts 1 to 3 force the head, and the fourth holds it.
    if (p.anti_stall_head == key) {
      p.anti_stall_count = saturating_add(p.anti_stall_count);
      if (p.anti_stall_count > kAntiStallLimit) {
        relabel_head(kHoldAntiStallExhausted);
        QB_WARN(kTarget,
                fmt::format("dispatcher: D-15 anti-stall backoff EXHAUSTED — the head hop "
                            "force-dispatched + immediately re-parked {} times without progress; "
                            "surfacing it Blocked and holding for a done-flip wake (no more "
                            "force-dispatch — breaking the livelock)",
                            p.anti_stall_count),
                {"role_id", role.text()});
        return;
      }
    } else {
      p.anti_stall_head = key;
      p.anti_stall_count = 1;
    }
    QB_WARN(kTarget,
            "dispatcher: D-15 anti-stall — nothing running and every queued hop is card-not-ready; "
            "force-dispatching the head entry to avoid a deadlock",
            {"role_id", role.text()}, {"queue_len", kept.size()}, {"count", p.anti_stall_count});
    // The reference to the head dies with pop_front; the role was copied earlier and stays usable.
    agents::QueuedHandoff forced = std::move(kept.front());
    kept.pop_front();
    // The outcome is still marked Kept here, which is how it is found; its kind may change only
    // afterwards.
    auto& outcome = head_outcome();
    outcome.kind = BoundsOutcomeKind::Dispatched;
    outcome.reason.reset();
    out.notices.push_back({role, std::string(kForcedAntiStall), kNoticeForced});
    out.dispatched.push_back(std::move(forced));
  }
};

}  // namespace

// Gives 2 for 0, 1 for 1 and 3 for 5, so there is always at least one lane.
unsigned lane_cap(unsigned max_lanes) { return max_lanes == 0 ? 2 : std::min(max_lanes, 3u); }

DispatchPass apply_dispatch_bounds(agents::ActivePipeline& pipeline,
                                   std::chrono::system_clock::time_point now,
                                   const drain::ReadinessSnapshot* readiness) {
  Pass pass{pipeline, now, readiness, {}, {}, {}, lane_cap(pipeline.max_lanes), 0};
  for (const auto& t : pipeline.turns)
    pass.working.push_back({t.roles.empty() ? std::set<RoleId>{t.role} : t.roles, t.isolated});
  // The entry's queue is empty until the kept hops are put back, so nothing in the pass may read
  // it there.
  std::deque<agents::QueuedHandoff> queue = std::move(pipeline.queue);
  pipeline.queue.clear();
  while (!queue.empty()) {
    agents::QueuedHandoff hop = std::move(queue.front());
    queue.pop_front();
    pass.examine(std::move(hop));
  }

  // An ordinary dispatch is progress and ends the anti-stall streak. A forced one happens in the
  // other branch and leaves the count standing.
  if (!pass.out.dispatched.empty()) {
    pipeline.anti_stall_count = 0;
    pipeline.anti_stall_head.reset();
  } else if (readiness && pipeline.turns.empty() && pass.card_not_ready > 0) {
    pass.anti_stall();
  }
  pipeline.queue = std::move(pass.kept);

  // Forgets cards with no hop left in the queue, so a later hop for such a card starts counting
  // afresh.
  if (!pipeline.verify_observations.empty()) {
    std::erase_if(pipeline.verify_observations, [&](const auto& record) {
      return std::ranges::none_of(pipeline.queue, [&](const agents::QueuedHandoff& hop) {
        return hop.card_id == record.first;
      });
    });
  }

  auto& stall = pass.out.stall;
  // Tested after anti_stall, so a forced head means no stall.
  if (pass.out.dispatched.empty() && pipeline.turns.empty() && !pipeline.queue.empty()) {
    pipeline.stall_marker = pipeline.queue.size();
    stall.stalled = true;
    stall.queue_length = pipeline.queue.size();
    stall.blocking = pass.last_hold_for(drain::hop_target_role(pipeline.queue.front()));
  } else {
    pipeline.stall_marker.reset();
    stall = {};
  }
  // The move is needed: a member of a local is not moved implicitly on return.
  return std::move(pass.out);
}

// The outcomes, notices and stall report are discarded, but the changes to the entry remain.
std::vector<agents::QueuedHandoff> dispatch_bounds_release(
    agents::ActivePipeline& pipeline, const drain::ReadinessSnapshot& readiness) {
  return apply_dispatch_bounds(pipeline, std::chrono::system_clock::now(), &readiness).dispatched;
}

}  // namespace qb::pipeline
