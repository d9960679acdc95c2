#include "core/permission/permission_level.h"

namespace qb::agents {

std::optional<PermissionLevel> permission_level_from_text(std::string_view text) {
  if (text == "careful") return PermissionLevel::Careful;
  if (text == "balanced") return PermissionLevel::Balanced;
  if (text == "autonomous") return PermissionLevel::Autonomous;
  return std::nullopt;
}

}  // namespace qb::agents
