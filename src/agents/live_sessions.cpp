/*
 * Keeps the table of live sessions behind three separate mutexes, one each for start pacing, the
 * map and the retired ids, and takes none while another is held. A start claims its slot, sleeps
 * out the spacing and then inserts its entry. A removal takes the entry out under the map lock and
 * wakes waiters after letting it go. The free functions read through for_each and keep only
 * copies, while the gate adapter retires sessions by removing, cancelling and marking them.
 */
#include "agents/live_sessions.h"
#include "util/rt/sleep.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qb::agents {

// Spacing runs from claim to claim, because the stored time is that of the call and not the end of
// its wait. The first call has no previous claim and waits zero; a call 200 ms after the last one
// gets 550 ms, and one 750 ms or more after it gets zero.
std::chrono::steady_clock::duration LiveSessions::claim_start_slot() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(pace_mutex_);
  std::optional<std::chrono::steady_clock::time_point> previous = last_start_;
  last_start_ = now;
  if (!previous) return {};
  const auto elapsed = now - *previous;
  if (elapsed >= kSessionStartSpacing) return {};
  return kSessionStartSpacing - elapsed;
}

void LiveSessions::insert(const std::string& session_id, std::shared_ptr<LiveSession> entry) {
  std::shared_ptr<LiveSession> replaced;
  {
    std::lock_guard lock(map_mutex_);
    auto& slot = live_[session_id];
    replaced = std::move(slot);
    slot = std::move(entry);
  }
  // Released outside the lock: dropping an entry may end its child's group.
  replaced.reset();
  // Waiters are woken even when nothing was replaced, so a wake-up alone does not prove that a
  // session left the map.
  removed_.notify_all();
}

std::shared_ptr<LiveSession> LiveSessions::find(std::string_view session_id) const {
  std::lock_guard lock(map_mutex_);
  auto it = live_.find(session_id);
  return it == live_.end() ? nullptr : it->second;
}

std::shared_ptr<LiveSession> LiveSessions::remove(std::string_view session_id) {
  std::shared_ptr<LiveSession> gone;
  {
    std::lock_guard lock(map_mutex_);
    auto it = live_.find(session_id);
    if (it == live_.end()) return nullptr;
    // Taking the pointer before the erase keeps the record alive past the lock, so nothing of it
    // is destroyed while the map is held.
    gone = std::move(it->second);
    live_.erase(it);
  }
  // The permit goes with the entry, not with the last holder of the record:
  // a start waiting for it and anyone told of the removal see it free.
  gone->permit.release();
  removed_.notify_all();
  return gone;
}

std::vector<std::pair<std::string, std::shared_ptr<LiveSession>>> LiveSessions::remove_if(
    const std::function<bool(const LiveSession&)>& pick) {
  std::vector<std::pair<std::string, std::shared_ptr<LiveSession>>> out;
  {
    std::lock_guard lock(map_mutex_);
    for (auto it = live_.begin(); it != live_.end();) {
      if (it->second && pick(*it->second)) {
        out.emplace_back(it->first, std::move(it->second));
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!out.empty()) removed_.notify_all();
  return out;
}

void LiveSessions::set_model(std::string_view session_id, std::string model) {
  std::lock_guard lock(map_mutex_);
  if (auto it = live_.find(session_id); it != live_.end()) it->second->model = std::move(model);
}

std::vector<std::string> LiveSessions::ids() const {
  std::lock_guard lock(map_mutex_);
  std::vector<std::string> out;
  out.reserve(live_.size());
  for (const auto& [id, entry] : live_) out.push_back(id);
  return out;
}

void LiveSessions::for_each(
    const std::function<void(const std::string&, const LiveSession&)>& visit) const {
  // The callback runs with the lock held and the mutex is not recursive, so it must not call find,
  // remove, ids or another method that locks the map.
  std::lock_guard lock(map_mutex_);
  for (const auto& [id, entry] : live_)
    if (entry) visit(id, *entry);
}

void LiveSessions::mark_retired(std::string session_id) {
  std::lock_guard lock(retired_mutex_);
  retired_.insert(std::move(session_id));
}

bool LiveSessions::retired(std::string_view session_id) const {
  std::lock_guard lock(retired_mutex_);
  return retired_.contains(session_id);
}

namespace {

GateSession gate_view(const std::string& id, const LiveSession& s) {
  return GateSession{.id = id,
                     .has_role = s.role_id.has_value(),
                     .shell_mark = s.shell,
                     .turn_ended = s.turn_ended.load(),
                     .busy = s.busy->load()};
}

class LiveGateSessions final : public GateSessions {
 public:
  explicit LiveGateSessions(std::shared_ptr<LiveSessions> sessions)
      : sessions_(std::move(sessions)) {}

  rt::Task<std::size_t> count_live_turns() override {
    std::size_t live = 0;
    sessions_->for_each([&](const std::string& id, const LiveSession& s) {
      if (has_live_turn(gate_view(id, s))) ++live;
    });
    co_return live;
  }

  rt::Task<std::vector<std::string>> retire_idle(bool engine_on) override {
    // Choosing and removing happen under one hold of the map lock, so no other caller can take a
    // picked session in between. The predicate is not given the map key, which is why the view is
    // built without an id.
    auto gone = sessions_->remove_if(
        [&](const LiveSession& s) { return retires_on_switch(gate_view({}, s), engine_on); });
    std::vector<std::string> ids;
    for (auto& [id, entry] : gone) {
      // Its turn reader ends the child once the signal fires.
      entry->cancel->set();
      sessions_->mark_retired(id);
      ids.push_back(id);
    }
    co_return ids;
  }

 private:
  std::shared_ptr<LiveSessions> sessions_;
};

}  // namespace

std::shared_ptr<GateSessions> gate_sessions(std::shared_ptr<LiveSessions> sessions) {
  return std::make_shared<LiveGateSessions>(std::move(sessions));
}

rt::Task<void> pace_session_start(std::shared_ptr<LiveSessions> sessions) {
  const auto wait = sessions->claim_start_slot();
  if (wait <= std::chrono::steady_clock::duration::zero()) co_return;
  co_await rt::sleep_for(wait);
}

bool project_turn_running(const LiveSessions& sessions, std::string_view project_id) {
  bool running = false;
  sessions.for_each([&](const std::string&, const LiveSession& s) {
    // A session bound to a card counts until its turn has ended, even while its busy mark is
    // clear; one without a card counts only while busy.
    if (s.project_id && *s.project_id == project_id &&
        (s.busy->load() || (s.bound_card_id && !s.turn_ended.load())))
      running = true;
  });
  return running;
}

std::optional<SessionMatch> find_session_by_folder(const LiveSessions& sessions,
                                                   std::string_view session_id) {
  std::optional<SessionMatch> match;
  sessions.for_each([&](const std::string& key, const LiveSession& entry) {
    // for_each cannot be stopped early, so later entries fall through once a match is set. An
    // entry whose end is complete is passed over even if it is still in the map.
    if (match || key != session_id || (entry.ended && entry.ended->is_set())) return;
    match = SessionMatch{key, entry.project_path, entry.shell};
  });
  return match;
}

bool session_match_key_equals(const std::optional<SessionMatch>& match,
                              std::optional<std::string_view> key) {
  return match && key && match->key == *key;
}

}  // namespace qb::agents
