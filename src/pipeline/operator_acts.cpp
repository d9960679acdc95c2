/*
 * Reads and clears the states that hold a project's pipeline back, and arms it for the session. A
 * blind-UI pause can come from the live entry, the durable snapshot or the renderer incident, so
 * reading tries them in that order and clearing has to deal with all three. The simpler acts
 * change only the live entry, in one callback each.
 */
#include "pipeline/operator_acts.h"

#include "log/log.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

namespace {
constexpr std::string_view kTarget = "quillbark_lib::commands::agents::operator_acts";
}

rt::Task<BlindUiRead> sync_blind_ui_pause(PipelineServices services, std::string project_id) {
  // Two optionals are nested: the outer is empty without a live entry, the inner without a pause.
  auto live = services.live->with_existing(
      project_id, [](agents::ActivePipeline& e) { return e.blind_ui_pause; });
  if (live && *live) co_return BlindUiRead{**live, std::nullopt};
  auto durable = co_await load_pipeline_snapshot_if_seeded(services.coordinator, project_id);
  if (!durable) co_return BlindUiRead{std::nullopt, std::move(durable).error()};
  if (*durable && (*durable)->blind_ui_pause)
    co_return BlindUiRead{(*durable)->blind_ui_pause, std::nullopt};
  auto incident = services.renderer->current();
  if (!incident) co_return BlindUiRead{};
  auto acknowledged = services.renderer->acknowledged(project_id);
  // Sequence numbers decide: with incident 5, an acknowledgement of 5 lifts the pause and one of 4
  // does not. A later incident 6 pauses the project again.
  if (acknowledged && *acknowledged >= incident->sequence) co_return BlindUiRead{};
  co_return BlindUiRead{
      BlindUiPause{std::string(kRendererUnreachable), incident->tier, incident->paused_at},
      std::nullopt};
}

void arm_project_for_session(agents::DispatcherMap& live, const std::string& project_id,
                             std::string_view via) {
  const bool armed_now = live.with_entry(project_id, [](agents::ActivePipeline& e) {
    if (e.operator_armed) return false;
    e.operator_armed = true;
    return true;
  });
  if (armed_now) QB_INFO(kTarget, kOperatorArmedLine, {"project_id", project_id}, {"via", via});
}

bool clear_provider_limit_latch(agents::DispatcherMap& live, const std::string& project_id) {
  auto had = live.with_existing(project_id, [](agents::ActivePipeline& e) {
    const bool was = e.provider_limit_latch.has_value();
    e.provider_limit_latch.reset();
    // The reset time belongs to the latch and goes with it; the result reports the latch alone.
    e.provider_limit_resets_at.reset();
    return was;
  });
  return had.value_or(false);
}

rt::Task<Result<bool>> clear_blind_ui_pause(PipelineServices services, std::string project_id) {
  auto coordinator = services.coordinator;
  // Held to the end, so no other holder of this lock can change the snapshot between the load and
  // the rewrite.
  auto guard = co_await snapshot_coordinator_lock(coordinator, project_id);
  auto live = services.live->with_existing(project_id, [](agents::ActivePipeline& e) {
    const bool was = e.blind_ui_pause.has_value();
    e.blind_ui_pause.reset();
    return was;
  });
  bool cleared = live.value_or(false);
  if (coordinator->snapshot_pool.is_set()) {
    auto loaded = co_await load_pipeline_snapshot_if_seeded(coordinator, project_id);
    if (!loaded) co_return std::unexpected(std::move(loaded).error());
    if (*loaded && (*loaded)->blind_ui_pause) {
      // The whole loaded snapshot is written back with just the pause removed, which keeps its
      // other fields.
      PipelineSnapshotV1 rewritten = std::move(**loaded);
      rewritten.blind_ui_pause.reset();
      auto written = co_await persist_pipeline_snapshot(coordinator, project_id, std::move(rewritten));
      if (!written) co_return std::unexpected(std::move(written).error());
      cleared = true;
    }
  }
  // Runs even when no stored pause was found, because a pause derived from the incident ends only
  // by acknowledgement. The result can then be false although the project was paused.
  services.renderer->acknowledge(project_id, services.renderer->current_sequence());
  co_return cleared;
}

}  // namespace qb::pipeline
