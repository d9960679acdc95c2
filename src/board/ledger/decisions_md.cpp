/*
 * Turns a project's decision rows into Markdown and replaces the file under its root. Scheduled
 * requests meet in a table keyed by project and guarded by one mutex: the first adds an entry and
 * starts a task, later ones leave their pool and root in that entry. The task writes, then looks
 * in the entry and repeats while something is waiting there. The export command instead looks up
 * the root, writes at once and returns the path.
 */
#include "board/ledger/decisions_md.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "core/project_files/no_follow_files.h"
#include "core/project_files/root_owner.h"
#include "log/log.h"

namespace qb::ledger {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quillbark::agents::turn";
constexpr std::string_view kExportTarget = "quillbark_lib::commands::ledger";

// A request that came while a regeneration ran: served by one more run.
struct PendingRegeneration {
  db::PoolHandle pool;
  fs::path root;
};
struct Regeneration {
  // Ties an entry to the task that made it. Numbers handed out start at 1, so 0 marks an entry
  // that has not been given one yet.
  std::uint64_t serial = 0;
  // One slot, not a queue: if requests B and C arrive while A is being written, C overwrites B and
  // a single further run uses C's pool and root.
  std::optional<PendingRegeneration> pending;
};

std::mutex& regeneration_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Hold regeneration_mutex() for as long as the table, or an iterator or reference into it, is in
// use.
std::map<std::string, Regeneration>& regenerations() {
  static std::map<std::string, Regeneration> table;
  return table;
}

// Its entry goes with the task, also when the task never finishes (its
// runtime stopped): a later request then starts a task of its own.
class RegenerationEntry {
 public:
  RegenerationEntry(std::string project_id, std::uint64_t serial)
      : project_id_(std::move(project_id)), serial_(serial) {}
  ~RegenerationEntry() {
    std::lock_guard lock(regeneration_mutex());
    auto it = regenerations().find(project_id_);
    // The serial is compared so that this object removes just the entry made for its own task, not
    // one with the same project id and another serial.
    if (it != regenerations().end() && it->second.serial == serial_) regenerations().erase(it);
  }
  // A copy would erase the entry when it was destroyed, while the task it stands for might still
  // be running.
  RegenerationEntry(const RegenerationEntry&) = delete;
  RegenerationEntry& operator=(const RegenerationEntry&) = delete;

 private:
  std::string project_id_;
  std::uint64_t serial_;
};

rt::Task<void> regenerate_decisions_md(db::PoolHandle pool, std::string project_id, fs::path root,
                                       std::uint64_t serial) {
  // Declared outside the loop so that it is destroyed after the loop's lock_guard. Its destructor
  // locks the same mutex, which is not recursive, and would otherwise deadlock.
  const RegenerationEntry owned(project_id, serial);
  while (true) {
    // Passes copies of pool and root, because a later round may need them again. A failed write is
    // logged and does not end the loop, so a waiting request still gets its run.
    auto written = co_await write_decisions_md(pool, project_id, root);
    if (!written)
      QB_WARN(kTarget, ".quillbark/decisions.md: coalesced regeneration failed (non-fatal)",
              {"project_id", project_id}, {"error", written.error().message()});
    // Taken after the await, so the mutex is not held while the database is read and the file
    // written.
    std::lock_guard lock(regeneration_mutex());
    auto it = regenerations().find(project_id);
    if (it == regenerations().end() || it->second.serial != serial || !it->second.pending)
      co_return;
    pool = std::move(it->second.pending->pool);
    root = std::move(it->second.pending->root);
    // Emptied before the next write, so the check after it sees just what arrived in the meantime.
    it->second.pending.reset();
  }
}

}  // namespace

std::string decisions_md_text(const std::vector<DecisionRow>& rows) {
  std::string text = "# Decisions\n";
  // Starts without a value, so the first row opens a heading even if its day is an empty text.
  // Days are compared with the previous row only; rows out of time order would repeat a heading.
  std::optional<std::string> last_day;
  for (const auto& row : rows) {
    std::string day = row.recorded_at;
    // Keeps the date part: "2024-05-01T09:30:00Z" becomes "2024-05-01". If the eleventh byte
    // continues a character, cutting there would split it, so the text stays whole.
    if (day.size() > 10 && (static_cast<unsigned char>(day[10]) & 0xC0) != 0x80) day.resize(10);
    if (day != last_day) {
      text += "\n## " + day + "\n\n";
      last_day = day;
    }
    // The raw payload is the fallback for text that is not JSON, is not an object or has none of
    // the keys below as a non-empty string. The first usable key wins: {"detail":"","text":"Use
    // tabs"} gives "Use tabs".
    std::string summary = row.payload_json;
    boost::system::error_code ec;
    // The error_code overload reports malformed JSON through `ec` instead of throwing, so one bad
    // row does not stop the export.
    auto value = boost::json::parse(row.payload_json, ec);
    if (!ec && value.is_object())
      for (const char* key : {"detail", "text", "summary", "verdict"}) {
        const auto* member = value.as_object().if_contains(key);
        if (member && member->is_string() && !member->as_string().empty()) {
          summary = std::string(member->as_string());
          break;
        }
      }
    text += "- " + row.actor + ": " + summary + "\n";
  }
  return text;
}

rt::Task<Result<std::string>> write_decisions_md(db::PoolHandle pool, std::string project_id,
                                                 fs::path root) {
  // Sorting newest first makes the LIMIT drop the oldest rows; rowid orders those with equal
  // recorded_at. The actors named in the query are filtered before the limit, so they use up none
  // of the 200 places.
  auto select = [project_id](db::Connection& c) -> Result<std::vector<DecisionRow>> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT actor, recorded_at, payload_json FROM planning_ledger WHERE "
                               "project_id = ?1 AND event_type = 'decision' AND actor NOT IN "
                               "('ask-dedup', 'fix-routing') ORDER BY recorded_at DESC, rowid "
                               "DESC LIMIT 200"));
    TRY(s.bind(1, project_id));
    std::vector<DecisionRow> rows;
    while (true) {
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row) break;
      rows.push_back({s.column_text(0), s.column_text(1), s.column_text(2)});
    }
    return rows;
  };
  auto rows = co_await pool.run(std::move(select));
  if (!rows)
    co_return fail(rows.error().kind(),
                   "SELECT decision rows for export: " + rows.error().message());
  // Reversed because decisions_md_text writes rows in the order given and expects the oldest
  // first.
  std::vector<DecisionRow> oldest_first(rows->rbegin(), rows->rend());
  const std::string text = decisions_md_text(oldest_first);
  // The file work goes through rt::run_blocking, with copies of its own; `root` is needed again
  // afterwards for the returned path.
  auto job = [root, text]() -> Result<void> {
    std::error_code ec;
    // Makes the project root itself, which must exist before RealFolder::open. An existing folder
    // is no error, so `ec` is tested and the return value ignored.
    fs::create_directories(root, ec);
    if (ec) return fail(ErrorKind::Io, "create .quillbark dir: " + ec.message());
    const std::vector<std::string> state{".quillbark"};
    auto base = project_files::RealFolder::open(root);
    if (!base) return std::unexpected(prefixed("create .quillbark dir: ", base.error()));
    auto folder = base->ensure_child(state);
    if (!folder) return std::unexpected(prefixed("create .quillbark dir: ", folder.error()));
    if (auto written = folder->replace_file("decisions.md", text); !written)
      return std::unexpected(prefixed("write decisions.md: ", written.error()));
    return {};
  };
  CO_TRY(co_await rt::run_blocking(std::move(job)));
  co_return (root / ".quillbark" / "decisions.md").string();
}

namespace {

rt::Task<Result<std::string>> export_on(db::PoolHandle pool, std::string project_id,
                                        std::string project_path) {
  auto lookup = [project_id](db::Connection& c) {
    return worktree::root_owner_for_view(c, project_id);
  };
  // The folder comes from the database by project id; project_path is used for nothing but the
  // comparison and the log entry.
  CO_ASSIGN_OR_RETURN(fs::path root, co_await pool.run(std::move(lookup)));
  // A plain text comparison: a trailing slash alone counts as a difference and is logged. The
  // export continues either way.
  if (project_path != root.string())
    QB_WARN(kExportTarget,
            "export_decisions_md: the caller-supplied project_path was IGNORED. The .quillbark "
            "decisions mirror always writes to the server-resolved project-identity root "
            "(T-125-02-04); a renderer cannot choose the tree project memory lands in.",
            {"project_id", project_id}, {"supplied", project_path}, {"resolved", root.string()});
  co_return co_await write_decisions_md(std::move(pool), std::move(project_id), std::move(root));
}

}  // namespace

rt::Task<Result<std::string>> export_decisions_md(cmd::State<db::PoolRegistry> registry,
                                                  std::string project_id,
                                                  std::string project_path) {
  auto op = [project_id, project_path](db::PoolHandle pool) {
    return export_on(std::move(pool), project_id, project_path);
  };
  co_return co_await db::with_app_db_pool(*registry, std::move(op));
}

void schedule_decisions_md_regeneration(db::PoolHandle pool, std::string project_id,
                                        fs::path root) {
  // Read and raised under the mutex below, which keeps serials unique across projects.
  static std::uint64_t serials = 0;
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(regeneration_mutex());
    // An existing entry means a task already owns this project, so the request is left with it and
    // no second task starts.
    auto [it, fresh] = regenerations().try_emplace(project_id);
    if (!fresh) {
      it->second.pending = PendingRegeneration{std::move(pool), std::move(root)};
      return;
    }
    serial = it->second.serial = ++serials;
  }
  // Started after the block has released the mutex, because the task locks it too.
  rt::spawn_detached(
      "decisions.md regeneration",
      regenerate_decisions_md(std::move(pool), std::move(project_id), std::move(root), serial));
}

}  // namespace qb::ledger
