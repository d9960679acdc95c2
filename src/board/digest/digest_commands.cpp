/*
 * Runs the digest commands as coroutines that pack their arguments into a closure and hand it,
 * through blocking, to db::with_app_db_pool, so the synchronous database and file work stays off
 * the coroutine's thread. Setting a section, pinning and applying write the database first and
 * then the mirror file; listing, reading and dismissing the proposal leave the mirror alone.
 * Applying parses the stored proposal, checks each section again, upserts what is left, and only
 * then rewrites the mirror, clears the proposal and sends the event. That order keeps a failed
 * apply repeatable.
 */
#include "board/digest/digest_commands.h"

#include "board/digest/graduate_drain.h"
#include "core/events/emit.h"
#include "log/log.h"
#include "util/json/codec.h"
#include "util/json/write.h"

namespace qb::state_digest {

// These names are read from the stored pending_diff_json, so renaming one also affects proposals
// already waiting in the database.
QB_JSON_RECORD(PendingDigestDiffSection,
               field("section_key", &PendingDigestDiffSection::section_key),
               field("previous_body_md", &PendingDigestDiffSection::previous_body_md),
               field("proposed_body_md", &PendingDigestDiffSection::proposed_body_md),
               field("source_ledger_ids", &PendingDigestDiffSection::source_ledger_ids),
               field("status", &PendingDigestDiffSection::status))
namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::state_digest";

struct PendingDigestDiff {
  std::int64_t version = 0;
  std::vector<PendingDigestDiffSection> sections;
};
QB_JSON_RECORD(PendingDigestDiff, field("version", &PendingDigestDiff::version),
               field("sections", &PendingDigestDiff::sections))

// An operation of the pool access, run on a blocking thread.
template <class F>
auto blocking(F work) {
  return [work = std::move(work)](db::PoolHandle pool) {
    // The job owns a copy of the work and the pool handle, so neither depends on this lambda still
    // existing while the blocking thread runs. The work must therefore be copyable and capture by
    // value.
    auto job = [work, pool = std::move(pool)] { return work(pool); };
    return rt::run_blocking(std::move(job));
  };
}

// Updates an existing row only; it inserts nothing for an unknown section and does not check how
// many rows changed.
Result<void> set_pin(const db::PoolHandle& pool, std::string_view project_id,
                     std::string_view section_key, bool pinned) {
  auto done = pool.run_sync([&](db::Connection& c) -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("UPDATE state_digest SET human_pinned = ?3, updated_at = "
                               "datetime('now') WHERE project_id = ?1 AND section_key = ?2"));
    // Bind positions follow the numbers in the SQL, not their order in the text: ?3, the pin,
    // appears first but is bound last.
    TRY(s.bind(1, project_id));
    TRY(s.bind(2, section_key));
    TRY(s.bind(3, std::int64_t{pinned ? 1 : 0}));
    return s.run();
  });
  if (!done) return std::unexpected(prefixed("UPDATE state_digest.human_pinned: ", done.error()));
  return {};
}

// The mirror after a write that stays written: its failure is logged with
// `line` and answered with `reply_prefix`.
Result<void> rewrite_mirror(const db::PoolHandle& pool, std::string_view project_id,
                            std::string_view line, std::string_view reply_prefix) {
  auto written = write_state_digest_md(pool, project_id);
  if (written) return {};
  QB_ERROR(kTarget, line, {"project_id", project_id}, {"error", written.error().message()});
  return std::unexpected(prefixed(reply_prefix, written.error()));
}

Result<void> apply_on(const db::PoolHandle& pool, const std::string& project_id) {
  ASSIGN_OR_RETURN(auto pending, get_pending_internal(pool, project_id));
  if (!pending) return fail(ErrorKind::NotFound, std::string(kNothingPendingText));
  // A malformed proposal ends the call before any section is written, and it stays pending.
  auto diff = json::read<PendingDigestDiff>(pending->pending_diff_json);
  if (!diff) return std::unexpected(prefixed("malformed pending_diff_json: ", diff.error()));
  for (const PendingDigestDiffSection& s : diff->sections) {
    if (s.status == "skipped_pinned" || s.status == "filtered_secret") continue;
    // The pin is read afresh because the user may have pinned the section after the proposal was
    // made. A section with no pin value counts as unpinned.
    auto pinned = section_pinned(pool, project_id, s.section_key);
    if (!pinned) return std::unexpected(prefixed("SELECT state_digest.human_pinned: ", pinned.error()));
    if (pinned->value_or(false)) continue;
    // A section that fails the filter is passed over and the rest still apply, whereas
    // state_digest_set_section refuses the whole call.
    if (!digest_secret_filter(s.proposed_body_md)) continue;
    std::optional<std::string_view> source;
    // Only the first ledger id is kept as the source: ["a", "b"] stores "a", and an empty list
    // stores none.
    if (!s.source_ledger_ids.empty()) source = s.source_ledger_ids.front();
    // A failure returns at once, without undoing earlier sections here, and leaves the proposal
    // pending. Because the sections are written unpinned, a second apply does not skip them as
    // pinned.
    TRY(state_digest_upsert(pool, project_id, s.section_key, s.proposed_body_md, source, false));
  }
  // The proposal stays pending when the mirror fails, so that applying again
  // writes it.
  TRY(rewrite_mirror(pool, project_id,
                     "state-digest mirror write failed during apply_graduate; pending NOT "
                     "cleared, DB is source of truth",
                     "graduate applied to DB but mirror write failed: "));
  // Reached even when every section was skipped, so a proposal with nothing eligible is still used
  // up and announced.
  TRY(clear_pending_internal(pool, project_id));
  std::string payload;
  json::Writer w(payload);
  w.begin_object();
  w.key("project_id");
  w.string(project_id);
  w.end_object();
  // The data is already stored and the proposal cleared, so a failed event is only logged and the
  // command still succeeds.
  if (auto sent = events::try_emit_named(std::string(kStateDigestUpdatedEvent), payload); !sent)
    QB_WARN(kTarget, "failed to emit state-digest-updated", {"error", sent.error().message()});
  return {};
}

}  // namespace

rt::Task<Result<std::vector<DigestRow>>> state_digest_list(Registry registry,
                                                           std::string project_id) {
  auto op = blocking([project_id](const db::PoolHandle& pool) { return list_internal(pool, project_id); });
  // The registry is a coroutine parameter and lives in the coroutine's frame, so the reference
  // passed here stays valid across the wait.
  co_return co_await db::with_app_db_pool(*registry, std::move(op));
}

rt::Task<Result<void>> state_digest_set_section(Registry registry, std::string project_id,
                                                std::string section_key, std::string body_md) {
  // Tested before the pool is touched, so refused text reaches neither the database nor the
  // mirror.
  if (!digest_secret_filter(body_md))
    co_return fail(ErrorKind::InvalidInput, std::string(kSecretRefusedText));
  auto op = blocking([project_id, section_key, body_md](const db::PoolHandle& pool) -> Result<void> {
    // User text has no ledger source. The final true pins the section, which makes a later apply
    // leave it as the user wrote it.
    TRY(state_digest_upsert(pool, project_id, section_key, body_md, std::nullopt, true));
    return rewrite_mirror(pool, project_id,
                          "state-digest mirror write failed; DB is source of truth, mirror stale "
                          "until next write or regenerate_mirror",
                          "state-digest saved to DB but mirror write failed: ");
  });
  co_return co_await db::with_app_db_pool(*registry, std::move(op));
}

rt::Task<Result<void>> state_digest_set_pin(Registry registry, std::string project_id,
                                            std::string section_key, bool pinned) {
  // Unpinning makes the section eligible again for the next apply; its text is not changed here.
  auto op = blocking([project_id, section_key, pinned](const db::PoolHandle& pool) -> Result<void> {
    TRY(set_pin(pool, project_id, section_key, pinned));
    return rewrite_mirror(pool, project_id,
                          "state-digest mirror write failed after set_pin; DB is source of truth",
                          "pin saved to DB but mirror write failed: ");
  });
  co_return co_await db::with_app_db_pool(*registry, std::move(op));
}

rt::Task<Result<std::optional<PendingDiffRow>>> state_digest_pending_get(Registry registry,
                                                                         std::string project_id) {
  // Returns the row without parsing its JSON, so a malformed proposal can still be read here and
  // is reported only on applying.
  auto op = blocking(
      [project_id](const db::PoolHandle& pool) { return get_pending_internal(pool, project_id); });
  co_return co_await db::with_app_db_pool(*registry, std::move(op));
}

rt::Task<Result<void>> state_digest_apply_graduate(Registry registry, std::string project_id) {
  auto op = blocking([project_id](const db::PoolHandle& pool) { return apply_on(pool, project_id); });
  co_return co_await db::with_app_db_pool(*registry, std::move(op));
}

rt::Task<Result<void>> state_digest_pending_clear(Registry registry, std::string project_id) {
  // Removes only the proposal; no section changes, so there is nothing to rewrite in the mirror.
  auto op = blocking(
      [project_id](const db::PoolHandle& pool) { return clear_pending_internal(pool, project_id); });
  co_return co_await db::with_app_db_pool(*registry, std::move(op));
}

}  // namespace qb::state_digest
