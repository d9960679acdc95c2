/*
 * Upserts the one `state_digest_pending` row a project can have: on a project_id conflict the new
 * JSON and time overwrite the old ones, so an earlier proposal that nobody has acted on is lost.
 */
#include "board/digest/digest_pending.h"

namespace qb::agents {

Result<void> set_pending_internal(const db::PoolHandle& pool, std::string_view project_id,
                                  std::string_view pending_diff_json) {
  auto done = pool.run_sync([&](db::Connection& c) -> Result<void> {
    // The conflict target relies on project_id being unique in the table; SQLite rejects the
    // statement otherwise.
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("INSERT INTO state_digest_pending (project_id, pending_diff_json, "
                               "created_at) VALUES (?1, ?2, datetime('now')) ON CONFLICT "
                               "(project_id) DO UPDATE SET pending_diff_json = "
                               "excluded.pending_diff_json, created_at = datetime('now')"));
    TRY(s.bind(1, project_id));
    TRY(s.bind(2, pending_diff_json));
    return s.run();
  });
  if (!done) return std::unexpected(prefixed("upsert state_digest_pending: ", done.error()));
  return {};
}

}  // namespace qb::agents
