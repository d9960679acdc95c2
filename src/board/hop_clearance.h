#pragma once
// The authority to complete a card. A witness is minted for one card of one
// project when that card's hop cleared, and nowhere else: its constructor is
// reachable only from the mint. A declared path that no hop drives carries
// the caller's own text and authorises any flip.
//
//   auto minted = mint_hop_clearance("p1", card_id, turn_witness);  //
//   derive_hop_verdict(turn_witness) if (minted.clearance) co_await flip_role_cards(..., "done",
//   "hop", *minted.clearance); flip_role_cards(..., "doing", "turn_start",
//   HopClearance::not_hop_driven("turn-start claim ..."));

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/events/agent_payloads.h"

namespace qb::course {

struct MintedClearance;

namespace detail {
MintedClearance mint_for_verdict(std::string project_id, std::optional<std::string> card_id,
                                 events::HopVerdict verdict);
}  // namespace detail

class HopClearance {
 public:
  struct Witness {
    std::string project_id;
    std::string card_id;
    std::uint64_t serial = 0;
  };

  static HopClearance not_hop_driven(std::string declared) {
    return HopClearance(std::move(declared));
  }

  const Witness* witness() const { return std::get_if<Witness>(&form_); }
  // The declared text of a path no hop drives; empty for a witness.
  std::string_view declared() const {
    const auto* text = std::get_if<std::string>(&form_);
    return text ? std::string_view(*text) : std::string_view();
  }

 private:
  explicit HopClearance(std::string declared) : form_(std::move(declared)) {}
  explicit HopClearance(Witness w) : form_(std::move(w)) {}
  friend MintedClearance detail::mint_for_verdict(std::string, std::optional<std::string>,
                                                  events::HopVerdict);

  std::variant<Witness, std::string> form_;
};

struct MintedClearance {
  events::HopVerdict verdict;
  std::optional<HopClearance> clearance;
};

// The next value of the one process-wide serial counter (the first is 1);
// witnesses and the role-turn task's own records draw from it.
std::uint64_t next_hop_serial();

// The turn's verdict from its witness record (derive_hop_verdict, found with
// the record's type), and a witness when the verdict is continue and the card
// id is present and not empty. Takes no lock and touches no storage.
template <class TurnWitness>
MintedClearance mint_hop_clearance(std::string project_id, std::optional<std::string> card_id,
                                   const TurnWitness& witness) {
  return detail::mint_for_verdict(std::move(project_id), std::move(card_id),
                                  derive_hop_verdict(witness));
}

}  // namespace qb::course
