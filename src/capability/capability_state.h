#pragma once
// The capability bridge's one shared object: ports, the connect secret, the
// bearer table, pending prompts, the projects open in the studio, the
// application handle and the dispatcher's override slots. Every field has its
// own short lock, held for one read or update and never across a wait.
//
//   auto bearer = state->mint_session_bearer(session_id, project_id);  // session start
//   state->revoke_session_bearer(session_id);                          // session end
//   auto port = state->port.get();                                     // nullopt: no bridge

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/tool_bridge.h"
#include "core/managed_state.h"
#include "db/pool.h"
#include "db/pool_registry.h"
#include "util/rt/one_shot.h"
#include "util/uuid.h"

namespace qb::capability {

// What a tool says of an application pool it cannot reach yet.
inline constexpr std::string_view pool_gap_text(db::AppPoolGap gap) {
  return gap == db::AppPoolGap::NoState ? "db not ready" : "quillbark.db pool unavailable";
}

class CapabilityHost;

// One field behind its own lock. `name` is the lock's name in diagnostics
// ("lock capability <field>").
template <class T>
class Locked {
 public:
  explicit Locked(std::string_view name, T value = T{}) : name_(name), value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs fn(T&) under the lock and returns what it returns.
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }
  template <class F>
  auto with(F&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
  mutable std::mutex mutex_;
  T value_;
};

struct BearerBinding {
  std::string bearer;
  std::optional<std::string> project_id;
  std::optional<std::string> project_path;  // set by /connect only
  std::optional<std::string> client;        // set by /connect only: an external binding
  std::uint64_t last_used = 0;
};

using BearerTable = std::map<std::string, BearerBinding, std::less<>>;
// (project id, folder) pairs.
using ProjectFolders = std::vector<std::pair<std::string, std::string>>;

// The GitHub repository the studio recorded for a project, and what the
// project's Git settings name now. Each part may be missing.
struct RepositoryBinding {
  std::optional<std::string> recorded_repo;  // "owner/name"
  std::optional<std::string> current_repo;
  std::optional<std::string> branch;
  std::optional<std::string> commit;
};

// The next value of the process-wide use counter; each call gets a new one.
std::uint64_t next_use_stamp();

// Equal texts, in a time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

class CapabilityState final : public agents::ToolBridgeAccess {
 public:
  Locked<std::shared_ptr<const ManagedState>> app_handle{"lock capability app_handle"};
  Locked<std::optional<std::string>> connect_secret{"lock capability connect_secret"};
  Locked<std::optional<ProjectFolders>> external_projects_override{
      "lock capability external_projects_override"};
  Locked<std::optional<ProjectFolders>> external_worktrees_override{
      "lock capability external_worktrees_override"};
  Locked<BearerTable> bearers{"lock capability bearers"};
  Locked<std::map<std::string, rt::OneShot<bool>::Sender, std::less<>>> pending{
      "lock capability pending"};
  Locked<std::shared_ptr<CapabilityHost>> app{"lock capability app"};
  Locked<std::map<std::string, std::uint64_t, std::less<>>> hosts{"lock capability hosts"};
  Locked<std::optional<std::uint16_t>> port{"lock capability port"};
  Locked<std::optional<std::uint16_t>> mcp_port{"lock capability mcp_port"};

  // Overrides that no operation of the program sets; tests use them.
  Locked<std::optional<std::chrono::milliseconds>> decision_timeout_override{
      "lock capability decision_timeout_override"};
  Locked<std::optional<RepositoryBinding>> git_binding_override{
      "lock capability git_binding_override"};
  Locked<std::optional<bool>> deploy_mode_override{"lock capability deploy_mode_override"};
  // Every tool counts as served by this build, its arm answering {"ran": tool}:
  // the gates in front of arms this build lacks can then be tried.
  Locked<bool> serve_every_arm_override{"lock capability serve_every_arm_override", false};

  // The bearer of `session_key`, minted on first call. A later call with a
  // different project keeps the first one (and logs it): a live session never
  // moves to another project's permission level.
  std::string mint_session_bearer(std::string_view session_key,
                                  std::optional<std::string_view> project_id) override;
  // Drops the binding of a session that ended; an unknown key is fine.
  void revoke_session_bearer(std::string_view session_key);

  std::optional<std::uint16_t> bridge_port() const override { return port.get(); }
  std::optional<std::uint16_t> mcp_listen_port() const override { return mcp_port.get(); }
};

// Puts the state in the managed state, as itself and as the sessions' tool
// bridge, and revokes a session's bearer once its processes are gone. False,
// with nothing registered, when either is already there or the state is
// sealed.
[[nodiscard]] bool register_capability_state(ManagedState& managed,
                                             std::shared_ptr<CapabilityState> state);

}  // namespace qb::capability
