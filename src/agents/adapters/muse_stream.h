#pragma once
// Muse Code's JSON output, one line at a time: each line becomes exactly one
// agent event. Pure: no state between lines, and anything not understood
// travels on as `unknown` so the role-turn task and the front end still see it.
//
//   while (auto line = co_await stdout_lines.next()) emit(translate_muse_line(*line));

#include <string_view>

#include "core/events/agent_event.h"

namespace qb::agents {

events::AgentEvent translate_muse_line(std::string_view line);

}  // namespace qb::agents
