#pragma once
// Claude's account usage reports in a turn's stream: each "rate_limit_event"
// line becomes usage readings for the usage store, and a refused limit is
// latched on the project's live pipeline and parks the role's card.
//
//   if (system.subtype == "rate_limit_event") co_await note_rate_limit_event(spawn, system);

#include <boost/json/value.hpp>

#include <cstdint>
#include <vector>

#include "agents/turn/role_turn_task.h"
#include "agents/usage/store.h"
#include "core/events/agent_event.h"
#include "util/rt/task.h"

namespace qb::agents::turn {

inline constexpr std::string_view kProviderLimitReason = "Provider usage limit";
inline constexpr std::string_view kProviderLimitSource = "rate-limit";

// One reading per window of rate_limit_info.unifiedWindows with a non-empty
// key and a finite utilization; empty when the line has none to give.
std::vector<usage::UsageReadingRow> claude_usage_readings(const boost::json::value& data);

// A JSON number as Unix seconds: an integer as it is, a finite fraction
// truncated and saturated at the 64-bit limits, not-a-number 0.
std::int64_t reset_seconds(const boost::json::value& number);

rt::Task<void> note_rate_limit_event(const TurnSpawn* spawn, events::SystemEvent event);

}  // namespace qb::agents::turn
