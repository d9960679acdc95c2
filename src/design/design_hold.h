#pragma once
// The park admission runs when it decides that a build turn must wait for a
// design: the turn's card is held on the board ("design-first" while the
// Designer draws, "design-decision" until the user chooses Build this or
// Revise), and the turn is refused with the hold's text. It fails open: a
// board that cannot be read or written, or a card that ends up not held,
// lets the turn go on with a "card-not-held" proceed record.
//
//   if (auto refusal = co_await park_design_hold(registry, hold)) co_return fail(*refusal);

#include <memory>
#include <optional>
#include <string>

#include "db/pool_registry.h"
#include "util/rt/task.h"

namespace qb::design {

inline constexpr std::string_view kDesignFirstGateText =
    "quillbark:design-gate: The Designer is drawing the first design for this phase. This card "
    "resumes when it finishes.";
inline constexpr std::string_view kDesignDecisionGateText =
    "quillbark:design-gate: This design is waiting for your decision. Open the Design tab and "
    "choose Build this or Revise.";

struct DesignHoldRequest {
  std::string project_id;
  std::optional<std::string> card_id;  // the turn's bound card
  std::string role;                    // the turn's role as cards write it
  std::string source;                  // "design-first" or "design-decision"
  std::string reason;                  // the card's blockedReason
  std::optional<std::string> run_id;   // the design-first run's
  std::string refusal;                 // the text when the card ends up held
};

// The refusal text when the card is held after the park (by this call or an
// earlier one); none when the turn may go on.
rt::Task<std::optional<std::string>> park_design_hold(
    std::shared_ptr<const db::PoolRegistry> registry, DesignHoldRequest request);

// "Design ready for review: <phase title>", or without a title "Design ready
// for review".
std::string design_review_note_title(const std::optional<std::string>& phase_title);

}  // namespace qb::design
