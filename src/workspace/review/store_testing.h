#pragma once
// A seam for tests of the save's retry: runs right before the guarded write
// of every review-file save in this process (another program changing the
// file between the read and the rename). Set it only in tests, before any save.

#include <functional>

namespace qb::workspace::detail {

void set_before_review_write(std::function<void()> hook);

}  // namespace qb::workspace::detail
