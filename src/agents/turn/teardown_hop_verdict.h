#pragma once
// One answer for whether a hop may go on, from the facts its caller gathered:
// continue, stop with a reason, or hand the turn's required action on. Every
// fact is known, out of scope with a written reason, or unchecked; unchecked
// evidence never lets a hop through.
//
//   HopFacts facts = ...;                          // each fact set by its site
//   events::HopVerdict verdict = hop_verdict(facts);
//
// Also the post-drain rollback of dispatch-time claims and the notices shown
// for a held queue.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events/agent_payloads.h"

namespace qb::agents::turn {

struct FactState {
  enum class Kind : std::uint8_t { Passed, Failed, Unchecked, NotApplicable };
  Kind kind = Kind::Unchecked;
  std::string reason;  // NotApplicable

  static FactState passed() { return {Kind::Passed, {}}; }
  static FactState failed() { return {Kind::Failed, {}}; }
  static FactState unchecked() { return {Kind::Unchecked, {}}; }
  static FactState not_applicable(std::string why) { return {Kind::NotApplicable, std::move(why)}; }
};

struct TerminalFact {
  enum class Kind : std::uint8_t { NotApplicable, Unreadable, Read };
  Kind kind = Kind::NotApplicable;
  std::string reason;                                     // NotApplicable
  events::ResultSubtype::Kind outcome{};                  // Read
  std::optional<events::RequiredAction> required_action;  // Read, requiresAction
};

struct DispatchFact {
  enum class Kind : std::uint8_t { Clear, Refused, Unchecked, NotApplicable };
  Kind kind = Kind::Unchecked;
  std::optional<events::HoldToken> token;  // Refused
  std::string reason;                      // NotApplicable
};

struct HopFacts {
  FactState belt;
  FactState work_product_present;
  FactState quarantined;
  FactState own_card_verdict;
  FactState card_gate;
  FactState unlanded_dependency;
  FactState rejection_cap;
  TerminalFact terminal;
  DispatchFact dispatch;
};

events::HopVerdict hop_verdict(const HopFacts& facts);
// The board's clearance mint finds the turn's verdict through this name.
inline events::HopVerdict derive_hop_verdict(const HopFacts& facts) {
  return hop_verdict(facts);
}

// "card-not-ready" -> CardNotReady, ... any other code -> Unrecognised.
events::HoldToken hold_token_of(std::string_view code);

struct PassOutcome {
  enum class Kind : std::uint8_t { Dispatched, Kept, Dropped };
  Kind kind = Kind::Dispatched;
  std::optional<std::string> reason;
  std::optional<std::string> card_id;
};

// The claimed cards whose last outcome in the pass was a refusal: their
// dispatch-time claims go back.
std::vector<std::string> refused_dispatch_cards(const std::vector<std::string>& claimed,
                                                const std::vector<PassOutcome>& outcomes);

std::string_view queue_hold_notice_text(std::optional<std::string_view> code);

}  // namespace qb::agents::turn
