#pragma once
// A card's next turn, queued by the run while it goes on: `continue_with_card`
// appends one continuation hop for a role and card unless something forbids
// it, and the serial continuation stakes the card as in progress, drains the
// queue through the dispatcher's readiness and hands what it releases to the
// handoff drain, which starts it without being waited for.
//
//   auto answer = co_await enqueue_card_continuation(env, "p1", "c1", RoleId::coder(), prompt);

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents/turn/teardown_continuation.h"
#include "board/dispatch_readers.h"
#include "board/dispatcher_map.h"
#include "core/managed_state.h"
#include "core/role_id/role_id.h"
#include "db/pool_registry.h"
#include "pipeline/drain/handoff_drain.h"
#include "util/rt/task.h"

namespace qb::pipeline {

enum class ContinueAnswer {
  // Appended, or an equal hop for the role and card was already queued.
  Enqueued,
  // A turn of the project is still running: its teardown goes on.
  Deferred,
  // A Stop in progress, the provider-limit latch or the blind-UI pause.
  Refused,
};

// All checks and the append under one hold of the live map's lock, in this
// order (a Stop wins over every other reason).
ContinueAnswer continue_with_card(agents::DispatcherMap& live, const std::string& project_id,
                                  const RoleId& role, const std::optional<std::string>& card_id,
                                  std::string message);

// Returns to up-next the claimed cards among `refused_cards` (whose hop the
// drain held because the card is not ready); a hop it released, or left
// queued for another reason (a free lane), keeps its claim.
rt::Task<void> roll_back_refused_claims(std::shared_ptr<const db::PoolRegistry> registry,
                                        std::string project_id, std::vector<std::string> claims,
                                        std::vector<std::string> refused_cards);

// The serial continuation: continue_with_card, the turn-start claim on the
// board, the drain of the queue (a claim whose hop the drain holds on an
// unready or latched card goes back to up-next) and the released hops
// handed to the handoff drain. Dispatched once the hop is queued (released
// now, or held for a free lane); declined when refused, and when the card
// is not ready or latched (its hop is taken out of the queue again);
// deferred while a turn runs.
rt::Task<agents::turn::ContinuationAnswer> enqueue_card_continuation(drain::DrainEnv env,
                                                                     std::string project_id,
                                                                     std::string card_id,
                                                                     RoleId role,
                                                                     std::string prompt);

// The same for a turn whose teardown asks: its session first leaves the
// live pipeline's running turns (durably, as a turn's end does), so that
// the turn asking is not taken for another turn still running.
rt::Task<agents::turn::ContinuationAnswer> continue_after_turn(drain::DrainEnv env,
                                                               std::string session_id,
                                                               std::string project_id,
                                                               std::string card_id, RoleId role,
                                                               std::string prompt);

// No live entry, or one with no running turn and no gated hop.
bool pipeline_idle(agents::DispatcherMap& live, const std::string& project_id);

enum class CardPickKind : std::uint8_t { Dispatchable, Wedged, InReview, Nothing };
struct CardPick {
  CardPickKind kind = CardPickKind::Nothing;
  // The first ready card, else the first "doing" one, else the first in review.
  std::optional<course::ReadyCard> card;
  // Nothing only: whether any phase holds a card.
  bool has_cards = false;
  friend bool operator==(const CardPick&, const CardPick&) = default;
};
CardPick pick_next_card(std::string_view board_text);

// The one-shot kick that moves the course on: declined while a turn runs, a
// hop is gated or an escalation hold is armed; otherwise the next ready card
// (or the card left in progress, unless it is at its blocked-streak cap)
// goes through the serial continuation with `prompt`. True when it dispatched.
rt::Task<bool> advance_to_next_card(drain::DrainEnv env, std::string project_id,
                                    std::string prompt);

// Registers the continuation the role-turn teardown reaches, over the
// program's own drain (the real admission).
void register_card_continuation(ManagedState& state, std::shared_ptr<agents::AgentState> agents);

}  // namespace qb::pipeline
