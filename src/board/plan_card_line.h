#pragma once
// The rest of the plan text rules: a plan-mirror card line with its trailing
// status label and role tag, the words of a card title, which roles verify,
// the verify-card backstop's warning, and whether a turn's newest result
// succeeded.
//
//   parse_plan_card_line("Ship it [Done] (role: tester)")  // {"Ship it", "tester", "done"}

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/events/agent_event.h"
#include "core/role_id/role_id.h"

namespace qb::plan_text {

inline constexpr std::size_t kCardLineTitleChars = 200;
inline constexpr std::string_view kVerifyDepUnattributedWarning =
    "verify-card backstop: no dependency added; the card may still dispatch before its subject "
    "exists";

struct PlanCardLine {
  std::string title{};
  std::optional<std::string> role{};
  std::optional<std::string> status{};
  friend bool operator==(const PlanCardLine&, const PlanCardLine&) = default;
};

// Trailing tags and "[status]" labels, read from the end in up to four
// passes; the first role and the first label found win.
PlanCardLine parse_plan_card_line(std::string_view line);

// The runs of letters and digits of normalize_card_title(title).
std::vector<std::string> title_words(std::string_view title);

// Among the built-in roles only the tester verifies; no custom role does.
bool is_verifier_role(const RoleId& role);

// The warning, and a "verify_dep_unattributed" decision trace {card, reason}.
void warn_verify_dep_unattributed(std::string_view card_title, std::string_view reason);

// The newest result event's subtype is success; none without a result.
std::optional<bool> latest_result_succeeded(std::span<const events::AgentEvent> events);

}  // namespace qb::plan_text
