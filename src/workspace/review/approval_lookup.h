#pragma once
// Which version a review decision approves, whether it is among the
// decisions a caller admits, and the newest decision that approves a given
// version. Pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qb::workspace {

// The members of a decision these lookups read.
struct DecisionFacts {
  std::string id;
  std::string item;
  std::string kind;
  std::optional<std::string> choice;
  std::uint32_t round = 0;
};

// (decision id, item) pairs, compared as exact texts.
using AdmittedSet = std::set<std::pair<std::string, std::string>>;

std::optional<std::uint32_t> decision_approved_version(const DecisionFacts& decision);
bool decision_admitted(const AdmittedSet* admitted, const DecisionFacts& decision);

struct FoundApproval {
  std::size_t position = 0;
  const DecisionFacts* decision = nullptr;
};
// Walks from the newest decision back to the oldest.
std::optional<FoundApproval> latest_approval_of(const std::vector<DecisionFacts>& decisions,
                                                std::uint32_t n, bool require_admission,
                                                const AdmittedSet* admitted);

}  // namespace qb::workspace
