#pragma once
// What the pipeline's operations reach, registered once as managed state:
// the live pipeline map, the renderer incident record and the snapshot
// coordinator.

#include <memory>

#include "agents/renderer_incident.h"
#include "board/dispatcher_map.h"
#include "core/managed_state.h"
#include "pipeline/snapshot_coordinator.h"
#include "pipeline/writer_reservations.h"
#include "util/error.h"

namespace qb::pipeline {

struct PipelineServices {
  std::shared_ptr<agents::DispatcherMap> live;
  std::shared_ptr<agents::RendererIncidents> renderer;
  std::shared_ptr<PipelineSnapshotCoordinator> coordinator;
  std::shared_ptr<WriterReservations> writers;
};

// A fresh set, each part its own object.
PipelineServices make_pipeline_services();

// Registers the parts as managed state.
void register_pipeline_services(ManagedState& state, const PipelineServices& services);

// The registered parts; "no pipeline state registered" when one is missing.
Result<PipelineServices> pipeline_services(const ManagedState& state);

}  // namespace qb::pipeline
