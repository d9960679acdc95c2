#pragma once
// The project row's closed value sets and the fresh ids creation makes.
//
//   ASSIGN_OR_RETURN(std::string tier, resolve_quality_tier(request.quality_tier));

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qb::projects {

inline constexpr std::array<std::string_view, 3> kValidQualityTiers = {"draft", "standard", "max"};
inline constexpr std::array<std::string_view, 2> kValidDeployModes = {"local", "web"};
inline constexpr std::array<std::string_view, 3> kValidAuthModes = {"unspecified", "accounts",
                                                                    "single_user"};
inline constexpr std::array<std::string_view, 3> kValidProjectKinds = {"web", "unreal", "other"};

// Absent gives the set's default; a member (byte for byte) gives itself;
// anything else: "invalid {column} '{value}': must be one of ["a", "b"]".
Result<std::string> resolve_quality_tier(const std::optional<std::string>& value);
Result<std::string> resolve_deploy_mode(const std::optional<std::string>& value);
Result<std::string> resolve_auth_mode(const std::optional<std::string>& value);
Result<std::string> resolve_project_kind(const std::optional<std::string>& value);

// A random version-4 UUID, lower-case hyphenated, 36 characters.
std::string new_project_id();

}  // namespace qb::projects
