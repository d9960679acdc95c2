#pragma once
// Plan materialisation: a Lead plan (already in board form) replaces the
// project's board, unless the no-clobber guard finds that an empty or
// degraded plan would overwrite a board that holds work. Around the write it
// sets the verify-leg flag, announces every card, writes `.quillbark/plan.md`,
// records the plan's criteria and queues a state-digest graduation.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "board/course_store.h"
#include "board/dispatcher_map.h"
#include "util/error.h"
#include "util/rt/runtime.h"

namespace qb::course {

inline constexpr std::size_t kMaxPlanBytes = 4u << 20;
inline constexpr std::size_t kMaxPlanCards = 5000;

enum class MaterializeOutcome { Applied, Refused };

// Takes course_write_lock itself unless the caller holds it (LockMode::HeldByCaller).
// `dispatcher` may be null: the verify-leg flag then stays at its default.
// The plan is checked with the board model before anything happens, so a plan
// the writers could not read is never stored.
rt::Task<Result<MaterializeOutcome>> course_materialize_plan(
    Registry registry, std::shared_ptr<agents::DispatcherMap> dispatcher, std::string project_id,
    std::string plan_text, LockMode lock = LockMode::Take);

// Every phase object of a JSON array gets the trimmed milestone id and name;
// a blank id or a text that is not an array comes back unchanged.
std::string stamp_plan_milestone(std::string_view plan_text, std::string_view milestone_id,
                                 std::string_view milestone_name);

// The text of `.quillbark/plan.md` for a plan.
std::string render_plan_mirror(std::string_view plan_text);

}  // namespace qb::course
