#pragma once
// The graduation drain: takes each queued job in arrival order, builds the
// candidate section texts, compares them with the digest, and either writes
// them (an autonomous project) or stores them as the project's pending
// proposal; each completed graduation is recorded in the planning ledger and
// announced with "state-digest-updated".

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "board/digest/graduate_scan.h"
#include "board/ledger_queues.h"
#include "db/pool.h"
#include "util/error.h"
#include "util/rt/channel.h"
#include "util/rt/runtime.h"

namespace qb::state_digest {

inline constexpr std::string_view kStateDigestUpdatedEvent = "state-digest-updated";

struct PendingDigestDiffSection {
  std::string section_key;
  std::string previous_body_md;
  std::string proposed_body_md;
  std::vector<std::string> source_ledger_ids;
  std::string status;  // "proposed", "skipped_pinned" or "filtered_secret"
  friend bool operator==(const PendingDigestDiffSection&,
                         const PendingDigestDiffSection&) = default;
};

// The optional rewrite of the candidates by the project's default agent; the
// roles subsystem installs it once. Without one the candidates stay as scanned.
using GraduateSynthesize = std::function<rt::Task<std::vector<DigestCandidate>>(
    std::string project_id, std::vector<DigestCandidate> candidates)>;
bool set_graduate_synthesize(GraduateSynthesize synthesize);

std::vector<PendingDigestDiffSection> graduate_build_diff(
    const db::PoolHandle& pool, std::string_view project_id,
    const std::vector<DigestCandidate>& candidates);
Result<void> graduate_apply_autonomous(const db::PoolHandle& pool, std::string_view project_id,
                                       const std::vector<PendingDigestDiffSection>& sections);
std::string serialize_pending_diff(const std::vector<PendingDigestDiffSection>& sections);

// One job to its end; failures are logged.
rt::Task<void> graduate_one(course::GraduateJob job, db::PoolHandle pool);

// Until the channel is closed and drained.
rt::Task<void> graduate_drain(std::shared_ptr<rt::Channel<course::GraduateJob>> chan,
                              db::PoolHandle pool);

}  // namespace qb::state_digest
