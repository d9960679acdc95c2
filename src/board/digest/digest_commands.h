#pragma once
// The front end's six commands over a project's state digest: list, write a
// section, pin one, read, apply and dismiss the pending proposal. Each write
// is followed by a rewrite of `.quillbark/state-digest.md`; the database stays
// the source of truth when that rewrite fails, and the reply says so.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/digest/digest_store.h"
#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::state_digest {

inline constexpr std::string_view kSecretRefusedText =
    "rejected: this looks like a real secret; put throwaway dev logins only";
inline constexpr std::string_view kNothingPendingText = "no pending graduate proposal to apply";

QB_JSON_RECORD(DigestRow, field("id", &DigestRow::id), field("project_id", &DigestRow::project_id),
               field("section_key", &DigestRow::section_key),
               field("body_md", &DigestRow::body_md),
               field("source_ledger_id", &DigestRow::source_ledger_id),
               field("human_pinned", &DigestRow::human_pinned),
               field("updated_at", &DigestRow::updated_at))
QB_JSON_RECORD(PendingDiffRow, field("project_id", &PendingDiffRow::project_id),
               field("pending_diff_json", &PendingDiffRow::pending_diff_json),
               field("created_at", &PendingDiffRow::created_at))

using Registry = cmd::State<db::PoolRegistry>;

rt::Task<Result<std::vector<DigestRow>>> state_digest_list(Registry registry,
                                                           std::string project_id);
// The user's text, stored as given and pinned.
rt::Task<Result<void>> state_digest_set_section(Registry registry, std::string project_id,
                                                std::string section_key, std::string body_md);
rt::Task<Result<void>> state_digest_set_pin(Registry registry, std::string project_id,
                                            std::string section_key, bool pinned);
rt::Task<Result<std::optional<PendingDiffRow>>> state_digest_pending_get(Registry registry,
                                                                         std::string project_id);
// Writes every still-eligible proposed section unpinned, rewrites the mirror,
// clears the proposal last and announces "state-digest-updated".
rt::Task<Result<void>> state_digest_apply_graduate(Registry registry, std::string project_id);
rt::Task<Result<void>> state_digest_pending_clear(Registry registry, std::string project_id);

}  // namespace qb::state_digest
