#pragma once
// AgentId in records of the JSON layer (util/json/record.h): its wire id as a
// JSON string; an unknown id fails listing the ten ids in declaration order.

#include "core/agent_ids/agent_id.h"
#include "util/json/record.h"

namespace qb {

QB_JSON_ENUM(AgentId, {AgentId::Claude, "claude"}, {AgentId::Codex, "codex"},
             {AgentId::Gemini, "gemini"}, {AgentId::Local, "local"},
             {AgentId::AnthropicCompat, "anthropic-compat"},
             {AgentId::OpenaiCompat, "openai-compat"}, {AgentId::Cursor, "cursor"},
             {AgentId::Copilot, "copilot"}, {AgentId::Droid, "droid"}, {AgentId::Muse, "muse"})

}  // namespace qb
