#pragma once
// The prompt a downstream role's turn starts with: a framing sentence chosen
// from the rule and the two roles, then the previous turn's output, carried
// whole, as partial work, or withheld when it was a provider's error text.
// Pure text work.
//
//   auto parts = frame_handoff_prompt(HandoffRuleId::CoderHop, RoleId::reviewer(),
//                                     RoleId::coder(), output, outcome);
//   std::string prompt = previous_turn_text_for_handoff(std::move(parts));

#include <cstddef>
#include <optional>
#include <string>

#include "core/events/agent_payloads.h"
#include "core/role_id/role_id.h"

namespace qb::agents {

using events::HandoffRuleId;

inline constexpr std::size_t kHandoffCarryChars = 4000;

inline constexpr std::string_view kPartialWorkPreamble =
    "The previous turn did not complete. What follows is partial work from before it stopped:";
inline constexpr std::string_view kWithheldNotice =
    "Quillbark withheld the previous turn's text: that turn ended in a provider-side error, so "
    "its output was an error message rather than work product. Nothing was carried over.";

enum class HandoffCarry { Full, Partial, Withheld };

// The previous turn's outcome record, as its role output keeps it.
struct HandoffOutcome {
  events::ResultSubtype::Kind kind = events::ResultSubtype::Kind::Success;
  events::VendorDisposition disposition = events::VendorDisposition::Unknown;
};

struct HandoffPromptParts {
  HandoffCarry carry = HandoffCarry::Full;
  std::optional<std::string> carried_text;  // Full and Partial only
  std::string frame;
  RoleId source_role = RoleId::coder();
  RoleId target_role = RoleId::coder();
  bool request_to_lead = false;
  std::optional<events::ResultSubtype::Kind> outcome_kind;
  HandoffRuleId rule = HandoffRuleId::LeadPlan;
};

HandoffPromptParts frame_handoff_prompt(HandoffRuleId rule, RoleId source, RoleId target,
                                        std::string_view previous_output,
                                        std::optional<HandoffOutcome> outcome);

std::string previous_turn_text_for_handoff(HandoffPromptParts parts);

}  // namespace qb::agents
