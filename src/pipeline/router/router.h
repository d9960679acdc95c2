#pragma once
// The message router: every message the user types to a project, and every
// queued message the front end re-sends, goes through one state and an
// ordered list of steps. Each step ends the call with its result or hands
// the message on; later lanes add steps or lane work without touching the
// frame. A lane whose work is not registered answers in plain words that the
// request is not available yet, with nothing started.
//
//   RouterEnv env = router_env(app_state, agents);
//   auto done = co_await route_user_message(env, std::move(args), default_route_steps());

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agent_state.h"
#include "core/command/args.h"
#include "core/command/image_attachments.h"
#include "core/engine/engine_gate.h"
#include "core/managed_state.h"
#include "core/role_id/role_id.h"
#include "db/pool_registry.h"
#include "pipeline/pipeline_services.h"
#include "pipeline/router/lanes.h"
#include "pipeline/user_input_queue.h"
#include "util/error.h"
#include "util/rt/task.h"

namespace qb::pipeline {

inline constexpr std::string_view kConcurrencyGatePrefix = "quillbark:concurrency-gate:";
inline constexpr std::string_view kInterjectionRunning = "quillbark:interjection-already-running";
inline constexpr std::string_view kQueueDrainRacedPrefix = "quillbark:queue-drain-raced:";
inline constexpr std::string_view kForcedLaneMidRunPrefix = "forced-lane-mid-run:";

// The command's arguments, absent and null alike.
struct SendByProjectArgs {
  std::string project_id;
  std::string message;
  std::optional<std::string> target_role;
  std::vector<ImageAttachmentPayload> images;
  bool suppress_continuation = false;
  bool stop_others = false;
  std::optional<std::string> forced_lane;
  std::optional<std::string> lane_floor;
  bool brief_confirmed = false;
  bool bounced = false;
  std::optional<std::string> bounce_reason;
  std::optional<std::string> bounce_from;
  std::optional<std::string> drain_item_id;
};

// What one call carries from step to step.
struct RouteState {
  SendByProjectArgs args;
  // Taken by the first step, held to the end, passed down to whatever starts
  // or delivers; never taken a second time.
  agents::EngineTicket ticket;
  bool forwarded_drain = false;
  std::optional<RoleId> target;
  std::vector<std::pair<std::string, std::string>> image_pairs;
  std::optional<std::string> bounce_reason;
  std::vector<RoleId> role_order;
  // The text the lanes work on (markers taken off).
  std::string message;
  bool fold = false;
  bool live_run = false;
  std::string board_text;
  LaneSignals signals;
  std::optional<Lane> lane;
  bool prompt_bound = false;
  unsigned size_tier = 0;
  bool no_downstream = false;
};

struct RouterEnv;
enum class StepResult { Next, Done };
// The env and the state outlive every step: the router's own frame holds them.
using RouteStepFn = std::function<rt::Task<Result<StepResult>>(const RouterEnv*, RouteState*)>;
struct RouteStep {
  std::string_view name;
  RouteStepFn run;
};

struct ClassifyRequest {
  std::string project_id;
  std::string message;
  std::string board_text;
  bool greenfield = false;
  std::vector<RoleId> role_order;
};
using Classifier = std::function<rt::Task<ClassifierResult>(ClassifyRequest)>;
// Until the classifier turn is built: every seat is not capable.
Classifier not_capable_classifier();

struct RouterEnv {
  std::shared_ptr<const ManagedState> app;
  std::shared_ptr<agents::AgentState> agents;
  std::shared_ptr<agents::EngineGate> gate;
  PipelineServices services;
  std::shared_ptr<UserInputQueues> queues;
  // May be null: the database steps then skip or fail as each says.
  std::shared_ptr<const db::PoolRegistry> registry;
  Classifier classify = not_capable_classifier();
  // The work of each lane; a lane without an entry is not available yet.
  std::map<Lane, RouteStepFn> lane_work;
  // The hand-off of a fold into the card in flight during a live run.
  RouteStepFn fold_handoff;
  // How long a queue admission waits for the queue's pool at start-up.
  std::chrono::milliseconds queue_pool_wait{std::chrono::seconds(30)};
};

// The env of the application's managed state, or "no pipeline state registered".
Result<RouterEnv> router_env(std::shared_ptr<const ManagedState> app,
                             std::shared_ptr<agents::AgentState> agents);

// Entry, operator acts, argument checks, single-agent branch, the belt,
// images and role order, markers, the live-run gate, lane choice, the
// announcement and size tier, the lane's work.
std::vector<RouteStep> default_route_steps();

rt::Task<Result<void>> route_user_message(RouterEnv env, SendByProjectArgs args,
                                          std::vector<RouteStep> steps);

// The sentence of a lane whose work is not built yet.
std::string lane_not_available_text(Lane lane);

// The role order of the stored text: seat keys cut at ':', the Coder alone
// for "[]", "{}", an unreadable or a non-list text.
std::vector<RoleId> role_order_from_json(const std::string& project_id,
                                         const Result<std::optional<std::string>>& text);

// {value} of the refusals: double-quoted, quotes, backslashes and controls escaped.
std::string quoted_value(std::string_view value);

// A card title cut to at most 80 bytes at a character boundary, "…" added.
std::string fold_label(std::string_view board_text, std::string_view card_id);

struct WedgeCard {
  std::string card_id;
  RoleId role = RoleId::coder();
};
struct BoardWedge {
  std::string board_text;
  std::optional<WedgeCard> wedge;
  std::optional<std::pair<std::string, std::string>> active_phase;
};
// The card the run is at on this board: none when a card is ready; else the
// first card in "doing" (its role, the Coder by default); else the first in
// "review", at the Reviewer when the crew has one, else the Coder.
BoardWedge board_wedge_of(std::string board_text, const std::vector<RoleId>& role_order);
rt::Task<BoardWedge> read_board_wedge(std::shared_ptr<const db::PoolRegistry> registry,
                                      std::string project_id, std::vector<RoleId> role_order);

// A running turn recorded, or a handoff queued past the queue mark.
bool mid_run_active(const agents::ActivePipeline& entry);

// The command.
rt::Task<Result<void>> agent_send_message_by_project(
    cmd::State<agents::AgentState> agents, cmd::AppHandle app, std::string project_id,
    std::string message, std::optional<std::string> target_role,
    std::optional<std::vector<ImageAttachmentPayload>> images,
    std::optional<bool> suppress_continuation, std::optional<bool> stop_others,
    std::optional<std::string> forced_lane, std::optional<std::string> lane_floor,
    std::optional<bool> brief_confirmed, std::optional<bool> bounced,
    std::optional<std::string> bounce_reason, std::optional<std::string> bounce_from,
    std::optional<std::string> drain_item_id);

}  // namespace qb::pipeline
