#pragma once
// "quillbark://orchestration-state": what the pipeline is doing for one role
// of a project. One sequence for the whole program numbers the events, so
// the front end can order events of different projects.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/role_id/role_id.h"

namespace qb::agents {

inline constexpr std::string_view kOrchestrationStateEvent = "orchestration-state";

enum class OrchestrationStatus { Running, Queued, NoMatch, Blocked, Done, Failed, Dropped };

// "running", "queued", "no-match", "blocked", "done", "failed", "dropped"
std::string_view orchestration_status_text(OrchestrationStatus status);

struct OrchestrationStateEvent {
  std::string project_id;
  RoleId role_id = RoleId::coder();
  OrchestrationStatus status = OrchestrationStatus::Running;
  std::optional<std::string> reason;
  std::uint64_t seq = 0;
};

// {projectId, roleId, status, reason (when present), seq}
std::string orchestration_state_json(const OrchestrationStateEvent& event);

// Takes the next sequence number, logs and emits; a failed emit is logged
// only. Answers the sequence number it used.
std::uint64_t emit_orchestration_state(std::string project_id, RoleId role_id,
                                       OrchestrationStatus status,
                                       std::optional<std::string> reason = std::nullopt);

}  // namespace qb::agents
