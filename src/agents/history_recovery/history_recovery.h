/*
 * Declares one analysis, which needs a database pool, a project id and a folder, and two commands,
 * a preview and a commit, which need just the registry and a project id. The analysis and the
 * preview carry the same seven members, but the JSON records are declared for the preview and the
 * commit result, under camelCase keys. The commit result leaves out the attributed paths and card
 * ids and instead reports the head before and after.
 */
#pragma once
// Work agents wrote that never reached a commit: the uncommitted paths whose
// content now is exactly what an agent recorded in the planning ledger are
// shown, and committed on request through the authored commit. The user's own
// edits, and anything that differs from the record, are never committed here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/command/args.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::history_recovery {

inline constexpr std::size_t kEvidenceRows = 50;
inline constexpr std::size_t kEvidenceEntries = 2000;

// The members stand in another order than in RecoveryPreview, so copy between the two by name. By
// position, the third value here is a count where the preview has its bool.
struct RecoveryAnalysis {
  std::vector<std::string> attributed{};
  std::vector<std::string> remainder{};
  std::uint64_t rejected_by_hash = 0;
  std::uint64_t rejected_no_evidence = 0;
  std::uint64_t outstanding_entries = 0;
  // Starts false, so a default-built value does not present its empty lists and zero counts as the
  // outcome of a lookup.
  bool attribution_available = false;
  std::vector<std::string> card_ids{};
};

struct RecoveryPreview {
  std::vector<std::string> attributed{};
  std::vector<std::string> remainder{};
  bool attribution_available = false;
  std::uint64_t rejected_by_hash = 0;
  std::uint64_t rejected_no_evidence = 0;
  std::uint64_t outstanding_entries = 0;
  std::vector<std::string> card_ids{};
};
// The keys are spelled out as text, so renaming a member leaves the JSON as it was, and a new
// member stays out of it until it is listed here.
QB_JSON_RECORD(RecoveryPreview, field("attributed", &RecoveryPreview::attributed),
               field("remainder", &RecoveryPreview::remainder),
               field("attributionAvailable", &RecoveryPreview::attribution_available),
               field("rejectedByHash", &RecoveryPreview::rejected_by_hash),
               field("rejectedNoEvidence", &RecoveryPreview::rejected_no_evidence),
               field("outstandingEntries", &RecoveryPreview::outstanding_entries),
               field("cardIds", &RecoveryPreview::card_ids))

struct RecoveryResult {
  bool committed = false;
  // Both heads are optional, so a result without a commit can leave them unset instead of carrying
  // an empty id.
  std::optional<std::string> head_before{};
  std::optional<std::string> head_after{};
  std::uint64_t committed_entries = 0;
  std::uint64_t rejected_by_hash = 0;
  std::uint64_t rejected_no_evidence = 0;
  std::vector<std::string> remainder{};
  bool attribution_available = false;
  std::optional<std::string> refusal{};
};
QB_JSON_RECORD(RecoveryResult, field("committed", &RecoveryResult::committed),
               field("headBefore", &RecoveryResult::head_before),
               field("headAfter", &RecoveryResult::head_after),
               field("committedEntries", &RecoveryResult::committed_entries),
               field("rejectedByHash", &RecoveryResult::rejected_by_hash),
               field("rejectedNoEvidence", &RecoveryResult::rejected_no_evidence),
               field("remainder", &RecoveryResult::remainder),
               field("attributionAvailable", &RecoveryResult::attribution_available),
               field("refusal", &RecoveryResult::refusal))

rt::Task<Result<RecoveryAnalysis>> analyze_recovery(db::PoolHandle pool, std::string project_id,
                                                    std::filesystem::path folder);

// The recovered-work commit's message for these card ids and entry count.
std::string recovery_message(const std::vector<std::string>& card_ids, std::size_t entries);

using Registry = cmd::State<db::PoolRegistry>;
rt::Task<Result<RecoveryPreview>> history_recovery_preview(Registry db, std::string project_id);
// Takes no path list, so the set a preview showed is not handed back in; a caller learns what
// happened from the result.
rt::Task<Result<RecoveryResult>> history_recovery_commit(Registry db, std::string project_id);

}  // namespace qb::history_recovery
