/*
 * Implements the router interface in memory, so no script or process runs. The test fills the
 * public fields first, then hands the object to the code under test; four of the methods note
 * their call in a shared list, and the others leave no trace. No method returns an error, and the
 * project paths passed in are ignored.
 */
#pragma once
// A router whose answers the test sets, for the code that reads the kit's
// answers; the kit's own scripts are exercised by the node router tests.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gsd/router/node_router.h"

namespace qb::gsd::test {

// The fields have no lock, so calls from several threads must not overlap.
class FakeRouter : public GsdRouter {
 public:
  // Answers of active_hooks, keyed by the event name.
  std::map<std::string, std::vector<ActiveHook>> hooks;
  UiGateAnswer gate;
  PlanPhaseInfo info;
  // The noted calls in the order they came: the method's name, or "hooks " and the event for
  // active_hooks. A test can check from it what was asked and how often.
  std::vector<std::string> asked;
  // The formatter's answer, when set; else "/gsd-" and the command.
  std::optional<std::string> slash;

  RouterResult<ManagerAnswer> init_manager(const std::filesystem::path&,
                                           std::string_view) override {
    // The call is noted, but the answer is a default one that no field can change.
    asked.push_back("init_manager");
    return ManagerAnswer{};
  }
  RouterResult<std::string> format_slash(std::string_view c, std::string_view) override {
    // With slash unset, "plan-phase 3" gives "/gsd-plan-phase 3". When set, the same text is
    // returned for whatever command is asked. The call is not noted in asked.
    return slash ? *slash : "/gsd-" + std::string(c);
  }
  RouterResult<std::vector<ActiveHook>> active_hooks(const std::filesystem::path&,
                                                     std::string_view event,
                                                     std::string_view) override {
    asked.push_back("hooks " + std::string(event));
    // An event without an entry answers an empty list, and the lookup also adds that empty entry
    // to the map.
    return hooks[std::string(event)];
  }
  RouterResult<UiGateAnswer> ui_plan_gate(const std::filesystem::path&, std::string_view,
                                          std::string_view) override {
    asked.push_back("ui_plan_gate");
    return gate;
  }
  RouterResult<PlanPhaseInfo> plan_phase_info(const std::filesystem::path&, std::string_view,
                                              std::string_view) override {
    asked.push_back("plan_phase_info");
    return info;
  }
  RouterResult<AutoModeAnswer> resolved_config(const std::filesystem::path&,
                                               std::string_view) override {
    return AutoModeAnswer{};
  }
  RouterResult<AutoModeAnswer> auto_mode(const std::filesystem::path&, std::string_view) override {
    return AutoModeAnswer{};
  }
  RouterResult<std::string> config_get(const std::filesystem::path&, std::string_view,
                                       std::string_view) override {
    // Reads as an empty value, not as a failure.
    return std::string();
  }
  RouterResult<std::string> config_set(const std::filesystem::path&, std::string_view, bool,
                                       std::string_view) override {
    return std::string();
  }
  RouterResult<PhaseRemoveAnswer> phase_remove(const std::filesystem::path&, std::string_view,
                                               std::string_view) override {
    return PhaseRemoveAnswer{};
  }
  RouterResult<CommitAnswer> commit(const std::filesystem::path&, std::string_view,
                                    const std::vector<std::string>&,
                                    const std::vector<std::string>&, std::string_view) override {
    // The message and file lists are dropped and nothing is committed.
    return CommitAnswer{};
  }
};

}  // namespace qb::gsd::test
