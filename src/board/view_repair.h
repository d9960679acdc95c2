#pragma once
// How the verification-view handling touches the board, the planning ledger
// and the operator when a card's work cannot be read where its writer
// recorded it: a repair mark on the card (offered on careful and balanced
// projects, recorded as done by the run on autonomous ones), one blocked
// surface, a "wedge" ledger row, and the project's permission level. The
// handling owns the context and passes in the surface and the ledger writer.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/permission/permission_level.h"
#include "db/pool_registry.h"
#include "util/rt/task.h"

namespace qb::course {

enum class ViewHeldCause { NoAuthoringRecord, StampPresent, Merged };

// "no-authoring-record", "stamp-present", "merged".
std::string_view view_held_cause_code(ViewHeldCause cause);
// The sentence the operator reads on the surfaced card.
std::string_view view_held_sentence(ViewHeldCause cause);
// The reason written with the repair mark: offered, or run by itself.
std::string_view view_repair_reason(bool offered, ViewHeldCause cause);
// Careful and balanced projects are offered the repair; only autonomous
// ones repair by themselves.
bool view_repair_offers(agents::PermissionLevel level);

// surface_blocked_wedged_card of the agent state: (project, card, sentence, cause code).
using WedgedCardSurface =
    std::function<void(const std::string& project_id, const std::string& card_id,
                       const std::string& sentence, const std::string& cause_code)>;
// write_orchestration_event for the project with actor "system" and event
// type "wedge": (project, payload JSON).
using WedgeEventWriter =
    std::function<rt::Task<void>(std::string project_id, std::string payload_json)>;

struct ViewRepairContext {
  std::shared_ptr<const db::PoolRegistry> registry;
  std::string project_id;
  std::string card_id;
  ViewHeldCause cause = ViewHeldCause::NoAuthoringRecord;
  bool has_stamp = false;
  bool is_merged = false;
  // Present when an agent state is registered.
  WedgedCardSurface surface;
  WedgeEventWriter write_event;
};

// repairOffered/repairOfferedReason when offered, else selfRepaired/selfRepairedReason.
rt::Task<void> view_repair_mark_card(ViewRepairContext context, bool offered, std::string reason);
// Nothing without an agent state.
void view_repair_surface_card(const ViewRepairContext& context, const std::string& sentence);
// The "wedge" payload: arm, state, occurrence, card_id, cause, has_stamp, is_merged.
std::string view_repair_event_payload(const ViewRepairContext& context, std::string_view state,
                                      std::uint64_t occurrence);
rt::Task<void> view_repair_record_event(ViewRepairContext context, std::string state,
                                        std::uint64_t occurrence);
// Careful, with a warning, while the application pool is not there.
rt::Task<agents::PermissionLevel> view_repair_read_level(ViewRepairContext context);

}  // namespace qb::course
