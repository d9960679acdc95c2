#pragma once
// Starting one agent session for a project: the checks, the permit and the
// spacing between starts, the tool-server wiring, the checkpoint before the
// turn, the session log, the launch of the engine and the hand-off of the
// running session to its turn reader. Four callers share it: the front end's
// start_agent_session, role-turn admission, message delivery and the
// planning-kit stage chain.
//
//   SessionStartEnv env{.app = state, .agent_state = agents};
//   auto started = co_await start_agent_session_inner(env, "claude", opts, true, {}, channel);
//   if (!started) show(started.error().message());        // the refusal, word for word

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/agent_state.h"
#include "agents/stage_request.h"
#include "core/command/args.h"
#include "core/managed_state.h"
#include "util/error.h"
#include "util/json/record.h"
#include "util/rt/task.h"

namespace qb::agents {

// The caller's options. In its array form the first four values must be
// there; the rest may be cut off at the end.
struct SessionOptsPayload {
  std::string project_path{};
  std::optional<std::string> model{};
  std::optional<std::string> initial_prompt{};
  std::optional<std::string> resume_from_cli_session_id{};
  std::optional<std::string> project_id{};
  std::optional<std::vector<std::string>> role_plugin_ids{};
  std::optional<std::string> role_id{};
  std::optional<bool> readonly{};
  std::optional<std::string> permission_level{};
  std::optional<std::string> active_card_identity{};
  std::optional<std::string> active_card_id_for_marker{};
  std::optional<std::string> bound_card_id{};
  bool is_designer_check_turn = false;
  std::optional<std::string> provider_id{};
  std::optional<std::string> custom_base_url{};
  std::optional<bool> custom_base_url_confirmed{};
  std::optional<std::string> roster_project_id{};
  std::optional<std::string> effort{};
  std::optional<bool> plan_only{};
};
QB_JSON_RECORD(
    SessionOptsPayload, field("projectPath", &SessionOptsPayload::project_path),
    field("model", &SessionOptsPayload::model),
    field("initialPrompt", &SessionOptsPayload::initial_prompt),
    field("resumeFromCliSessionId", &SessionOptsPayload::resume_from_cli_session_id),
    field("projectId", &SessionOptsPayload::project_id).or_default(),
    field("rolePluginIds", &SessionOptsPayload::role_plugin_ids).or_default(),
    field("roleId", &SessionOptsPayload::role_id).or_default(),
    field("readonly", &SessionOptsPayload::readonly).or_default(),
    field("permissionLevel", &SessionOptsPayload::permission_level).or_default(),
    field("activeCardIdentity", &SessionOptsPayload::active_card_identity).or_default(),
    field("activeCardIdForMarker", &SessionOptsPayload::active_card_id_for_marker).or_default(),
    field("boundCardId", &SessionOptsPayload::bound_card_id).or_default(),
    field("isDesignerCheckTurn", &SessionOptsPayload::is_designer_check_turn).or_default(),
    field("providerId", &SessionOptsPayload::provider_id).or_default(),
    field("customBaseUrl", &SessionOptsPayload::custom_base_url).or_default(),
    field("customBaseUrlConfirmed", &SessionOptsPayload::custom_base_url_confirmed).or_default(),
    field("rosterProjectId", &SessionOptsPayload::roster_project_id).or_default(),
    field("effort", &SessionOptsPayload::effort).or_default(),
    field("planOnly", &SessionOptsPayload::plan_only).or_default())

struct SessionHandlePayload {
  std::string session_id;
  std::string agent_id;
};
QB_JSON_RECORD(SessionHandlePayload, field("sessionId", &SessionHandlePayload::session_id),
               field("agentId", &SessionHandlePayload::agent_id))

// The options with what only internal callers fill.
struct SessionOpts {
  SessionOptsPayload args{};
  // Role-turn admission and message delivery: the folder the turn's lane
  // identity derives from.
  std::optional<std::string> identity_root{};
  // A lane id chosen by the caller; the session id otherwise.
  std::optional<std::string> lane_id{};
  // The stage chain's stage turn: its project and its prompt.
  std::optional<GsdStageRequest> gsd_stage{};
  // Message delivery's re-spawn: the session keeps its id, and the prompt it
  // starts with is a follow-up, not a first message the front end sends again.
  std::optional<std::string> session_id{};
  bool follow_up = false;
  // Role-turn admission: (media type, base64 data) of the pictures a Claude
  // session's first message carries as image blocks after its text.
  std::vector<std::pair<std::string, std::string>> first_prompt_images{};
  // Role-turn admission: the seat the turn runs on and the pipeline run it
  // belongs to, stamped on the turn's result; the run's spend is tallied.
  std::optional<std::string> seat_key{};
  std::optional<std::string> run_id{};
};

struct SessionStartEnv {
  // The managed state: the engine gate, the pools, the capability state.
  std::shared_ptr<const ManagedState> app;
  // Its live sessions, parked permissions and ACP turns.
  std::shared_ptr<AgentState> agent_state;
};

// Coded engine-off.
inline constexpr std::string_view kEngineOffRoleRefusal =
    "a role-bearing session cannot start while the orchestration engine is off (shell mode)";

// Answers the new session's id and the agent it runs on, or the refusal.
// `fresh_start`: a new conversation (the front end, the stage chain);
// `shell_choice`: message delivery's pick of shell mode, else derived.
rt::Task<Result<SessionHandlePayload>> start_agent_session_inner(
    SessionStartEnv env, std::string agent_id, SessionOpts opts, bool fresh_start,
    std::optional<bool> shell_choice, std::optional<cmd::Channel> on_event);

}  // namespace qb::agents
