/*
 * Keeps the in-memory list of open projects and mirrors recency and the soft-closed flag into the
 * database. The list is changed under `lock`, which is released before a session is cancelled or
 * SQL runs, so a slow step doesn't hold up other pool calls. List order, not the time stored in an
 * entry, decides who is evicted. When a database write fails, the caller gets the error but the
 * change in memory stays. The commands at the end hold no logic of their own: they gather what the
 * command layer gives them and pass it on.
 */
#include "agents/session_pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "agents/agent_state.h"
#include "agents/session_commands.h"
#include "board/dispatcher_map.h"
#include "log/log.h"

namespace qb::agents {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::pool";

// The caller must hold `lock`, and keep holding it while it uses the iterator, since another task
// could erase the entry otherwise. Gives end() for a project that is not a member.
std::list<PoolEntry>::iterator find_member(std::list<PoolEntry>& members,
                                           std::string_view project_id) {
  return std::ranges::find_if(members,
                              [&](const PoolEntry& e) { return e.project_id == project_id; });
}

// Moves the member to the most recently used end; the moved member.
PoolEntry& promote(std::list<PoolEntry>& members, std::list<PoolEntry>::iterator it) {
  // Splicing relinks the node without copying the entry, so `it` and references to the entry stay
  // valid. For a member that is already last it changes nothing. `it` must not be end().
  members.splice(members.end(), members, it);
  return members.back();
}

// A new entry starts open, without a session and with the current time, whatever the database
// holds for the project.
PoolEntry fresh_entry(std::string project_id) {
  return PoolEntry{std::move(project_id), std::nullopt, std::chrono::steady_clock::now(), false};
}

// The reference points into the AgentState that `env` shares. The coroutines here take PoolEnv by
// value, so their own copy keeps the pool alive across each co_await.
SessionPool& pool_of(const PoolEnv& env) {
  return env.agents->pool;
}

// Logs a failed cancellation and goes on, so an eviction is completed either way. `message` and
// `project_field` are views read after a suspension: pass string literals, as the callers do, not
// temporaries.
rt::Task<void> cancel_best_effort(PoolEnv env, std::string session_id, std::string project_id,
                                  std::string_view message, std::string_view project_field) {
  auto cancelled = co_await cancel_session_inner(env.agents, session_id);
  if (!cancelled)
    QB_WARN(kTarget, message, {project_field, project_id}, {"session_id", session_id},
            {"error", cancelled.error().message()});
}

// One statement on the application database; the error under `what`.
rt::Task<Result<void>> run_update(PoolEnv env, std::string sql, std::string what,
                                  std::function<Result<void>(db::Statement&)> bind) {
  if (!env.db) co_return fail(ErrorKind::Unavailable, std::string(db::kAppDbNotInitializedText));
  // The statement text, the prefix and the binder are captured by value at both levels, so the job
  // owns what it needs and doesn't depend on this coroutine's locals.
  auto op = [sql, what, bind](db::PoolHandle pool) {
    return pool.run([sql, what, bind](db::Connection& conn) -> Result<void> {
      // The inner lambda gives the early returns of the macros one place to land, so a failure to
      // prepare, bind or step gets the same `what` prefix below.
      auto run = [&]() -> Result<void> {
        ASSIGN_OR_RETURN(db::Statement s, conn.prepare(sql));
        TRY(bind(s));
        // A single step runs an UPDATE to its end. An id that matches no row is no error, so
        // success doesn't prove that the project exists in the table.
        ASSIGN_OR_RETURN(bool row, s.step());
        (void)row;
        return {};
      };
      auto done = run();
      if (!done) return std::unexpected(prefixed(what, done.error()));
      return done;
    });
  };
  co_return co_await db::with_app_db_pool(*env.db, std::move(op));
}

rt::Task<std::vector<PoolMemberSnapshot>> pool_snapshot(PoolEnv env) {
  // Taken before the wait for the lock, so a member touched during that wait can carry a later
  // time than `now`.
  const auto now = std::chrono::steady_clock::now();
  std::vector<PoolMemberSnapshot> rows;
  auto guard = co_await pool_of(env).lock.lock();
  // The list runs from least to most recently used, so walking it backwards puts the latest
  // project first.
  for (auto it = pool_of(env).members.rbegin(); it != pool_of(env).members.rend(); ++it) {
    // Stays 0 when the entry is newer than `now`; a negative difference cast to unsigned would
    // turn into a huge age.
    std::uint64_t ms = 0;
    if (now > it->last_active)
      ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - it->last_active).count());
    rows.push_back(PoolMemberSnapshot{it->project_id, it->soft_closed, ms,
                                      it->active_session_id.has_value(), std::nullopt});
  }
  co_return rows;
}

rt::Task<Result<std::map<std::string, std::int64_t>>> read_last_active(
    PoolEnv env, std::vector<std::string> ids) {
  if (!env.db) co_return fail(ErrorKind::Unavailable, std::string(db::kAppDbNotInitializedText));
  std::string sql = "SELECT id, last_active_at FROM projects WHERE id IN (";
  // Builds one placeholder per id, so three ids give "(?,?,?)". The ids themselves are bound below
  // and never become part of the SQL text. Parameters count from 1, so ids[0] goes to parameter 1.
  for (std::size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ",?";
  sql += ")";
  auto op = [sql, ids](db::PoolHandle pool) {
    return pool.run(
        [sql, ids](db::Connection& conn) -> Result<std::map<std::string, std::int64_t>> {
          auto run = [&]() -> Result<std::map<std::string, std::int64_t>> {
            ASSIGN_OR_RETURN(db::Statement s, conn.prepare(sql));
            for (std::size_t i = 0; i < ids.size(); ++i)
              TRY(s.bind(static_cast<int>(i) + 1, ids[i]));
            std::map<std::string, std::int64_t> found;
            for (;;) {
              ASSIGN_OR_RETURN(bool row, s.step());
              if (!row) break;
              const std::int64_t at = s.column_int64(1);
              // Zero or less counts as no stored time. Such a project is left out of the map, and
              // its row then keeps an empty optional instead of a date at the epoch.
              if (at >= 1) found.insert_or_assign(s.column_text(0), at);
            }
            return found;
          };
          auto read = run();
          if (!read)
            return std::unexpected(
                prefixed("SELECT projects.last_active_at for pool enrichment: ", read.error()));
          return read;
        });
  };
  co_return co_await db::with_app_db_pool(*env.db, std::move(op));
}

// Fills in the stored times without changing the number or order of the rows. A missing database
// arrives here as an error from read_last_active, so it also ends in a warning and plain rows, and
// listing the pool still works.
rt::Task<std::vector<PoolMemberSnapshot>> pool_enrich_last_active(
    PoolEnv env, std::vector<PoolMemberSnapshot> rows) {
  if (rows.empty()) co_return rows;
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row.project_id);
  auto found = co_await read_last_active(env, std::move(ids));
  if (!found) {
    QB_WARN(kTarget,
            "pool snapshot enrichment: last_active_at unavailable — members returned without it "
            "(best-effort, per T-235-49)",
            {"error", found.error().message()});
    co_return rows;
  }
  for (auto& row : rows)
    if (auto it = found->find(row.project_id); it != found->end())
      row.last_active_at_epoch_seconds = it->second;
  co_return rows;
}

}  // namespace

// Touches only the dispatcher's entry in memory and no database row. Without a dispatcher, or
// without an entry for the project, it does nothing and logs nothing, so it can be called for any
// evicted project.
void drain_evicted_project(const PoolEnv& env, const std::string& project_id) {
  if (!env.dispatcher) return;
  if (env.dispatcher->holds(project_id)) {
    env.dispatcher->drop(project_id);
    QB_INFO(kTarget, "dispatcher: drained pipeline for evicted project (HANDOFF-V9-07)",
            {"project_id", project_id});
  }
}

// Makes the project the most recently used member, evicting one if the pool is full. For an
// existing member only the position changes: `last_active` keeps its old value, and
// pool_touch_inner sets it separately. Nothing is written to the database.
rt::Task<void> pool_insert_or_touch(PoolEnv env, std::string project_id) {
  auto& pool = pool_of(env);
  {
    auto guard = co_await pool.lock.lock();
    if (auto it = find_member(pool.members, project_id); it != pool.members.end()) {
      promote(pool.members, it);
      co_return;
    }
    if (pool.members.size() < kPoolCap) {
      pool.members.push_back(fresh_entry(project_id));
      co_return;
    }
  }
  // Moved out of the list, the victim can be used after the lock is released, when its session is
  // cancelled.
  std::optional<PoolEntry> victim;
  {
    auto guard = co_await pool.lock.lock();
    if (!pool.members.empty()) {
      // The search starts at the least recently used end, so the first soft-closed hit is the
      // oldest one. With A, B (closed), C, D (closed), E the victim is B; with none closed it is
      // A.
      auto it =
          std::ranges::find_if(pool.members, [](const PoolEntry& e) { return e.soft_closed; });
      if (it == pool.members.end()) it = pool.members.begin();
      victim = std::move(*it);
      pool.members.erase(it);
    }
  }
  if (victim) {
    if (victim->active_session_id)
      co_await cancel_best_effort(env, *victim->active_session_id, victim->project_id,
                                  "cancel_session_inner failed during pool eviction (best-effort)",
                                  "evicted_project_id");
    drain_evicted_project(env, victim->project_id);
    QB_INFO(kTarget, "evicted LRU pool entry", {"evicted_project_id", victim->project_id});
  }
  {
    auto guard = co_await pool.lock.lock();
    // The lock was free during the cancellation, so another task may have added this project
    // meanwhile. Removing that entry first keeps one entry per project, which find_member relies
    // on since it stops at the first match.
    if (auto it = find_member(pool.members, project_id); it != pool.members.end())
      pool.members.erase(it);
    pool.members.push_back(fresh_entry(project_id));
  }
  QB_DEBUG(kTarget, "pool cap hit — evicted LRU before insert", {"project_id", project_id});
}

// The entry leaves the list before its session is cancelled, so a listing made meanwhile no longer
// shows the project. The answer tells about membership only: it is true even if the cancellation
// failed, which is just logged.
rt::Task<bool> evict_project(PoolEnv env, std::string project_id) {
  auto& pool = pool_of(env);
  std::optional<PoolEntry> removed;
  {
    auto guard = co_await pool.lock.lock();
    if (auto it = find_member(pool.members, project_id); it != pool.members.end()) {
      removed = std::move(*it);
      pool.members.erase(it);
    }
  }
  if (!removed) co_return false;
  if (removed->active_session_id)
    co_await cancel_best_effort(env, *removed->active_session_id, project_id,
                                "cancel_session_inner failed during evict_project on delete "
                                "(best-effort)",
                                "project_id");
  drain_evicted_project(env, project_id);
  QB_INFO(kTarget, "evicted project from pool on delete", {"project_id", project_id});
  co_return true;
}

// The pool lock is held for the snapshot only, not for the query. The rows can therefore be
// slightly behind the list by the time they are returned.
rt::Task<std::vector<PoolMemberSnapshot>> pool_list_rows(PoolEnv env) {
  auto rows = co_await pool_snapshot(env);
  co_return co_await pool_enrich_last_active(env, std::move(rows));
}

rt::Task<Result<std::vector<PoolMemberSnapshot>>> pool_touch_inner(PoolEnv env,
                                                                   std::string project_id) {
  // Must come first, so that a project not yet in the pool has an entry whose time can be set
  // below.
  co_await pool_insert_or_touch(env, project_id);
  {
    auto& pool = pool_of(env);
    auto guard = co_await pool.lock.lock();
    // Looked up again because the lock was released in between and another insertion may have
    // evicted the project; then there is no time to set.
    if (auto it = find_member(pool.members, project_id); it != pool.members.end())
      promote(pool.members, it).last_active = std::chrono::steady_clock::now();
  }
  // The database gets wall-clock seconds, since the steady clock used in memory has no meaning
  // after a restart.
  std::string sql = "UPDATE projects SET last_active_at = unixepoch() WHERE id = ?1";
  std::string what = "UPDATE projects.last_active_at: ";
  std::function<Result<void>(db::Statement&)> bind = [project_id](db::Statement& s) {
    return s.bind(1, project_id);
  };
  auto written = co_await run_update(env, std::move(sql), std::move(what), std::move(bind));
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return co_await pool_list_rows(env);
}

rt::Task<Result<std::vector<PoolMemberSnapshot>>> pool_set_soft_closed_inner(PoolEnv env,
                                                                             std::string project_id,
                                                                             bool soft_closed) {
  auto& pool = pool_of(env);
  {
    auto guard = co_await pool.lock.lock();
    // Closing or reopening also counts as use and moves the member to the recent end. A project
    // outside the pool is skipped here, but its flag is still written to the database below.
    if (auto it = find_member(pool.members, project_id); it != pool.members.end())
      promote(pool.members, it).soft_closed = soft_closed;
  }
  // Closing is remembered for pool_pop_recently_closed_inner; reopening leaves that list alone.
  // The pool lock is already released, so the two locks are never nested here. With 20 ids stored,
  // the oldest is dropped before the new one is added, which keeps the length at 20.
  if (soft_closed) {
    auto guard = co_await pool.closed_lock.lock();
    while (pool.recently_closed.size() >= kRecentlyClosedKept) pool.recently_closed.pop_front();
    pool.recently_closed.push_back(project_id);
  }
  std::string sql = "UPDATE projects SET soft_closed = ?1 WHERE id = ?2";
  std::string what = "UPDATE projects.soft_closed: ";
  std::function<Result<void>(db::Statement&)> bind =
      [project_id, soft_closed](db::Statement& s) -> Result<void> {
    TRY(s.bind(1, static_cast<std::int64_t>(soft_closed ? 1 : 0)));
    return s.bind(2, project_id);
  };
  auto written = co_await run_update(env, std::move(sql), std::move(what), std::move(bind));
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return co_await pool_list_rows(env);
}

// Takes the id closed last and removes it, so repeated calls walk back through the closings until
// the answer is empty. It neither reopens the project nor changes its flag.
rt::Task<std::optional<std::string>> pool_pop_recently_closed_inner(PoolEnv env) {
  auto& pool = pool_of(env);
  auto guard = co_await pool.closed_lock.lock();
  if (pool.recently_closed.empty()) co_return std::nullopt;
  std::string newest = std::move(pool.recently_closed.back());
  pool.recently_closed.pop_back();
  co_return newest;
}

rt::Task<Result<std::vector<PoolMemberSnapshot>>> pool_seed_from_db_inner(PoolEnv env) {
  if (!env.db) co_return fail(ErrorKind::Unavailable, std::string(db::kAppDbNotInitializedText));
  auto op = [](db::PoolHandle pool) {
    return pool.run([](db::Connection& conn) -> Result<std::vector<std::string>> {
      auto run = [&]() -> Result<std::vector<std::string>> {
        ASSIGN_OR_RETURN(db::Statement s,
                         conn.prepare("SELECT id FROM projects WHERE soft_closed = 0 AND archived "
                                      "= 0 ORDER BY last_active_at DESC LIMIT ?1"));
        TRY(s.bind(1, static_cast<std::int64_t>(kPoolCap)));
        std::vector<std::string> ids;
        for (;;) {
          ASSIGN_OR_RETURN(bool row, s.step());
          if (!row) break;
          ids.push_back(s.column_text(0));
        }
        return ids;
      };
      auto read = run();
      if (!read) return std::unexpected(prefixed("SELECT projects for pool seed: ", read.error()));
      return read;
    });
  };
  auto ids = co_await db::with_app_db_pool(*env.db, std::move(op));
  if (!ids) co_return std::unexpected(std::move(ids).error());
  // The query gives the latest project first, while each insertion goes to the recent end, so the
  // ids are inserted backwards. For p3, p2, p1 the order is p1, p2, p3, which leaves p3 as the
  // most recent. Inserting doesn't write `last_active_at`, so the stored order survives the
  // seeding.
  for (auto it = ids->rbegin(); it != ids->rend(); ++it) co_await pool_insert_or_touch(env, *it);
  co_return co_await pool_list_rows(env);
}

// Cancels the session but keeps the project in the pool. False means there was no member or no
// session to cancel.
rt::Task<Result<bool>> pool_cancel_project_sessions_inner(PoolEnv env, std::string project_id) {
  auto& pool = pool_of(env);
  std::optional<std::string> session_id;
  {
    auto guard = co_await pool.lock.lock();
    if (auto it = find_member(pool.members, project_id); it != pool.members.end()) {
      auto& member = promote(pool.members, it);
      session_id = std::move(member.active_session_id);
      // A moved-from optional still holds a value, so without the reset the member would go on
      // reporting an active session. The slot is cleared before the cancellation, so after a
      // failure a second call finds no session and answers false.
      member.active_session_id.reset();
    }
  }
  if (!session_id) co_return false;
  auto cancelled = co_await cancel_session_inner(env.agents, *session_id);
  if (cancelled) co_return true;
  QB_WARN(kTarget,
          "cancel_session_inner failed during pool_cancel_project_sessions (best-effort; pool "
          "slot already cleared)",
          {"project_id", project_id}, {"session_id", *session_id},
          {"error", cancelled.error().message()});
  co_return fail(ErrorKind::Internal,
                 fmt::format("session {} cancel failed: {} (pool slot for project {} was cleared "
                             "regardless)",
                             *session_id, cancelled.error().message(), project_id));
}

std::vector<std::string> agents_with_live_session_inner(const AgentState& agents) {
  std::vector<std::string> ids;
  agents.sessions->for_each([&](const std::string& id, const LiveSession& entry) {
    // A session can still be registered after its turn has ended; such a one is not reported.
    if (entry.turn_ended.load()) return;
    if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
  });
  return ids;
}

namespace {

// `app` may be null for commands that need neither the database nor the dispatcher; both then stay
// null. It is read only during this call and not kept.
PoolEnv env_of(const cmd::State<AgentState>& agents, const cmd::AppHandle* app) {
  PoolEnv env{.agents = agents.shared(), .db = nullptr, .dispatcher = nullptr};
  if (app) {
    env.db = app->state().get<db::PoolRegistry>();
    env.dispatcher = app->state().get<DispatcherMap>();
  }
  return env;
}

}  // namespace

rt::Task<Result<std::vector<PoolMemberSnapshot>>> pool_touch(cmd::State<AgentState> agents,
                                                             cmd::AppHandle app,
                                                             std::string project_id) {
  PoolEnv env = env_of(agents, &app);
  co_return co_await pool_touch_inner(std::move(env), std::move(project_id));
}

rt::Task<Result<std::vector<PoolMemberSnapshot>>> pool_set_soft_closed(
    cmd::State<AgentState> agents, cmd::AppHandle app, std::string project_id, bool soft_closed) {
  PoolEnv env = env_of(agents, &app);
  co_return co_await pool_set_soft_closed_inner(std::move(env), std::move(project_id), soft_closed);
}

rt::Task<Result<std::vector<PoolMemberSnapshot>>> pool_list(cmd::State<AgentState> agents,
                                                            cmd::AppHandle app) {
  PoolEnv env = env_of(agents, &app);
  co_return co_await pool_list_rows(std::move(env));
}

rt::Task<Result<std::optional<std::string>>> pool_pop_recently_closed(
    cmd::State<AgentState> agents) {
  // Works without an application handle, because popping touches only the list in memory.
  PoolEnv env = env_of(agents, nullptr);
  co_return co_await pool_pop_recently_closed_inner(std::move(env));
}

rt::Task<Result<std::vector<PoolMemberSnapshot>>> pool_seed_from_db(cmd::State<AgentState> agents,
                                                                    cmd::AppHandle app) {
  PoolEnv env = env_of(agents, &app);
  co_return co_await pool_seed_from_db_inner(std::move(env));
}

rt::Task<Result<bool>> pool_cancel_project_sessions(cmd::State<AgentState> agents,
                                                    std::string project_id) {
  PoolEnv env = env_of(agents, nullptr);
  co_return co_await pool_cancel_project_sessions_inner(std::move(env), std::move(project_id));
}

rt::Task<Result<std::vector<std::string>>> agents_with_live_session(cmd::State<AgentState> agents) {
  co_return agents_with_live_session_inner(*agents);
}

}  // namespace qb::agents
