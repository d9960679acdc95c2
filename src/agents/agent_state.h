#pragma once
// The agents' shared state, one object for the whole program, registered as
// managed state at start-up. Each registry has its own lock, held for one
// step only; nothing is sent or emitted while a lock is held.
//
//   auto state = app.state->get<AgentState>();
//   park_acp_permission(*state, request_id, session_id, std::move(sender));
//   auto mark = release_parked_acp_permissions(*state, session_id);   // at teardown

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/input/prompt_registry.h"
#include "agents/live_sessions.h"
#include "agents/turn/plan_check.h"
#include "agents/turn/teardown_verdicts.h"
#include "agents/session_pool.h"
#include "agents/status/project_status.h"
#include "agents/status/session_status_feed.h"
#include "util/rt/one_shot.h"

namespace qb::agents {

// The decision that reaches a parked ACP permission request.
enum class AcpDecision : std::uint8_t { AllowOnce = 0, AllowAlways = 1, Deny = 2, Release = 3 };

using AcpDecisionSender = rt::OneShot<std::uint8_t>::Sender;

struct ParkedAcpPermission {
  std::string session_id;
  AcpDecisionSender decision;
};

struct TeardownCounts {
  std::mutex mutex;
  std::map<std::string, std::uint64_t, std::less<>> by_session;
};

// A text-to-text map of the agent state behind its own lock.
struct TextMap {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> entries;
};

// Per (project, role name), card key to the CLI session id that worked on it.
struct LiveCliSessions {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::map<std::string, std::string, std::less<>>>
      by_role;
};

struct RejectedModelLatch {
  std::mutex mutex;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> by_agent;
};

struct LoginStdinRegistry {
  rt::AsyncMutex mutex;
  std::map<std::string, std::shared_ptr<boost::asio::writable_pipe>, std::less<>> pipes;
};

class AgentState {
 public:
  // Request id ("acp-perm-<uuid>") to its session and the only sender of its decision.
  std::mutex parked_mutex;
  std::map<std::string, ParkedAcpPermission, std::less<>> parked;

  // Prompts waiting on the user, hop actions and pending gates.
  PromptRegistry prompts;
  // The projects kept open.
  SessionPool pool;

  std::shared_ptr<TeardownCounts> teardowns = std::make_shared<TeardownCounts>();

  // The latest goal verdict of each project (the run's settle takes it) and
  // the phase verdicts of each project the phase gate has not drained yet.
  std::mutex verdicts_mutex;
  std::map<std::string, turn::GoalReading> latest_goal_verdicts;
  std::map<std::string, std::vector<turn::QueuedPhaseVerdict>> pending_phase_verdicts;
  // The Lead plan check the handoff firing recorded for each project, until
  // the reader's ledger step takes it.
  std::map<std::string, turn::PlanCheckResult> plan_checks;

  // The role-turn task's texts of permission requests, by tool-use id.
  TextMap permission_texts;

  // Each project's tile status, and what the session reader feeds it.
  std::shared_ptr<ProjectStatusBoard> statuses = std::make_shared<ProjectStatusBoard>();
  std::shared_ptr<SessionStatusFeeds> status_feeds = std::make_shared<SessionStatusFeeds>();

  // The CLI sessions each role's turns ran on, by card, for resuming.
  LiveCliSessions live_cli_sessions;
  // The quality tier admission fixed for each project's latest turn.
  TextMap quality_tiers;

  // The started sessions, their start permits and spacing.
  std::shared_ptr<LiveSessions> sessions = std::make_shared<LiveSessions>();

  // Per agent id, the models its account refused; a new sign-in clears the agent's entry.
  std::shared_ptr<RejectedModelLatch> rejected_models = std::make_shared<RejectedModelLatch>();
  // The standard input of each agent's running sign-in program (Claude's only).
  std::shared_ptr<LoginStdinRegistry> login_stdin = std::make_shared<LoginStdinRegistry>();
};

void park_acp_permission(AgentState& state, std::string request_id, std::string session_id,
                         AcpDecisionSender decision);

// Removes the request's entry and hands over its sender, or nothing.
std::optional<AcpDecisionSender> take_parked_acp_responder(AgentState& state,
                                                           std::string_view request_id);

// Removes every entry of the session and sends each the release decision (a
// sender whose receiver is gone is passed over); the removed request ids.
std::vector<std::string> sweep_parked_acp_permissions(AgentState& state,
                                                      std::string_view session_id);

// A session's teardown count, held while its holder's stop work goes on:
// dropping it takes the count down again, and the session's entry leaves the
// counts at 0.
class TeardownMark {
 public:
  TeardownMark(std::string session_id, std::shared_ptr<TeardownCounts> counts)
      : session_id_(std::move(session_id)), counts_(std::move(counts)) {}
  TeardownMark(TeardownMark&& other) noexcept = default;
  TeardownMark& operator=(TeardownMark&& other) noexcept;
  TeardownMark(const TeardownMark&) = delete;
  TeardownMark& operator=(const TeardownMark&) = delete;
  ~TeardownMark() { release(); }

  const std::string& session_id() const noexcept { return session_id_; }

 private:
  void release() noexcept;
  std::string session_id_;
  std::shared_ptr<TeardownCounts> counts_;
};

// At teardown: releases the session's parked ACP permissions (each request is
// then answered "cancelled") and counts the teardown for as long as the
// answered mark is held.
[[nodiscard]] TeardownMark release_parked_acp_permissions(AgentState& state,
                                                          std::string_view session_id);

}  // namespace qb::agents
