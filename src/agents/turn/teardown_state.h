#pragma once
// What the teardown phases after a turn's stream learn and hand on to the
// phases after them: the verdicts read, the own card's hop evaluation, the
// cards the teardown flipped, and the commit seam's outcome.

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agents/landing/commit_seam.h"
#include "agents/turn/markers.h"
#include "agents/turn/teardown_hop_verdict.h"
#include "agents/turn/teardown_verdicts.h"
#include "agents/turn/turn_end_pipeline.h"
#include "core/events/agent_payloads.h"
#include "util/git_cmd/status_readers.h"

namespace qb::agents::turn {

struct TeardownState {
  // The checkout when the turn began: its listing with ignored files, and HEAD.
  std::optional<std::vector<git::PorcelainEntry>> start_listing;
  std::optional<std::string> head_before;
  TurnVerdicts verdicts;
  // The markers the teardown drain applies, in order, and the `doing`
  // markers it dropped because their card was already done.
  std::vector<markers::TaskMarker> teardown_markers;
  std::vector<std::string> late_doing_cards;
  // The own card's hop evaluation: none when the turn has no result.
  std::optional<HopFacts> own_facts;
  std::optional<events::HopVerdict> own_hop;
  // The cards the teardown drain flipped.
  std::vector<std::string> done_cards;
  std::vector<std::string> doing_cards;
  std::optional<landing::SeamOutcome> seam_outcome;
  // A refusal retry the bound scheduled, and the requires-action verdict it
  // built when the card's episode reached its bound.
  std::optional<std::pair<std::string, std::string>> pending_refusal_retry;
  std::optional<events::RequiredAction> refusal_requires_action;
  // The decision references whose traces this session already wrote.
  std::set<std::string> recorded_references;
  // What the turn-end drain left, and the board the settle boundary read
  // (none: the boundary was skipped or the board could not be read).
  TurnEndDrainFacts drain_facts;
  std::optional<std::string> settle_board;
};

}  // namespace qb::agents::turn
