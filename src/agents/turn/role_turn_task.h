#pragma once
// The task that follows one launched agent session, role turns and shell
// chats alike, from its first line to its end: set-up, the reader loop (each
// line parsed, handled and forwarded; silence reported, stalled gates logged,
// one wrap-up nudge), the end of the stream with the session's teardown, and
// for a role turn of a project the teardown phases after it. Nobody awaits
// the task; its only outputs are its side effects.
//
//   rt::spawn_detached("role turn", role_turn_task(std::move(spawn)));
//
// The teardown phases after the end of the stream (verdicts, the own card,
// the commit, the loops, the settle and the next hop) are seams here: each
// runs in its place once it is filled in.

#include <boost/json/value.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agent_state.h"
#include "agents/claude_stdin.h"
#include "agents/landing/commit_seam.h"
#include "agents/launch.h"
#include "agents/live_sessions.h"
#include "agents/session_launch.h"
#include "agents/turn/teardown_state.h"
#include "agents/turn/turn_input.h"
#include "core/decision_trace/decision_trace.h"
#include "core/events/agent_event.h"
#include "core/managed_state.h"
#include "util/rt/task.h"

namespace qb::agents::turn {

inline constexpr std::chrono::seconds kSilenceTick{5};
inline constexpr std::chrono::seconds kLingerTick{1};
inline constexpr std::chrono::seconds kGateStallAfter{120};
inline constexpr std::chrono::seconds kWrapUpAfter{600};
inline constexpr std::chrono::seconds kSubagentLinger{120};
inline constexpr std::size_t kTurnTextChars = 64000;
inline constexpr std::size_t kTurnTailChars = 512;
inline constexpr std::size_t kRecentEvents = 20;

inline constexpr std::string_view kWrapUpNudgeText =
    "[Quillbark] This turn has been running for over 10 minutes. Please wrap up now: summarize "
    "what you have actually completed, state anything that is still blocking you, and end your "
    "turn. Do not start new work. If you are stuck on environment setup or tooling, say so "
    "plainly and stop rather than continuing to diagnose.";
inline constexpr std::string_view kNoOutputWithTail =
    "The agent subprocess exited without producing any output. Last error output: ";
inline constexpr std::string_view kNoOutputNoTail =
    "The agent subprocess exited without producing any output. The turn failed before it could "
    "start (no stdout, no stderr).";

// The chain-driven GSD stage a session runs.
struct TurnStage {
  std::string project_id;
  std::string stage_id;
};

// What session start moves into the task.
struct TurnSpawn {
  std::shared_ptr<const ManagedState> app;
  std::shared_ptr<LiveSessions> sessions;
  // Where the turn's prompts are registered; none in some tests.
  std::shared_ptr<AgentState> agents;
  std::shared_ptr<LiveSession> entry;
  std::string session_id;
  std::string agent_id;
  std::string project_path;
  // The project of a role turn (absent for a chat).
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> bound_card_id;
  // The card key the program's session id is recorded under (admission
  // resumes by it); the bound card id when none was given.
  std::optional<std::string> started_card_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> resume_id;
  bool shell_session = false;
  bool read_only = false;
  std::optional<TurnStage> gsd_stage;
  // The seat and the pipeline run of a role turn admission started.
  std::optional<std::string> seat_key;
  std::optional<std::string> run_id;
  // Claude's stream-json input: the handshake (when owed) and the first
  // message go in before the first line is read.
  bool stdin_protocol = false;
  bool needs_initialize = false;
  std::optional<std::string> stdin_prompt;
  std::vector<ClaudeImageBlock> stdin_images;
  // Lines of an event pipe carry the events themselves.
  bool event_lines = false;
  LineTranslator translate;
  std::unique_ptr<TurnInput> input;
  // The last standard-error output, kept by the error reader, and set once
  // that reader has stopped (none: nobody reads the error output).
  std::shared_ptr<SharedText> error_tail;
  std::shared_ptr<rt::AsyncEvent> error_done;
  // Codex: the turn's own home, released at the session's end.
  std::optional<CodexTurnHome> codex_home;
  CodexHomeOptions codex_home_options;
  // The session's own log: every line read goes in, credentials redacted.
  std::shared_ptr<decision_trace::SessionLog> transcript;
  // The credentials the launch set in the program's environment: masked in
  // the transcript as given, whatever their shape.
  std::vector<std::string> secrets;
  // Claude Code's version, from its init line.
  std::shared_ptr<SharedText> agent_version = std::make_shared<SharedText>();
};

struct GateRecord {
  std::string tool_use_id;
  std::string tool;
  TurnClock::time_point opened;
  bool liveness_reported = false;
};

enum class TurnEnd { Result, StreamEnded, Cancelled, InputFailed, Lingered };

// What the task keeps across its waits.
struct TurnState {
  TurnClock::time_point turn_start{};
  // The last model refusal the program reported: (category, explanation).
  std::optional<std::pair<std::string, std::string>> refusal_info;
  TurnClock::time_point last_output_at{};
  std::string turn_text;
  std::string turn_tail;
  std::deque<events::AgentEvent> recent_events;
  std::vector<std::string> edited_files;
  std::vector<GateRecord> pending_gates;
  std::uint64_t events_seen = 0;
  bool wrapup_nudged = false;
  bool nudge_delivered = false;
  bool lingering = false;
  bool lingering_announced = false;
  bool result_seen = false;
  bool result_flagged = false;
  bool error_reported = false;
  bool lossy_warned = false;
  bool provider_error_discarded = false;
  // The program flagged a message of this turn as its API error.
  bool api_error_seen = false;
  bool model_rejected_seen = false;
  std::optional<std::string> last_error_text;
  std::optional<events::ResultSubtype> turn_result;
  std::optional<std::uint64_t> turn_context_tokens;
  std::optional<std::string> last_model_reported;
  std::optional<std::string> own_card_id;
  std::optional<std::string> recorded_cli_session_id;
  std::set<std::string> seen_decisions;
  // The early decision flushes this turn handed over, each set when done.
  std::vector<std::shared_ptr<rt::AsyncEvent>> early_flushes;
  // Card markers the stream already gave, and what the live flips did.
  std::vector<std::pair<std::string, std::string>> seen_card_markers;
  std::set<std::string, std::less<>> live_done_cards;
  std::set<std::string, std::less<>> live_moved_cards;
  std::set<std::string, std::less<>> dropped_doing_cards;
  std::vector<std::string> deferred_done_cards;
  // The sub-agents this turn entered into the project's watch.
  std::set<std::string, std::less<>> watched_subagents;
  // A Claude chat's studio tools its own configuration allows, settled by
  // the program's init line.
  std::optional<std::set<std::string>> preapproved_studio_tools;
  TurnEnd end = TurnEnd::InputFailed;
  bool cancelled = false;
  // The checkout's status when the turn began; the turn-end commit keeps
  // apart from it what the turn wrote. None: no commit for this turn.
  std::optional<landing::SeamBaseline> seam_baseline;
  // The project's handoff rules fitted to the seated crew, and the
  // configuration generation they were built for.
  std::optional<std::string> effective_rules;
  std::uint64_t effective_rules_generation = 0;
  // What the teardown phases hand on to one another.
  TeardownState teardown;
};

// What a teardown phase sees.
struct TurnContext {
  const TurnSpawn& spawn;
  TurnState& state;
};

// One teardown phase after the end of the stream; empty until filled.
using TurnPhaseStep = std::function<rt::Task<void>(TurnContext&)>;
struct TurnPhase {
  std::string_view name;
  TurnPhaseStep step;
};
inline constexpr std::size_t kTeardownPhaseCount = 12;
// In their order: verdict reading, decision ledger, own-card teardown,
// refusal recovery and completion fallbacks, turn-end commit, request loop,
// Lead plan and needs-user park, verdict loops, drain and guards, refusal
// dispatch, settle boundary, settle.
std::array<TurnPhase, kTeardownPhaseCount> teardown_phases();

// The text accumulation of one event: the chunk (on a line of its own when
// it starts a marker glued to the line before) or the plan items, both texts
// kept to their last characters. True when a glued marker was repaired.
// A "model_refusal_no_fallback" line's (category, explanation), when it
// gives both as texts.
std::optional<std::pair<std::string, std::string>> model_refusal(const boost::json::value& data);

bool accumulate_turn_text(TurnState& state, const events::AgentEvent& event);

// Whether a failed tool's output says a read-only session refused a write.
bool reads_as_blocked_write(std::string_view output);

// "$.\"<agent>::<role>\"": the JSON path of a role's entry in
// conversations.cli_session_ids, its label quoted so that no role id can
// reach another path.
std::string cli_session_json_path(std::string_view agent, std::string_view role);

rt::Task<void> role_turn_task(TurnSpawn spawn);

}  // namespace qb::agents::turn
