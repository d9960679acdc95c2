#pragma once
// A project's handoff rules (projects.handoff_rules_json): the sixteen
// automatic handoffs in their fixed order, each with an enabled flag and a
// round cap of 1 to 5, their built-in routes and latch groups.
//
//   HandoffRules rules = parse_handoff_rules(text);   // never fails: "" gives the defaults
//   if (handoff_rule_lookup(rules, HandoffRuleId::RevLoop)->enabled) ...

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "core/events/agent_payloads.h"
#include "core/role_id/role_id.h"

namespace qb::pipeline {

using events::HandoffRuleId;

inline constexpr std::size_t kHandoffRuleCount = 16;
// Bit n set: rule n is enabled by default.
inline constexpr std::uint32_t kDefaultEnabledMask = 0x8FAD;
inline constexpr std::uint32_t kDefaultRounds = 2;

extern const std::array<HandoffRuleId, kHandoffRuleCount> ALL_HANDOFF_RULES;

std::string_view handoff_rule_name(HandoffRuleId id);
std::optional<HandoffRuleId> handoff_rule_from_name(std::string_view name);

struct HandoffRule {
  std::uint32_t rounds = kDefaultRounds;
  bool enabled = false;
  friend bool operator==(const HandoffRule&, const HandoffRule&) = default;
};

using HandoffRules = std::map<HandoffRuleId, HandoffRule>;

// One stored value: a boolean (enabled, 2 rounds), an object (`enabled` when
// boolean else off; `rounds` a non-negative integer, 0 read as 1, above 5 as
// 5, else 2), anything else not given (the rule keeps its defaults).
struct RuleValue {
  std::optional<bool> enabled;
  std::optional<std::uint32_t> rounds;
};
RuleValue read_rule_value(const boost::json::value& value);

// All sixteen rules; text that is not a JSON object gives the defaults, a
// member with an unknown key or an unreadable value is skipped.
HandoffRules parse_handoff_rules(std::string_view text);

std::optional<HandoffRule> handoff_rule_lookup(const HandoffRules& rules, HandoffRuleId id);
// The rule's rounds, 2 when the map has no entry.
std::uint32_t handoff_rule_rounds(const HandoffRules& rules, HandoffRuleId id);

struct HandoffRoute {
  // Empty: the rule applies after any role.
  std::vector<RoleId> sources;
  RoleId target = RoleId::coder();
  std::optional<RoleId> owner;
};
HandoffRoute handoff_rule_route(HandoffRuleId id);
// Class 0 hops fire once per card and pipeline and are latched; 1, 2 and 3 never.
std::uint8_t handoff_rule_latch_class(HandoffRuleId id);
// The rules latched together for a card: two, or the rule alone.
std::vector<HandoffRuleId> handoff_rule_latch_group(HandoffRuleId id);
// The first rule whose route is owned by `role` and targets the reviewer.
std::optional<HandoffRuleId> review_rule_of_role(const RoleId& role);

using LatchedHops = std::set<std::pair<HandoffRuleId, std::optional<std::string>>>;
// True when the pair was not latched before.
bool latch_hop(LatchedHops& latched, HandoffRuleId id, std::optional<std::string> card_id);
// Removes every pair whose rule is in `id`'s latch group, whatever its card.
void clear_latch_group(LatchedHops& latched, HandoffRuleId id);

}  // namespace qb::pipeline
