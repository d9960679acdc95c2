#include "pipeline/pipeline_services.h"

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
}

Result<PipelineServices> pipeline_services(const ManagedState& state) {
  PipelineServices out{state.get<agents::DispatcherMap>(), state.get<agents::RendererIncidents>(),
                       state.get<PipelineSnapshotCoordinator>(), state.get<WriterReservations>()};
  if (!out.live || !out.renderer || !out.coordinator || !out.writers)
    return fail(ErrorKind::Unavailable, "no pipeline state registered");
  return out;
}

}  // namespace qb::pipeline
