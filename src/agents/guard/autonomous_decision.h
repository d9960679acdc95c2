#pragma once
// The one evaluator of an agent's permission request in a project at the
// "autonomous" level: allow it, show it to the user, or refuse it. Keeps no
// state, reads no database, logs nothing.
//
// Entry point for the permission handlers (the minimal reader today, the
// role-turn task's handlers later):
//   auto roots = co_await enumerate_other_project_roots(app, project_id);
//   AutonomousDecision d = decide_autonomous_permission(writable, level, tool, input,
//                                                       project_path, roots);
//   if (d.kind == DecisionKind::allow || d.kind == DecisionKind::suppressed) ... // answer allow
//   else ...                                                                     // to the user

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "core/events/agent_event.h"
#include "core/managed_state.h"
#include "util/rt/task.h"

namespace qb::agents {

// In this order: the first and third are granted.
enum class DecisionKind { allow, prompt, suppressed, refuse };
// "allow", "prompt", "suppressed" or "refuse", as traces and logs name it.
std::string_view decision_kind_name(DecisionKind kind);

struct AutonomousDecision {
  DecisionKind kind = DecisionKind::prompt;
  std::string reason_code;
  std::string message;
  friend bool operator==(const AutonomousDecision&, const AutonomousDecision&) = default;
};

// Appended to a suppressed decision's message while night mode is on (the
// decision then is a prompt).
inline constexpr std::string_view kNightModeSuffix =
    " [Night Mode: not suppressed; parked for the user, never run unattended]";

// `writable`: false when the role's session started read-only. `level` as
// read for the project; `project_path` uncanonicalised.
AutonomousDecision decide_autonomous_permission(bool writable, std::string_view level,
                                                std::string_view tool,
                                                const boost::json::value& input,
                                                std::string_view project_path,
                                                const std::vector<std::string>& other_roots);

// Every other project's root folder (never the asking project's), from a
// process-wide list read at most once a minute. Empty, with a warning, when
// the database cannot be read.
rt::Task<std::vector<std::string>> enumerate_other_project_roots(
    std::shared_ptr<const ManagedState> app, std::string project_id);
// Test seam: the next call reads the database again.
void forget_project_roots_cache();

// The payload of the "shell-permission-requested" / "-answered" traces.
boost::json::object shell_permission_trace(const std::optional<std::string>& project_id,
                                           std::string_view session_id,
                                           std::string_view request_id,
                                           std::string_view tool_use_id,
                                           const std::optional<std::string>& tool,
                                           const std::optional<std::string>& decision);

// What the agent program said about the studio's own tool server at start.
struct OwnToolReport {
  std::set<std::string, std::less<>> tools;
  bool seen = false;
  bool connected = false;
};

bool is_listed_own_tool_request(const events::AgentEvent& event, const OwnToolReport& report);

}  // namespace qb::agents
