/*
 * Works out which version a decision approves, then walks a decision list backwards for the last
 * entry approving version n, passing over entries the caller does not admit when admission is
 * required.
 */
#include "workspace/review/approval_lookup.h"

#include <charconv>
#include <string_view>

namespace qb::workspace {

std::optional<std::uint32_t> decision_approved_version(const DecisionFacts& decision) {
  const std::string_view kind = decision.kind;
  if (kind != "approve" && kind != "choose" && kind != "go-back" && kind != "approve-batch") {
    return std::nullopt;
  }
  // A choice of "v12" yields 12 and takes precedence over round; "v", "v2x" or a number too big
  // for 32 bits falls through to round.
  if (decision.choice && decision.choice->size() > 1 && decision.choice->front() == 'v') {
    const std::string_view digits = std::string_view(*decision.choice).substr(1);
    std::uint32_t value = 0;
    const char* end = digits.data() + digits.size();
    auto [ptr, ec] = std::from_chars(digits.data(), end, value);
    const bool all_digits = digits.find_first_not_of("0123456789") == std::string_view::npos;
    if (ec == std::errc() && ptr == end && all_digits) return value;
  }
  return decision.round;
}

bool decision_admitted(const AdmittedSet* admitted, const DecisionFacts& decision) {
  // A null set admits every decision, while an empty set admits none.
  if (admitted == nullptr) return true;
  return admitted->contains({decision.id, decision.item});
}

std::optional<FoundApproval> latest_approval_of(const std::vector<DecisionFacts>& decisions,
                                                std::uint32_t n, bool require_admission,
                                                const AdmittedSet* admitted) {
  for (std::size_t i = decisions.size(); i-- > 0;) {
    const DecisionFacts& d = decisions[i];
    if (decision_approved_version(d) != n) continue;
    if (require_admission && !decision_admitted(admitted, d)) continue;
    // The pointer aims into the caller's vector, which must outlive the result unchanged.
    return FoundApproval{i, &d};
  }
  return std::nullopt;
}

}  // namespace qb::workspace
