#pragma once
// The per-turn design and user-interface blocks of a role turn's first
// prompt: the smoke rules of a UI-bearing phase for builders and reviewers,
// and the Designer's craft brief with the imported hand-off it starts from.
//
//   for (const auto& block : design_turn_blocks(inputs)) body += "\n" + block;

#include <string>
#include <string_view>
#include <vector>

#include "core/role_id/role_id.h"

namespace qb::pipeline {

inline constexpr std::string_view kBuilderSmokeBlock =
    "UI SMOKE: this phase includes user-interface work. Do not report a UI card VERIFIED or PASS "
    "without one real run of the project's own dev script. Run it from the project folder (the "
    "root script first; in a workspace, the web app's folder), load the page, and confirm there "
    "is no console error. Name the command you ran and its result in your report. If the project "
    "has no dev script, say so plainly and do not claim VERIFIED. Unit tests alone are not a "
    "smoke.";
inline constexpr std::string_view kReviewerSmokeBlock =
    "UI SMOKE: when a UI card is reported verified, look for the dev command that was run and its "
    "result. If the report does not name them, do not approve on the strength of the claim; say "
    "that the smoke is missing.";

struct DesignTurnInputs {
  RoleId role = RoleId::coder();
  bool ui_bearing = false;  // the active phase's "uiBearing"
  bool designer_check_turn = false;
  // The slug-named entries of .quillbark/design/imported/.
  std::vector<std::string> imported;
};

// The blocks in their order; empty when every gate is closed.
std::vector<std::string> design_turn_blocks(const DesignTurnInputs& in);

// Whether the board's active phase is UI-bearing ("uiBearing": true).
bool active_phase_ui_bearing(std::string_view board_text);

// The names under `root`/.quillbark/design/imported/ that are slug ids (1 to
// 48 of a-z, 0-9 and '-', starting with a letter or digit), sorted.
std::vector<std::string> imported_design_names(const std::string& root);

}  // namespace qb::pipeline
