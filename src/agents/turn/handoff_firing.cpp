/*
 * Maps the end of a turn to the next role's work. decide_handoff walks the project's rules and
 * filters them by kind, trigger and source role, then claims the rule's latch for the emitting
 * card. A claimed rule ends in one of three ways: parked as a gated hold when the Lead's plan
 * needs approval, queued while another turn of a source role runs, or returned as the fired hop.
 * Latches, queue and holds live in the project's ActivePipeline entry and are touched only through
 * with_entry; plan checks and quality tiers in AgentState have mutexes of their own.
 */
#include "agents/turn/handoff_firing.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <utility>

#include <boost/json/object.hpp>

#include "agents/orchestration/handoff_framing.h"
#include "agents/orchestration/project_reads.h"
#include "agents/prompts/role_prompt.h"
#include "agents/turn/teardown_verdicts.h"
#include "core/decision_trace/decision_trace.h"
#include "log/log.h"

namespace qb::agents::turn {

namespace {

using pipeline::HandoffRuleId;
using R = HandoffRuleId;

constexpr std::string_view kDispatcherTarget = "quillbark_lib::commands::agents::dispatcher";

// A rule outside this list cannot fire as a hop, even when enabled. LeadApprove is absent because
// it acts as a gate on the Lead's hops.
constexpr std::array kHopRules = {R::LeadPlan,        R::CoderHop,          R::TesterBlock,
                                  R::CoderTestHop,    R::LeadResearchHop,   R::ResearchHop,
                                  R::ResearchReturnHop, R::DesignAuthorHop, R::DesignCheckHop,
                                  R::DesignOwnerHop};

bool is_hop_rule(HandoffRuleId id) { return std::ranges::find(kHopRules, id) != kHopRules.end(); }

// tester_block fires on a failed result, every other hop on a successful one.
bool trigger_matches(HandoffRuleId id, const events::AgentEvent& event) {
  const auto* result = std::get_if<events::ResultEvent>(&event);
  if (!result) return false;
  const bool success = result->subtype.kind == events::ResultSubtype::Kind::Success;
  return id == R::TesterBlock ? !success : success;
}

// A route without sources matches only a turn without a role, and a turn without a role matches no
// other route.
bool source_matches(const pipeline::HandoffRoute& route, const std::optional<RoleId>& role) {
  if (route.sources.empty()) return !role.has_value();
  return role && std::ranges::find(route.sources, *role) != route.sources.end();
}

RoleId source_role_of(const pipeline::HandoffRoute& route) {
  return route.sources.empty() ? RoleId::coder() : route.sources.front();
}

boost::json::value card_json(const std::optional<std::string>& card) {
  if (!card) return nullptr;
  return boost::json::value(*card);
}

std::string framed_prompt(HandoffRuleId rule, const RoleId& source, const RoleId& target,
                          const std::string& output) {
  return previous_turn_text_for_handoff(
      frame_handoff_prompt(rule, source, target, output, std::nullopt));
}

// Returns a copy, so the lock is not held while the tier is used. A project without an entry
// counts as "standard".
std::string quality_tier_of(AgentState& agents, const std::string& project_id) {
  std::lock_guard lock(agents.quality_tiers.mutex);
  auto it = agents.quality_tiers.entries.find(project_id);
  return it == agents.quality_tiers.entries.end() ? std::string("standard") : it->second;
}

// The tier can change the Lead's flags, so they are read before and after it is applied. With
// self-evaluation on, the verdict comes from the plan's goal line, and unmet goals are kept only
// for a "fail". With it off, the reason is "tier_draft" only if the tier is draft and the flag was
// on before; a Lead whose flag was already off gets "reviews_plan_off" even on draft.
PlanCheckResult plan_check_of(AgentState& agents, const std::string& project_id,
                              const std::string& plan_text) {
  const std::string tier = quality_tier_of(agents, project_id);
  const prompts::RoleFlags before = prompts::role_capability_flags(RoleId::lead());
  const prompts::RoleFlags flags = role_flags_for_tier(before, tier);
  PlanCheckResult check;
  check.artifact_char_count = plan_text.size();
  if (flags.plan_self_evaluation) {
    GoalReading reading = read_goal_line(plan_text, kPlanSentinel);
    check.verdict = reading.verdict;
    if (reading.verdict == "fail") check.findings = std::move(reading.unmet);
    if (reading.verdict == "skipped") check.skip_reason = "no_sentinel";
  } else {
    check.verdict = "skipped";
    check.skip_reason =
        tier == "draft" && before.plan_self_evaluation ? "tier_draft" : "reviews_plan_off";
  }
  return check;
}

// The Lead's plan hop held for the user's approval; the decision is no-hop.
void engage_lead_approve(DispatcherMap& live, AgentState& agents, const HandoffInput& input) {
  // Target and source come from the LeadApprove route, not from the hop rule that led here.
  const pipeline::HandoffRoute approve = pipeline::handoff_rule_route(R::LeadApprove);
  const RoleId lead = source_role_of(approve);
  const std::string plan = input.output ? input.output(lead) : std::string();
  PlanCheckResult check = plan_check_of(agents, input.project_id, plan);
  {
    // The check is computed before this lock is taken, so the quality-tier mutex and this one are
    // never held together here. A newer plan replaces the project's earlier check.
    std::lock_guard lock(agents.verdicts_mutex);
    agents.plan_checks.insert_or_assign(input.project_id, std::move(check));
  }
  QueuedHandoff held;
  held.target_role = RecordRole{approve.target};
  held.trigger_rule_id = R::LeadApprove;
  held.message = framed_prompt(R::LeadApprove, lead, approve.target, plan);
  held.source_session_id = input.session_id;
  held.source_role = lead;
  QB_INFO(kDispatcherTarget, std::string(kLeadApproveGateLine), {"project_id", input.project_id});
  live.with_entry(input.project_id,
                  [&](ActivePipeline& e) { e.gated_hops.push_back(std::move(held)); });
}

}  // namespace

bool is_judging_role(const RoleId& role) {
  return role == RoleId::reviewer() || role == RoleId::tester() ||
         (role.is_custom() && role.text() == "designer");
}

HandoffDecision decide_handoff(DispatcherMap& live, AgentState& agents, const HandoffInput& input) {
  if (!input.event) return {};
  for (const auto& [id, rule] : input.rules) {
    if (!rule.enabled || !is_hop_rule(id) || !trigger_matches(id, *input.event)) continue;
    const pipeline::HandoffRoute route = pipeline::handoff_rule_route(id);
    if (!source_matches(route, input.role)) continue;

    // One step under the lock: a rule fires at most once per emitting card
    // however many events of parallel lanes race for it.
    const bool fresh = live.with_entry(input.project_id, [&](ActivePipeline& e) {
      // The latch key is rule plus card, and a missing card is a key too, so turns without a card
      // share one latch per rule. Firing marks the whole latch group: once one member has fired
      // for C-1, the others are refused for C-1 but stay open for C-2.
      if (e.latched_hops.contains({id, input.emitting_card})) return false;
      for (HandoffRuleId member : pipeline::handoff_rule_latch_group(id))
        e.latched_hops.emplace(member, input.emitting_card);
      return true;
    });
    if (!fresh) {
      boost::json::object trace{{"rule", pipeline::handoff_rule_name(id)},
                                {"project_id", input.project_id},
                                {"decision", "collapsed_duplicate"},
                                {"path", "latch"},
                                {"emitting_card", card_json(input.emitting_card)}};
      decision_trace::record_decision_trace("handoff", std::move(trace));
      // A collapsed duplicate does not end the search; a later rule may still fire on the same
      // event.
      continue;
    }

    if (id == R::LeadPlan || id == R::LeadResearchHop) {
      // Checked after the latch is claimed, so a repeated result for the same card does not park a
      // second hold. An engaged gate ends the whole decision, and later rules are not visited.
      auto gate = pipeline::handoff_rule_lookup(input.rules, R::LeadApprove);
      if (gate && gate->enabled) {
        engage_lead_approve(live, agents, input);
        return {};
      }
    }

    const RoleId source = source_role_of(route);
    // The ended turn may still be listed, so its own session is skipped. With two Coder lanes and
    // a route from the Coder, the first to end finds the other running and queues its hop. A route
    // without sources has nothing to wait for.
    const bool deps_running = live.with_entry(input.project_id, [&](ActivePipeline& e) {
      return std::ranges::any_of(e.turns, [&](const RunningRoleTurn& turn) {
        if (turn.session_id == input.session_id) return false;
        return std::ranges::any_of(route.sources,
                                   [&](const RoleId& r) { return turn.roles.contains(r); });
      });
    });
    std::optional<std::string> subject;
    // Only a judging target is tied to the card; for other targets the subject stays empty, even
    // when the turn has a card.
    if (is_judging_role(route.target) && input.emitting_card) subject = input.emitting_card;

    if (deps_running) {
      const std::string output = input.output ? input.output(source) : std::string();
      QueuedHandoff hop;
      hop.target_role = RecordRole{route.target};
      hop.trigger_rule_id = id;
      // The hop carries all source roles as its dependencies, not just the one that ended.
      hop.deps = route.sources;
      hop.message = framed_prompt(id, source, route.target, output);
      hop.source_session_id = input.session_id;
      hop.subject_card_id = subject;
      hop.source_role = source;
      hop.enqueued_at = std::chrono::system_clock::now();
      QB_DEBUG(kDispatcherTarget, std::string(kHandoffQueuedLine), {"project_id", input.project_id},
               {"rule_id", pipeline::handoff_rule_name(id)}, {"to_role", to_string(route.target)},
               {"handoff_artifact_source_len", output.size()});
      live.with_entry(input.project_id,
                      [&](ActivePipeline& e) { e.queue.push_back(std::move(hop)); });
      // Queuing does not end the walk either, so one event can queue several hops but fire at most
      // one.
      continue;
    }
    QB_INFO(kDispatcherTarget, std::string(kHandoffFiredLine), {"project_id", input.project_id},
            {"rule_id", pipeline::handoff_rule_name(id)}, {"from_role_id", to_string(source)},
            {"to_role_id", to_string(route.target)});
    // Returning here leaves later rules unvisited and their own latches unclaimed, apart from
    // members of this rule's group.
    return {FiredHop{id, source, route.target, std::move(subject)}};
  }
  return {};
}

}  // namespace qb::agents::turn
