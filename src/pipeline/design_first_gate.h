#pragma once
// The design gate of a Coder turn in a user-interface phase: the turn goes
// on, the decision is skipped automatically and recorded on the phase, or
// the card waits behind a design hold (the Designer is drawing the first
// design, or the user has still to choose Build this or Revise). Every read
// failure opens the gate with a traced reason; only a hold refuses.
//
//   if (auto held = co_await design_first_gate(inputs)) co_return fail(*held);

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/role_id/role_id.h"
#include "core/managed_state.h"
#include "util/rt/task.h"

namespace qb::pipeline {

// The design tab's start of a phase's first design: the refusal text when it
// started (the card waits), else the reason it gives for not starting.
struct FirstDesignStart {
  bool started = false;
  std::string text;
};
using FirstDesignStarter = std::function<rt::Task<FirstDesignStart>(
    std::string project_id, std::string root, std::optional<std::string> card_id,
    std::string role)>;

struct DesignGateInputs {
  std::shared_ptr<const ManagedState> app;
  std::string project_id;
  std::string root;
  RoleId role = RoleId::coder();
  std::string role_name;
  std::optional<std::string> bound_card_id;
  std::optional<std::string> board;
  std::string permission_level;
  // None while this build cannot start a first design.
  FirstDesignStarter start_first_design;
};

// The hold's refusal text ("quillbark:design-gate: ..."), or none: admitted.
rt::Task<std::optional<std::string>> design_first_gate(DesignGateInputs in);

}  // namespace qb::pipeline
