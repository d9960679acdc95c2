#pragma once
// The agents' dev-server tools: what runs for the project, and asking the
// user's studio to press Play or Stop for it. Agents never start the server
// themselves; the answer tells them to leave it to the user.

#include "capability/capability_call.h"
#include "capability/tool_answer.h"
#include "util/rt/task.h"

namespace qb::capability {

// dev_server_status, dev_server_start or dev_server_stop, after the gates.
rt::Task<CapabilityAnswer> run_dev_server_tool(CapabilityCall call);

}  // namespace qb::capability
