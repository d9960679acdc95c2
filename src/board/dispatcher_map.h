#pragma once
// The dispatcher state: each project's live pipeline (`ActivePipeline`), in
// one map behind one lock held for a single short step, never across a wait,
// a database statement, a file or a process start. Every durable change goes
// through the snapshot coordinator's transition (pipeline/snapshot_coordinator.h),
// which changes the entry here on a kept copy and puts the copy back when the
// snapshot write fails.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/pipeline/snapshot_record.h"
#include "core/role_id/role_id.h"

namespace qb::agents {

using pipeline::HandoffRuleId;

// One queued hop with its dispatch extras; the snapshot carries it as it is.
using QueuedHandoff = pipeline::DrainedHop;
using CardlessVerdictHold = pipeline::SnapshotCardlessVerdictHold;
using PhaseVerdictHold = pipeline::SnapshotPhaseVerdictHold;

struct RunningRoleTurn {
  std::string session_id;
  RoleId role = RoleId::lead();
  // The roles this turn stands for (its outputs in the snapshot).
  std::set<RoleId> roles;
  std::optional<std::string> card_id;
  std::uint32_t depth = 0;
  // Working in a lane worktree of its own, at `working_dir`.
  bool isolated = false;
  std::string working_dir;
  friend bool operator==(const RunningRoleTurn&, const RunningRoleTurn&) = default;
};

// A hop already fired for a card (or for none) in this pipeline.
using LatchedHop = std::pair<HandoffRuleId, std::optional<std::string>>;

// The ask the router re-enters after an agent bounced it to another lane.
struct BounceArm {
  std::string stored_ask;
  bool bounced = false;
  friend bool operator==(const BounceArm&, const BounceArm&) = default;
};

// The verdicts read in this run, both counts saturating.
struct VerdictTally {
  std::uint32_t verdict_total = 0;
  std::uint32_t verdict_indeterminate = 0;
  friend bool operator==(const VerdictTally&, const VerdictTally&) = default;
};

// The ask a project is parked on, and why.
enum class PendingAskKind : std::uint8_t { ScopedAsk, NeedsUser, Architectural };
struct PendingAsk {
  std::string text;
  PendingAskKind kind = PendingAskKind::ScopedAsk;
  friend bool operator==(const PendingAsk&, const PendingAsk&) = default;
};

// The one run-now interjection in flight: the card parked at its wedge.
struct InterjectionSlot {
  std::string card_id;
  // The active phase (id, name) when the card was parked.
  std::optional<std::pair<std::string, std::string>> milestone;
  RoleId role = RoleId::coder();
  bool one_off_running = false;
  friend bool operator==(const InterjectionSlot&, const InterjectionSlot&) = default;
};

// One card's test subject as the dispatch bounds last saw it absent.
struct VerifyObservation {
  std::chrono::system_clock::time_point observed_at;
  std::uint64_t stamp = 0;
  std::uint32_t count = 0;
  friend bool operator==(const VerifyObservation&, const VerifyObservation&) = default;
};

struct ActivePipeline {
  std::vector<RunningRoleTurn> turns;
  std::deque<QueuedHandoff> queue;
  // Held behind a gate outside the queue (the post-plan Coder hop).
  std::vector<QueuedHandoff> gated_hops;
  // Lead plan hops the turn-end drain held at the plan-materialization
  // barrier, until the board is materialized (memory only).
  std::vector<QueuedHandoff> barrier_held_hops;
  std::vector<CardlessVerdictHold> cardless_verdict_holds;
  std::vector<PhaseVerdictHold> phase_verdict_holds;

  std::uint32_t rev_rounds = 0;
  std::uint32_t test_rounds = 0;
  std::uint32_t ui_rounds = 0;
  std::uint32_t request_rounds = 0;
  std::uint32_t reconcile_rounds = 0;
  std::uint32_t total_turns = 0;
  std::uint32_t committed_dispatches = 0;
  // Depth-0 turns recorded for the project (memory only, saturating); the
  // turn cap does not see them.
  std::uint32_t root_turns = 0;

  std::set<std::string> seen_request_keys;
  std::set<LatchedHop> latched_hops;

  // The run: started flag, id, verdict tally and its ledger row.
  bool run_started = false;
  std::optional<std::string> active_run_id;
  std::optional<VerdictTally> verdict_tally;
  std::optional<RoleId> request_originated_lead;
  std::optional<RoleId> design_originated_lead;

  std::optional<pipeline::BlindUiPause> blind_ui_pause;
  std::optional<pipeline::SpendCeilingHold> spend_ceiling_hold;
  std::optional<std::pair<std::string, std::uint64_t>> spend_run_tally;
  // While set, no continuation is enqueued; the text names the provider
  // whose limit was reached, with its reset time (Unix seconds) when known.
  std::optional<std::string> provider_limit_latch;
  std::optional<std::int64_t> provider_limit_resets_at;

  // Session-keyed bookkeeping; a cancelled session leaves all five.
  // Refusal retries: attempts of each card's current episode, and the
  // cards whose episode reached its bound.
  std::map<std::string, std::uint32_t> refusal_attempts;
  std::set<std::string> refusal_bound_reached;

  std::set<std::string> marked_sessions;
  std::set<std::string> router_sessions;
  std::map<std::string, std::string> router_session_notes;
  std::set<std::string> bounced_sessions;
  std::map<std::string, std::string> stored_asks;
  // Sessions whose turn declared it has no downstream hop, and sessions the
  // drain started from a hop that must stop after that turn (the user is told
  // at their settle); the turn-end drain takes its session out of both.
  std::set<std::string> no_downstream_sessions;
  std::set<std::string> stop_notice_sessions;
  std::optional<BounceArm> bounce_arm;

  std::map<std::string, std::uint32_t> refusal_retry_counts;
  std::set<std::string> blocked_streak_capped_cards;
  std::set<std::string> repair_cards;

  // Set while a Stop is in progress; the Stop-race guard after one.
  bool cancelling = false;
  bool stop_race_guard = false;
  // An operator acted on the project in this session; never cleared here.
  bool operator_armed = false;
  bool research_ready = false;

  // Set by plan materialisation: a one-card coder plan with no risk words
  // skips both verify legs.
  bool verify_legs_skipped = false;
  // The project's lane settings: isolated lanes and at most max_lanes (2..3).
  bool parallel_enabled = false;
  unsigned max_lanes = 2;
  // The parent tool-use ids of subagents the turn waits on, until the deadline.
  std::set<std::string> subagent_watch;
  std::optional<std::chrono::steady_clock::time_point> subagent_deadline;
  // Cards whose review leg refused on a condition only an operator can
  // change; their dependents stay withheld while they are here (a Stop keeps them).
  std::set<std::string> verification_held;

  // The user's input queue beside the run (memory only): the parked ask (the
  // architectural kind is the architecture park), the queued item that park
  // is about, the items whose park was settled, and the drain attempts
  // charged to each queued item.
  std::optional<PendingAsk> pending_ask;
  std::optional<std::string> parked_item_id;
  std::set<std::string> resolved_park_items;
  std::map<std::string, std::uint8_t> drain_attempts;
  std::optional<InterjectionSlot> interjection;
  // The queue length last seen settled; no mark counts as unequal.
  std::optional<std::size_t> queue_mark;
  // The design check held for a capture of the running interface (memory
  // only), and the count of checks held so far: a fallback timer acts only
  // on the check it was started for.
  std::optional<pipeline::DrainedHop> design_check_park;
  std::uint64_t design_check_park_generation = 0;
  // The cards whose next turn the QUICK rule binds, and the sessions of such
  // turns: they queue no continuation of their own and are bound by their
  // disposition (memory only; a Stop empties them).
  std::set<std::string> quick_bound_cards;
  std::set<std::string> no_continuation_sessions;
  std::set<std::string> disposition_bound_sessions;

  // The dispatch bounds' own memory (memory only): the verify-precondition
  // observations per card, the head last forced by the anti-stall rule with
  // its count (saturating), and the queue length of the last pass that
  // started nothing while nothing ran.
  std::map<std::string, VerifyObservation> verify_observations;
  // The loops' memory (memory only): the fingerprint of each loop's last
  // round's inputs (review, test, ui), the escalation hold armed per loop
  // kind with its occurrence, and the count of holds armed so far.
  std::optional<std::string> rev_fingerprint;
  std::optional<std::string> test_fingerprint;
  std::optional<std::string> ui_fingerprint;
  std::map<std::uint8_t, std::uint64_t> escalation_holds;
  std::uint64_t escalation_occurrences = 0;
  std::optional<std::pair<RoleId, HandoffRuleId>> anti_stall_head;
  std::uint32_t anti_stall_count = 0;
  std::optional<std::size_t> stall_marker;

  friend bool operator==(const ActivePipeline&, const ActivePipeline&) = default;
};

// The entry a Stop leaves: idle, every per-run list, counter and hold
// emptied, the Stop-race guard set; the operator's arming and the project's
// lane settings stay.
void reset_for_stop(ActivePipeline& entry);

class DispatcherMap {
 public:
  // Runs `fn` on the project's entry under the map's lock, creating a
  // default entry when the project has none.
  template <class F>
  auto with_entry(const std::string& project_id, F&& fn) {
    std::lock_guard lock(mutex_);
    return std::invoke(std::forward<F>(fn), entries_[project_id]);
  }

  // Runs `fn` on the project's entry when there is one; nothing otherwise.
  template <class F>
  auto with_existing(const std::string& project_id, F&& fn)
      -> std::optional<std::invoke_result_t<F, ActivePipeline&>> {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(project_id);
    if (it == entries_.end()) return std::nullopt;
    return std::invoke(std::forward<F>(fn), it->second);
  }

  // In one step: keeps a copy of the project's entry in `saved` (none when
  // the project has no entry), then runs `fn` on the entry, creating it.
  template <class F>
  auto change_keeping(const std::string& project_id, std::optional<ActivePipeline>& saved, F&& fn) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(project_id);
    if (it != entries_.end())
      saved = it->second;
    else
      saved.reset();
    return std::invoke(std::forward<F>(fn), entries_[project_id]);
  }

  // A copy of the project's entry, or none; never creates one.
  std::optional<ActivePipeline> copy_of(const std::string& project_id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(project_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  // Puts `saved` back as the project's entry, or removes the entry when
  // `saved` is none; whatever stood there is discarded.
  void restore(const std::string& project_id, std::optional<ActivePipeline> saved) {
    std::lock_guard lock(mutex_);
    if (saved)
      entries_.insert_or_assign(project_id, std::move(*saved));
    else
      entries_.erase(project_id);
  }

  // Runs `fn` under the map's lock on the project's slot: its entry, or none;
  // `fn` may fill or empty the slot.
  template <class F>
  auto with_slot(const std::string& project_id, F&& fn) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(project_id);
    std::optional<ActivePipeline> slot;
    if (it != entries_.end()) slot = std::move(it->second);
    struct PutBack {
      std::unordered_map<std::string, ActivePipeline>& entries;
      const std::string& project_id;
      std::optional<ActivePipeline>& slot;
      ~PutBack() {
        if (slot)
          entries.insert_or_assign(project_id, std::move(*slot));
        else
          entries.erase(project_id);
      }
    } put_back{entries_, project_id, slot};
    return std::invoke(std::forward<F>(fn), slot);
  }

  // `fn` on every entry under one hold of the map's lock; its answers.
  template <class F>
  auto visit_all(F&& fn) {
    using Answer = std::invoke_result_t<F, const std::string&, const ActivePipeline&>;
    std::lock_guard lock(mutex_);
    std::vector<Answer> out;
    out.reserve(entries_.size());
    for (const auto& [id, entry] : entries_) out.push_back(std::invoke(fn, id, entry));
    return out;
  }

  // Forgets the project's entry (a project evicted from the pool).
  void drop(const std::string& project_id) {
    std::lock_guard lock(mutex_);
    entries_.erase(project_id);
  }
  bool holds(const std::string& project_id) {
    std::lock_guard lock(mutex_);
    return entries_.contains(project_id);
  }

  // After the project's crew or handoff rules changed: its configuration
  // generation grows by one and its cached configuration is forgotten, so
  // the next dispatch reads it afresh. The live entry stays.
  void invalidate_project_config(const std::string& project_id);
  std::uint64_t config_generation(const std::string& project_id);
  // The cached handoff-rules text of the project, or none.
  std::optional<std::string> cached_rules_json(const std::string& project_id);
  void cache_rules_json(const std::string& project_id, std::string rules_json);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, ActivePipeline> entries_;
  // Its own lock: never taken while the entries' lock is held.
  std::mutex config_mutex_;
  std::unordered_map<std::string, std::uint64_t> config_generations_;
  std::unordered_map<std::string, std::string> config_cache_;
};

// Charges `amount` to the project's run `run_id` (creating the entry): a
// tally of another run restarts at the amount, the same run's grows,
// saturating.
void spend_run_tally_add(DispatcherMap& live, const std::string& project_id,
                         const std::string& run_id, std::uint64_t amount);

}  // namespace qb::agents
