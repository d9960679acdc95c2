/*
 * Turns a manager answer into a board and stores it for the project. store_board_read fills the
 * cache slot first, then raises the record's boardRev, then publishes, so a follower that sees the
 * new number finds the new board already in place.
 */
#include "gsd/chain/board_read.h"

namespace qb::gsd {

BoardPhasesDto board_from_answer(const ManagerAnswer& answer, std::int64_t read_at_ms) {
  BoardPhasesDto board;
  for (const ManagerPhase& p : answer.phases) {
    // Phases that are not regular are left out, while the answer's order is kept for the rest.
    if (!is_regular_phase(p.number)) continue;
    BoardPhaseDto dto;
    dto.number = p.number;
    dto.name = p.name;
    dto.goal = p.goal;
    dto.disk_status = p.disk_status;
    dto.plan_count = p.plan_count.value_or(0);
    dto.summary_count = p.summary_count.value_or(0);
    dto.is_active = p.is_active;
    dto.has_context = p.has_context;
    dto.has_research = p.has_research;
    dto.verification_passed = p.verification_passed;
    dto.verification_status = p.verification_status;
    dto.roadmap_complete = p.roadmap_complete;
    board.phases.push_back(std::move(dto));
  }
  board.all_complete = answer.all_complete;
  board.milestone_version = answer.milestone_version;
  board.milestone_name = answer.milestone_name;
  board.read_at_ms = read_at_ms;
  return board;
}

BoardPhasesDto store_board_read(ChainRegistry& registry, std::string_view project_id,
                                const ManagerAnswer& answer) {
  BoardPhasesDto board = board_from_answer(answer, epoch_millis_now());
  auto slot = project_gsd_slot(registry, project_id);
  {
    // The slot has its own mutex, released at the end of this block before the chain record is
    // locked.
    std::lock_guard lock(slot->board_mutex);
    slot->board.recent_read = board;
    // Steady time beside the board's own wall-clock read_at_ms, so an age measured from it is not
    // disturbed by clock changes.
    slot->board.recent_read_at = std::chrono::steady_clock::now();
    slot->board.read_count += 1;
    slot->board.last_answer = board;
  }
  with_chain_record(registry, project_id, [](ChainRecord& r) { r.board_rev += 1; });
  publish_chain_snapshot(registry, project_id);
  return board;
}

}  // namespace qb::gsd
