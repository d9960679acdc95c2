#include "capability/dispatcher.h"

// g++ 12 reports Asio's own frame deallocation in the larger coroutines of
// this file as a mismatched new/delete: a false positive of its inliner.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/json.hpp>

#include <algorithm>
#include <utility>

#include "capability/dev_server_tools.h"
#include "capability/git_tools.h"
#include "capability/gates.h"
#include "capability/local_hosted_tools.h"
#include "capability/night_parking.h"
#include "capability/prompts.h"
#include "core/mcp/tool_routing.h"
#include "db/night_mode.h"
#include "log/log.h"
#include "util/text.h"

namespace qb::capability {

namespace json = boost::json;
using agents::CapabilityTier;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::capability";

CapabilityAnswer no_such_tool(std::string_view tool) {
  json::object result;
  result["error"] = "no_such_tool";
  result["tool"] = tool;
  return {std::move(result), false};
}

CapabilityAnswer declined_answer(std::optional<std::string_view> message, bool prompted,
                                 std::string_view code = "user_declined") {
  json::object result;
  result["error"] = code;
  result["gate"] = "tier_before_level";
  if (message) result["message"] = *message;
  result["prompted"] = prompted;
  return {std::move(result), false};
}

// Whether this build has what answers the tool: the subsystems behind every
// arm but the local hosted runner are not part of it, nor are the hosted
// services the runner's stand-ins name.
bool dev_server_arm(std::string_view tool) {
  const ToolArm arm = route_tool(tool);
  return arm == ToolArm::DevServerStatus || arm == ToolArm::DevServerControl;
}

bool git_arm(std::string_view tool) {
  return route_tool(tool) == ToolArm::GitSync && git_tools_installed();
}

bool served_here(std::string_view tool) {
  if (dev_server_arm(tool) || git_arm(tool)) return true;
  const auto simulated = mcp::simulated_tools();
  return route_tool(tool) == ToolArm::LocalHosted &&
         std::ranges::find(simulated, tool) == simulated.end();
}

CapabilityAnswer run_arm(const CapabilityCall& call) {
  if (served_here(call.tool) && !dev_server_arm(call.tool))
    return publish::run_local_hosted_tool(call.tool, call.args);
  if (call.state->serve_every_arm_override.get()) {
    json::object ran;
    ran["ran"] = call.tool;
    return {std::move(ran), true};
  }
  return tool_not_available_answer(call.tool);
}

// The registered name of the project, or its id when there is none to show.
rt::Task<std::string> project_display_name(std::shared_ptr<CapabilityState> state,
                                           std::string project_id) {
  auto app = state->app_handle.get();
  auto pool = db::app_pool(app);
  if (!pool) co_return project_id;
  auto job = [project_id](db::Connection& c) -> Result<std::optional<std::string>> {
    ASSIGN_OR_RETURN(db::Statement s, c.prepare("SELECT name FROM projects WHERE id = ?1"));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row || s.column_is_null(0)) return std::optional<std::string>();
    return std::optional<std::string>(s.column_text(0));
  };
  auto name = co_await pool->run(std::move(job));
  if (!name || !*name || trim_white_space(**name).empty()) co_return project_id;
  co_return std::move(**name);
}

}  // namespace

ToolArm route_tool(std::string_view tool) {
  for (const mcp::RouteRow& route : mcp::route_rows())
    if (route.tool == tool) return route.arm;
  return ToolArm::LocalHosted;
}

bool is_known_tool(std::string_view tool) {
  return route_tool(tool) != ToolArm::LocalHosted ||
         std::ranges::find(mcp::local_hosted_tools(), tool) != mcp::local_hosted_tools().end();
}

bool capability_prompt_due(CapabilityTier tier, std::string_view permission_level) {
  return tier != CapabilityTier::Safe && permission_level != "autonomous";
}

namespace {

bool any_view_hosted(const CapabilityState& state) {
  return state.hosts.with([](const auto& hosts) {
    return std::ranges::any_of(hosts, [](const auto& host) { return host.second > 0; });
  });
}

// Asks the user; none when the call may run.
rt::Task<std::optional<CapabilityAnswer>> ask_user(CapabilityCall call, CapabilityTier tier,
                                                   std::optional<RepositoryBinding> binding) {
  // The cost preview of a sound make needs the sound subsystem; without it
  // the call is answered before the user is asked for nothing.
  if (call.tool == "audio_generate") co_return tool_not_available_answer(call.tool);

  PromptSpec spec;
  spec.prompt_id = new_uuid_v4();
  spec.tool = call.tool;
  spec.tier = tier;
  spec.high_risk = tier == CapabilityTier::AlwaysConfirm;
  if (binding && binding->current_repo)
    spec.target = PromptTarget{*binding->current_repo, binding->branch.value_or("")};
  if (!call.external()) {
    // A session's project need not be open, but some view must have
    // registered to show prompts: without one the call would wait out the
    // whole decision time for nobody.
    if (!any_view_hosted(*call.state)) co_return declined_answer(std::nullopt, false);
    const bool declined = co_await capability_prompt_declined(std::move(spec), call.state);
    if (declined) co_return declined_answer(std::nullopt, true);
    co_return std::nullopt;
  }
  const std::string project_id = call.project_id.value_or("");
  if (!call.project_id || !project_hosted(*call.state, project_id))
    co_return declined_answer(kOpenProjectToApprove, false, "open_project_to_approve");
  spec.origin_client_name = mcp_client_display_name(*call.client);
  spec.project_id = project_id;
  std::string name = co_await project_display_name(call.state, project_id);
  spec.project_name = std::move(name);
  const CapabilityOutcome outcome = co_await wait_capability_decision(std::move(spec), call.state);
  switch (outcome) {
    case CapabilityOutcome::Allow:
      co_return std::nullopt;
    case CapabilityOutcome::Deny:
      co_return declined_answer(kUserDeclinedMessage, true);
    case CapabilityOutcome::TimedOut:
      co_return declined_answer(kTimedOutMessage, true);
    case CapabilityOutcome::NotDelivered:
      break;
  }
  co_return declined_answer(kOpenProjectToApprove, true);
}

}  // namespace

rt::Task<CapabilityAnswer> dispatch_capability_tool(CapabilityCall call) {
  const CapabilityTier tier = agents::capability_tool_tier(call.tool);

  if (auto refused = pin_bound_project(call)) co_return std::move(*refused);
  auto deploy = co_await deploy_mode_gate(call.tool, call.args, call.state);
  if (deploy) co_return std::move(*deploy);
  RepositoryGate repo = co_await repository_binding_gate(call.tool, call.state, call.project_id);
  if (repo.refusal) co_return std::move(*repo.refusal);
  // A name no arm serves is answered before anything is parked or asked: the
  // user is never asked to approve something that cannot run.
  if (!is_known_tool(call.tool)) co_return no_such_tool(call.tool);
  // Nor is anyone asked, or anything parked, for a tool this build cannot run.
  if (!served_here(call.tool) && !call.state->serve_every_arm_override.get())
    co_return tool_not_available_answer(call.tool);

  if (call.permission_level == "autonomous" &&
      !trim_white_space(call.project_id.value_or("")).empty()) {
    const bool parked = co_await park_for_night(call.state, call.project_id, call.tool, tier);
    if (parked) {
      json::object result;
      result["error"] = "night_mode_parked";
      result["gate"] = "night_mode";
      result["message"] = db::kNightModeParkedSentence;
      co_return CapabilityAnswer{std::move(result), false};
    }
  }

  const bool prompt_due = capability_prompt_due(tier, call.permission_level);
  if (tier == CapabilityTier::AlwaysConfirm && !prompt_due) {
    QB_INFO(
        kTarget,
        "capability prompt SUPPRESSED under Autonomous - the tier was classified AlwaysConfirm "
        "and this is its verdict (operator decision 2026-08-05; see 167-CONTEXT.md <risks> and "
        "the ROADMAP Phase 167 Lock-4 note)",
        {"tool", call.tool}, {"tier", "AlwaysConfirm"}, {"permission_level", call.permission_level},
        {"project_id", call.project_id.value_or("<unresolved>")}, {"gate", "capability_execution"});
  }
  // What the user approves is what the git arm checks before it syncs.
  std::optional<RepositoryBinding> approved = repo.binding;
  if (prompt_due) {
    auto declined = co_await ask_user(call, tier, std::move(repo.binding));
    if (declined) co_return std::move(*declined);
  }

  std::optional<std::int64_t> act;
  if (tier == CapabilityTier::AlwaysConfirm && !prompt_due)
    act = co_await start_autonomous_act(call.state, call.project_id, call.tool);

  CapabilityAnswer answer;
  if (dev_server_arm(call.tool) && !call.state->serve_every_arm_override.get())
    answer = co_await run_dev_server_tool(call);
  else if (git_arm(call.tool) && !call.state->serve_every_arm_override.get())
    answer = co_await run_git_tool(call, std::move(approved));
  else
    answer = run_arm(call);

  if (act) co_await finish_autonomous_act(call.state, *act, answer.ok);
  co_return answer;
}

}  // namespace qb::capability
