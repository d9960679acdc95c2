/*
 * Reads a project's role configuration, a JSON object keyed by seat, to find which agent and
 * provider hold a seat, which seat serves a role and which program an agent needs. Each lookup
 * parses the text afresh and keeps nothing between calls. Malformed configuration is never
 * reported as an error: it gives the default agent or no value.
 */
#include "core/agent_ids/seat_agent.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/role_id/seat_key.h"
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

std::optional<std::string> seat_provider_id(std::string_view role_config,
                                            std::string_view seat_key) {
  auto doc = json::parse(role_config);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto* entry = doc->as_object().if_contains(seat_key);
  if (!entry || !entry->is_object()) return std::nullopt;
  const auto* provider = entry->as_object().if_contains("providerId");
  // An empty provider id counts as none, whereas role_seat_agent_id returns an empty "agent" text
  // unchanged.
  if (!provider || !provider->is_string() || provider->as_string().empty()) return std::nullopt;
  return std::string(provider->as_string());
}

AgentId seat_agent_kind(std::string_view role_config, std::string_view seat_key) {
  const std::string agent = role_seat_agent_id(role_config, seat_key);
  // Wire ids match exactly, so an empty or differently cased agent text falls through to Claude.
  if (auto id = agent_id_from_wire(agent)) return *id;
  return AgentId::Claude;
}

SeatProgram agent_cli_for_seat(std::string_view agent_id,
                               std::optional<std::string_view> provider_wire_family) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kPrograms = {{
      {"claude", "claude"},
      {"codex", "codex"},
      {"gemini", "gemini"},
      {"cursor", "cursor-agent"},
      {"droid", "droid"},
      {"copilot", "copilot"},
      {"muse", "muse"},
  }};
  // Agents in this table keep their own program whatever the provider's wire family is.
  for (const auto& [agent, program] : kPrograms)
    if (agent == agent_id) return std::string(program);
  // The provider's family matters only for the two endpoint agents: "openai-compat" with a
  // provider of family "anthropic" gives "claude", while with "openai" or no family it needs no
  // program. "local" is in neither group and comes out as unrecognised.
  std::optional<std::string_view> family;
  if (agent_id == "anthropic-compat") family = "anthropic";
  else if (agent_id == "openai-compat") family = "openai";
  else return UnrecognisedAgent{};
  // An Anthropic-compatible endpoint is driven through the Claude program.
  if (family == "anthropic" || provider_wire_family == "anthropic") return std::string("claude");
  return NoProgramNeeded{};
}

std::optional<std::string> seat_key_for_role(std::string_view role_config, const RoleId& role) {
  auto doc = json::parse(role_config);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& member : doc->as_object()) keys.emplace_back(member.key());
  // Sorting makes the answer independent of the member order in the text: when two keys map to the
  // same role, the smaller key wins.
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys)
    if (role_id_from_seat_key(key) == role) return key;
  return std::nullopt;
}

}  // namespace qb::agents
