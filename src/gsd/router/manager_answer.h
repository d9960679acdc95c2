#pragma once
// The kit's answer about the project's phases and the actions it recommends,
// as the chain reads it after conversion from the kit's own record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qb::gsd {

struct ManagerPhase {
  std::string number;
  std::string disk_status;
  std::string verification_status;
  std::vector<std::string> dep_phases;
  std::optional<std::string> name;
  std::optional<std::string> goal;
  std::optional<std::uint32_t> plan_count;
  std::optional<std::uint32_t> summary_count;
  bool phase_complete = false;
  bool is_active = false;
  bool has_context = false;
  bool has_research = false;
  bool verification_passed = false;
  bool roadmap_complete = false;
  std::optional<bool> deps_satisfied;
};

struct ManagerAction {
  std::string phase;
  std::optional<std::string> phase_name;
  std::optional<std::string> action;
  std::optional<std::string> command;
};

struct ManagerAnswer {
  std::vector<ManagerPhase> phases;
  std::vector<ManagerAction> actions;
  std::optional<std::string> milestone_version;
  std::optional<std::string> milestone_name;
  bool all_complete = false;
};

}  // namespace qb::gsd
