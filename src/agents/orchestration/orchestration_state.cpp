/*
 * Announces a role's orchestration status as a JSON event. Each call takes the next sequence
 * number, logs the event, sends it and returns the number; a failed send is logged and not
 * reported to the caller.
 */
#include "agents/orchestration/orchestration_state.h"

#include <array>
#include <atomic>

#include "core/events/emit.h"
#include "log/log.h"
#include "util/json/write.h"

namespace qb::agents {

namespace {

constexpr std::string_view kTarget = "quillbark::agents::orchestration";

// One counter for all projects, starting again at 1 with each process.
std::atomic<std::uint64_t> next_seq{1};

}  // namespace

std::string_view orchestration_status_text(OrchestrationStatus status) {
  static constexpr std::array<std::string_view, 7> kTexts = {
      "running", "queued", "no-match", "blocked", "done", "failed", "dropped"};
  // Indexed by the enumerator's value without a range check, so the texts must stay in enumerator
  // order and grow with the enum.
  return kTexts[static_cast<std::size_t>(status)];
}

std::string orchestration_state_json(const OrchestrationStateEvent& event) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("projectId");
  w.string(event.project_id);
  w.key("roleId");
  w.string(event.role_id.text());
  w.key("status");
  w.string(orchestration_status_text(event.status));
  // Without a reason the member is left out, not written as null.
  if (event.reason) {
    w.key("reason");
    w.string(*event.reason);
  }
  w.key("seq");
  w.number(event.seq);
  w.end_object();
  return out;
}

std::uint64_t emit_orchestration_state(std::string project_id, RoleId role_id,
                                       OrchestrationStatus status,
                                       std::optional<std::string> reason) {
  // The number is used up before the send, so a failed send leaves a gap. Concurrent calls get
  // distinct numbers but may send them out of order.
  OrchestrationStateEvent event{std::move(project_id), std::move(role_id), status,
                                std::move(reason), next_seq.fetch_add(1)};
  QB_INFO(kTarget, "orchestration-state emit", {"project_id", event.project_id},
          {"role_id", event.role_id.text()}, {"status", orchestration_status_text(status)},
          {"seq", event.seq});
  if (auto sent = events::emit(kOrchestrationStateEvent, orchestration_state_json(event)); !sent)
    QB_WARN(kTarget, "failed to emit orchestration-state", {"error", sent.error().message()});
  return event.seq;
}

}  // namespace qb::agents
