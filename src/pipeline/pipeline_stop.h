#pragma once
// Stop of a project's run: durable first (the live entry reset to an idle,
// stopped state and the snapshot row deleted in one transition), then each
// running turn cancelled with one immediate retry. A cleanup failure never
// undoes the Stop; the reply only reports it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/pipeline_services.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::pipeline {

// The session ids of the turns that were running, in the entry's order
// (empty without a live pipeline), or "Stop snapshot delete failed; live
// pipeline restored: <error>" with everything left as it was.
rt::Task<Result<std::vector<std::string>>> stop_transition(PipelineServices services,
                                                           std::string project_id);

using CancelTurn = std::function<rt::Task<Result<void>>(std::string session_id)>;

// The number of running turns the Stop found, when each was cancelled; else
// the partial-failure text naming every session that failed twice.
rt::Task<Result<std::uint64_t>> stop_pipeline(PipelineServices services, std::string project_id,
                                              CancelTurn cancel);

}  // namespace qb::pipeline
