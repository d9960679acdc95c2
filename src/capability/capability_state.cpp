/*
 * Hands out one bearer per session key and takes it back when that session's processes are gone.
 * Minting and revoking both go through the `bearers` table under its lock. Registration publishes
 * one state object under two types, then adds an observer, which carries the end of a session's
 * processes to the revoke.
 */
#include "capability/capability_state.h"

#include "agents/session_observer.h"
#include "log/log.h"
#include "util/uuid.h"

namespace qb::capability {

namespace {
constexpr std::string_view kTarget = "quillbark_lib::capability";
std::atomic<std::uint64_t> g_use_counter{0};
}  // namespace

std::uint64_t next_use_stamp() {
  // fetch_add returns the old value, so the first stamp is 1, above the 0 of an unstamped binding.
  // Relaxed order suffices because stamps order no other memory.
  return g_use_counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Only texts of equal length reach the loop, which keeps b[i] in range.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differing bits accumulate: 'a' against 'b' leaves 3, and later equal bytes cannot clear it.
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  // Read through a volatile so the loop cannot be cut short once diff is set.
  volatile unsigned char result = diff;
  return result == 0;
}

std::string CapabilityState::mint_session_bearer(std::string_view session_key,
                                                 std::optional<std::string_view> project_id) {
  // Carries the conflicting id out of the lock, so the warning is logged after `bearers` is
  // released.
  std::optional<std::string> kept_other;
  std::string bearer = bearers.with([&](BearerTable& table) {
    auto it = table.find(session_key);
    if (it == table.end()) {
      BearerBinding fresh;
      fresh.bearer = new_uuid_v4();
      fresh.last_used = next_use_stamp();
      it = table.emplace(std::string(session_key), std::move(fresh)).first;
    }
    BearerBinding& binding = it->second;
    if (project_id) {
      // A binding minted without a project takes the first one offered later. Minting with none,
      // then A, then B returns the same bearer each time and leaves A bound.
      if (!binding.project_id) {
        binding.project_id = std::string(*project_id);
      } else if (*binding.project_id != *project_id) {
        kept_other = *binding.project_id;
      }
    }
    return binding.bearer;
  });
  if (kept_other)
    QB_WARN(kTarget,
            "capability bearer re-mint supplied a DIFFERENT project id — keeping the first (a live "
            "session does not change projects; adopting the new value would move a permission "
            "decision onto the wrong project's level)",
            {"session_id", session_key}, {"bound_project_id", *kept_other},
            {"incoming_project_id", *project_id});
  return bearer;
}

void CapabilityState::revoke_session_bearer(std::string_view session_key) {
  bearers.with([&](BearerTable& table) {
    if (auto it = table.find(session_key); it != table.end()) table.erase(it);
  });
}

namespace {

class BearerRevoker final : public agents::SessionObserver {
 public:
  explicit BearerRevoker(std::weak_ptr<CapabilityState> state) : state_(std::move(state)) {}
  void on_processes_gone(std::string_view session_id) override {
    // The weak pointer keeps the observer from prolonging the state's life; once the state is
    // gone, the event does nothing.
    if (auto state = state_.lock()) state->revoke_session_bearer(session_id);
  }

 private:
  std::weak_ptr<CapabilityState> state_;
};

}  // namespace

bool register_capability_state(ManagedState& managed, std::shared_ptr<CapabilityState> state) {
  if (!state || managed.get<CapabilityState>() || managed.get<agents::ToolBridgeAccess>())
    return false;
  // Looked up before the first put, so missing observers leave `managed` untouched.
  auto observers = agents::session_observers_of(managed);
  if (!observers || !managed.put(state) ||
      !managed.put(std::static_pointer_cast<agents::ToolBridgeAccess>(state)))
    return false;
  observers->add(std::make_shared<BearerRevoker>(state));
  return true;
}

}  // namespace qb::capability
