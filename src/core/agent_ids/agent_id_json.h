#pragma once
// AgentId in records of the JSON layer (util/json/record.h): its wire id as a
// JSON string; an unknown id fails listing the ten ids in declaration order.
// Reading also takes the form the event reader takes, an object whose only
// key is the wire id and whose value is null ({"codex":null}).

#include <string_view>

#include "core/agent_ids/agent_id.h"
#include "util/json/record.h"

namespace qb {

QB_JSON_ENUM(AgentId, {AgentId::Claude, "claude"}, {AgentId::Codex, "codex"},
             {AgentId::Gemini, "gemini"}, {AgentId::Local, "local"},
             {AgentId::AnthropicCompat, "anthropic-compat"},
             {AgentId::OpenaiCompat, "openai-compat"}, {AgentId::Cursor, "cursor"},
             {AgentId::Copilot, "copilot"}, {AgentId::Droid, "droid"}, {AgentId::Muse, "muse"})

}  // namespace qb

namespace qb::json {

template <>
struct Codec<AgentId> {
  static std::string_view expecting() { return "string or map"; }

  static bool decode(const Value& v, AgentId& out, Decoder& d) {
    std::string_view text;
    if (v.is_string()) {
      text = std::string_view(v.get_string().data(), v.get_string().size());
    } else if (const auto* object = v.if_object()) {
      if (object->size() != 1) return d.invalid_value(v, "map with a single key");
      const auto& [key, value] = *object->begin();
      text = std::string_view(key.data(), key.size());
      if (agent_id_from_wire(text) && !value.is_null()) {
        auto scope = d.enter(text);
        return d.invalid_type(value, "unit variant");
      }
    } else {
      return d.invalid_type(v, expecting());
    }
    if (auto id = agent_id_from_wire(text)) {
      out = *id;
      return true;
    }
    return d.unknown_variant(text, kAgentIdWire.data(), kAgentIdWire.size());
  }

  static void encode(Writer& w, AgentId id) { w.string(to_wire(id)); }
};

}  // namespace qb::json
