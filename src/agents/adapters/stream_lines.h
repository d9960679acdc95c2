#pragma once
// Translators of the JSON lines that Gemini (stream-json), Cursor's agent
// (stream-json), Copilot (JSON output) and Droid (stream-json) write on their
// standard output, and of children that print our own event records. Each
// takes one line without its line end and always returns exactly one event:
// whatever it does not recognise becomes `unknown` holding the line, so an
// unexpected line never ends or breaks a turn. Pure: no state between lines,
// no logging; the turn ends when the child's output ends.
//
//   while (auto line = co_await stdout_lines.next()) emit(translate_gemini_stream_line(*line));

#include <string_view>

#include "core/events/agent_event.h"

namespace qb::agents {

using StreamLineTranslator = events::AgentEvent (*)(std::string_view line);

events::AgentEvent translate_gemini_stream_line(std::string_view line);
events::AgentEvent translate_cursor_stream_line(std::string_view line);
events::AgentEvent translate_copilot_json_line(std::string_view line);
events::AgentEvent translate_droid_stream_line(std::string_view line);
events::AgentEvent translate_native_event_line(std::string_view line);

}  // namespace qb::agents
