#include "pipeline/pipeline_services.h"

#include "agents/pipeline_turn_end.h"
#include "pipeline/turn_end.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

PipelineServices make_pipeline_services() {
  return PipelineServices{std::make_shared<agents::DispatcherMap>(),
                          std::make_shared<agents::RendererIncidents>(),
                          std::make_shared<PipelineSnapshotCoordinator>(),
                          std::make_shared<WriterReservations>()};
}

void register_pipeline_services(ManagedState& state, const PipelineServices& services) {
  state.put(services.live);
  state.put(services.renderer);
  state.put(services.coordinator);
  state.put(services.writers);
  // A cancelled session's turn leaves the live pipeline durably, and the hops
  // that frees go to the program's drain.
  state.put(make_pipeline_turn_end(services, drain::default_drain_env));
}

Result<PipelineServices> pipeline_services(const ManagedState& state) {
  PipelineServices out{state.get<agents::DispatcherMap>(), state.get<agents::RendererIncidents>(),
                       state.get<PipelineSnapshotCoordinator>(), state.get<WriterReservations>()};
  if (!out.live || !out.renderer || !out.coordinator || !out.writers)
    return fail(ErrorKind::Unavailable, "no pipeline state registered");
  return out;
}

}  // namespace qb::pipeline
