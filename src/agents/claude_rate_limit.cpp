/*
 * Checks every level of the parsed JSON before reading it, so an event of another shape gives
 * nothing instead of throwing.
 */
#include "agents/claude_rate_limit.h"

#include <boost/json/value.hpp>

namespace qb::agents {

std::optional<RateLimitReached> claude_rate_limit_reset(const boost::json::value& data) {
  const auto* object = data.if_object();
  if (!object) return std::nullopt;
  const auto* info_value = object->if_contains("rate_limit_info");
  const auto* info = info_value ? info_value->if_object() : nullptr;
  if (!info) return std::nullopt;
  const auto* status = info->if_contains("status");
  if (!status || !status->is_string() || status->get_string() != "rejected") return std::nullopt;
  RateLimitReached reached;
  if (const auto* resets = info->if_contains("resetsAt")) {
    // An integer above INT64_MAX, or a value that is no integer such as 1.5, leaves resets_at
    // empty; the limit is still reported.
    if (resets->is_int64())
      reached.resets_at = resets->get_int64();
    else if (resets->is_uint64() && resets->get_uint64() <= INT64_MAX)
      reached.resets_at = static_cast<std::int64_t>(resets->get_uint64());
  }
  return reached;
}

}  // namespace qb::agents
