#include "core/agent_ids/seat_agent.h"

#include <boost/json/value.hpp>

#include "util/json/parse.h"

namespace qb::agents {

std::string role_seat_agent_id(std::string_view role_config, std::string_view seat_key) {
  auto doc = json::parse(role_config);
  if (!doc || !doc->is_object()) return std::string(kDefaultSeatAgent);
  const auto* entry = doc->as_object().if_contains(seat_key);
  if (!entry || !entry->is_object()) return std::string(kDefaultSeatAgent);
  const auto* agent = entry->as_object().if_contains("agent");
  if (!agent || !agent->is_string()) return std::string(kDefaultSeatAgent);
  return std::string(agent->as_string());
}

}  // namespace qb::agents
