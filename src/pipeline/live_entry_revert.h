#pragma once
// Undoing one transition's change of a live entry after its snapshot write
// failed. Memory-only parts of the entry (the bounce arm, the verdict tally,
// latches, the operator's arming) are changed outside transitions, also while
// a transition's write is in flight; putting the whole kept copy back would
// undo those too. So only what the transition itself changed goes back: a
// field is reverted when it still holds the transition's value, and sets and
// maps lose the members the transition added and regain those it removed,
// and lists likewise, removed elements going back to their old places. A
// field the transition changed and an outside change changed again keeps the
// outside value: it is the later one.

#include <optional>

#include "board/dispatcher_map.h"

namespace qb::pipeline {

// `current` is the project's slot now, `before` the entry as the transition
// found it (none: it had none), `after` the entry as the transition left it.
// An entry untouched since the change goes back to `before` whole (removed
// when `before` is none); an entry dropped meanwhile stays dropped.
void revert_transition(std::optional<agents::ActivePipeline>& current,
                       const std::optional<agents::ActivePipeline>& before,
                       const agents::ActivePipeline& after);

}  // namespace qb::pipeline
