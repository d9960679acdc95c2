#pragma once
// What the commit seam leaves behind: one "wedge" row of the arm
// "history-never-advanced" per pass that fires, carrying the engine-authored
// paths still uncommitted with the blob id of their content at that moment;
// the reader that hands the newest such row of the current run to the next
// pass; the content probe both use; and the card anchor refs that point at
// the commit that completed each card.
//
// Every wedge row of the seam goes through write_seam_wedge, so the landing
// ladders read exactly the rows the seam writes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/managed_state.h"
#include "util/rt/task.h"

namespace qb::landing {

inline constexpr std::string_view kSeamArm = "history-never-advanced";
inline constexpr std::string_view kCardAnchorPrefix = "refs/quillbark/card-anchors/";

inline constexpr std::string_view kCarryReadWarning =
    "commit seam: carry read failed; this pass re-admits nothing";
inline constexpr std::string_view kProbeWarning =
    "commit seam: content probe failed; the carry is recorded with null hashes";
inline constexpr std::string_view kMalformedShaWarning =
    "card anchor: refusing to point anchors at a malformed commit sha";
inline constexpr std::string_view kUnsafeCardIdWarning =
    "card anchor: id is not ref-name safe, skipped rather than interpolated into a ref namespace";

struct SeamCarryEntry {
  std::string path{};
  std::optional<std::string> hash{};
  friend bool operator==(const SeamCarryEntry&, const SeamCarryEntry&) = default;
};

// What the records need of a pass: where the database is, whose rows they
// are, and the repository the probes and anchors work in.
struct SeamRecordScope {
  std::shared_ptr<const ManagedState> app{};
  std::string project_id{};
  std::filesystem::path root{};
};

// The row's JSON payload (arm, state, reason, entries, cards, anchors, carried).
std::string seam_wedge_payload(std::string_view state, const std::optional<std::string>& reason,
                               std::uint64_t entries, const std::vector<std::string>& cards,
                               std::uint64_t anchors, const std::vector<SeamCarryEntry>& carried);

// One row of the seam: what the pass did and what it carries on.
struct SeamWedge {
  std::string state{};
  std::optional<std::string> reason{};
  std::uint64_t entries = 0;
  std::vector<std::string> cards{};
  std::uint64_t anchors = 0;
  std::vector<SeamCarryEntry> carried{};
};

// Best effort: a lost row is logged by the ledger writer and otherwise ignored.
rt::Task<void> write_seam_wedge(SeamRecordScope scope, SeamWedge row);

// The carry of the newest seam row since the run's last "run_started" row,
// among the newest 50 rows of the two types; empty on every failure.
rt::Task<std::vector<SeamCarryEntry>> read_seam_carry(SeamRecordScope scope);

// One blob id per path; all absent (with a warning) when hashing fails.
rt::Task<std::vector<std::optional<std::string>>> seam_content_probe(
    SeamRecordScope scope, std::vector<std::string> paths);

// The i-th path with the i-th id; a path without one gets none.
std::vector<SeamCarryEntry> carry_of(const std::vector<std::string>& paths,
                                     const std::vector<std::optional<std::string>>& ids);

// 40 to 64 hex digits (after trimming), not all zero.
bool valid_commit_id(std::string_view sha);
// 1 to 64 bytes of ASCII letters, digits, "_" and "-", not starting with "-".
bool ref_name_safe_card_id(std::string_view id);

// Points refs/quillbark/card-anchors/<id> at the commit for every safe id;
// answers how many refs now point there.
rt::Task<std::uint64_t> write_card_anchors(std::filesystem::path repo_root,
                                           std::vector<std::string> card_ids,
                                           std::string commit_sha);

}  // namespace qb::landing
