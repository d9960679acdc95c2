/*
 * Mints the witness that lets a card be completed: a Continue verdict with a usable card id gains
 * a clearance stamped with a fresh serial.
 */
#include "board/hop_clearance.h"

#include <atomic>

namespace qb::course {

std::uint64_t next_hop_serial() {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

namespace detail {

MintedClearance mint_for_verdict(std::string project_id, std::optional<std::string> card_id,
                                 events::HopVerdict verdict) {
  // The verdict is moved here, so the test below must read out.verdict, not the parameter.
  MintedClearance out{std::move(verdict), std::nullopt};
  if (out.verdict.kind == events::HopVerdict::Kind::Continue && card_id && !card_id->empty())
    out.clearance = HopClearance(
        HopClearance::Witness{std::move(project_id), std::move(*card_id), next_hop_serial()});
  return out;
}

}  // namespace detail

}  // namespace qb::course
