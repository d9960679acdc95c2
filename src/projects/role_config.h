#pragma once
// The project's crew: which agent holds each seat. Replacing it runs under
// the project's crew lock, refuses read-only seats on agents that cannot hold
// them, never waits on a seat whose turn is being admitted, writes only over
// the crew it read, and hands back the cards parked for a refused seat.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/async_mutex.h"
#include "util/rt/runtime.h"

namespace qb::projects {

inline constexpr std::string_view kCrewUnreadableText =
    "This project's saved team could not be read, so nothing was saved. Close the project, open "
    "it again, then make the change again.";
inline constexpr std::string_view kCrewChangedText =
    "This project's team changed while your edit was being saved, so nothing was saved. Look at "
    "the team as it is now, then make the change again.";

struct RoleConfigSnapshot {
  std::string preset;
  std::string role_order_json;
  std::string role_config_json;
  std::string handoff_rules_json;
};
QB_JSON_RECORD(RoleConfigSnapshot, field("preset", &RoleConfigSnapshot::preset),
               field("roleOrderJson", &RoleConfigSnapshot::role_order_json),
               field("roleConfigJson", &RoleConfigSnapshot::role_config_json),
               field("handoffRulesJson", &RoleConfigSnapshot::handoff_rules_json))

// The per-project lock every crew write holds; entries are never removed.
std::shared_ptr<rt::AsyncMutex> crew_write_lock(const std::string& project_id);

// The keys of a configuration text that is a JSON object; none otherwise.
std::vector<std::string> seat_keys_of(std::string_view role_config);

// Read-only roles (text form, ascending) with an admissible seat and no
// refused one in the configuration.
std::vector<std::string> releasable_read_only_roles(std::string_view role_config);

// Hands the role's "seat-refused" cards back to "up-next", under the board
// lock, with one event and one decision record per released card. Failures are
// logged; the result is the number released.
rt::Task<std::size_t> release_seat_refused_cards(std::shared_ptr<const db::PoolRegistry> registry,
                                                 std::string project_id,
                                                 std::vector<std::string> roles);

// The crew write, only over the crew that was read: another writer in between
// gives the team-changed refusal and nothing is written.
Result<void> write_crew_guarded(db::Connection& conn, std::string_view project_id,
                                std::string_view preset, std::string_view role_order_json,
                                std::string_view role_config_json, std::string_view read_order,
                                std::string_view read_config);

rt::Task<Result<RoleConfigSnapshot>> project_get_role_config(cmd::State<db::PoolRegistry> db,
                                                             std::string project_id);

struct SeatReconcileOutcome {
  std::int64_t parked = 0;
  std::int64_t released = 0;
};
QB_JSON_RECORD(SeatReconcileOutcome, field("parked", &SeatReconcileOutcome::parked),
               field("released", &SeatReconcileOutcome::released))

// Parks a card for every refused read-only seat of the saved crew and releases
// the cards of the roles that now have only admissible seats. Runs with an
// engine gate ticket and refuses while the engine is off.
rt::Task<Result<SeatReconcileOutcome>> project_reconcile_seat_refusals(cmd::AppHandle app,
                                                                       std::string project_id);

rt::Task<Result<void>> project_set_role_config(cmd::AppHandle app, std::string project_id,
                                               std::string preset, std::string role_order_json,
                                               std::string role_config_json);

}  // namespace qb::projects
