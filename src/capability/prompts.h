#pragma once
// Permission prompts: when a tool call needs the user's consent, the
// dispatcher shows a prompt in the studio and waits (300 s by default) for
// the decision that the front end delivers. Every prompt is settled exactly
// once, with the outcome the wait decided.
//
//   auto outcome = co_await wait_capability_decision(spec, state);
//   // front end: deliver_capability_decision(state, prompt_id, "allow_once")

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/autonomous_escape.h"
#include "capability/capability_state.h"
#include "util/error.h"
#include "util/rt/runtime.h"

namespace qb::capability {

inline constexpr std::string_view kPermissionEvent = "capability-permission";
inline constexpr std::string_view kPermissionSettledEvent = "capability-permission-settled";
inline constexpr std::chrono::seconds kDecisionTimeout{300};

struct PromptTarget {
  std::string repo;
  std::string branch;
};

struct PromptSpec {
  std::string prompt_id;
  std::string tool;
  agents::CapabilityTier tier = agents::CapabilityTier::Confirm;
  bool high_risk = false;
  std::optional<std::string> origin_client_name;  // external launchers only
  std::optional<std::string> project_id;          // external launchers only
  std::optional<std::string> project_name;        // external launchers only
  std::optional<PromptTarget> target;             // git tools
  std::optional<std::vector<std::string>> detail;
};

// The prompt as the front end receives it: members in field order, absent
// ones left out.
std::string prompt_spec_json(const PromptSpec& spec);

// Shows prompts and their settlement to the user.
class CapabilityHost {
 public:
  virtual ~CapabilityHost() = default;
  // True when the prompt was shown.
  virtual bool emit_prompt(const PromptSpec& spec) = 0;
  virtual void settle(std::string_view prompt_id, std::string_view outcome) = 0;
};

// The studio's host: the two events to the web view.
class EventCapabilityHost final : public CapabilityHost {
 public:
  bool emit_prompt(const PromptSpec& spec) override;
  void settle(std::string_view prompt_id, std::string_view outcome) override;
};

enum class CapabilityOutcome { Allow, Deny, TimedOut, NotDelivered };

// "allow", "deny", "timed_out", "not_delivered"
std::string_view outcome_text(CapabilityOutcome outcome);

rt::Task<CapabilityOutcome> wait_capability_decision(PromptSpec spec,
                                                     std::shared_ptr<CapabilityState> state);
// The same wait: true for every outcome but allow.
rt::Task<bool> capability_prompt_declined(PromptSpec spec, std::shared_ptr<CapabilityState> state);

// Answers a pending prompt. Only "allow", "allow_once" and "allow_always"
// (exactly) allow; any other text declines. Nothing is remembered for later
// calls.
Result<void> deliver_capability_decision(CapabilityState& state, std::string_view prompt_id,
                                         std::string_view decision);

// A view of the front end offers to answer prompts of the project.
void capability_host_register(CapabilityState& state, std::string_view project_id);
void capability_host_unregister(CapabilityState& state, std::string_view project_id);
// True while some view offers to answer the project's prompts.
bool project_hosted(const CapabilityState& state, std::string_view project_id);

// How the user sees an external launcher's name: the known clients by name,
// others without control and direction characters, cut to 40 characters,
// "unknown" when nothing is left.
std::string mcp_client_display_name(std::string_view client);

}  // namespace qb::capability
