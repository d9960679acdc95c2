#pragma once
// Moving things on the board without re-planning them: a phase to another
// position (course_move_phase) and, sharing its vocabulary, the reorder of the
// waiting milestones. A move that passes its guards is written together with
// a "decision" ledger row in one transaction and announced with
// "board-order-changed" once the locks are released; a refused move is a
// reply with a kind and a sentence, announced with "move-refused".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/course_store.h"
#include "board/ledger/ask_repeat.h"
#include "db/connection.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::course {

inline constexpr std::string_view kMoveRefusedEvent = "move-refused";
inline constexpr std::string_view kBoardOrderChangedEvent = "board-order-changed";

// In the order of the kind codes ask_repeat's refusals carry.
enum class MoveRefusalKind : std::uint8_t {
  Dependency = 0,
  SerialMilestone = 1,
  NotPending = 2,
  InFlight = 3,
  MilestoneBoundary = 4,
};
std::string_view move_refusal_kind_text(MoveRefusalKind kind);

struct MoveOutcome {
  bool ok = false;
  bool changed = false;
  std::optional<std::string> refusal_kind;
  std::optional<std::string> refusal_text;
  std::optional<std::int64_t> from_index;
  std::optional<std::int64_t> to_index;
  friend bool operator==(const MoveOutcome&, const MoveOutcome&) = default;
};
QB_JSON_RECORD(MoveOutcome, field("ok", &MoveOutcome::ok), field("changed", &MoveOutcome::changed),
               field("refusalKind", &MoveOutcome::refusal_kind),
               field("refusalText", &MoveOutcome::refusal_text),
               field("fromIndex", &MoveOutcome::from_index),
               field("toIndex", &MoveOutcome::to_index))

MoveOutcome refused_move_outcome(MoveRefusalKind kind, std::string text);
MoveOutcome accepted_move_outcome(std::int64_t from, std::int64_t to, bool changed);

// Both ignore a failed send.
void emit_move_refused(std::string_view project_id, MoveRefusalKind kind, std::string_view text);
void emit_board_order_changed(std::string_view project_id, std::string_view moved_item_id,
                              std::string_view moved_item_kind);

// The ledger payload of a move; positions already 1-based.
std::string move_decision_record(std::string_view moved_item_kind, std::string_view moved_item_id,
                                 std::string_view display_name, std::uint64_t from_position,
                                 std::uint64_t to_position, std::string_view moved_by,
                                 const std::vector<std::string>& refs);
// The new row's id, or "INSERT planning_ledger: {e}".
Result<std::string> insert_move_decision(db::Connection& conn, std::string_view project_id,
                                         std::string_view moved_by, std::string_view record);

// Moves the phase `phase_id` to `to_index` (past the end: last). `moved_by`
// is "user" from the front end, the agent's role id from its tool.
rt::Task<Result<MoveOutcome>> course_move_phase(Registry registry, std::string project_id,
                                                std::string phase_id, std::uint64_t to_index,
                                                std::string moved_by,
                                                std::optional<ledger::AskRepeatResetRequest> reset);

}  // namespace qb::course
