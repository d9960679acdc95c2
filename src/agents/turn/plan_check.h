#pragma once
// The Lead plan's self-check as the handoff firing records it, kept per
// project in the agent state until the reader's ledger step takes it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qb::agents::turn {

struct PlanCheckResult {
  std::string verdict;  // "pass", "fail", "skipped"
  std::vector<std::string> findings;
  std::uint32_t revise_rounds = 0;
  std::size_t artifact_char_count = 0;
  std::vector<std::string> criteria_ids_checked;
  std::vector<std::string> criteria_ids_unmet;
  std::optional<std::string> skip_reason;
  friend bool operator==(const PlanCheckResult&, const PlanCheckResult&) = default;
};

}  // namespace qb::agents::turn
