#pragma once
// What the kit expects around one phase's stages and what the phase folder
// already holds: hooks, the UI gate, the research, UI specification and
// review files, and for a code review the project files the phase's SUMMARY
// files say they created or modified.
//
// Blocks its thread for up to four kit questions plus the folder reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gsd/router/node_router.h"

namespace qb::gsd {

struct PhaseStageFacts {
  std::vector<std::string> review_scope;
  // Nanoseconds since the Unix epoch of the newest review file.
  std::optional<std::int64_t> review_file_time;
  bool research_hook = false;
  bool ui_hook = false;
  bool ui_gate_blocks = false;
  bool code_review_hook = false;
  bool research_present = false;
  bool ui_spec_present = false;
  bool review_present = false;
};

inline constexpr std::size_t kMaxSummaryFiles = 200;
inline constexpr std::uintmax_t kMaxSummaryBytes = 1048576;

RouterResult<PhaseStageFacts> phase_stage_facts(GsdRouter& router,
                                                const std::filesystem::path& project,
                                                std::string_view phase, std::string_view runtime,
                                                bool with_scope);

// The created and modified file names a SUMMARY front matter lists.
std::vector<std::string> summary_file_candidates(std::string_view text);

}  // namespace qb::gsd
