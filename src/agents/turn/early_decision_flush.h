#pragma once
// A "quillbark_decision:" marker reaches the planning ledger while its turn
// still streams: a turn can run long or die before its teardown, and the
// decision is known now. Best effort throughout; the teardown knows which
// decisions were handed over and writes what is missing.
//
//   rt::spawn_detached("early decision flush",
//                      flush_decision_early(app, project, actor, decision, ...));

#include <memory>
#include <string>

#include "agents/turn/teardown_decisions.h"
#include "core/decision_trace/decision_trace.h"
#include "core/managed_state.h"
#include "util/rt/notify.h"
#include "util/rt/task.h"

namespace qb::agents::turn {

inline constexpr std::string_view kEarlyFlushNoDbText =
    "WP-B early decision flush skipped: DbInstances not registered (fail-soft; teardown writes "
    "as source of truth)";
inline constexpr std::string_view kEarlyFlushFailedText =
    "WP-B early decision flush: ledger append failed (best-effort; teardown will write it as "
    "source of truth)";

// One "decision" row for the decision, its detail reference hydrated first.
// `done` is set when the task ends, whatever came of it. Never fails.
rt::Task<void> flush_decision_early(std::shared_ptr<const ManagedState> app,
                                    std::string project_id, std::string actor,
                                    TurnDecisionRecord decision,
                                    std::shared_ptr<decision_trace::SessionLog> session_trace,
                                    std::string session_id, std::shared_ptr<rt::AsyncEvent> done);

}  // namespace qb::agents::turn
