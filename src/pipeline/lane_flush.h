#pragma once
// The lane-integration flush at the points where a project's run settles:
// the end of a role turn, a drain that started nothing, the course advance at
// a continue boundary. The landing pass (under the project's landing lock, so
// two passes of one project never overlap) lands every finished lane; when it
// landed any, the project's queue is drained once more, because landed work
// can satisfy the dependencies of held hops. The re-drain runs after the lock
// is released, so it never holds up the project's next pass.
//
//   co_await lane_integration_flush_pass(env, landing, "p1", "drain-spawned-nothing");

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/managed_state.h"
#include "pipeline/drain/handoff_drain.h"
#include "pipeline/landing/landing_services.h"
#include "util/rt/task.h"

namespace qb::pipeline {

inline constexpr std::string_view kParallelIntegrationEvent = "parallel-integration";

// {projectId, cardId, status, detail}; detail null when there is none.
std::string parallel_integration_json(std::string_view project_id, std::string_view card_id,
                                      std::string_view status,
                                      const std::optional<std::string>& detail);
// Sends "quillbark://parallel-integration"; a refused emit is logged only.
void emit_parallel_integration(const std::string& project_id, const std::string& card_id,
                               const std::string& status, const std::optional<std::string>& detail);

// The program's landing services, registered at start-up; none before.
std::shared_ptr<landing::LandingServices> app_landing_services(const ManagedState& app);

// `landing` none: the pass is skipped with a debug line.
rt::Task<void> lane_integration_flush_pass(drain::DrainEnv env,
                                           std::shared_ptr<landing::LandingServices> landing,
                                           std::string project_id, std::string trigger);

// The queue's readiness, the dispatcher's bounds, and the released hops
// started without being waited for; nothing without an agent state or a
// queued hop.
rt::Task<void> redrain_after_landing(drain::DrainEnv env, std::string project_id);

}  // namespace qb::pipeline
