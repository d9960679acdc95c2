/*
 * Retires keyframes in two stages, so that a thinned one keeps its row, thumbnail and ref for a
 * grace hour before they go. Each sweep first finishes off old soft-deletes, then marks the live
 * rows that lose their place in an hour or day bucket, and last measures the thumbnail folder.
 * What one sweep marks is therefore removed by a later one. Failing to read either row list ends
 * the sweep with an error, while trouble with a single keyframe is logged and passed over. The
 * endless sweeper and the on-demand command both run this same sweep.
 */
#include "history/time_machine/eviction.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "core/events/emit.h"
#include "db/pool_registry.h"
#include "history/time_machine/keyframes.h"
#include "log/log.h"
#include "util/rt/runtime.h"
#include "util/rt/sleep.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::time_machine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::time_machine::evict";

// `project_path` is empty when the project row no longer exists; the left join still returns such
// keyframes so that they can be removed.
struct GoneRow {
  std::string id;
  std::string project_id;
  std::string thumbnail_path;
  std::optional<std::string> project_path;
};

struct LiveRow {
  std::string id;
  std::string project_id;
  std::string captured_at;
};

// True when `path`, by whole components, lies strictly inside `root`.
bool strictly_inside(const fs::path& path, const fs::path& root) {
  // Normalizing resolves `..` in the text before the comparison: with root /t/thumbs, the path
  // /t/thumbs/../x.png becomes /t/x.png and is refused. Symbolic links are not resolved.
  const fs::path p = path.lexically_normal();
  const fs::path r = root.lexically_normal();
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;
    if (pi == p.end() || *pi != *ri) return false;
  }
  // A path equal to the root has no component left over, so the root itself does not count as
  // inside.
  return pi != p.end();
}

// Walks the tree with an explicit stack and adds up file lengths, not disk blocks. A folder that
// cannot be opened is logged and adds nothing, while the rest is still counted.
std::uint64_t measure_cache_bytes_blocking(const fs::path& root) {
  std::uint64_t total = 0;
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
      QB_WARN(kTarget, fmt::format("measure_cache_bytes: read_dir {} failed: {}", folder.string(),
                                   ec.message()));
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      struct stat st {};
      // lstat does not follow symbolic links, so a link is neither counted nor entered, and a link
      // back to a parent folder cannot make the walk endless. An entry that vanished in the
      // meantime is skipped.
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(it->path());
      } else if (S_ISREG(st.st_mode)) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // The sum stops at the largest 64-bit value rather than wrapping round to a small one.
        total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
      }
    }
  }
  return total;
}

}  // namespace

rt::Task<Result<std::uint64_t>> sweep_keyframes(db::PoolHandle pool,
                                                std::chrono::system_clock::time_point now) {
  const std::string now_text = rfc3339_utc(now);
  // The cut-off is compared with `deleted_at` as text, which works because the soft delete below
  // writes its time through the same rfc3339_utc.
  const std::string cutoff = rfc3339_utc(now - std::chrono::seconds(3600));
  const auto thumbs = time_machine_dir();

  // Hard delete: rows soft-deleted before the cut-off, their thumbnails (only
  // inside the thumbnail folder, since the path comes from the database) and
  // their pin refs (else git keeps their trees for ever).
  auto gone_work = [cutoff](db::Connection& c) -> Result<std::vector<GoneRow>> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT k.id, k.project_id, k.thumbnail_path, p.path FROM keyframes "
                               "k LEFT JOIN projects p ON p.id = k.project_id WHERE k.deleted_at "
                               "IS NOT NULL AND k.deleted_at < ?1"));
    TRY(s.bind(1, cutoff));
    std::vector<GoneRow> rows;
    for (;;) {
      ASSIGN_OR_RETURN(bool more, s.step());
      if (!more) break;
      GoneRow row{s.column_text(0), s.column_text(1), s.column_text(2), std::nullopt};
      if (!s.column_is_null(3)) row.project_path = s.column_text(3);
      rows.push_back(std::move(row));
    }
    return rows;
  };
  auto gone = co_await pool.run(std::move(gone_work));
  if (!gone) co_return fail(gone.error().kind(), fmt::format("query soft-deleted rows: {}",
                                                             gone.error().message()));
  for (const GoneRow& row : *gone) {
    const fs::path thumb(row.thumbnail_path);
    if (thumbs && strictly_inside(thumb, *thumbs)) {
      auto unlink_job = [thumb]() -> std::optional<std::string> {
        // Three answers come back: an empty text for removed, no text for already gone, and the
        // system's message for a failure. The message is made inside the job because errno belongs
        // to the thread that called unlink.
        if (::unlink(thumb.c_str()) == 0) return std::string();
        if (errno == ENOENT) return std::nullopt;
        return std::string(std::strerror(errno));
      };
      auto removed = co_await rt::run_blocking(std::move(unlink_job));
      const std::optional<std::string> why =
          removed ? *removed : std::optional<std::string>("background task failed");
      if (!why)
        QB_WARN(kTarget, fmt::format("hard-delete keyframe {} (project {}): thumb {} already gone "
                                     "(stale row)",
                                     row.id, row.project_id, row.thumbnail_path));
      else if (!why->empty())
        QB_WARN(kTarget, fmt::format("hard-delete keyframe {} (project {}): remove {} failed: {}",
                                     row.id, row.project_id, row.thumbnail_path, *why));
    } else {
      QB_WARN(kTarget, fmt::format("hard-delete keyframe {} (project {}): thumb {} is outside the "
                                   "thumbnail folder; left alone",
                                   row.id, row.project_id, row.thumbnail_path));
    }
    // Without a project path there is no repository to delete the ref from, so only the row is
    // left to remove.
    if (row.project_path) {
      std::vector<std::string> args{"update-ref", "-d",
                                    fmt::format("{}{}", kKeyframeRefPrefix, row.id)};
      if (auto deleted = co_await time_machine_git(fs::path(*row.project_path), std::move(args));
          !deleted)
        QB_WARN(kTarget, fmt::format("hard-delete keyframe {}: delete its ref: {}", row.id,
                                     deleted.error()));
    }
    // The row goes last, whatever happened to the thumbnail and ref. If this delete fails, the row
    // is still soft-deleted and the next sweep tries it again, then finding its thumbnail already
    // gone.
    auto del = [id = row.id](db::Connection& c) -> Result<void> {
      ASSIGN_OR_RETURN(db::Statement s, c.prepare("DELETE FROM keyframes WHERE id = ?1"));
      TRY(s.bind(1, id));
      return s.run();
    };
    if (auto deleted = co_await pool.run(std::move(del)); !deleted)
      QB_WARN(kTarget,
              fmt::format("hard-delete keyframe row {}: {}", row.id, deleted.error().message()));
  }

  // Thinning, newest first, so the keyframe kept in each bucket is the
  // bucket's newest; buckets are per project, so one project's keyframes
  // never evict another's.
  auto live_work = [](db::Connection& c) -> Result<std::vector<LiveRow>> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT id, project_id, captured_at FROM keyframes WHERE "
                               "deleted_at IS NULL ORDER BY captured_at DESC"));
    std::vector<LiveRow> rows;
    for (;;) {
      ASSIGN_OR_RETURN(bool more, s.step());
      if (!more) break;
      rows.push_back({s.column_text(0), s.column_text(1), s.column_text(2)});
    }
    return rows;
  };
  auto live = co_await pool.run(std::move(live_work));
  if (!live)
    co_return fail(live.error().kind(), fmt::format("query live rows: {}", live.error().message()));
  // Hours and days have separate sets, so a keyframe kept for its hour does not use up the day
  // bucket of an older one from the same UTC day.
  std::set<std::pair<std::string, std::int64_t>> hours;
  std::set<std::pair<std::string, std::int64_t>> days;
  std::vector<std::string> marked;
  for (const LiveRow& row : *live) {
    const auto at = parse_rfc3339(row.captured_at);
    // A row whose time cannot be read has no age, so it is left live rather than thinned.
    if (!at) {
      QB_WARN(kTarget, fmt::format("skip keyframe {}: bad captured_at {}: not RFC 3339 text",
                                   row.id, row.captured_at));
      continue;
    }
    const auto age = now - *at;
    const std::int64_t unix_secs =
        std::chrono::floor<std::chrono::seconds>(at->time_since_epoch()).count();
    // Rounds down instead of towards zero, so times before 1970 get their own buckets: -1 / 3600
    // gives 0 in C++, but here gives -1.
    const auto floor_div = [](std::int64_t a, std::int64_t b) {
      return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
    };
    // Keyframes this young do not enter a bucket. A capture time in the future gives a negative
    // age and is kept here too.
    if (age < std::chrono::hours(24)) continue;
    if (age < std::chrono::days(7)) {
      // The first row to claim a bucket stays and later ones are marked: of two keyframes of one
      // project at 10:50 and 10:10 UTC, 10:50 takes the hour and 10:10 is marked. Buckets follow
      // the UTC clock, not the time of the sweep.
      if (!hours.emplace(row.project_id, floor_div(unix_secs, 3600)).second)
        marked.push_back(row.id);
    } else if (age < std::chrono::days(30)) {
      if (!days.emplace(row.project_id, floor_div(unix_secs, 86400)).second)
        marked.push_back(row.id);
    } else {
      marked.push_back(row.id);
    }
  }
  for (const std::string& id : marked) {
    auto soft = [id, now_text](db::Connection& c) -> Result<void> {
      // The null check leaves an earlier deletion time in place if the row was soft-deleted since
      // it was read, so its grace hour does not start again.
      ASSIGN_OR_RETURN(db::Statement s, c.prepare("UPDATE keyframes SET deleted_at = ?1 WHERE id "
                                                  "= ?2 AND deleted_at IS NULL"));
      TRY(s.bind(1, now_text));
      TRY(s.bind(2, id));
      return s.run();
    };
    if (auto done = co_await pool.run(std::move(soft)); !done)
      QB_WARN(kTarget, fmt::format("soft-delete keyframe {}: {}", id, done.error().message()));
  }

  std::uint64_t total = 0;
  std::error_code ec;
  // Measured after the hard deletes, so their freed space is already out of the total, while
  // thumbnails of rows marked just now still count. A missing folder gives 0.
  if (thumbs && fs::is_directory(*thumbs, ec)) {
    auto measure_job = [root = *thumbs] { return measure_cache_bytes_blocking(root); };
    auto measured = co_await rt::run_blocking(std::move(measure_job));
    total = measured ? *measured : 0;
    if (total > kEvictionWarningBytes) {
      // Doubled braces are fmt's escape for literal ones: a total of 1073741825 sends
      // {"total_bytes":1073741825}. A failed send is only logged and the total is still returned.
      if (auto sent = events::try_emit_named(std::string(kEvictionWarningEvent),
                                             fmt::format(R"({{"total_bytes":{}}})", total));
          !sent)
        QB_WARN(kTarget, fmt::format("emit eviction-warning failed: {}", sent.error().message()));
    }
  }
  co_return total;
}

// Takes the pool from the registry and hands a sweep error back to the caller; a pool timeout is
// also logged with the pool's size and idle count.
rt::Task<Result<std::uint64_t>> time_machine_evict_now(Registry db) {
  db::AppPool pool = db::app_pool(*db);
  if (!pool) co_return std::unexpected(db::app_pool_error(db::AppPoolGap::NoPool));
  auto total = co_await sweep_keyframes(*pool, std::chrono::system_clock::now());
  if (!total && db::is_pool_timeout(total.error()))
    QB_WARN(db::kPoolLogTarget, db::kPoolSaturationWarning, {"pool_size", pool->size()},
            {"pool_idle", pool->idle()});
  co_return total;
}

// A failed sweep is logged and the loop goes on. The wait starts when a sweep ends, so a long
// sweep pushes the next one back instead of overlapping it.
rt::Task<void> run_eviction_sweeper(db::PoolHandle pool) {
  for (;;) {
    auto swept = co_await sweep_keyframes(pool, std::chrono::system_clock::now());
    if (!swept) QB_WARN(kTarget, fmt::format("keyframe eviction sweep failed: {}", swept.error().message()));
    co_await rt::sleep_for(kEvictionInterval);
  }
}

}  // namespace qb::time_machine
