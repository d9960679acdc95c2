#pragma once
// The dispatcher's live entry per project, created with its defaults on first
// use. Held for one short step at a time.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

namespace qb::agents {

struct LivePipeline {
  // Set by plan materialisation: a one-card coder plan with no risk words
  // skips both verify legs.
  bool verify_legs_skipped = false;
  bool parallel_enabled = false;
  unsigned max_lanes = 2;
  // The parent tool-use ids of subagents the turn waits on, until the deadline.
  std::set<std::string> subagent_watch;
  std::optional<std::chrono::steady_clock::time_point> subagent_deadline;
  // Cards whose review leg refused on a condition only an operator can
  // change; their dependents stay withheld while they are here.
  std::set<std::string> verification_held;
};

class DispatcherMap {
 public:
  // Runs `fn` on the project's entry under the map's lock.
  template <class F>
  auto with_entry(const std::string& project_id, F&& fn) {
    std::lock_guard lock(mutex_);
    return std::invoke(std::forward<F>(fn), entries_[project_id]);
  }

  // Runs `fn` on the project's entry when there is one; nothing otherwise.
  template <class F>
  auto with_existing(const std::string& project_id, F&& fn)
      -> std::optional<std::invoke_result_t<F, LivePipeline&>> {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(project_id);
    if (it == entries_.end()) return std::nullopt;
    return std::invoke(std::forward<F>(fn), it->second);
  }

  // Forgets the project's entry, so the next use starts from the defaults
  // (after its crew or handoff rules changed).
  void drop(const std::string& project_id) {
    std::lock_guard lock(mutex_);
    entries_.erase(project_id);
  }
  bool holds(const std::string& project_id) {
    std::lock_guard lock(mutex_);
    return entries_.contains(project_id);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, LivePipeline> entries_;
};

}  // namespace qb::agents
