#pragma once
// A project's state digest: six Markdown sections in `state_digest`, the one
// pending proposal in `state_digest_pending`, and the mirror file
// `.quillbark/state-digest.md` rendered from them. Every operation runs its
// statements on its own connection of the pool; blocking threads only.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "util/error.h"

namespace qb::state_digest {

struct Section {
  std::string_view key;
  std::string_view heading;
};

// In their fixed order, which is also the mirror's.
inline constexpr std::array<Section, 6> kSections = {{
    {"stack", "Stack"},
    {"built_wired", "Built & Wired"},
    {"key_decisions", "Key Decisions / Invariants"},
    {"current_focus", "Current Focus"},
    {"seeded_creds", "Seeded Creds / Test Logins"},
    {"open_questions", "Open Questions"},
}};

struct DigestRow {
  std::string id;
  std::string project_id;
  std::string section_key;
  std::string body_md;
  std::optional<std::string> source_ledger_id;
  bool human_pinned = false;
  std::string updated_at;
};

struct PendingDiffRow {
  std::string project_id;
  std::string pending_diff_json;
  std::string created_at;
};

// Errors: "list state_digest: {e}".
Result<std::vector<DigestRow>> list_internal(const db::PoolHandle& pool,
                                             std::string_view project_id);
// Errors: "upsert state_digest: {e}".
Result<void> state_digest_upsert(const db::PoolHandle& pool, std::string_view project_id,
                                 std::string_view section_key, std::string_view body_md,
                                 std::optional<std::string_view> source_ledger_id,
                                 bool human_pinned);
// Graduation's write: inserts the section unpinned, or replaces the text and
// source of a row that is not pinned; a pinned row is left as it is, also one
// pinned after the caller looked. Errors: "upsert state_digest (autonomous
// graduate): {e}".
Result<void> state_digest_write_unpinned(const db::PoolHandle& pool, std::string_view project_id,
                                         std::string_view section_key, std::string_view body_md,
                                         std::optional<std::string_view> source_ledger_id);
// None when the project has no row for the section.
Result<std::optional<bool>> section_pinned(const db::PoolHandle& pool, std::string_view project_id,
                                           std::string_view section_key);
// False when the text looks like it carries a real credential.
bool digest_secret_filter(std::string_view text);
// The mirror text of these rows (exposed for its tests).
std::string render_state_digest_md(const std::vector<DigestRow>& rows);
inline constexpr std::string_view kMirrorFileName = "state-digest.md";

// Renders the rows into `.quillbark/state-digest.md` (never through a link);
// every failure, the file write's too, is returned, so that a command never
// reports a mirror it did not write.
Result<void> write_state_digest_md(const db::PoolHandle& pool, std::string_view project_id);
// The same for graduation, which goes on without the file: a failed file
// write is logged by the writer and not returned.
Result<void> refresh_state_digest_md(const db::PoolHandle& pool, std::string_view project_id);
// Errors: "get state_digest_pending: {e}".
Result<std::optional<PendingDiffRow>> get_pending_internal(const db::PoolHandle& pool,
                                                           std::string_view project_id);
// Errors: "clear state_digest_pending: {e}".
Result<void> clear_pending_internal(const db::PoolHandle& pool, std::string_view project_id);

}  // namespace qb::state_digest
