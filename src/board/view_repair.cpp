/*
 * Supplies the pieces for handling a card whose check has nothing to read: wording, card marks,
 * the user-facing message, the event record and the permission level. The level decides between
 * offering a repair and doing it, and that choice then selects the mark's keys and the reason's
 * tense. Side effects go through the context, whose message and event callbacks may be unset. The
 * order of the steps is left to the caller.
 */
#include "board/view_repair.h"

#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "board/hop_stop.h"
#include "log/log.h"
#include "util/rt/runtime.h"

namespace qb::course {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::view_repair";

}  // namespace

// These codes leave the program's types: they go out with the surfaced message and in the event
// payload, so renaming one changes what receivers see.
std::string_view view_held_cause_code(ViewHeldCause cause) {
  switch (cause) {
    case ViewHeldCause::NoAuthoringRecord:
      return "no-authoring-record";
    case ViewHeldCause::StampPresent:
      return "stamp-present";
    case ViewHeldCause::Merged:
      return "merged";
  }
  // Reached only by a value outside the enumerators; each named cause returns above.
  return "no-authoring-record";
}

std::string_view view_held_sentence(ViewHeldCause cause) {
  switch (cause) {
    case ViewHeldCause::NoAuthoringRecord:
      return "This card cannot be checked: there is no record of where its work was written. "
             "Run the writer again so the check has something to read.";
    case ViewHeldCause::StampPresent:
      return "This card cannot be checked: the workspace its work was written in is no longer "
             "readable. Run the writer again on a fresh workspace.";
    case ViewHeldCause::Merged:
      return "This card cannot be checked even though its work is merged. Run the check again "
             "so it resolves against the project itself.";
  }
  return {};
}

// Only the missing record has wording of its own; the other two causes share a sentence. An offer
// says what the run can do, a repair what it did, so the flag must match the one given to the card
// mark.
std::string_view view_repair_reason(bool offered, ViewHeldCause cause) {
  const bool no_record = cause == ViewHeldCause::NoAuthoringRecord;
  if (offered)
    return no_record ? "Nothing recorded where this card's work was written. The run can start "
                       "the writer again to produce that record."
                     : "This card cannot be checked. The run can start the writer again so the "
                       "check has something to read.";
  return no_record ? "Nothing recorded where this card's work was written, so the run started "
                     "the writer again to produce that record."
                   : "The run started the writer again for this card so the check has something "
                     "it can read.";
}

// Every level but Autonomous leads to an offer, so a level added later asks the user first by
// default.
bool view_repair_offers(agents::PermissionLevel level) {
  return level != agents::PermissionLevel::Autonomous;
}

// Offer and repair use separate key pairs: an offer sets "repairOffered" with
// "repairOfferedReason", a repair "selfRepaired" with "selfRepairedReason". Context and reason
// come by value, so they stay valid while the coroutine is suspended.
rt::Task<void> view_repair_mark_card(ViewRepairContext context, bool offered, std::string reason) {
  std::string flag_key = offered ? "repairOffered" : "selfRepaired";
  std::string reason_key = offered ? "repairOfferedReason" : "selfRepairedReason";
  co_await set_card_repair_mark(context.registry, context.project_id, context.card_id,
                                std::move(flag_key), std::move(reason_key), std::move(reason));
}

void view_repair_surface_card(const ViewRepairContext& context, const std::string& sentence) {
  if (!context.surface) return;
  context.surface(context.project_id, context.card_id, sentence,
                  std::string(view_held_cause_code(context.cause)));
}

// The occurrence is the caller's number and is written as given; nothing here counts.
std::string view_repair_event_payload(const ViewRepairContext& context, std::string_view state,
                                      std::uint64_t occurrence) {
  return boost::json::serialize(boost::json::object{
      {"arm", "verification-view-held"},
      {"state", state},
      {"occurrence", occurrence},
      {"card_id", context.card_id},
      {"cause", view_held_cause_code(context.cause)},
      {"has_stamp", context.has_stamp},
      {"is_merged", context.is_merged},
  });
}

rt::Task<void> view_repair_record_event(ViewRepairContext context, std::string state,
                                        std::uint64_t occurrence) {
  // Tested first, so without a writer no payload is built.
  if (!context.write_event) co_return;
  std::string payload = view_repair_event_payload(context, state, occurrence);
  co_await context.write_event(context.project_id, std::move(payload));
}

rt::Task<agents::PermissionLevel> view_repair_read_level(ViewRepairContext context) {
  // A missing registry becomes the same kind of error as a pool that cannot be had, and one branch
  // below handles both.
  auto pool = context.registry ? db::app_pool(*context.registry)
                               : db::AppPool(std::unexpected(db::AppPoolGap::NoState));
  if (!pool) {
    QB_WARN(kTarget,
            "verification-view-held: permission level pool read failed; treating as Careful "
            "(offer, do not act)",
            {"project_id", context.project_id}, {"card_id", context.card_id},
            {"error", db::app_pool_error(pool.error()).message()});
    co_return agents::PermissionLevel::Careful;
  }
  // The job owns its pool handle and project id, because it runs apart from this coroutine's own
  // thread of work.
  auto job = [handle = std::move(*pool), project_id = context.project_id] {
    return agents::read_permission_level(handle, project_id);
  };
  auto level = co_await rt::run_blocking(std::move(job));
  // A failed read also gives Careful, for which view_repair_offers is true: an unknown level leads
  // to an offer and never to an unasked repair.
  co_return level.value_or(agents::PermissionLevel::Careful);
}

}  // namespace qb::course
