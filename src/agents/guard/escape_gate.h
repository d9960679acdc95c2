#pragma once
// The autonomous escape gate: judges one tool request before it runs and
// answers the rule it breaks, or nothing when it is clear. It decides nothing
// about prompting; the permission decision does.
//
//   if (auto hit = check_autonomous_escape("Bash", input, project_path, other_roots)) ...

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "agents/guard/escape_hit.h"

namespace qb::agents {

std::optional<EscapeHit> check_autonomous_escape(std::string_view tool_name,
                                                 const boost::json::value& tool_input,
                                                 std::string_view project_path,
                                                 const std::vector<std::string>& other_roots);

// One path text: clear inside the root, the protected-location hit outside
// it, "unresolvable-path" when it cannot be resolved or is no path at all.
std::optional<EscapeHit> judge_path_target(std::string_view path_text,
                                           std::string_view project_path,
                                           const std::filesystem::path& canonical_root,
                                           const std::vector<std::string>& other_roots);

}  // namespace qb::agents
