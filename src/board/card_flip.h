#pragma once
// Moving cards from one status to another when the pipeline says so: a turn
// starts ("doing"), waits on a person ("awaiting") or completes ("review",
// "done"), a refused claim is rolled back ("up-next"). A completion needs a
// hop clearance; a completion whose prerequisites are unmet is held on the
// card (`pendingCompletion`, stamped with this run's token) and released by a
// later completion flip of the same run; holds of an earlier run are dropped.
//
//   auto moved = co_await flip_role_cards(registry, "p1", {"c1"}, "done", "hop", clearance);
//   if (!moved) ...  // refused, failed, or only held: count on nothing having moved

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/course_model.h"
#include "board/hop_clearance.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::course {

// "{pid}-{nanoseconds since the epoch}", made once per process.
const std::string& app_run_token();

struct FlipStep {
  std::string text;
  std::vector<std::string> moved;  // board order, one entry per card moved
  std::vector<std::string> held;
};

// The pure change: gates by target ("done"/"review": prerequisites and the
// phase-end review gate, with a hold; "doing": prerequisites, no hold), the
// source filter ("doing" from "up-next", "blocked", "awaiting"; "up-next"
// from "doing"), and the marks a flip clears or sets.
Result<FlipStep> flip_cards_to_status(std::string_view text,
                                      const std::vector<std::string>& card_ids,
                                      std::string_view to_status);

// Why a completion cannot be verified, or none when the card names where its
// work was written or its integration merged.
std::optional<std::string> completion_unverifiable_reason(const CourseCard& card);

// The `title` text of the first open phase; none when the text does not
// parse, no phase is open or its title is not a text.
std::optional<std::string> first_open_phase_title(std::string_view text);

// New holds get `pendingCompletionOrigin` = token (an existing origin is
// kept); an origin without a text hold is removed.
Result<std::string> stamp_pending_origin(std::string_view text, std::string_view token);

struct Reconciled {
  std::string text;
  std::vector<std::string> released;
  // The status each released card took, by position in `released`: a card
  // sharing its id with an earlier card is announced with its own status.
  std::vector<std::string> released_status;
  std::vector<std::string> dropped;
};

// Drops holds of another run (or of none), then releases ready holds in
// repeated passes. A release sets the status and, for "done", the same
// unverifiable marks a direct completion sets.
Result<Reconciled> reconcile_pending_completions(std::string_view text, std::string_view token);

struct FlipOutcome {
  std::vector<std::string> moved;
  bool held = false;  // a completion was held
};

// The writer under course_write_lock. Errors: the refusal codes
// "clearance-wrong-project", "clearance-wrong-card", "clearance-multi-target",
// and the read, parse/serialize and write errors; each is logged as the
// writer's line.
rt::Task<Result<FlipOutcome>> flip_role_cards_checked(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id,
    std::vector<std::string> card_ids, std::string to_status, std::string source,
    HopClearance clearance);

// The ids moved, or none when the flip was refused or failed, or held a
// completion and moved nothing.
rt::Task<std::optional<std::vector<std::string>>> flip_role_cards(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id,
    std::vector<std::string> card_ids, std::string to_status, std::string source,
    HopClearance clearance);

}  // namespace qb::course
