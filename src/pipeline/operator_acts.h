#pragma once
// What an operator's act on a project's pipeline clears, and the project's
// effective blind-UI pause:
//
//   auto read = co_await sync_blind_ui_pause(agents, coordinator, project_id);
//   if (read.unreadable) ... refuse: "pause-state-unreadable" (fail closed)
//   if (read.pause) ... refuse: the pause holds new turns

#include <memory>
#include <optional>
#include <string>

#include "core/pipeline/snapshot_record.h"
#include "pipeline/pipeline_services.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::pipeline {

// Not armed, armed with a pause, or unreadable (the snapshot read's error).
struct BlindUiRead {
  std::optional<BlindUiPause> pause;
  std::optional<Error> unreadable;
};

// The first source that answers: the live entry's pause; the durable
// snapshot's (a failed read is unreadable); the app-wide renderer incident
// when the project never acknowledged it or acknowledged an older one
// (reason "renderer-unreachable"). A pure read: it arms and writes nothing.
rt::Task<BlindUiRead> sync_blind_ui_pause(PipelineServices services, std::string project_id);

inline constexpr std::string_view kOperatorArmedLine =
    "operator ARMED this project: the background sweep may now spend on it, and self-healing "
    "runs unattended from here for the rest of the session";

// Sets the project's operator-armed flag (creating its entry); logs once.
void arm_project_for_session(agents::DispatcherMap& live, const std::string& project_id,
                             std::string_view via);

// Takes the provider-limit latch away; whether one was set. Creates no entry.
bool clear_provider_limit_latch(agents::DispatcherMap& live, const std::string& project_id);

// Under the project's transition lock: takes the live pause away, writes the
// durable one away, then acknowledges the current incident (or 0). A failed
// load or write fails with its text: the live pause stays cleared, the
// durable one and the acknowledgement stay as they were.
rt::Task<Result<bool>> clear_blind_ui_pause(PipelineServices services, std::string project_id);

}  // namespace qb::pipeline
