#pragma once
// Graduation's deterministic scan: candidate texts for the digest sections,
// read from the planning ledger since the last finished phase, the board, the
// research findings, the package manifest and the plan mirror. Blocking
// threads only; nothing here fails or logs: a source that cannot be read
// contributes nothing.

#include <string>
#include <string_view>
#include <vector>

#include "board/ledger_queues.h"
#include "db/pool.h"

namespace qb::state_digest {

struct DigestCandidate {
  std::string section_key;
  std::string body_md;
  std::vector<std::string> source_ledger_ids;
  friend bool operator==(const DigestCandidate&, const DigestCandidate&) = default;
};

// At most one per section, in the order current_focus, open_questions,
// built_wired, key_decisions, stack.
std::vector<DigestCandidate> graduate_deterministic_scan(const db::PoolHandle& pool,
                                                         std::string_view project_id);

// The headline of `.quillbark/plan.md`, or none.
std::optional<std::string> plan_focus_text(const db::PoolHandle& pool, std::string_view project_id);

// For PhaseEnd and CardChange: an open_questions and a current_focus
// candidate are always present (empty texts propose clearing them).
std::vector<DigestCandidate> graduate_fill_defaults(const db::PoolHandle& pool,
                                                    std::string_view project_id,
                                                    std::vector<DigestCandidate> candidates,
                                                    course::GraduateTrigger trigger);

}  // namespace qb::state_digest
