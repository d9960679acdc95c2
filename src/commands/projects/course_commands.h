/*
 * Declares the coroutines that the projects command table binds for the course, its milestones,
 * their dependencies and the lane settings. All but one take the pool registry as Db; the plan
 * command takes the app handle instead. Each returns a Task holding a Result, so a failure comes
 * back as a value to be checked after the await. Parameter order matters, since the table lists
 * argument names in the same order.
 */
#pragma once
// The board's front-end commands: each decodes its arguments, calls the board
// domain and hands back its reply.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/board_commands.h"
#include "board/board_move.h"
#include "board/ledger/ask_repeat.h"
#include "board/milestone_reads.h"
#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/runtime.h"

namespace qb::course {

using Db = cmd::State<db::PoolRegistry>;

// Replies null whether the plan was applied or refused by the no-clobber guard.
rt::Task<Result<void>> course_materialize_plan_command(cmd::AppHandle app, std::string project_id,
                                                       std::string phases_json);

// Db and the strings are taken by value, so they stay in the coroutine frame while it waits on the
// database.
rt::Task<Result<CourseSnapshot>> project_get_course_command(Db db, std::string project_id);
// phases_json travels as unparsed text; the wrapper does not look inside it.
rt::Task<Result<void>> project_set_course_phases_command(Db db, std::string project_id,
                                                         std::string phases_json);
rt::Task<Result<void>> project_set_course_collapsed_done_command(Db db, std::string project_id,
                                                                 std::int64_t collapsed);
rt::Task<Result<void>> course_delete_card_command(Db db, std::string project_id,
                                                  std::string card_id);
// The clearing and phase-deleting commands reply with an unsigned 32-bit number, whereas
// course_delete_card_command replies with no value.
rt::Task<Result<std::uint32_t>> course_clear_unexecuted_command(Db db, std::string project_id);
rt::Task<Result<std::uint32_t>> course_delete_phase_command(Db db, std::string project_id,
                                                            std::string phase_id);
rt::Task<Result<std::uint32_t>> course_clear_board_command(Db db, std::string project_id);

// ask_repeat_reset is optional, so a move can be requested without it. The reply is a MoveOutcome,
// the same type the milestone reorder gives.
rt::Task<Result<MoveOutcome>> course_move_phase_command(
    Db db, std::string project_id, std::string phase_id, std::uint64_t to_index,
    std::optional<ledger::AskRepeatResetRequest> ask_repeat_reset);

// Creates the milestone as Active and replies with the resulting Milestone.
rt::Task<Result<Milestone>> milestone_create_command(Db db, std::string project_id,
                                                     std::string title, std::string stable_key);
// Has the same parameters as milestone_create_command, so a mix-up in the table would compile and
// show only in the status of the new milestone.
rt::Task<Result<Milestone>> milestone_create_pending_command(Db db, std::string project_id,
                                                             std::string title,
                                                             std::string stable_key);
rt::Task<Result<void>> milestone_delete_command(Db db, std::string project_id,
                                                std::string milestone_id);
rt::Task<Result<void>> milestone_archive_command(Db db, std::string project_id,
                                                 std::string milestone_id);
// Not a pure read: it first tries to ensure a default milestone, then loads the list.
rt::Task<Result<std::vector<Milestone>>> milestone_list_command(Db db, std::string project_id);
rt::Task<Result<MoveOutcome>> milestone_reorder_pending_command(
    Db db, std::string project_id, std::vector<std::string> ordered_ids,
    std::optional<std::string> moved_id,
    std::optional<ledger::AskRepeatResetRequest> ask_repeat_reset);
rt::Task<Result<std::vector<MilestoneDependency>>> milestone_dependency_list_command(
    Db db, std::string project_id);
// milestone_id depends on depends_on_milestone_id. The remove command expects the same order.
rt::Task<Result<void>> milestone_add_dependency_command(Db db, std::string project_id,
                                                        std::string milestone_id,
                                                        std::string depends_on_milestone_id);
rt::Task<Result<void>> milestone_remove_dependency_command(Db db, std::string project_id,
                                                           std::string milestone_id,
                                                           std::string depends_on_milestone_id);
// An empty optional inside a successful Result means no milestone was returned; errors stay
// separate from that case.
rt::Task<Result<std::optional<Milestone>>> milestone_next_startable_command(Db db,
                                                                            std::string project_id);

rt::Task<Result<bool>> get_project_parallel_enabled_command(Db db, std::string project_id);
rt::Task<Result<void>> set_project_parallel_enabled_command(Db db, std::string project_id,
                                                            bool enabled);
rt::Task<Result<unsigned>> get_project_max_lanes_command(Db db, std::string project_id);
// max_lanes is a std::uint8_t, so it spans 0 to 255, although the getter above replies with a
// wider unsigned.
rt::Task<Result<void>> set_project_max_lanes_command(Db db, std::string project_id,
                                                     std::uint8_t max_lanes);

}  // namespace qb::course
