#pragma once
// Reading Claude's "rate_limit_event" system lines: only a rejected status is
// a limit; its reset time, when the line gives one, is in Unix seconds.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>

namespace qb::agents {

struct RateLimitReached {
  std::optional<std::int64_t> resets_at;
  bool operator==(const RateLimitReached&) const = default;
};

// Nothing unless rate_limit_info.status is "rejected".
std::optional<RateLimitReached> claude_rate_limit_reset(const boost::json::value& data);

}  // namespace qb::agents
