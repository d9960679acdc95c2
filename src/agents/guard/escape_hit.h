#pragma once
// The escape gate's answer: the named rule a tool request breaks.

#include <string>
#include <string_view>

namespace qb::agents {

struct EscapeHit {
  // What matched, built per rule.
  std::string detail;
  // Stable identifier, e.g. "destroy.outside-project".
  std::string_view rule_id;
  // The rule's fixed explanation.
  std::string_view reason;
  friend bool operator==(const EscapeHit&, const EscapeHit&) = default;
};

}  // namespace qb::agents
