#pragma once
// The escape gate's judge of "Bash" and "PowerShell" requests: a download
// piped into a shell, the outward verbs (sending files away, persistence,
// privilege, disks, machine state, publishing, global configuration),
// scripts that cannot be read or nest too deep, and path operands that leave
// the project. The first hit is the answer.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/guard/escape_hit.h"

namespace qb::agents {

inline constexpr int kWrapperDepthBound = 3;

std::optional<EscapeHit> judge_shell_command(std::string_view command,
                                             std::string_view project_path,
                                             const std::filesystem::path& canonical_root,
                                             const std::vector<std::string>& other_roots,
                                             int depth);

// The verb rules on one segment's words; the detail is the rule's own.
std::optional<EscapeHit> match_verb_rules(const std::vector<std::string>& words);

}  // namespace qb::agents
