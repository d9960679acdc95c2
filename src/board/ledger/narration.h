#pragma once
// Whether a line of agent text narrates intent ("I'll check the tests")
// rather than reporting finished work; summaries skip such lines.

#include <string_view>

namespace qb::ledger {

bool is_narration_line(std::string_view line);

}  // namespace qb::ledger
