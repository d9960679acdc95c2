#pragma once
// Codex's `exec --json` output, one line at a time: each JSON line becomes
// exactly one agent event. Pure: no state between lines, no pairing of tool
// starts with results, no decision about the end of a turn.
//
//   while (auto line = co_await stdout_lines.next())
//     emit(translate_codex_line(*line).value_or(unparsed_line_event(*line)));

#include <boost/json/value.hpp>

#include <optional>
#include <string_view>

#include "core/events/agent_event.h"

namespace qb::agents {

// Nothing when the line is not JSON.
std::optional<events::AgentEvent> translate_codex_line(std::string_view line);

enum class CodexItemPhase { Started, Updated, Completed };

// The event of an "item.*" line.
events::AgentEvent translate_codex_item(const boost::json::value& line, CodexItemPhase phase);

// Texts that say the account ran out of its allowance.
bool is_codex_usage_limit_text(std::string_view text);

// A provider refusing the requested model.
bool is_model_rejection(std::string_view error_type, std::string_view message);

// The member `name` of the line's `data` object.
const boost::json::value* data_field(const boost::json::value& line, std::string_view name);

// The text of the last assistant message that is not blank in a finished
// Codex transcript (its JSON lines); none when there is none.
std::optional<std::string> last_codex_assistant_text(std::string_view transcript);

}  // namespace qb::agents
