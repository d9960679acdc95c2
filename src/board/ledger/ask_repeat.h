#pragma once
// The repeat ledger: planning-ledger rows (event type "decision", actor
// "ask-dedup") that count how often the user asked again for a phase the
// board already plans, and the reset row a board reorder writes when its
// request carries one. Also the phase names and refusal texts of the two
// board-reorder commands.
//
//   TRY(record_ask_repeat_reset(txn_conn, project_id, request));   // inside the move's transaction

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "db/pool.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::ledger {

inline constexpr std::string_view kAskRepeatActor = "ask-dedup";
inline constexpr std::string_view kAskRepeatMatch = "ask_repeat_match";
inline constexpr std::string_view kAskRepeatReset = "ask_repeat_reset";
inline constexpr std::size_t kAskRepeatTitleChars = 200;

// The `askRepeatReset` argument of the board-reorder commands.
struct AskRepeatResetRequest {
  std::string phase_id;
  std::string phase_title;
  std::string earned_by;
};
QB_JSON_RECORD(AskRepeatResetRequest, field("phaseId", &AskRepeatResetRequest::phase_id),
               field("phaseTitle", &AskRepeatResetRequest::phase_title),
               field("earnedBy", &AskRepeatResetRequest::earned_by))

// The row's payload: {askRepeatKind, askRepeatPhaseId, askRepeatPhaseTitle,
// askRepeatEpochCount, summary}, the title cut to 200 characters.
std::string ask_repeat_payload(std::string_view phase_id, std::string_view phase_title,
                               std::string_view kind, std::uint32_t epoch_count);

// The reset row on a connection the caller holds, an open transaction
// included; the insert's error, if any. Nothing is logged here.
Result<void> record_ask_repeat_reset(db::Connection& conn, std::string_view project_id,
                                     const AskRepeatResetRequest& request);
// The same on a pooled connection.
rt::Task<Result<void>> record_ask_repeat_reset(db::PoolHandle pool, std::string project_id,
                                               AskRepeatResetRequest request);

// The phase's "name" when it holds something other than white space (as
// written); else "this phase".
std::string phase_display_name(const boost::json::object& phase);

// A refusal of a board move: its sentence and the kind the commands turn
// into their `refusalKind`.
struct MoveRefusal {
  std::string text;
  std::uint8_t kind = 0;
};
MoveRefusal move_refusal_depends(std::string_view moved, std::string_view blocking);
MoveRefusal move_refusal_started(std::string_view name);

// The member's text when it is a JSON string; else nothing.
std::optional<std::string> json_string_field(const boost::json::object& object,
                                             std::string_view key);
// "milestoneId" as a text, nothing when absent, not a text or empty.
std::optional<std::string> milestone_id_of(const boost::json::object& object);

}  // namespace qb::ledger
