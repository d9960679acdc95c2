#pragma once
// Claude Code's stream-json output, one line at a time: each JSON line becomes
// exactly one agent event. Pure: no state between lines, no pairing of tool
// uses with their results, no decision about the end of a turn; the session's
// reader and the role-turn task downstream do those.
//
//   while (auto line = co_await stdout_lines.next())
//     emit(translate_claude_line(*line).value_or(unparsed_line_event(*line)));

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events/agent_event.h"

namespace qb::agents {

// Nothing when the line is not JSON (the caller then emits `unknown` holding
// the line as a string).
std::optional<events::AgentEvent> translate_claude_line(std::string_view line);

// The event of a line the translator gave nothing for.
events::AgentEvent unparsed_line_event(std::string_view line);

// Appends the role charter to a Claude command line: by file when the charter
// was written to one, else as the text itself. Nothing without a prompt.
void push_claude_system_prompt_args(std::vector<std::string>& args,
                                    const std::optional<std::string>& prompt,
                                    const std::optional<std::string>& prompt_file);

// How one argument counts in the Claude command-line budget: UTF-16 code
// units, plus one for each '"' and '\', plus the two enclosing quotes.
std::size_t claude_arg_length(std::string_view arg);

// The first `limit` characters, never cutting one.
std::optional<std::string> clip_chars(const std::optional<std::string>& text, std::size_t limit);

inline constexpr std::size_t kSubagentTextLimit = 600;

}  // namespace qb::agents
