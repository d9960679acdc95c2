/*
 * Decides whether a hop may go on by testing gathered facts in a fixed order, where the first
 * match gives the reason. The rollback of claimed cards uses the same decision: it marks the other
 * facts as not applicable, so that the dispatch outcome alone settles it, and collects the cards
 * whose verdict is a refused dispatch. Two small tables turn hold codes into tokens and into
 * notices for the user. No state is kept between calls.
 */
#include "agents/turn/teardown_hop_verdict.h"

#include <array>
#include <utility>

namespace qb::agents::turn {

namespace {

using events::EvidenceField;
using events::HopVerdict;
using events::StopReason;
using Stop = StopReason::Kind;

bool is(const FactState& fact, FactState::Kind kind) {
  return fact.kind == kind;
}

}  // namespace

// The order of the tests is the rule. A required action outranks everything, then come an
// unreadable outcome, unchecked evidence, the dispatch result and last the failed facts. A fact
// that is not applicable matches none of the tests and so does not hold the hop back.
HopVerdict hop_verdict(const HopFacts& f) {
  if (f.terminal.kind == TerminalFact::Kind::Read &&
      f.terminal.outcome == events::ResultSubtype::Kind::RequiresAction) {
    // A required action without its payload cannot be handed on, so it becomes a stop with a
    // reason of its own.
    if (f.terminal.required_action)
      return HopVerdict{HopVerdict::Kind::RequiresAction, {}, *f.terminal.required_action};
    return HopVerdict::stop(StopReason::of(Stop::RequiredActionPayloadLost));
  }
  if (f.terminal.kind == TerminalFact::Kind::Unreadable)
    return HopVerdict::stop(StopReason::of(Stop::OutcomeUnreadable));
  const std::array<std::pair<const FactState*, EvidenceField>, 7> evidence{{
      {&f.belt, EvidenceField::Belt},
      {&f.work_product_present, EvidenceField::WorkProductPresent},
      {&f.quarantined, EvidenceField::Quarantined},
      {&f.own_card_verdict, EvidenceField::OwnCardVerdict},
      {&f.card_gate, EvidenceField::CardGate},
      {&f.unlanded_dependency, EvidenceField::UnlandedDependency},
      {&f.rejection_cap, EvidenceField::RejectionCap},
  }};
  // Runs before failures are looked at: with `belt` failed and `card_gate` unchecked, the reason
  // is the unchecked card gate. Among several unchecked facts the first in the array is named.
  for (const auto& [fact, field] : evidence)
    if (is(*fact, FactState::Kind::Unchecked))
      return HopVerdict::stop(StopReason::evidence_unchecked(field));
  if (f.dispatch.kind == DispatchFact::Kind::Refused)
    return HopVerdict::stop(StopReason::disposition_refused_dispatch(f.dispatch.token));
  if (f.dispatch.kind == DispatchFact::Kind::Unchecked)
    return HopVerdict::stop(StopReason::evidence_unchecked(EvidenceField::DispatchDisposition));
  // Listed by priority, not in the order of the evidence above. If `belt` and
  // `work_product_present` both failed, the reason is ProviderErrorBelt, because the missing work
  // product comes last.
  const std::array<std::pair<const FactState*, Stop>, 7> failures{{
      {&f.unlanded_dependency, Stop::UnlandedDependency},
      {&f.card_gate, Stop::CardNotReady},
      {&f.rejection_cap, Stop::RejectionCapReached},
      {&f.belt, Stop::ProviderErrorBelt},
      {&f.quarantined, Stop::Quarantined},
      {&f.own_card_verdict, Stop::NegativeVerdict},
      {&f.work_product_present, Stop::NoWorkProduct},
  }};
  for (const auto& [fact, reason] : failures)
    if (is(*fact, FactState::Kind::Failed)) return HopVerdict::stop(StopReason::of(reason));
  return HopVerdict::go_on();
}

// The match is exact and case-sensitive. "cap" and "writer-guard" would come out as Unrecognised,
// so refused_dispatch_cards sorts them out before it calls this.
events::HoldToken hold_token_of(std::string_view code) {
  if (code == "card-not-ready") return events::HoldToken::CardNotReady;
  if (code == "dependency-unmet") return events::HoldToken::DependencyUnmet;
  if (code == "anti-stall-exhausted") return events::HoldToken::AntiStallExhausted;
  if (code == "verify-subject-absent") return events::HoldToken::VerifySubjectAbsent;
  return events::HoldToken::Unrecognised;
}

std::vector<std::string> refused_dispatch_cards(const std::vector<std::string>& claimed,
                                                const std::vector<PassOutcome>& outcomes) {
  // Keeps the order of `claimed`; a card listed there twice and refused is returned twice.
  std::vector<std::string> refused;
  for (const auto& card : claimed) {
    HopFacts facts{
        .belt = FactState::not_applicable(
            "post-drain rollback: the composition belt is a fact about a turn's output"),
        .work_product_present = FactState::not_applicable(
            "post-drain rollback: no turn ran, so there is no work product"),
        .quarantined = FactState::not_applicable(
            "post-drain rollback: there is no accumulated output to quarantine"),
        .own_card_verdict = FactState::not_applicable(
            "post-drain rollback: no verdict has been parsed for this hop"),
        .card_gate = FactState::not_applicable(
            "post-drain rollback: no readiness snapshot is threaded to this site; the pass already "
            "applied the card gate and STATED its result as the disposition"),
        .unlanded_dependency = FactState::not_applicable(
            "post-drain rollback: no readiness snapshot is threaded to this site"),
        .rejection_cap = FactState::not_applicable(
            "post-drain rollback: the rejection cap governs loop re-entry at teardown, not whether "
            "a staked claim survives this pass"),
        .terminal =
            {.kind = TerminalFact::Kind::NotApplicable,
             .reason =
                 "post-drain rollback: the hop never started, so there is no terminal outcome",
             .outcome = {},
             .required_action = {}},
        .dispatch = {}};
    const PassOutcome* last = nullptr;
    // Searches from the back because a pass may state several outcomes for one card and the last
    // one counts: Kept with "card-not-ready" and then Dispatched means the claim stays. An outcome
    // without a card id matches no card.
    for (auto it = outcomes.rbegin(); it != outcomes.rend(); ++it)
      if (it->card_id == card) {
        last = &*it;
        break;
      }
    if (!last) {
      facts.dispatch = {
          .kind = DispatchFact::Kind::NotApplicable,
          .token = {},
          .reason =
              "this pass stated no verdict for this card; absence is not a refusal (T-175-46b)"};
    } else if (last->kind == PassOutcome::Kind::Dispatched) {
      facts.dispatch = {.kind = DispatchFact::Kind::Clear, .token = {}, .reason = {}};
    } else if (last->kind == PassOutcome::Kind::Kept) {
      // Waiting for room is not a refusal, and neither is a Kept without a reason, so these claims
      // stay.
      if (!last->reason || *last->reason == "cap" || *last->reason == "writer-guard")
        facts.dispatch = {.kind = DispatchFact::Kind::Clear, .token = {}, .reason = {}};
      else
        facts.dispatch = {.kind = DispatchFact::Kind::Refused,
                          .token = hold_token_of(*last->reason),
                          .reason = {}};
    } else {
      // What remains is Dropped, a refusal with no token to name.
      facts.dispatch = {.kind = DispatchFact::Kind::Refused, .token = std::nullopt, .reason = {}};
    }
    const HopVerdict verdict = hop_verdict(facts);
    // Checks the reason as well as the stop, so that only a refused dispatch gives a claim back.
    if (verdict.kind == HopVerdict::Kind::Stop &&
        verdict.reason.kind == Stop::DispositionRefusedDispatch)
      refused.push_back(card);
  }
  return refused;
}

// The returned views point at string literals and stay valid after the call. No code, or a code
// not listed here, gives the general parked text.
std::string_view queue_hold_notice_text(std::optional<std::string_view> code) {
  constexpr std::string_view kParked =
      "Every queued step is parked and nothing is running. Open the board.";
  if (!code) return kParked;
  if (*code == "claim-rollback-failed")
    return "A board card is stuck in progress with nothing running. Open the board.";
  if (*code == "card-not-ready" || *code == "dependency-unmet")
    return "Every queued step is waiting on a card that is not ready. Open the board.";
  if (*code == "anti-stall-exhausted")
    return "A queued step retried too many times without progress. Open the board.";
  if (*code == "cap" || *code == "writer-guard")
    return "Every queued step is waiting for a free lane. Open the board.";
  if (*code == "drain-retry-exhausted")
    return "A queued message could not be started. Send it again, or remove it from the queue.";
  return kParked;
}

}  // namespace qb::agents::turn
