#pragma once
// Four switches per agent engine ("claude", "codex", "gemini", "local"), on
// unless QUILLBARK_FEATURE_<AGENT>_<FLAG> is exactly "false". Read once per
// engine and kept for the life of the program, so the screens never see them
// change under them.

#include <string>

#include "util/error.h"
#include "util/json/record.h"

namespace qb::agents {

struct FeatureFlagsArgs {
  std::string agent;
};
QB_JSON_RECORD_STRICT(FeatureFlagsArgs, field("agent", &FeatureFlagsArgs::agent))

struct FeatureFlagsResponse {
  std::string agent;
  bool broadcast = true;
  bool diff = true;
  bool one_shot = true;
  bool interactive = true;
};
QB_JSON_RECORD(FeatureFlagsResponse, field("agent", &FeatureFlagsResponse::agent),
               field("broadcast", &FeatureFlagsResponse::broadcast),
               field("diff", &FeatureFlagsResponse::diff),
               field("oneShot", &FeatureFlagsResponse::one_shot),
               field("interactive", &FeatureFlagsResponse::interactive))

// The command (synchronous). Errors: "unknown agent: {name}".
Result<FeatureFlagsResponse> feature_flags_get(FeatureFlagsArgs args);

}  // namespace qb::agents
