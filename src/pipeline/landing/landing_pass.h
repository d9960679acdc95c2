#pragma once
// The ordered landing pass of one project: every finished lane is merged
// into the project's main checkout in dependency order (board order breaks
// ties). A main checkout holding the user's uncommitted work is never
// touched; each lane is first brought up to date with the project tip, tried
// without touching the checkout, then merged for real and verified against
// the folder the project resolves to. Whatever cannot land is stamped on its
// card and left for the next pass; landed lanes are torn down at the end.
//
// The drain's lane stage runs it through lane_integration_flush, which holds
// the project's landing lock:
//
//   auto landed = co_await lane_integration_flush(services, project_id, "drain-spawned-nothing");
//   if (landed > 0) ... continue the pipeline

#include <cstdint>
#include <memory>
#include <string>

#include "pipeline/landing/landing_services.h"
#include "util/rt/task.h"

namespace qb::landing {

inline constexpr std::string_view kResidualCommitPrefix =
    "quillbark: land residual parallel-lane changes for ";

// The number of lanes stamped "merged"; never fails.
rt::Task<std::uint64_t> ordered_integration_pass(std::shared_ptr<LandingServices> services,
                                                 std::string project_id);

// The pass under the project's landing lock, so two passes of one project
// never overlap. `trigger`: "drain-spawned-nothing", "continue-boundary" or
// "advance-boundary".
rt::Task<std::uint64_t> lane_integration_flush(std::shared_ptr<LandingServices> services,
                                               std::string project_id, std::string trigger);

// Frees the serial leases of cards now in review or done.
rt::Task<void> release_settled_serial_lanes(std::shared_ptr<LandingServices> services,
                                            std::string project_id);

}  // namespace qb::landing
