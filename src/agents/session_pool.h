#pragma once
// The projects kept "open", at most five, in order of use. A sixth project
// evicts one member (the oldest soft-closed one, else the least recently used):
// its session is cancelled and its live pipeline dropped from memory, while
// its durable snapshot stays. Recency and the soft-closed flag are mirrored
// into `projects` so a restart can seed the pool again.
//
//   co_await pool_insert_or_touch(env, "p1");
//   auto rows = co_await pool_list_rows(env);

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/command/args.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/async_mutex.h"
#include "util/rt/task.h"

namespace qb::agents {

class AgentState;
class DispatcherMap;

inline constexpr std::size_t kPoolCap = 5;
inline constexpr std::size_t kRecentlyClosedKept = 20;

struct PoolEntry {
  std::string project_id;
  std::optional<std::string> active_session_id;
  std::chrono::steady_clock::time_point last_active;
  bool soft_closed = false;
};

class SessionPool {
 public:
  // Least recently used first; guarded by `lock`.
  rt::AsyncMutex lock;
  std::list<PoolEntry> members;
  // Oldest first; guarded by `closed_lock`.
  rt::AsyncMutex closed_lock;
  std::deque<std::string> recently_closed;
};

struct PoolMemberSnapshot {
  std::string project_id;
  bool soft_closed = false;
  std::uint64_t ms_since_active = 0;
  bool has_active_session = false;
  std::optional<std::int64_t> last_active_at_epoch_seconds;
};
QB_JSON_RECORD(PoolMemberSnapshot, field("projectId", &PoolMemberSnapshot::project_id),
               field("softClosed", &PoolMemberSnapshot::soft_closed),
               field("msSinceActive", &PoolMemberSnapshot::ms_since_active),
               field("hasActiveSession", &PoolMemberSnapshot::has_active_session),
               field("lastActiveAtEpochSeconds", &PoolMemberSnapshot::last_active_at_epoch_seconds))

// What the pool operations reach: the agent state (pool, sessions), the
// database and the dispatcher's live entries; the last two may be absent.
struct PoolEnv {
  std::shared_ptr<AgentState> agents;
  std::shared_ptr<const db::PoolRegistry> db;
  std::shared_ptr<DispatcherMap> dispatcher;
};

rt::Task<void> pool_insert_or_touch(PoolEnv env, std::string project_id);
// On project deletion: true when the project was a member.
rt::Task<bool> evict_project(PoolEnv env, std::string project_id);
void drain_evicted_project(const PoolEnv& env, const std::string& project_id);
// The members, most recently used first, with their stored last-active time
// where the database has one.
rt::Task<std::vector<PoolMemberSnapshot>> pool_list_rows(PoolEnv env);

rt::Task<Result<std::vector<PoolMemberSnapshot>>> pool_touch_inner(PoolEnv env,
                                                                   std::string project_id);
rt::Task<Result<std::vector<PoolMemberSnapshot>>> pool_set_soft_closed_inner(PoolEnv env,
                                                                             std::string project_id,
                                                                             bool soft_closed);
rt::Task<std::optional<std::string>> pool_pop_recently_closed_inner(PoolEnv env);
rt::Task<Result<std::vector<PoolMemberSnapshot>>> pool_seed_from_db_inner(PoolEnv env);
rt::Task<Result<bool>> pool_cancel_project_sessions_inner(PoolEnv env, std::string project_id);
// The live sessions whose turn has not settled, in registry order.
std::vector<std::string> agents_with_live_session_inner(const AgentState& agents);

// Commands.
rt::Task<Result<std::vector<PoolMemberSnapshot>>> pool_touch(cmd::State<AgentState> agents,
                                                             cmd::AppHandle app,
                                                             std::string project_id);
rt::Task<Result<std::vector<PoolMemberSnapshot>>> pool_set_soft_closed(
    cmd::State<AgentState> agents, cmd::AppHandle app, std::string project_id, bool soft_closed);
rt::Task<Result<std::vector<PoolMemberSnapshot>>> pool_list(cmd::State<AgentState> agents,
                                                            cmd::AppHandle app);
rt::Task<Result<std::optional<std::string>>> pool_pop_recently_closed(
    cmd::State<AgentState> agents);
rt::Task<Result<std::vector<PoolMemberSnapshot>>> pool_seed_from_db(cmd::State<AgentState> agents,
                                                                    cmd::AppHandle app);
rt::Task<Result<bool>> pool_cancel_project_sessions(cmd::State<AgentState> agents,
                                                    std::string project_id);
rt::Task<Result<std::vector<std::string>>> agents_with_live_session(cmd::State<AgentState> agents);

}  // namespace qb::agents
