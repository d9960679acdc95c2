/*
 * Holds the Stop reset and the per-project configuration cache. The cache and its generation
 * counters share one lock, so an invalidation changes both in a single step.
 */
#include "board/dispatcher_map.h"

namespace qb::agents {

void reset_for_stop(ActivePipeline& entry) {
  // Starts from defaults and copies back only what survives, so a newly added field is cleared by
  // a Stop unless it is listed here.
  ActivePipeline fresh;
  fresh.operator_armed = entry.operator_armed;
  fresh.parallel_enabled = entry.parallel_enabled;
  fresh.max_lanes = entry.max_lanes;
  fresh.verification_held = entry.verification_held;
  // The count must carry on: restarted at 0, it could repeat a number that an older fallback timer
  // still holds.
  fresh.design_check_park_generation = entry.design_check_park_generation;
  fresh.stop_race_guard = true;
  entry = std::move(fresh);
}

void DispatcherMap::invalidate_project_config(const std::string& project_id) {
  std::lock_guard lock(config_mutex_);
  ++config_generations_[project_id];
  config_cache_.erase(project_id);
}

std::uint64_t DispatcherMap::config_generation(const std::string& project_id) {
  std::lock_guard lock(config_mutex_);
  auto it = config_generations_.find(project_id);
  return it == config_generations_.end() ? 0 : it->second;
}

std::optional<std::string> DispatcherMap::cached_rules_json(const std::string& project_id) {
  std::lock_guard lock(config_mutex_);
  auto it = config_cache_.find(project_id);
  if (it == config_cache_.end()) return std::nullopt;
  return it->second;
}

void DispatcherMap::cache_rules_json(const std::string& project_id, std::string rules_json) {
  std::lock_guard lock(config_mutex_);
  config_cache_.insert_or_assign(project_id, std::move(rules_json));
}

}  // namespace qb::agents
