#pragma once
// A person in the loop of a role turn: what the studio does with each
// permission request and question of the agent before anyone is asked.
//
// For a permission request of a role turn the broker runs first (the
// read-only boundary, project-scoped grants below the autonomous level, the
// headless smoke denial); what it passes on goes to the level gate (the
// autonomous decision, Night Mode, stored allow_always rules); what the gate
// does not grant is forwarded as a clickable prompt and the role's card
// waits for a person:
//
//   auto outcome = co_await broker_tool_permission(turn, ask);
//   if (outcome.forward && co_await resolve_tool_permission(turn, ask)) {
//     stamp_forwarded_permission(...); co_await mark_card_awaiting_permission(app, project, role);
//   }
//
// A question of Claude Code in an autonomous project is answered by the
// studio when the crew's planner does not own it (answer_ask_user_question).

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "agents/agent_state.h"
#include "agents/autonomous_escape.h"
#include "agents/guard/permission_broker.h"
#include "agents/live_sessions.h"
#include "agents/turn_cancel.h"
#include "core/decision_trace/decision_trace.h"
#include "core/events/agent_event.h"
#include "core/managed_state.h"
#include "util/rt/task.h"

namespace qb::agents::turn {

inline constexpr std::string_view kMcpBoundaryText =
    "Quillbark capability boundary: this role runs read-only and is not authorized to invoke {}. "
    "Do not retry it. Continue using your read-only tools.";
inline constexpr std::string_view kShellBoundaryText =
    "Quillbark capability boundary: this role runs read-only and is not authorized to run a {} "
    "command that changes files. Do not retry it, and do not rewrite the command to make the "
    "same change another way. Continue with commands that only read.";
inline constexpr std::string_view kSmokeDenyText =
    "Quillbark smoke policy: this command requires interactive approval, which a headless smoke "
    "run cannot grant. Do not retry it; proceed using read-only tools only.";

// What the handlers need of the turn.
struct PermissionTurn {
  std::shared_ptr<const ManagedState> app;
  std::shared_ptr<AgentState> agents;
  // Claude's standard input.
  std::shared_ptr<SessionStdin> input;
  std::string session_id;
  std::string agent_id;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  bool read_only = false;
  bool shell_session = false;
  // The root the requests are judged against (the turn's own lane when it
  // has one).
  std::string project_path;
  // The session's own log, where the decision records go; none in some tests.
  std::shared_ptr<decision_trace::SessionLog> trace;
  // A Claude chat's studio tools that the program's own configuration
  // already allows (empty elsewhere).
  std::set<std::string> preapproved_studio_tools;
};

// The request's tier: "acp__tool_kind_*" AlwaysConfirm; the studio's own
// tools AlwaysConfirm when their declared tier is, else Confirm; the other
// tools without a local target Confirm; every other tool Confirm while all
// its targets stay inside the root, else AlwaysConfirm.
CapabilityTier request_permission_tier(std::string_view tool, const boost::json::value& input,
                                       std::string_view root);

// What the broker would do with a request, before anything is delivered.
enum class BrokerAction { refuse, deferred, auto_run, prompt };

struct BrokerJudgement {
  BrokerAction action = BrokerAction::prompt;
  BrokerVerdict verdict;
  // The rule id of the classification ("broker-in-scope" ...), or for a
  // refusal the boundary's rule.
  std::string rule;
  std::string reason;
  CapabilityTier tier = CapabilityTier::Confirm;
  // A refusal's text to the agent.
  std::string refusal_text;
  // Below autonomous: project-scoped, granted on the spot.
  bool auto_run = false;
};

// The pure classification. Claude's Monitor is judged as the shell command
// it runs; a tool the broker does not know is never project-scoped.
BrokerJudgement judge_broker_request(bool read_only, std::string_view level, std::string_view tool,
                                     const boost::json::value& input, std::string_view root,
                                     const std::vector<std::string>& other_roots);

struct BrokerOutcome {
  bool forward = true;
  // Present when a refusal could not be delivered and the turn was cancelled.
  std::optional<std::optional<TeardownMark>> turn_cancel;
};

// Role turns of Claude Code with a project: the broker. Every other session
// passes through untouched (forward, nothing written).
rt::Task<BrokerOutcome> broker_tool_permission(PermissionTurn turn, events::PermissionRequest ask);

// True: forward the request to the person. False: it was answered.
rt::Task<bool> resolve_tool_permission(PermissionTurn turn, events::PermissionRequest ask);

// The studio tools a Claude chat's init line shows its own configuration
// allows: none when the line is not the init line; empty when the studio's
// server is not the user's own entry or a copy of it ("quillbark_*") is
// registered; else the studio's tool names it lists, sorted.
std::optional<std::set<std::string>> preapproved_studio_tools_of(std::string_view line);
// "mcp__quillbark__<tool>" with no further "__", listed in `preapproved`.
bool studio_tool_preapproved(std::string_view tool, const std::set<std::string>& preapproved);

// A shell chat's gate: a pre-approved studio tool is allowed; a risky
// request of an autonomous project under Night Mode is parked (denied with
// the Night Mode text, one night-log row); the other requests of an
// autonomous project are decided by the autonomous decision. True when the
// request was answered.
rt::Task<bool> shell_permission_gate(PermissionTurn turn, events::PermissionRequest ask);

// The Night Mode park of an autonomous project's request: none when Night
// Mode is off, the level is not autonomous, or the request is plain
// development work; otherwise the rule it is parked under.
rt::Task<std::optional<std::string>> night_park_rule(PermissionTurn turn,
                                                     events::PermissionRequest ask);
// Denies a parked request with the Night Mode text and writes its night-log
// row once the deny was delivered. True when delivered.
rt::Task<bool> park_for_night(PermissionTurn turn, events::PermissionRequest ask, std::string rule);

// Whether a Bash command is plain development work at night: no outward or
// credential word, no ".env" file, no parent-folder step, nothing of the
// agent's own ".claude" but its kit and worktree folders.
bool night_plain_development_work(std::string_view command);

// The note a forwarded shell-chat request carries about leaving the
// project: a file tool's path outside it ("file") or that cannot be
// resolved ("unresolved"), or the first outside path a shell command names
// ("command"). None when the request stays inside.
std::optional<events::OutsideNote> outside_project_note(std::string_view tool,
                                                        const boost::json::value& input,
                                                        std::string_view project_path);

// The stamps of a forwarded role-turn request: its session, tier and
// whether the level policy can answer it.
rt::Task<void> stamp_forwarded_permission(PermissionTurn turn, events::PermissionRequest* ask);

// Claude Code, a project turn at the autonomous level, a question the
// crew's planner does not own: answered with each question's first option.
// True when answered (the question then is not forwarded); otherwise `ask`
// gets its autoAnswer stamp for the forward.
rt::Task<bool> answer_ask_user_question(PermissionTurn turn, events::AskUserQuestion* ask);

// How a shell chat's GSD stage question is stamped: at the autonomous level
// Auto when every question offers options, else NeedsInput with the header
// of the first that offers none; Refused below it or without a question.
enum class GsdStageStampKind { Auto, NeedsInput, Refused };
struct GsdStageStamp {
  GsdStageStampKind kind = GsdStageStampKind::Refused;
  std::string header;
  friend bool operator==(const GsdStageStamp&, const GsdStageStamp&) = default;
};
GsdStageStamp gsd_stage_stamp(bool autonomous, const events::AskUserQuestion& ask);

// The answer document for a question: each question's first option.
boost::json::value first_option_answers(const events::AskUserQuestion& ask);

// A person's allow_always answer, kept as the project's stored rule for the
// tool (for "Bash", the command's first word); the level gate grants later
// requests by it below AlwaysConfirm. A rule already there is kept once.
// Fails soft: a write that fails is logged.
rt::Task<void> store_allow_always_rule(std::shared_ptr<const ManagedState> app,
                                       std::string project_id, std::string tool,
                                       boost::json::value input);

// The role's card in progress waits for a person ("doing" to "awaiting"),
// and comes back ("doing") when the gate clears. Neither ever completes a
// card; both fail soft.
rt::Task<void> mark_card_awaiting_permission(std::shared_ptr<const ManagedState> app,
                                             std::string project_id, std::string role_id);
rt::Task<void> clear_card_awaiting_permission(std::shared_ptr<const ManagedState> app,
                                              std::string project_id, std::string role_id,
                                              std::string reason);

struct TurnSpawn;

// The turn's values the handlers read.
PermissionTurn permission_turn(const TurnSpawn& spawn);

enum class PermissionSettled { Forward, Answered, TurnCancelled };

// One permission request of the turn, whole: a shell chat's gate, or the
// broker, the level gate and, when forwarded, the stamps and the card's
// mark. `ask` is stamped for the forward.
rt::Task<PermissionSettled> settle_permission_request(PermissionTurn turn,
                                                      events::PermissionRequest* ask);

// The same for the turn's own session; `preapproved` is the chat's settled
// set of pre-approved studio tools (none: not settled).
rt::Task<PermissionSettled> settle_turn_permission(
    const TurnSpawn* spawn, const std::optional<std::set<std::string>>* preapproved,
    events::PermissionRequest* ask);
// One question of the turn: true when the studio answered it; otherwise it
// is stamped and the role's card waits for a person. A chat's GSD stage
// question is stamped first; a NeedsInput stamp stops the stage's chain on
// the question, an Auto stamp forwards it as GsdStageAuto.
rt::Task<bool> settle_turn_question(const TurnSpawn* spawn, events::AskUserQuestion* ask);

}  // namespace qb::agents::turn
