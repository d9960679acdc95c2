#pragma once
// The commit seam pass at the end of an agent turn: of the changes in the
// project's working tree it keeps those the turn authored (the status at
// turn start tells them from older dirt), and turns exactly those into one
// authored commit naming the cards the turn completed; what cannot be
// committed is carried to the next pass with its content hash, and every
// pass that fires leaves one wedge row. It never fails the turn: every
// problem is an outcome.
//
//   SeamBaseline start = ...;                          // take_seam_baseline at turn start
//   SeamOutcome out = co_await run_commit_seam_pass(context);
//   record(out.name(), out.commit_sha, out.reason);
//
// Paths and roots compare exactly: letter case counts on this system.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/managed_state.h"
#include "util/error.h"
#include "util/git_cmd/status_readers.h"
#include "util/rt/task.h"

namespace qb::landing {

inline constexpr std::string_view kUnmergedPathsPresent = "unmerged-paths-present";
inline constexpr std::string_view kAuthoredDeltaOverCap = "authored-delta-over-cap";
inline constexpr std::string_view kNoCommitIdentity = "no-commit-identity";
inline constexpr std::string_view kAuthoringTurnSettledEmpty = "authoring-turn-settled-empty";

inline constexpr std::size_t kAuthoredPathCap = 2000;

inline constexpr std::string_view kBaselineFailedWarning =
    "commit seam: turn-start snapshot failed; the seam is skipped for this turn";
inline constexpr std::string_view kReadmittedInfo =
    "commit seam re-admitted engine-authored work an earlier turn left uncommitted";

struct SeamBaseline {
  std::vector<git::SeamStatusEntry> entries{};
  // Each path dirty at turn start, with the blob id of its content then.
  std::map<std::string, std::string> content{};
};

struct SeamContext {
  std::shared_ptr<const ManagedState> app{};
  std::filesystem::path working_root{};
  std::optional<std::filesystem::path> identity_root{};
  std::vector<std::string> done_cards{};
  std::optional<std::string> seat_key{};
  std::string project_id{};
  bool baseline_taken = false;
  SeamBaseline baseline{};
};

struct SeamEndSnapshot {
  std::vector<std::string> authored{};
  std::vector<std::string> held{};
  std::uint64_t preexisting = 0;
  std::uint64_t submodules = 0;
  bool unmerged = false;
  std::string head{};
};

enum class SeamOutcomeKind {
  Committed,
  SkippedNotMainRoot,
  SkippedUntrustedBaseline,
  SkippedNoDoneCards,
  SkippedEmptySet,
  Refused,
};

struct SeamOutcome {
  SeamOutcomeKind kind = SeamOutcomeKind::SkippedUntrustedBaseline;
  std::optional<std::string> commit_sha{};  // Committed
  std::optional<std::string> reason{};      // Refused
  // Committed: the measured entries and the paths the commit holds.
  std::vector<std::string> measured{};
  std::vector<std::string> committed_paths{};
  // "committed", "skipped-not-main-root", ...
  std::string_view name() const;
};

// The status of the checkout and the blob ids of its dirty paths; fails
// with the status reader's text. A path whose content cannot be hashed has
// no id (it is then held, never committed, if it is still dirty at the end).
rt::Task<Result<SeamBaseline>> take_seam_baseline(std::filesystem::path root);

rt::Task<Result<SeamEndSnapshot>> seam_end_snapshot(SeamContext context);

// One "config --get <key>" run: exit 0 with a non-empty trimmed answer.
rt::Task<bool> git_config_value_present(std::filesystem::path folder, std::string key);
// user.name, then user.email; both must be there.
rt::Task<bool> read_git_identity(std::filesystem::path folder);

// The complete commit message of a pass.
std::string seam_commit_message(std::string_view seat_key, const std::vector<std::string>& cards,
                                std::size_t entries);

rt::Task<SeamOutcome> run_commit_seam_pass(SeamContext context);

// The current (path, code) pairs that are not "I" and were not there, with
// the same code, at turn start.
std::vector<std::pair<std::string, char>> turn_changed_files_filter(
    const std::vector<std::pair<std::string, char>>& at_start,
    const std::vector<std::pair<std::string, char>>& now);

// The project's .quillbark/summaries.md has a line "## Card <id> - ...".
bool summary_has_card(const std::filesystem::path& project_root, std::string_view card_id);

}  // namespace qb::landing
