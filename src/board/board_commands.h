#pragma once
// The board commands of the front end: read the board and its "Hide done"
// switch, save the board whole, set the switch, and four removals that refuse
// to cut into work in flight or to leave a card depending on something gone.
//
// The removals and the whole-board save follow the writer discipline under
// course_write_lock; the save stores only a text the board model reads, so a
// front-end save can never leave a board every writer would refuse.

#include <cstdint>
#include <string>

#include "board/course_store.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::course {

struct CourseSnapshot {
  std::string phases_json;
  std::int64_t collapsed_done = 1;
};
QB_JSON_RECORD(CourseSnapshot, field("phasesJson", &CourseSnapshot::phases_json),
               field("collapsedDone", &CourseSnapshot::collapsed_done))

// A project that does not exist gives {"[]", 1}.
rt::Task<Result<CourseSnapshot>> project_get_course(Registry registry, std::string project_id);

// Refused with "project_set_course_phases: phases_json parse failed: {e}"
// when the board model cannot read the text; nothing is stored then.
rt::Task<Result<void>> project_set_course_phases(Registry registry, std::string project_id,
                                                 std::string phases_json);

rt::Task<Result<void>> project_set_course_collapsed_done(Registry registry, std::string project_id,
                                                         std::int64_t collapsed);

rt::Task<Result<void>> course_delete_card(Registry registry, std::string project_id,
                                          std::string card_id);
// Each answers the number of removed cards that had a text id.
rt::Task<Result<std::uint32_t>> course_clear_unexecuted(Registry registry, std::string project_id);
rt::Task<Result<std::uint32_t>> course_delete_phase(Registry registry, std::string project_id,
                                                    std::string phase_id);
rt::Task<Result<std::uint32_t>> course_clear_board(Registry registry, std::string project_id);

}  // namespace qb::course
