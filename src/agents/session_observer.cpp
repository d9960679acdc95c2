/*
 * Lets other parts of the program follow and influence agent sessions through a shared list of
 * observers. The base class supplies neutral defaults, so an observer overrides only what concerns
 * it. The list passes each notice on in the order of registration and merges the answers where a
 * question is asked. Before a text goes out, observers may refuse it or return a hold, and the
 * collected holds are told once delivery has happened.
 */
#include "agents/session_observer.h"

#include <utility>

namespace qb::agents {

// The default agrees without a hold: a null pointer is a success here, and DeliveryHolds::add
// drops it.
rt::Task<std::expected<std::unique_ptr<DeliveryHold>, std::string>>
SessionObserver::before_delivery(std::shared_ptr<const ManagedState>, OutgoingText) {
  co_return std::unique_ptr<DeliveryHold>();
}
void SessionObserver::on_event(std::string_view, const events::AgentEvent&) {}
void SessionObserver::on_processes_gone(std::string_view) {}
bool SessionObserver::keeps_session(std::string_view) {
  return false;
}
bool SessionObserver::drives_session(std::string_view) {
  return false;
}
void SessionObserver::on_end(std::string_view, bool) {}
void SessionObserver::on_stage_end(const StageEnd&) {}
bool SessionObserver::on_stage_needs_input(const StageQuestion&) { return false; }
void SessionObserver::on_stop_asked(std::string_view) {}

void DeliveryHolds::add(std::unique_ptr<DeliveryHold> hold) {
  if (hold) holds_.push_back(std::move(hold));
}

// Clearing the list afterwards means that a second call reaches no hold twice.
void DeliveryHolds::delivered(const std::function<bool()>& session_runs) {
  for (auto& hold : holds_) hold->delivered(session_runs);
  holds_.clear();
}

void SessionObservers::add(std::shared_ptr<SessionObserver> observer) {
  if (observer) observers_.push_back(std::move(observer));
}

rt::Task<std::expected<DeliveryHolds, std::string>> SessionObservers::before_delivery(
    std::shared_ptr<const ManagedState> app, OutgoingText text) const {
  // Copied first: no member is touched across a suspension.
  auto observers = observers_;
  // The first refusal ends the round: later observers are not asked, and holds gathered so far are
  // destroyed without their delivered() being called.
  DeliveryHolds holds;
  for (const auto& observer : observers) {
    auto held = co_await observer->before_delivery(app, text);
    if (!held) co_return std::unexpected(std::move(held).error());
    holds.add(std::move(*held));
  }
  co_return holds;
}

void SessionObservers::event(std::string_view session_id, const events::AgentEvent& event) const {
  // Runs over the live list, so an observer must not register another from inside this call;
  // growing the vector would invalidate the loop. The other plain loops share this rule.
  for (const auto& observer : observers_) observer->on_event(session_id, event);
}

void SessionObservers::processes_gone(std::string_view session_id) const {
  for (const auto& observer : observers_) observer->on_processes_gone(session_id);
}

bool SessionObservers::keeps_session(std::string_view session_id) const {
  // One yes settles it, and the remaining observers are not asked, so an override cannot count on
  // being called.
  for (const auto& observer : observers_)
    if (observer->keeps_session(session_id)) return true;
  return false;
}

bool SessionObservers::drives_session(std::string_view session_id) const {
  for (const auto& observer : observers_)
    if (observer->drives_session(session_id)) return true;
  return false;
}

void SessionObservers::end(std::string_view session_id, bool cancelled) const {
  for (const auto& observer : observers_) observer->on_end(session_id, cancelled);
}

bool SessionObservers::stage_needs_input(const StageQuestion& question) const {
  bool applied = false;
  // The call stands left of the "or" on purpose: each observer is told of the question even after
  // an earlier one has applied it.
  for (const auto& observer : observers_) applied = observer->on_stage_needs_input(question) || applied;
  return applied;
}

void SessionObservers::stage_end(const StageEnd& end) const {
  for (const auto& observer : observers_) observer->on_stage_end(end);
}

void SessionObservers::stop_asked(std::string_view session_id) const {
  for (const auto& observer : observers_) observer->on_stop_asked(session_id);
}

// Finds the shared list or creates it on first use. Null comes back when the state is already
// sealed or does not accept the new object, so callers must check.
std::shared_ptr<SessionObservers> session_observers_of(ManagedState& state) {
  if (auto existing = state.get<SessionObservers>()) return existing;
  if (state.sealed()) return nullptr;
  auto made = std::make_shared<SessionObservers>();
  if (!state.put(made)) return nullptr;
  return made;
}

std::shared_ptr<const SessionObservers> observers_of(
    const std::shared_ptr<const ManagedState>& app) {
  return app ? app->get<SessionObservers>() : nullptr;
}

}  // namespace qb::agents
