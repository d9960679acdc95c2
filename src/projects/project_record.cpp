/*
 * Checks optional project settings against their closed sets and supplies a default for those not
 * given; each public resolver only hands its column name, set and default to one shared template.
 */
#include "projects/project_record.h"

#include "util/uuid.h"

#include <fmt/format.h>

namespace qb::projects {

namespace {

// An absent value gives the fallback, which is not itself checked against the set. A given value
// must match a member exactly, case included; an empty text counts as given. For a set of "a" and
// "b" the error ends in: must be one of ["a", "b"].
template <std::size_t N>
Result<std::string> resolve(std::string_view column, const std::array<std::string_view, N>& set,
                            std::string_view fallback, const std::optional<std::string>& value) {
  if (!value) return std::string(fallback);
  for (std::string_view member : set)
    if (member == *value) return std::string(member);
  std::string allowed;
  for (std::string_view member : set) {
    if (!allowed.empty()) allowed += ", ";
    allowed += fmt::format("\"{}\"", member);
  }
  return fail(ErrorKind::InvalidInput,
              fmt::format("invalid {} '{}': must be one of [{}]", column, *value, allowed));
}

}  // namespace

Result<std::string> resolve_quality_tier(const std::optional<std::string>& value) {
  return resolve("quality_tier", kValidQualityTiers, "standard", value);
}
Result<std::string> resolve_deploy_mode(const std::optional<std::string>& value) {
  return resolve("deploy_mode", kValidDeployModes, "local", value);
}
Result<std::string> resolve_auth_mode(const std::optional<std::string>& value) {
  return resolve("auth_mode", kValidAuthModes, "unspecified", value);
}
Result<std::string> resolve_project_kind(const std::optional<std::string>& value) {
  return resolve("project_kind", kValidProjectKinds, "web", value);
}

std::string new_project_id() {
  return new_uuid_v4();
}

}  // namespace qb::projects
