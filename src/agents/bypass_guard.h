#pragma once
// This build never starts an agent program told to skip its own permission
// checks. Every launch passes its argument list (without the program name)
// through the guard just before the process is created:
//
//   if (auto refusal = refuse_bypass_argv(args, true)) return fail(..., *refusal);
//   strip_bypass_env(command);   // and no inherited switch does it either

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/process/child.h"

namespace qb::agents {

inline constexpr std::string_view kBypassRefusal =
    "Quillbark did not start this agent, because its command line asked to skip permission "
    "checks. This beta build never does that.";

// Nothing when the launch may go on, else the refusal text (and a warning
// naming the flag). Off: always nothing. The walk stops at "--".
std::optional<std::string> refuse_bypass_argv(const std::vector<std::string>& args, bool enabled);

// The flag the guard would refuse ("--approval-mode yolo" for a pair), or
// nothing; logs nothing.
std::optional<std::string> find_bypass_flag(const std::vector<std::string>& args);

// Environment variables that switch an agent's permission checks off; the
// launch removes them from what the child inherits.
inline constexpr std::string_view kBypassEnvVars[] = {"COPILOT_ALLOW_ALL"};
void strip_bypass_env(process::Command& command);

}  // namespace qb::agents
