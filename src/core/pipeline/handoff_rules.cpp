/*
 * Reads stored handoff settings into a complete rule map and answers questions about each rule's
 * fixed route and latching. Stored text can change a rule's enabled flag and rounds only; routes,
 * owners and latch groups come from a constant table. The enum's numeric value ties the parts
 * together, as it indexes the table, the name list and the bits of the default mask. Latch state
 * belongs to the caller, who passes it in to be marked or cleared.
 */
#include "core/pipeline/handoff_rules.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <cassert>

#include "core/events/agent_event_names.h"
#include "util/json/parse.h"

namespace qb::pipeline {

namespace {

using R = HandoffRuleId;

struct RuleRow {
  std::vector<RoleId> sources;
  RoleId target;
  bool owned;  // the first source owns the rule
  std::uint8_t latch_class;
  std::optional<R> latch_partner;
  bool partner_first;  // the group is stored partner first
};

RoleId designer() { return RoleId::custom("designer"); }

const RuleRow& row_of(R id) {
  // Rows stand in the order of the enum's values, so a new or moved rule needs its row at the same
  // position. Partners must name each other, and exactly one of a pair sets partner_first, or the
  // two would report their group in different orders.
  static const std::array<RuleRow, kHandoffRuleCount> rows = {{
      {{RoleId::lead()}, RoleId::coder(), true, 0, R::LeadResearchHop, false},
      {{RoleId::lead()}, RoleId::coder(), false, 2, std::nullopt, false},
      {{RoleId::coder()}, RoleId::reviewer(), true, 0, R::CoderTestHop, false},
      {{RoleId::reviewer()}, RoleId::coder(), true, 1, std::nullopt, false},
      {{RoleId::reviewer()}, RoleId::coder(), true, 1, std::nullopt, false},
      {{RoleId::tester()}, RoleId::reviewer(), true, 0, std::nullopt, false},
      {{}, RoleId::coder(), false, 3, std::nullopt, false},
      {{}, RoleId::lead(), false, 3, std::nullopt, false},
      {{RoleId::coder()}, RoleId::tester(), true, 0, R::CoderHop, true},
      {{RoleId::lead()}, RoleId::researcher(), true, 0, R::LeadPlan, true},
      {{RoleId::researcher()}, RoleId::coder(), true, 0, R::ResearchReturnHop, false},
      {{RoleId::researcher()}, RoleId::lead(), true, 0, R::ResearchHop, true},
      {{designer()}, RoleId::coder(), true, 0, R::DesignOwnerHop, false},
      {{RoleId::coder(), designer()}, designer(), true, 0, std::nullopt, false},
      {{}, RoleId::lead(), false, 1, std::nullopt, false},
      {{designer()}, RoleId::reviewer(), true, 0, R::DesignAuthorHop, true},
  }};
  return rows[static_cast<std::size_t>(id)];
}

}  // namespace

const std::array<HandoffRuleId, kHandoffRuleCount> ALL_HANDOFF_RULES = {
    R::LeadPlan,        R::LeadApprove,     R::CoderHop,          R::RevLoop,
    R::RevAutoApply,    R::TesterBlock,     R::SmallAuto,         R::BigPlan,
    R::CoderTestHop,    R::LeadResearchHop, R::ResearchHop,       R::ResearchReturnHop,
    R::DesignAuthorHop, R::DesignCheckHop,  R::RequestHop,        R::DesignOwnerHop};

std::string_view handoff_rule_name(HandoffRuleId id) {
  return events::names::kHandoffRule[static_cast<std::size_t>(id)];
}

std::optional<HandoffRuleId> handoff_rule_from_name(std::string_view name) {
  const auto& names = events::names::kHandoffRule;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<HandoffRuleId>(i);
  return std::nullopt;
}

RuleValue read_rule_value(const boost::json::value& value) {
  if (value.is_bool()) return {value.get_bool(), kDefaultRounds};
  const auto* object = value.if_object();
  if (!object) return {};
  RuleValue out;
  const auto* enabled = object->if_contains("enabled");
  out.enabled = enabled && enabled->is_bool() && enabled->get_bool();
  out.rounds = kDefaultRounds;
  // The clamp maps 0 to 1, 3 to 3 and 9 to 5, while a negative number, a fraction or a string
  // leaves 2. Boost.JSON parses an integer as uint64 only when it is too large for int64, hence
  // the plain 5.
  if (const auto* rounds = object->if_contains("rounds")) {
    // Beyond the 32-bit range still counts as above 5.
    if (rounds->is_int64() && rounds->get_int64() >= 0)
      out.rounds = static_cast<std::uint32_t>(std::clamp<std::int64_t>(rounds->get_int64(), 1, 5));
    else if (rounds->is_uint64())
      out.rounds = 5;
  }
  return out;
}

HandoffRules parse_handoff_rules(std::string_view text) {
  HandoffRules rules;
  // Filled before parsing, so that an early return or a skipped member still leaves a full map.
  // The lowest four bits of 0x8FAD are 1101: rules 0, 2 and 3 start enabled, rule 1 does not.
  for (HandoffRuleId id : ALL_HANDOFF_RULES)
    rules[id] = HandoffRule{kDefaultRounds,
                            ((kDefaultEnabledMask >> static_cast<unsigned>(id)) & 1u) != 0};
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return rules;
  for (const auto& member : parsed->get_object()) {
    auto id = handoff_rule_from_name(std::string_view(member.key().data(), member.key().size()));
    if (!id) continue;
    RuleValue value = read_rule_value(member.value());
    // Skips only a value that is neither boolean nor object. An object without `enabled` does
    // replace the default: {"rounds": 4} gives a disabled rule with 4 rounds.
    if (!value.enabled || !value.rounds) continue;
    rules[*id] = HandoffRule{*value.rounds, *value.enabled};
  }
  return rules;
}

std::optional<HandoffRule> handoff_rule_lookup(const HandoffRules& rules, HandoffRuleId id) {
  auto it = rules.find(id);
  if (it == rules.end()) return std::nullopt;
  return it->second;
}

std::uint32_t handoff_rule_rounds(const HandoffRules& rules, HandoffRuleId id) {
  auto rule = handoff_rule_lookup(rules, id);
  return rule ? rule->rounds : kDefaultRounds;
}

HandoffRoute handoff_rule_route(HandoffRuleId id) {
  const RuleRow& row = row_of(id);
  HandoffRoute route{row.sources, row.target, std::nullopt};
  // Only the first source can own a rule: DesignCheckHop follows coder or designer but is owned by
  // the coder. LeadApprove has a source and still no owner.
  if (row.owned && !row.sources.empty()) route.owner = row.sources.front();
  return route;
}

std::uint8_t handoff_rule_latch_class(HandoffRuleId id) { return row_of(id).latch_class; }

std::vector<HandoffRuleId> handoff_rule_latch_group(HandoffRuleId id) {
  assert(static_cast<std::size_t>(id) < kHandoffRuleCount &&
         "every HandoffRuleId variant is in ALL_HANDOFF_RULES");
  const RuleRow& row = row_of(id);
  if (!row.latch_partner) return {id};
  // Keeps the order the same whichever member is asked: LeadPlan and LeadResearchHop both give
  // {LeadPlan, LeadResearchHop}.
  if (row.partner_first) return {*row.latch_partner, id};
  return {id, *row.latch_partner};
}

std::optional<HandoffRuleId> review_rule_of_role(const RoleId& role) {
  for (HandoffRuleId id : ALL_HANDOFF_RULES) {
    HandoffRoute route = handoff_rule_route(id);
    // A route without an owner compares unequal to every role, so it can't match. The coder gets
    // CoderHop, the tester TesterBlock.
    if (route.owner == role && route.target == RoleId::reviewer()) return id;
  }
  return std::nullopt;
}

// A missing card id is a key of its own, separate from named cards. Only `id` is stored, not its
// partner, and its latch class is not consulted here.
bool latch_hop(LatchedHops& latched, HandoffRuleId id, std::optional<std::string> card_id) {
  return latched.emplace(id, std::move(card_id)).second;
}

void clear_latch_group(LatchedHops& latched, HandoffRuleId id) {
  std::vector<HandoffRuleId> group = handoff_rule_latch_group(id);
  std::erase_if(latched, [&](const auto& pair) {
    return std::find(group.begin(), group.end(), pair.first) != group.end();
  });
}

}  // namespace qb::pipeline
