/*
 * Gives card landing its access to the board, the planning ledger, the lane leases and the outside
 * notices. Most methods forward to a store function with the shared registry and return that
 * function's task. Reads and the lane release report a missing pool as an error, while ledger
 * writes only log it. Notices go through optional hooks and are dropped when none is wired, and
 * the defer counter falls back to a map guarded by a mutex.
 */
#include "pipeline/landing/db_landing_services.h"

#include <fmt/format.h>

#include <utility>

#include "board/course_store.h"
#include "board/landing_marks.h"
#include "board/ledger/planning_ledger.h"
#include "history/root_owner/root_owner.h"
#include "log/log.h"
#include "util/json/json.h"
#include "util/json/parse.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::landing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::worktree::integrate";

// Turns both gaps, no registry at all and a registry without a usable pool, into an ordinary
// error, so callers have one failure to test.
Result<db::PoolHandle> pool_of(const std::shared_ptr<const db::PoolRegistry>& registry) {
  if (!registry) return std::unexpected(db::app_pool_error(db::AppPoolGap::NoState));
  auto pool = db::app_pool(*registry);
  if (!pool) return std::unexpected(db::app_pool_error(pool.error()));
  return *pool;
}

rt::Task<Result<fs::path>> project_root_of(std::shared_ptr<const db::PoolRegistry> registry,
                                           std::string project_id) {
  // The pool's time-outs are retried with a growing pause, three attempts in all.
  auto op = [project_id](db::PoolHandle pool) -> rt::Task<Result<fs::path>> {
    // This lambda is a coroutine that reads project_id through its closure, so the closure must
    // still be alive when the body runs.
    worktree::RootOwnerRequest request{.project_id = project_id,
                                       .kind = worktree::ViewRootKind::ProjectIdentity};
    co_return co_await worktree::root_owner_for_view(std::move(pool), std::move(request));
  };
  std::string job = "landing root";
  co_return co_await db::acquire_db_conn_with_backoff(std::move(registry), project_id,
                                                      std::move(job), std::move(op));
}

rt::Task<Result<std::vector<ledger::LedgerRow>>> rows_of(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id,
    std::vector<std::string> types, std::optional<std::vector<std::string>> arms,
    std::int64_t limit) {
  CO_ASSIGN_OR_RETURN(db::PoolHandle pool, pool_of(registry));
  auto job = [project_id, types, arms, limit](db::Connection& c)
      -> Result<std::vector<ledger::LedgerRow>> {
    // An arms list that is present but empty still takes this query; only an absent one selects
    // the unfiltered page.
    if (arms) return ledger::planning_ledger_list_by_types(c, project_id, types, *arms, limit, 0);
    return ledger::planning_ledger_page_by_types(c, project_id, types, limit, 0);
  };
  co_return co_await pool.run(std::move(job));
}

// Returns nothing, so a caller cannot learn that the row was lost. The two warnings tell a missing
// pool, where no write was tried, from an append that failed.
rt::Task<void> append_row(std::shared_ptr<const db::PoolRegistry> registry, std::string project_id,
                          std::string actor, std::string event_type, std::string payload) {
  auto pool = pool_of(registry);
  if (!pool) {
    QB_WARN(kTarget, "orchestration-event ledger write skipped (fail-soft)",
            {"error", pool.error().message()});
    co_return;
  }
  auto row = co_await ledger::planning_ledger_append(*pool, project_id, event_type, actor, payload);
  if (!row)
    QB_WARN(kTarget, "orchestration-event ledger write failed (best-effort, fail-soft, D-13)",
            {"event_type", event_type}, {"error", row.error().message()});
}

rt::Task<bool> lead_in_role_order(std::shared_ptr<const db::PoolRegistry> registry,
                                  std::string project_id) {
  // This default stands when there is no pool, the read fails, the project has no row or the
  // column is null. It holds no lead, so each of those cases answers false.
  std::string order = R"(["coder"])";
  if (auto pool = pool_of(registry)) {
    auto job = [project_id](db::Connection& c) -> Result<std::optional<std::string>> {
      ASSIGN_OR_RETURN(db::Statement s,
                       c.prepare("SELECT role_order_json FROM projects WHERE id = ?1"));
      TRY(s.bind(1, project_id));
      ASSIGN_OR_RETURN(bool row, s.step());
      // The row test has to come first, as there is no column to look at without a row.
      if (!row || s.column_is_null(0)) return std::nullopt;
      return s.column_text(0);
    };
    auto read = co_await pool->run(std::move(job));
    if (read && *read) order = std::move(**read);
  }
  auto v = json::parse(order);
  if (!v || !v->is_array()) co_return false;
  // The match is exact: ["coder","lead"] gives true, ["coder","Lead"] gives false, and entries
  // that are not strings are passed over.
  for (const auto& role : v->as_array())
    if (role.is_string() && role.as_string() == "lead") co_return true;
  co_return false;
}

}  // namespace

DbLandingServices::DbLandingServices(std::shared_ptr<const db::PoolRegistry> registry,
                                     std::shared_ptr<worktree::ParallelLaneRegistry> lanes,
                                     std::shared_ptr<worktree::WorktreeMgr> worktrees,
                                     LandingHooks hooks)
    : registry_(std::move(registry)),
      lanes_(std::move(lanes)),
      worktrees_(std::move(worktrees)),
      hooks_(std::move(hooks)) {}

// Like the other forwarding methods here, this is a plain function and not a coroutine: the
// arguments are moved into the callee's task before it returns, and the caller awaits that task
// directly.
rt::Task<Result<std::string>> DbLandingServices::read_board(std::string project_id) {
  return course::read_course_blob(registry_, std::move(project_id));
}

rt::Task<void> DbLandingServices::set_card_integration(std::string project_id, std::string card_id,
                                                       std::string status,
                                                       std::optional<std::string> detail,
                                                       std::optional<std::string> branch) {
  return course::set_card_integration(registry_, std::move(project_id), std::move(card_id),
                                      std::move(status), std::move(detail), std::move(branch));
}

rt::Task<void> DbLandingServices::park_card_landing(std::string project_id, std::string card_id,
                                                    std::string reason) {
  return course::park_card_landing(registry_, std::move(project_id), std::move(card_id),
                                   std::move(reason));
}

rt::Task<Result<fs::path>> DbLandingServices::project_root(std::string project_id) {
  return project_root_of(registry_, std::move(project_id));
}

std::vector<worktree::WorktreeLaneView> DbLandingServices::lane_leases(std::string project_id) {
  // Without a lane registry there are no leases to report, so the answer is an empty list and not
  // an error.
  if (!lanes_) return {};
  return worktree::project_lane_leases(*lanes_, project_id);
}

rt::Task<Result<void>> DbLandingServices::release_card_lane(std::string project_id,
                                                            std::string card_id, fs::path repo) {
  auto pool = pool_of(registry_);
  // This function has no coroutine frame of its own, so an early error must be wrapped in a task.
  // The lambda captures nothing and takes the error by value, which lets the task outlive the
  // temporary closure. The pool lookup itself runs at the call, before anything is awaited.
  if (!pool) return [](Error e) -> rt::Task<Result<void>> { co_return std::unexpected(e); }(pool.error());
  return worktree::release_lane(*pool, lanes_, worktrees_, std::move(project_id),
                                std::move(card_id), std::move(repo));
}

rt::Task<Result<std::vector<ledger::LedgerRow>>> DbLandingServices::ledger_rows(
    std::string project_id, std::vector<std::string> event_types,
    std::optional<std::vector<std::string>> arms, std::int64_t limit) {
  return rows_of(registry_, std::move(project_id), std::move(event_types), std::move(arms), limit);
}

rt::Task<void> DbLandingServices::write_ledger_row(std::string project_id, std::string actor,
                                                   std::string event_type,
                                                   std::string payload_json) {
  return append_row(registry_, std::move(project_id), std::move(actor), std::move(event_type),
                    std::move(payload_json));
}

// Gives no value for a project that has none stored, which is different from a stored 0. With a
// hook wired the map is not consulted.
std::optional<std::uint32_t> DbLandingServices::defer_next_occurrence(std::string project_id) {
  if (hooks_.defer_get) return hooks_.defer_get(project_id);
  std::lock_guard lock(defer_mutex_);
  auto it = defer_.find(project_id);
  if (it == defer_.end()) return std::nullopt;
  return it->second;
}

// Replaces the earlier value: after storing 2 and then 3, the map gives 3. This hook is tested
// apart from defer_get, so wire both or neither, or values are stored where the reader does not
// look.
void DbLandingServices::store_defer_occurrence(std::string project_id, std::uint32_t next) {
  if (hooks_.defer_put) {
    hooks_.defer_put(project_id, next);
    return;
  }
  std::lock_guard lock(defer_mutex_);
  // Kept in memory only, so the count lasts no longer than this object.
  defer_[project_id] = next;
}

rt::Task<bool> DbLandingServices::lead_seated(std::string project_id) {
  return lead_in_role_order(registry_, std::move(project_id));
}

// The caller gets no sign of a dropped notice; the debug line is the only trace.
void DbLandingServices::send_lead_hop(std::string project_id, std::string text) {
  if (hooks_.send_lead_hop)
    hooks_.send_lead_hop(project_id, text);
  else
    QB_DEBUG(kTarget, "landing: no Lead hop is wired; the notice is dropped",
             {"project_id", project_id});
}

void DbLandingServices::surface_landing_blocked(std::string project_id, std::string text) {
  if (hooks_.surface_blocked)
    hooks_.surface_blocked(project_id, text);
  else
    QB_DEBUG(kTarget, "landing: no blocked-status surface is wired; the notice is dropped",
             {"project_id", project_id});
}

void DbLandingServices::emit_parallel_integration(std::string project_id, std::string card_id,
                                                  std::string status,
                                                  std::optional<std::string> detail) {
  // With no hook wired the status is dropped without a log line, unlike the two notices above.
  if (hooks_.emit) hooks_.emit(project_id, card_id, status, detail);
}

}  // namespace qb::landing
