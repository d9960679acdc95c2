#pragma once
// When finished work does not reach git history, the landing escalates on a
// short ladder per condition: a silent "deferred" row the first time, an
// "escalated" row and one notice the second consecutive time, silence after
// that, and a "resolved" row once the condition clears. Every step is a row
// of the planning ledger, so the ladder survives restarts.
//
// Three ladders: the history ladder (finished cards whose work sits
// uncommitted), the defer ladder (the main checkout holds the user's
// uncommitted work, so nothing lands) and the card ladder (a landed lane
// whose work is absent from the project's own tree).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/landing/landing_services.h"
#include "util/rt/task.h"

namespace qb::landing {

inline constexpr std::string_view kHistoryArm = "history-never-advanced";
inline constexpr std::string_view kDeferArm = "ordered-integration-defer";

struct MainTreeProbe {
  std::vector<std::string> sample{};
  std::uint64_t user_visible_entries = 0;
  std::uint64_t quillbark_owned_entries = 0;
  bool probe_failed = false;
  bool no_repo = false;
};

// git status --porcelain of the folder, split into the user's entries and the
// studio's own (.quillbark). Never fails.
rt::Task<MainTreeProbe> probe_main_tree(std::filesystem::path folder);
// One status line naming only paths inside .quillbark (both sides of a rename).
bool is_owned_status_entry(std::string_view line);
// Cards whose "status" is exactly "done"; 0 for a text that is no board.
std::uint64_t board_done_card_count(std::string_view board_text);

enum class HistoryCase : std::uint8_t {
  WorkNeverCommitted,
  NoCommitIdentity,
  AuthoredDeltaOverCap,
  StagedSetMismatch,
  HeadMovedDuringCommit,
  DetachedHead,
  UnmergedPathsPresent,
  AuthoredStageFailed,
  LaneCutFromIncompleteBase,
};
std::string_view history_case_text(HistoryCase c);

enum class HistoryArmOutcome { Deferred, Escalated, OverCap, ProbeFailed, NothingWrong, NoRepo };

// The project the ladders work on and the folder they probe.
struct LadderContext {
  std::shared_ptr<LandingServices> services{};
  std::string project_id{};
  std::filesystem::path folder{};
  // The lane step's cards missing from the base, named in the user's text
  // when the ladder escalates.
  std::vector<std::string> missing_cards{};
  // Appended to the user's text when the ladder escalates.
  std::string user_note{};
};

// `text` with " Missing from base: a, b." for the ids that fit under 240
// characters; each id without white space, at most 44 characters, any
// character outside [A-Za-z0-9._-] shown as "?".
std::string with_missing_cards(std::string text, const std::vector<std::string>& ids);

std::string compose_history_user_text(HistoryCase c, std::uint64_t user_visible,
                                      std::uint64_t done);
std::string compose_history_lead_text(HistoryCase c, const MainTreeProbe& probe,
                                      std::uint64_t done);

rt::Task<HistoryArmOutcome> history_arm_check(LadderContext ctx, HistoryCase c);
// Refusal cases of the commit seam newer than its last commit and not since
// resolved, newest first.
rt::Task<std::vector<HistoryCase>> read_seam_refusals(LadderContext ctx);

// One step of the defer ladder on a pass that found the main checkout dirty
// (or, with `dirty` false, clean).
rt::Task<void> defer_arm_check(LadderContext ctx, bool dirty);

// rev-list --count a..b; none when git cannot tell.
rt::Task<std::optional<std::uint32_t>> count_commits_between(std::filesystem::path folder,
                                                             std::string from, std::string to);

struct CardLandingInput {
  std::string card_id{};
  std::string role_text{};  // the card's role, or "agent"
  std::string reason{};     // "identity-tree-head-unchanged-after-merge" / "identity-tree-unresolved"
  std::optional<std::filesystem::path> identity_tree{};
  std::string lane_branch{};
  std::string base_before{};
};
// One step of the card ladder; true when it parked the card.
rt::Task<bool> card_landing_arm(LadderContext ctx, CardLandingInput input);

}  // namespace qb::landing
