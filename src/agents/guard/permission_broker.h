#pragma once
// The permission broker: the judgement a permission handler makes of an
// agent's tool request before it answers the agent itself or asks the user.
// It condenses the request into a verdict and derives one reason code, one
// explanation and whether the request may run at once.
//
// Entry point for the role-turn task's permission handler:
//   BrokerVerdict v = broker_verdict(tool, input, project_path, other_roots, level);
//   if (level != "autonomous" && broker_auto_run(v, read_only)) ... // allow on the spot
//   log broker_reason_code(v, read_only), broker_explanation(v, read_only)

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>

#include "agents/guard/escape_hit.h"
#include "core/role_id/role_id.h"

namespace qb::agents {

enum class RequestScope { in_scope, out_of_scope, no_local_target };

// "in-scope", "out-of-scope", "no-local-target"
std::string_view request_scope_name(RequestScope scope);

struct BrokerVerdict {
  std::optional<EscapeHit> veto;
  RequestScope scope = RequestScope::out_of_scope;
  bool may_write = false;
  bool mutating = true;
};

// Fills the verdict as the handler does: the gate's answer (below
// "autonomous" its root, parse and resolution hits dropped), the scope from
// the tool's class and the in-project checks, the write and change flags.
BrokerVerdict broker_verdict(std::string_view tool, const boost::json::value& input,
                             std::string_view project_path,
                             const std::vector<std::string>& other_roots, std::string_view level);

// A conservative reading of "Bash" and "PowerShell" commands: true only when
// every program of the command is a known read-only one used in a read-only
// way and no output goes to a file. Any other tool answers false.
bool shell_command_is_read_only(std::string_view tool, const boost::json::value& input);

std::string_view broker_reason_code(const BrokerVerdict& verdict, bool read_only);
std::string_view broker_explanation(const BrokerVerdict& verdict, bool read_only);
bool broker_auto_run(const BrokerVerdict& verdict, bool read_only);

// True when one of the given process arguments (the program path included)
// is exactly "--smoke"; the overload without arguments reads this process's.
bool is_smoke_run(const std::vector<std::string>& arguments);
bool is_smoke_run();

// The role's string form, or null.
boost::json::value optional_role_json(const std::optional<RoleId>& role);

}  // namespace qb::agents
