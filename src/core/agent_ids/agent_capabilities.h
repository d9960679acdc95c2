#pragma once
// What each agent program's shell chat can do, fixed for this build: the
// effort levels it takes, its model aliases and its feature flags, the last
// of which says whether a running chat can change its model live.

#include <string>
#include <string_view>
#include <vector>

#include "util/json/record.h"

namespace qb::agents {

struct ShellCapabilities {
  bool shell_parity = false;
  std::vector<std::string> effort_levels;
  bool plan_only = false;
  bool approval_card = false;
  bool non_interactive = false;
  std::vector<std::string> model_aliases;
  bool live_model_switch = false;
  bool operator==(const ShellCapabilities&) const = default;
};
QB_JSON_RECORD(ShellCapabilities, field("shellParity", &ShellCapabilities::shell_parity),
               field("effortLevels", &ShellCapabilities::effort_levels),
               field("planOnly", &ShellCapabilities::plan_only),
               field("approvalCard", &ShellCapabilities::approval_card),
               field("nonInteractive", &ShellCapabilities::non_interactive),
               field("modelAliases", &ShellCapabilities::model_aliases),
               field("liveModelSwitch", &ShellCapabilities::live_model_switch))

// Agent ids compare exactly: "Claude" is an unknown program, with nothing set.
ShellCapabilities effort_flag_support(std::string_view agent_id);

}  // namespace qb::agents
