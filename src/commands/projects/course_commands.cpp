/*
 * Implements the board's commands as thin coroutines over the board domain functions. They follow
 * two paths: course and lane commands hand a shared pool registry to a domain function, while
 * milestone commands build a small lambda that with_app_db_pool runs with a pool. Results and
 * errors travel back unchanged, except in the plan command, which drops the success value, and the
 * milestone list, which ignores the outcome of its preparatory step. Nothing is kept between
 * calls; state lives in the database and the app's managed state.
 */
#include "commands/projects/course_commands.h"

#include "board/dispatch_readers.h"
#include "board/lane_settings.h"
#include "board/materialize.h"
#include "board/milestone_reorder.h"
#include "board/milestones.h"
#include "core/managed_state.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::course {

// Takes the app handle instead of Db because it needs two managed states, the pool registry and
// the dispatcher map.
rt::Task<Result<void>> course_materialize_plan_command(cmd::AppHandle app, std::string project_id,
                                                       std::string phases_json) {
  auto registry = app.state().get<db::PoolRegistry>();
  // The registry is looked up by hand here, so its absence has to be turned into an Unavailable
  // error before it is used.
  if (!registry) co_return fail(ErrorKind::Unavailable, std::string(db::kAppDbNotInitializedText));
  // The strings are moved because this is their last use; the coroutine owns them and nothing
  // below reads them.
  auto outcome =
      co_await course_materialize_plan(registry, app.state().get<agents::DispatcherMap>(),
                                       std::move(project_id), std::move(phases_json));
  // Only the error is passed on. The success value is dropped, so the caller can't tell from the
  // reply which outcome the plan had.
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  co_return Result<void>{};
}

// The pattern for the course and lane commands: db.shared() gives the domain call its own hold on
// the registry, and the awaited result is returned as it is.
rt::Task<Result<CourseSnapshot>> project_get_course_command(Db db, std::string project_id) {
  co_return co_await project_get_course(db.shared(), std::move(project_id));
}

rt::Task<Result<void>> project_set_course_phases_command(Db db, std::string project_id,
                                                         std::string phases_json) {
  co_return co_await project_set_course_phases(db.shared(), std::move(project_id),
                                               std::move(phases_json));
}

// collapsed is a 64-bit integer, not a bool, and is forwarded without a range check here.
rt::Task<Result<void>> project_set_course_collapsed_done_command(Db db, std::string project_id,
                                                                 std::int64_t collapsed) {
  co_return co_await project_set_course_collapsed_done(db.shared(), std::move(project_id),
                                                       collapsed);
}

rt::Task<Result<void>> course_delete_card_command(Db db, std::string project_id,
                                                  std::string card_id) {
  co_return co_await course_delete_card(db.shared(), std::move(project_id), std::move(card_id));
}

rt::Task<Result<std::uint32_t>> course_clear_unexecuted_command(Db db, std::string project_id) {
  co_return co_await course_clear_unexecuted(db.shared(), std::move(project_id));
}

rt::Task<Result<std::uint32_t>> course_delete_phase_command(Db db, std::string project_id,
                                                            std::string phase_id) {
  co_return co_await course_delete_phase(db.shared(), std::move(project_id), std::move(phase_id));
}

rt::Task<Result<std::uint32_t>> course_clear_board_command(Db db, std::string project_id) {
  co_return co_await course_clear_board(db.shared(), std::move(project_id));
}

// to_index is unsigned, so a negative position can't be expressed; whether it lies within the
// board is left to course_move_phase.
rt::Task<Result<MoveOutcome>> course_move_phase_command(
    Db db, std::string project_id, std::string phase_id, std::uint64_t to_index,
    std::optional<ledger::AskRepeatResetRequest> ask_repeat_reset) {
  // The actor is fixed to "user" here and is not a command argument, so a front-end caller can't
  // choose another one.
  co_return co_await course_move_phase(db.shared(), std::move(project_id), std::move(phase_id),
                                       to_index, "user", std::move(ask_repeat_reset));
}

rt::Task<Result<Milestone>> milestone_create_command(Db db, std::string project_id,
                                                     std::string title, std::string stable_key) {
  // op captures the parameters by reference. That holds because they live in this coroutine's
  // frame, which stays alive until the co_await below has finished. The same pattern carries the
  // other milestone commands, so op must not be stored or run detached.
  auto op = [&](db::PoolHandle pool) {
    // Only the pool handle is moved; the captured strings are passed on without a move, so op
    // leaves them to the frame. Active is the one difference from the pending variant below.
    return insert_backlog_milestone(std::move(pool), project_id, title, MilestoneStatus::Active,
                                    stable_key);
  };
  co_return co_await db::with_app_db_pool(*db, op);
}

rt::Task<Result<Milestone>> milestone_create_pending_command(Db db, std::string project_id,
                                                             std::string title,
                                                             std::string stable_key) {
  auto op = [&](db::PoolHandle pool) {
    // Goes through the same insert as milestone_create_command, but the new milestone starts as
    // Pending.
    return insert_backlog_milestone(std::move(pool), project_id, title, MilestoneStatus::Pending,
                                    stable_key);
  };
  co_return co_await db::with_app_db_pool(*db, op);
}

rt::Task<Result<void>> milestone_delete_command(Db db, std::string project_id,
                                                std::string milestone_id) {
  auto op = [&](db::PoolHandle pool) {
    return delete_milestone(std::move(pool), project_id, milestone_id);
  };
  co_return co_await db::with_app_db_pool(*db, op);
}

rt::Task<Result<void>> milestone_archive_command(Db db, std::string project_id,
                                                 std::string milestone_id) {
  auto op = [&](db::PoolHandle pool) {
    return archive_milestone(std::move(pool), project_id, milestone_id);
  };
  co_return co_await db::with_app_db_pool(*db, op);
}

// Reads the list only after trying to ensure a default milestone, so this listing command can also
// write to the database.
rt::Task<Result<std::vector<Milestone>>> milestone_list_command(Db db, std::string project_id) {
  auto pool = db::app_pool(*db);
  // Best effort: the result is discarded, so a failure here does not stop the listing. It must run
  // before the load for a newly made default to appear in the same reply. The pool is not moved
  // yet because it is needed again below.
  if (pool) (void)co_await ensure_default_milestone(*pool, project_id);
  auto op = [&](db::PoolHandle p) { return load_milestones(std::move(p), project_id); };
  // Passes on the pool result obtained above instead of looking it up again. A failed lookup skips
  // the step above and still arrives here, so the error is not lost.
  co_return co_await db::with_app_db_pool(std::move(pool), op);
}

// ordered_ids carries the requested order and moved_id may be absent; both go to the reorder as
// received, with no check here that they agree.
rt::Task<Result<MoveOutcome>> milestone_reorder_pending_command(
    Db db, std::string project_id, std::vector<std::string> ordered_ids,
    std::optional<std::string> moved_id,
    std::optional<ledger::AskRepeatResetRequest> ask_repeat_reset) {
  auto op = [&](db::PoolHandle pool) {
    // As with phase moves, the actor is set to "user" by the command itself.
    return reorder_pending_milestones(std::move(pool), project_id, ordered_ids, moved_id, "user",
                                      ask_repeat_reset);
  };
  co_return co_await db::with_app_db_pool(*db, op);
}

rt::Task<Result<std::vector<MilestoneDependency>>> milestone_dependency_list_command(
    Db db, std::string project_id) {
  auto op = [&](db::PoolHandle pool) {
    return load_milestone_dependencies(std::move(pool), project_id);
  };
  co_return co_await db::with_app_db_pool(*db, op);
}

// The first id is the milestone that waits, the second the one it depends on. Both are plain
// strings, so swapping them compiles but reverses the dependency.
rt::Task<Result<void>> milestone_add_dependency_command(Db db, std::string project_id,
                                                        std::string milestone_id,
                                                        std::string depends_on_milestone_id) {
  auto op = [&](db::PoolHandle pool) {
    return add_dependency_in_pool(std::move(pool), project_id, milestone_id,
                                  depends_on_milestone_id);
  };
  co_return co_await db::with_app_db_pool(*db, op);
}

rt::Task<Result<void>> milestone_remove_dependency_command(Db db, std::string project_id,
                                                           std::string milestone_id,
                                                           std::string depends_on_milestone_id) {
  auto op = [&](db::PoolHandle pool) {
    // Keeps the same id order as the add command, so the same pair of arguments names the same
    // dependency.
    return remove_milestone_dependency(std::move(pool), project_id, milestone_id,
                                       depends_on_milestone_id);
  };
  co_return co_await db::with_app_db_pool(*db, op);
}

// Success has two forms: a milestone, or an empty optional. An empty optional is not an error and
// should not be handled as one.
rt::Task<Result<std::optional<Milestone>>> milestone_next_startable_command(
    Db db, std::string project_id) {
  auto op = [&](db::PoolHandle pool) {
    return milestone_next_startable(std::move(pool), project_id);
  };
  co_return co_await db::with_app_db_pool(*db, op);
}

rt::Task<Result<bool>> get_project_parallel_enabled_command(Db db, std::string project_id) {
  co_return co_await read_parallel_enabled(db.shared(), std::move(project_id));
}

rt::Task<Result<void>> set_project_parallel_enabled_command(Db db, std::string project_id,
                                                            bool enabled) {
  co_return co_await set_project_parallel_enabled(db.shared(), std::move(project_id), enabled);
}

rt::Task<Result<unsigned>> get_project_max_lanes_command(Db db, std::string project_id) {
  co_return co_await read_max_lanes(db.shared(), std::move(project_id));
}

// The setter takes 8 bits while the getter returns unsigned: 255 is the largest value this
// parameter can hold, and 256 does not fit. Narrower limits, if wanted, belong to
// set_project_max_lanes.
rt::Task<Result<void>> set_project_max_lanes_command(Db db, std::string project_id,
                                                     std::uint8_t max_lanes) {
  co_return co_await set_project_max_lanes(db.shared(), std::move(project_id), max_lanes);
}

}  // namespace qb::course
