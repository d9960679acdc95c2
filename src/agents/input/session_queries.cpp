// What the page asks of the live sessions: the prompts still waiting for the
// user, and whether a project has a session running.

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "agents/input/delivery.h"
#include "agents/input/send_message.h"
#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

using delivery::kTarget;

// Joins the remembered gates with the ids that still wait in pending or hops; a gate found in
// neither is left out. The three locks are taken one after another and never together, so no lock
// order arises, but the rows are not one snapshot: a prompt settled between the blocks can still
// be listed.
std::vector<PendingGateRow> pending_gate_rows(AgentState& agents,
                                              const std::optional<std::string>& project_id) {
  auto& registry = agents.prompts;
  std::set<std::string, std::less<>> live;
  {
    std::lock_guard lock(registry.pending_mutex);
    for (const auto& [id, owner] : registry.pending) live.insert(id);
  }
  {
    std::lock_guard lock(registry.hops_mutex);
    for (const auto& [id, action] : registry.hops) live.insert(id);
  }
  std::vector<PendingGate> kept;
  {
    std::lock_guard lock(registry.gates_mutex);
    for (const auto& [id, gate] : registry.gates) {
      if (!live.contains(id)) continue;
      // With a project given, a gate that has no project is left out too; without one, the live
      // gates of all projects pass.
      if (project_id && (!gate.project_id || *gate.project_id != *project_id)) continue;
      kept.push_back(gate);
    }
  }
  // Oldest prompt first; two opened in the same millisecond are ordered by tool use id, so the
  // list does not depend on the order of the map.
  std::ranges::stable_sort(kept, [](const PendingGate& a, const PendingGate& b) {
    if (a.opened_at_ms != b.opened_at_ms) return a.opened_at_ms < b.opened_at_ms;
    return a.tool_use_id < b.tool_use_id;
  });
  if (!kept.empty())
    QB_DEBUG(kTarget,
             "list_pending_permission_gates: reconcile served outstanding gates from the registry",
             {"project_id", project_id.value_or("")}, {"gate_count", kept.size()});
  std::vector<PendingGateRow> out;
  out.reserve(kept.size());
  // The rows may take the strings by move because kept holds copies, not the registry's own gates.
  for (auto& gate : kept)
    out.push_back({std::move(gate.tool_use_id), std::move(gate.project_id),
                   std::move(gate.session_id), gate.opened_at_ms, std::move(gate.event)});
  return out;
}

rt::Task<Result<std::vector<PendingGateRow>>> list_pending_permission_gates(
    cmd::State<AgentState> agents, std::optional<std::string> project_id) {
  co_return pending_gate_rows(*agents, project_id);
}

// An entry counts by being in the session table; whether its turn has ended is not looked at. A
// session without a project never matches.
bool project_has_live_session_inner(const AgentState& agents, std::string_view project_id) {
  bool found = false;
  agents.sessions->for_each([&](const std::string&, const LiveSession& entry) {
    if (entry.project_id && *entry.project_id == project_id) found = true;
  });
  return found;
}

rt::Task<Result<bool>> project_has_live_session(cmd::State<AgentState> agents,
                                                std::string project_id) {
  co_return project_has_live_session_inner(*agents, project_id);
}

}  // namespace qb::agents
