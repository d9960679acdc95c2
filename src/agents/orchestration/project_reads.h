#pragma once
// Small reads and one write that the role-turn task, the dispatcher, the
// landing code, the router and the stage chain share: orchestration events
// into the planning ledger (never failing the caller), two project columns,
// the newest open conversation, and the quality tier's say on role flags.
//
//   co_await write_orchestration_event(app, project_id, "system", LedgerEventType::Stall, payload);
//   auto order = co_await read_role_order(app, project_id);   // "SELECT projects.role_order_json:
//   ..."

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/prompts/role_prompt.h"
#include "core/managed_state.h"
#include "db/ledger_event_types.h"
#include "db/pool.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::agents {

using LedgerEventType = db::PlanningLedgerEventType;

inline constexpr std::string_view kOrchestrationSkipWarning =
    "orchestration-event ledger write skipped: the SQL plug-in state is not registered "
    "(fail-soft, D-13)";
inline constexpr std::string_view kOrchestrationFailWarning =
    "orchestration-event ledger write failed (best-effort, fail-soft, D-13)";
inline constexpr std::string_view kNoSqlStateText =
    "the SQL plug-in state is not registered: the SQL plug-in is not initialised";

// Appends one planning-ledger row; every problem is logged as a warning and
// nothing reaches the caller.
rt::Task<void> write_orchestration_event(std::shared_ptr<const ManagedState> app,
                                         std::string project_id, std::string actor,
                                         LedgerEventType event_type, std::string payload_json);

// projects.role_order_json of the project. A missing row or a NULL column
// fails like any database error: "SELECT projects.role_order_json: {e}".
rt::Task<Result<std::string>> read_role_order(std::shared_ptr<const ManagedState> app,
                                              std::string project_id);
// The same for projects.role_config_json.
rt::Task<Result<std::string>> fetch_role_config_json(std::shared_ptr<const ManagedState> app,
                                                     std::string project_id);

// projects.quality_tier; "standard" when it cannot be read.
rt::Task<std::string> read_quality_tier(std::shared_ptr<const ManagedState> app,
                                        std::string project_id);

// projects.project_kind; none when it cannot be read.
rt::Task<std::optional<std::string>> read_project_kind(std::shared_ptr<const ManagedState> app,
                                                       std::string project_id);

// The id of the project's newest conversation that is not archived, or
// nothing. Errors: "SELECT active conversation: {e}".
rt::Task<Result<std::optional<std::string>>> fetch_latest_conversation_id(db::PoolHandle pool,
                                                                          std::string project_id);

// The draft tier switches off the three self-evaluation flags (plan, goal and
// phase checks); any other tier text, "Draft" included, keeps them.
prompts::RoleFlags role_flags_for_tier(prompts::RoleFlags flags, std::string_view quality_tier);

}  // namespace qb::agents
