#pragma once
// The text readings a project tile is built from: questions, the task
// markers agents write ("quillbark_task: C-12 done"), the newest assistant
// text of a turn and whether the turn looks finished.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/events/agent_event.h"

namespace qb::agents {

inline constexpr std::string_view kTaskMarker = "quillbark_task:";

struct QuestionBody {
  std::string text;
  std::vector<std::string> options;
  friend bool operator==(const QuestionBody&, const QuestionBody&) = default;
};

// The trimmed text and its answer options: "Yes" and "No" when the
// lower-cased text holds "(y/n)" or "(yes/no)" or ends with "? y/n"; else two
// or more lines numbered with one digit and "." or ")"; else the two or three
// choices of "A or B?" (each 1 to 79 bytes); else none.
QuestionBody question_from_text(std::string_view text);

bool has_task_marker(std::string_view text);

// Whether a streamed piece joining a timeline entry starts on a new line: the
// entry is not empty and does not end with a line break, and the piece is at
// least 10 bytes long and begins with "quillbark_" (any case), so a marker
// that arrives mid-stream stands on a line of its own. Other pieces join as
// they came: a stream cuts words, not lines.
bool is_marker_continuation(std::string_view current, std::string_view piece);
std::string strip_task_marker_lines(std::string_view text);

struct TaskReport {
  std::string card_id;
  std::string status;  // "done" or "doing"
  friend bool operator==(const TaskReport&, const TaskReport&) = default;
};
// One report per line that carries the marker, in text order, repeats left out.
std::vector<TaskReport> parse_task_markers(std::string_view text);

// The newest assistantDelta's text when nothing but system, stream or
// unknown events follows it.
std::optional<std::string> last_assistant_text(std::span<const events::AgentEvent> recent);

// The newest plan lists only completed items; or a successful result came
// after the newest file edit; or the last assistant text says it is done.
bool turn_looks_finished(std::span<const events::AgentEvent> recent);

// The first `limit` characters (Unicode scalar values) followed by "..."
// when the text has more than `longer_than` characters; else the text.
std::string cut_with_ellipsis(std::string_view text, std::size_t longer_than, std::size_t limit);

}  // namespace qb::agents
