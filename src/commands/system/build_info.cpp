/*
 * Answers app_build_info by moving the current build identity into the reply, with solo_beta set
 * to true.
 */
#include "commands/system/build_info.h"

#include "core/build_id/build_identity.h"

namespace qb::cmd {

Result<BuildInfo> app_build_info() {
  build_id::BuildIdentity id = build_id::current_build_identity();
  return BuildInfo{std::move(id.sha), id.dirty, std::move(id.built_at), true};
}

}  // namespace qb::cmd
