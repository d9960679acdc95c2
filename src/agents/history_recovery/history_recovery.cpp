/*
 * Finds uncommitted work that a project's recorded runs can prove they wrote, and commits just
 * that part. The analysis reads recent files_changed rows from the ledger, keeps a content hash
 * per path, and compares those hashes with what git reports as changed in the folder now. A path
 * is attributed when its current hash equals the recorded one; the other changed paths go to the
 * remainder with a counter telling why. Preview returns this split unchanged, while commit runs
 * the analysis again and hands the attributed paths to the authored commit step, so its result can
 * differ from an earlier preview.
 */
#include "agents/history_recovery/history_recovery.h"

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "agents/landing/authored_commit.h"
#include "db/connection.h"
#include "history/root_owner/root_owner.h"
#include "log/log.h"
#include "util/git_cmd/status_readers.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::history_recovery {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "quillbark_lib::commands::project::history_recovery";

// Limits evidence to rows recorded at or after the latest run_started. With no such event COALESCE
// yields '', which every text timestamp is >= to, so the project's whole history qualifies. Newest
// rows come first, with rowid breaking ties, and the analysis relies on that order.
constexpr std::string_view kEvidenceSql =
    "SELECT payload_json FROM planning_ledger WHERE project_id = ?1 AND event_type = "
    "'files_changed' AND recorded_at >= COALESCE( (SELECT MAX(recorded_at) FROM planning_ledger "
    "WHERE project_id = ?1 AND event_type = 'run_started'), '') ORDER BY recorded_at DESC, rowid "
    "DESC LIMIT ?2";

// What the ledger last said about one path. An empty hash means the path was recorded without one,
// which is not enough to attribute it.
struct Evidence {
  std::optional<std::string> hash;
};

// std::unique drops only adjacent duplicates, so the sort must come first.
void sort_unique(std::vector<std::string>& list) {
  std::ranges::sort(list);
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

// Resolves the project's registered folder and doubles as the pool check: it fails when the
// registry has no pool, and both public entry points dereference the pool afterwards without
// testing it again.
rt::Task<Result<fs::path>> folder_of(Registry db, std::string project_id) {
  db::AppPool pool = db::app_pool(*db);
  if (!pool) co_return std::unexpected(db::app_pool_error(db::AppPoolGap::NoPool));
  auto found = co_await worktree::project_registered_path(*pool, project_id);
  co_return found;
}

}  // namespace

// Names at most 20 cards and counts the rest: 23 ids give 20 names followed by " (+3 more)".
std::string recovery_message(const std::vector<std::string>& card_ids, std::size_t entries) {
  std::string cards;
  if (card_ids.empty()) {
    cards = "(none recorded)";
  } else {
    const std::size_t shown = std::min<std::size_t>(card_ids.size(), 20);
    for (std::size_t i = 0; i < shown; ++i) {
      if (i) cards += ", ";
      cards += git::clip_to_char_boundary(card_ids[i], 120);
    }
    if (card_ids.size() > 20) cards += fmt::format(" (+{} more)", card_ids.size() - 20);
  }
  return fmt::format(
      "quillbark: recovered work that never reached history\n\nCards: {}\nEntries: {}\n", cards,
      entries);
}

rt::Task<Result<RecoveryAnalysis>> analyze_recovery(db::PoolHandle pool, std::string project_id,
                                                    fs::path folder) {
  auto work = [project_id](db::Connection& c) -> Result<std::vector<std::string>> {
    ASSIGN_OR_RETURN(db::Statement s, c.prepare(kEvidenceSql));
    TRY(s.bind(1, project_id));
    TRY(s.bind(2, static_cast<std::int64_t>(kEvidenceRows)));
    std::vector<std::string> rows;
    for (;;) {
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      // A NULL payload becomes an empty string, which then fails to parse and is skipped like any
      // other malformed row.
      rows.push_back(s.column_is_null(0) ? std::string() : s.column_text(0));
    }
    return rows;
  };
  auto rows = co_await pool.run(std::move(work));
  if (!rows)
    co_return fail(ErrorKind::Io,
                   fmt::format("SELECT files_changed: {}", rows.error().message()));

  RecoveryAnalysis out;
  std::unordered_map<std::string, Evidence> evidence;
  std::set<std::string> seen_cards;
  for (const std::string& payload : *rows) {
    boost::system::error_code ec;
    auto doc = boost::json::parse(payload, ec);
    if (ec || !doc.is_object()) continue;
    const auto* files = doc.as_object().if_contains("files");
    if (!files || !files->is_array()) continue;
    bool added = false;
    for (const auto& file : files->as_array()) {
      // Caps the number of distinct paths. The break leaves only this row's file list; later rows
      // are still visited but add nothing, so their cards are not named either.
      if (evidence.size() >= kEvidenceEntries) break;
      if (!file.is_object()) continue;
      const auto* path = file.as_object().if_contains("path");
      if (!path || !path->is_string() || path->as_string().empty()) continue;
      std::string key(path->as_string());
      // Rows run newest first, so the first mention of a path wins. If the newest mention has no
      // hash, an older hash is not used in its place.
      if (evidence.contains(key)) continue;
      Evidence e;
      if (const auto* hash = file.as_object().if_contains("hash"); hash && hash->is_string())
        e.hash = std::string(hash->as_string());
      // Says that some hash was on record, not that any file matched it.
      if (e.hash) out.attribution_available = true;
      evidence.emplace(std::move(key), std::move(e));
      added = true;
    }
    const auto* card = doc.as_object().if_contains("card_id");
    // A card is credited only when its row supplied at least one new path; a row wholly superseded
    // by newer ones leaves its card out of the commit message.
    if (added && card && card->is_string() && !card->as_string().empty()) {
      std::string id(card->as_string());
      if (seen_cards.insert(id).second) out.card_ids.push_back(std::move(id));
    }
  }

  CO_ASSIGN_OR_RETURN(std::vector<git::SeamStatusEntry> status,
                      co_await git::git_status_porcelain_v2(folder));
  out.outstanding_entries = status.size();

  std::vector<std::string> candidates;
  // Only paths with evidence are hashed, since the others cannot be attributed whatever they
  // contain.
  for (const auto& entry : status)
    if (evidence.contains(entry.path)) candidates.push_back(entry.path);
  std::map<std::string, std::string> current;
  if (!candidates.empty()) {
    auto ids = co_await git::seam_hash_object(folder, candidates);
    if (!ids) {
      // A failed probe does not fail the analysis: current stays empty, so every entry falls into
      // the remainder as lacking evidence.
      QB_WARN(kTarget, "history recovery: content probe failed; nothing will be attributed this pass",
              {"project_id", project_id}, {"error", ids.error().message()});
    } else {
      // Results pair with candidates by position. A path without a hash gets no entry in current
      // and is later counted as lacking evidence.
      for (std::size_t i = 0; i < candidates.size() && i < ids->size(); ++i)
        if ((*ids)[i]) current[candidates[i]] = *(*ids)[i];
    }
  }

  for (const auto& entry : status) {
    using git::SeamEntryKind;
    // These kinds are turned down before any hash is consulted, even if one would match. A rename
    // counts once but puts both its paths in the remainder, so the remainder can be longer than
    // the two counters' sum.
    if (entry.kind == SeamEntryKind::RenamedOrCopied || entry.kind == SeamEntryKind::Submodule ||
        entry.kind == SeamEntryKind::Unmerged) {
      ++out.rejected_no_evidence;
      out.remainder.push_back(entry.path);
      if (entry.orig_path) out.remainder.push_back(*entry.orig_path);
      continue;
    }
    auto e = evidence.find(entry.path);
    auto now = current.find(entry.path);
    if (e == evidence.end() || !e->second.hash || now == current.end()) {
      ++out.rejected_no_evidence;
      out.remainder.push_back(entry.path);
    } else if (now->second == *e->second.hash) {
      out.attributed.push_back(entry.path);
    } else {
      // The path was recorded, but its content has changed since: recorded "aa", now "bb" lands
      // here, and the file is left uncommitted.
      ++out.rejected_by_hash;
      out.remainder.push_back(entry.path);
    }
  }
  sort_unique(out.attributed);
  sort_unique(out.remainder);
  co_return out;
}

rt::Task<Result<RecoveryPreview>> history_recovery_preview(Registry db, std::string project_id) {
  CO_ASSIGN_OR_RETURN(fs::path folder, co_await folder_of(db, project_id));
  db::PoolHandle pool = *db::app_pool(*db);
  CO_ASSIGN_OR_RETURN(RecoveryAnalysis a, co_await analyze_recovery(pool, project_id, folder));
  co_return RecoveryPreview{.attributed = std::move(a.attributed),
                            .remainder = std::move(a.remainder),
                            .attribution_available = a.attribution_available,
                            .rejected_by_hash = a.rejected_by_hash,
                            .rejected_no_evidence = a.rejected_no_evidence,
                            .outstanding_entries = a.outstanding_entries,
                            .card_ids = std::move(a.card_ids)};
}

rt::Task<Result<RecoveryResult>> history_recovery_commit(Registry db, std::string project_id) {
  CO_ASSIGN_OR_RETURN(fs::path folder, co_await folder_of(db, project_id));
  db::PoolHandle pool = *db::app_pool(*db);
  CO_ASSIGN_OR_RETURN(RecoveryAnalysis a, co_await analyze_recovery(pool, project_id, folder));
  // Copies from the analysis instead of moving, and is filled before the early returns so that a
  // refusal still reports the remainder and counters.
  RecoveryResult out{.rejected_by_hash = a.rejected_by_hash,
                     .rejected_no_evidence = a.rejected_no_evidence,
                     .remainder = a.remainder,
                     .attribution_available = a.attribution_available};
  if (a.attributed.empty()) {
    out.refusal = "nothing-attributed";
    out.head_before = co_await git::head_sha(folder);
    out.head_after = out.head_before;
    co_return out;
  }
  // Read after the analysis and passed on as the base of the commit; without a head there is no
  // base to give, so the request is refused.
  auto head = co_await git::head_sha(folder);
  if (!head) {
    out.refusal = "no-head";
    co_return out;
  }
  out.head_before = *head;
  landing::AuthoredCommitRequest request{.repo_root = folder,
                                         .paths = a.attributed,
                                         .message = recovery_message(a.card_ids, a.attributed.size()),
                                         .base_head = *head};
  landing::AuthoredCommitOutcome done = co_await landing::authored_commit(std::move(request));
  out.committed = done.committed;
  // Counts the paths the commit step reports, not those requested, and stays zero when nothing was
  // committed.
  out.committed_entries = done.committed ? done.committed_paths.size() : 0;
  // Without a new commit id the head is reported as unchanged.
  out.head_after = done.commit_sha ? done.commit_sha : out.head_before;
  out.refusal = done.reason;
  co_return out;
}

}  // namespace qb::history_recovery
