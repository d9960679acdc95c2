/*
 * Guards the kit's shared values and reports its progress and refusals. Getters return copies made
 * under the lock, so a caller's value can be out of date once another thread sets a new one.
 */
#include "gsd/kit_state.h"

#include "log/log.h"

namespace qb::gsd {

// Any kind other than kRefusedChainRunning, including one added later, is reported as Busy.
GsdFailureCode failure_code_for_kit_change_refusal(std::uint8_t kind) {
  return kind == kRefusedChainRunning ? GsdFailureCode::ChainRunning : GsdFailureCode::Busy;
}

void send_progress(const cmd::Channel& sink, GsdProgressStep step, bool done) {
  GsdProgress message{step, done ? "done" : "active"};
  // A failed send is not returned to the caller, so a closed channel cannot abort a kit change.
  auto sent = sink.try_send_json(json::to_string(message));
  if (!sent) QB_WARN("gsd", "gsd command: progress not delivered: " + sent.error().message());
}

std::optional<std::string> GsdState::current_project() const {
  std::lock_guard lock(current_project_mutex_);
  return current_project_;
}

void GsdState::set_current_project(std::optional<std::string> project_id) {
  std::lock_guard lock(current_project_mutex_);
  current_project_ = std::move(project_id);
}

std::optional<PendingLicenceChange> GsdState::pending_licence() const {
  std::lock_guard lock(pending_licence_mutex_);
  return pending_licence_;
}

void GsdState::set_pending_licence(std::optional<PendingLicenceChange> change) {
  std::lock_guard lock(pending_licence_mutex_);
  pending_licence_ = std::move(change);
}

}  // namespace qb::gsd
