#pragma once
// The plan mirror reconcile: work the mirror lists and the board lacks is
// added to the board (never removed or changed), through plan
// materialisation and its no-clobber guard. The pass re-reads the board
// before writing, absorbs one concurrent change and refuses on a second, and
// confirms its write by reading the board back. The divergence notice wraps
// the pass and tells the user what happened.
//
// Locks, always in this order: the project's reconcile mutex for the whole
// pass, then course_write_lock from the pre-write re-read to the outcome.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "board/dispatcher_map.h"
#include "board/plan_mirror.h"
#include "core/role_id/role_id.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::course {

inline constexpr std::string_view kPlanDivergenceEvent = "plan-divergence";

enum class PlanMirrorOutcomeKind { Converged, ReportedOnly, Reconciled, Refused, Unavailable };

struct PlanMirrorOutcome {
  PlanMirrorOutcomeKind kind = PlanMirrorOutcomeKind::Unavailable;
  std::size_t phases = 0;
  std::size_t cards = 0;
  std::size_t board_only = 0;
  std::string phases_json;
};

struct PlanMirrorReconcileResult {
  bool reconciled = false;
  std::uint64_t phases_added = 0;
  std::uint64_t cards_added = 0;
  std::string phases_json;
};
QB_JSON_RECORD(PlanMirrorReconcileResult,
               field("reconciled", &PlanMirrorReconcileResult::reconciled),
               field("phasesAdded", &PlanMirrorReconcileResult::phases_added),
               field("cardsAdded", &PlanMirrorReconcileResult::cards_added),
               field("phasesJson", &PlanMirrorReconcileResult::phases_json))
PlanMirrorReconcileResult reconcile_result_of(const PlanMirrorOutcome& outcome);

// Where a pass stands, for a test to change the board under it.
enum class ReconcilePoint {
  BeforeLock,        // the first delta and merge are built; no lock is held yet
  BeforeSecondRead,  // the board changed once; course_write_lock is held
};
using ReconcileHook = std::function<void(ReconcilePoint)>;

struct ReconcileContext {
  std::shared_ptr<const db::PoolRegistry> registry;
  std::shared_ptr<agents::DispatcherMap> dispatcher;  // may be null
  ReconcileHook hook{};
};

// The role ids of the project's role order; nothing when it cannot be read
// or is not a JSON array of texts.
rt::Task<std::optional<std::set<RoleId>>> seated_roles(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id);

// Trimmed and lower-cased; "coder" when missing or not one of the five roles
// a plan card can have.
std::string resolve_card_role(std::optional<std::string_view> role);
// The resolved role, or the first seated of coder, reviewer, tester and
// researcher when it is not seated (unchanged when none of them is).
std::string remap_unseated_role(std::optional<std::string_view> role,
                                const std::optional<std::set<RoleId>>& seated);

// Holds "test" or "tests" and one of "run", "runs", "running", "rerun".
bool is_verification_text(std::string_view text);

// (verify card id, producer card id) for each verify card of the phase whose
// subject one earlier card alone produces.
std::vector<std::pair<std::string, std::string>> verify_card_backstop(
    const boost::json::array& cards);

// The board with the delta's missing work appended; the text unchanged for a
// delta without missing work. Fails when the board is not a JSON array.
Result<std::string> merge_mirror_delta(std::string_view board_text, const MirrorDelta& delta,
                                       const std::optional<std::set<RoleId>>& seated);

rt::Task<PlanMirrorOutcome> reconcile_plan_mirror(ReconcileContext context, std::string project_id);

// The user's sentence for an outcome, if there is something to say.
std::optional<std::string> divergence_notice_text(const PlanMirrorOutcome& outcome);

// The pass, then "plan-divergence" and the "disposition" trace when there is
// something to say.
rt::Task<PlanMirrorOutcome> plan_mirror_divergence_notice(ReconcileContext context,
                                                          std::string project_id);

}  // namespace qb::course
