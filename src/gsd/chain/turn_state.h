#pragma once
// The live facts of a stage's turn that come from the agent's own events:
// how many background tasks the program runs, whether its latest message
// ends with a question, and whether a turn the chain stopped on is visibly
// still at work. Called with the registry lock held; the caller publishes
// when the answer is true.

#include <cstdint>
#include <optional>

#include "core/events/agent_event.h"

namespace qb::gsd {

struct ChainRecord;

// The count of a "background_tasks_changed" report (the length of its "tasks"
// array, capped at the 32-bit maximum), else nothing.
std::optional<std::uint32_t> background_task_count(const events::AgentEvent& event);

// Whether a message ends with a question once closing marks (quotes,
// brackets, emphasis) are peeled off its end.
bool ends_with_question(std::string_view text);

// The chain is stopped with didNotMove or needsInput and the stop concerns
// the current stage.
bool stopped_on_this_stage(const ChainRecord& record);

// True when the snapshot changed in a way the caller must publish.
bool note_stage_agent_event(ChainRecord& record, const events::AgentEvent& event);

}  // namespace qb::gsd
