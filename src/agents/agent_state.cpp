/*
 * Keeps track of permission requests waiting for a decision and of sessions being torn down. A
 * request is parked with its sender, then leaves the map either through the one caller that takes
 * it or through its session's sweep, so a sender is used once at most. Teardown sweeps first and
 * then raises the session's count, which the returned mark lowers again.
 */
#include "agents/agent_state.h"

#include <utility>

#include "log/log.h"

namespace qb::agents {

namespace {
constexpr std::string_view kTarget = "quillbark_lib::commands::agents::agent_state";
}  // namespace

// Parking under an id already present replaces that entry, and the earlier sender is destroyed
// unsent.
void park_acp_permission(AgentState& state, std::string request_id, std::string session_id,
                         AcpDecisionSender decision) {
  std::lock_guard lock(state.parked_mutex);
  state.parked.insert_or_assign(std::move(request_id),
                                ParkedAcpPermission{std::move(session_id), std::move(decision)});
}

// Lookup, move and erase share one lock, so of two callers racing for the same id only one gets
// the sender.
std::optional<AcpDecisionSender> take_parked_acp_responder(AgentState& state,
                                                           std::string_view request_id) {
  std::lock_guard lock(state.parked_mutex);
  auto it = state.parked.find(request_id);
  if (it == state.parked.end()) return std::nullopt;
  AcpDecisionSender sender = std::move(it->second.decision);
  state.parked.erase(it);
  return sender;
}

std::vector<std::string> sweep_parked_acp_permissions(AgentState& state,
                                                      std::string_view session_id) {
  // Senders are collected under the lock and used after it, so whatever a decision wakes can take
  // parked_mutex itself.
  std::vector<std::pair<std::string, AcpDecisionSender>> removed;
  {
    std::lock_guard lock(state.parked_mutex);
    for (auto it = state.parked.begin(); it != state.parked.end();) {
      if (it->second.session_id == session_id) {
        removed.emplace_back(it->first, std::move(it->second.decision));
        it = state.parked.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<std::string> ids;
  for (auto& [id, sender] : removed) {
    std::move(sender).send(static_cast<std::uint8_t>(AcpDecision::Release));
    ids.push_back(std::move(id));
  }
  return ids;
}

TeardownMark release_parked_acp_permissions(AgentState& state, std::string_view session_id) {
  const auto released = sweep_parked_acp_permissions(state, session_id);
  if (!released.empty())
    QB_INFO(kTarget,
            "entering teardown released ACP permission(s) still parked; the peer is unblocked "
            "rather than left waiting on a sender that will never fire",
            {"session_id", session_id}, {"released", released.size()});
  {
    std::lock_guard lock(state.teardowns->mutex);
    // Counts rather than flags, as teardowns of one session may overlap: with two marks the count
    // is 2, and the entry goes when the second is dropped.
    auto it = state.teardowns->by_session.find(session_id);
    if (it == state.teardowns->by_session.end())
      state.teardowns->by_session.emplace(std::string(session_id), 1);
    else
      ++it->second;
  }
  return TeardownMark(std::string(session_id), state.teardowns);
}

TeardownMark& TeardownMark::operator=(TeardownMark&& other) noexcept {
  if (this != &other) {
    // Gives back the mark's own count before taking over the other's; the self-check keeps a
    // self-assignment from losing it.
    release();
    session_id_ = std::move(other.session_id_);
    counts_ = std::move(other.counts_);
  }
  return *this;
}

void TeardownMark::release() noexcept {
  // A moved-from mark holds no counts, so each count is lowered just once.
  if (!counts_) return;
  // Declared before the lock so that it is destroyed after it: the mutex stays alive until
  // unlocked, even if this was the last owner.
  std::shared_ptr<TeardownCounts> counts = std::move(counts_);
  std::lock_guard lock(counts->mutex);
  auto it = counts->by_session.find(session_id_);
  if (it != counts->by_session.end() && --it->second == 0) counts->by_session.erase(it);
}

}  // namespace qb::agents
