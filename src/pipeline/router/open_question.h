#pragma once
// One open question appended to a project's state digest (section
// "open_questions", one "- " line per question) and the digest file rewritten.

#include <string>

#include "db/pool.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::pipeline {

// The line the text becomes: trimmed, each CR and LF a space, "- " first.
std::string open_question_line(std::string_view text);

// Reads the section, appends the line after one line feed (trailing white
// space of the body dropped first), writes it unpinned, then rewrites the
// digest file. The first failed step's error.
rt::Task<Result<void>> append_open_question(db::PoolHandle pool, std::string project_id,
                                            std::string text);

}  // namespace qb::pipeline
