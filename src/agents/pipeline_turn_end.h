#pragma once
// How a cancelled session's turn leaves its project's live pipeline. The
// pipeline registers the one ender at start-up; without it a cancel stops
// only the session.

#include <functional>
#include <string>

#include "util/rt/task.h"

namespace qb::agents {

struct PipelineTurnEnd {
  using End = std::function<rt::Task<void>(std::string session_id)>;
  End end;
};

}  // namespace qb::agents
