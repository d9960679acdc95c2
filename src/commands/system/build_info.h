#pragma once
// The reply of app_build_info: which build is running.

#include <string>

#include "util/json/record.h"

namespace qb::cmd {

struct BuildInfo {
  std::string sha;
  bool dirty = false;
  std::string built_at;
  bool solo_beta = true;
};
QB_JSON_RECORD(BuildInfo, field("sha", &BuildInfo::sha), field("dirty", &BuildInfo::dirty),
               field("builtAt", &BuildInfo::built_at), field("soloBeta", &BuildInfo::solo_beta))

// From the constants the build wrote into the program; the same on every call.
Result<BuildInfo> app_build_info();

}  // namespace qb::cmd
