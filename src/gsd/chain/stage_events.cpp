/*
 * Takes the raw event lines of a running stage, keeps them on the chain's record and passes them
 * on as numbered payloads. make_stage_event_tap returns the callback, which decodes a line,
 * updates the record under its lock through keep_event, and only then emits the payload and, if
 * the step asks for it, a chain snapshot. A result event goes last to stage_turn_outcome_of, after
 * its own payload. The record's unacknowledged entry and its current stage carry the same sequence
 * number.
 */
#include "gsd/chain/stage_events.h"

#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "agents/claude_rate_limit.h"
#include "core/events/emit.h"
#include "gsd/chain/registry.h"
#include "gsd/chain/stage_turn_end.h"
#include "gsd/chain/turn_state.h"
#include "log/log.h"
#include "util/json/codec.h"
#include "util/json/write.h"
#include "util/text.h"

namespace qb::gsd {

namespace {

constexpr std::string_view kTarget = "gsd";
constexpr std::size_t kLastErrorChars = 1000;

void optional_text(json::Writer& w, const std::optional<std::string>& text) {
  if (text)
    w.string(*text);
  else
    w.null();
}

// System and error events are left out, so they do not mark the turn as started.
bool starts_turn(const events::AgentEvent& event) {
  return std::holds_alternative<events::SessionStart>(event) ||
         std::holds_alternative<events::AssistantDelta>(event) ||
         std::holds_alternative<events::Reasoning>(event) ||
         std::holds_alternative<events::ToolUseStart>(event) ||
         std::holds_alternative<events::ToolResult>(event) ||
         std::holds_alternative<events::ResultEvent>(event);
}

// Copies what the payload needs out of the record, so that emitting can happen after the lock is
// released. The defaults mean that the event is dropped.
struct TapStep {
  bool emit = false;
  bool changed = false;
  std::uint64_t seq = 0;
  std::string conversation_id;
  std::optional<std::string> session_id;
  std::string agent_id;
};

// Numbers, keeps and applies one event of the current stage. Lock held.
TapStep keep_event(ChainRecord& record, std::string_view stage_id,
                   const events::AgentEvent& event) {
  TapStep step;
  // A late event from a stage that is no longer current is dropped without using a number.
  if (!record.current_stage || record.current_stage->stage_id != stage_id) return step;
  UnackedStage* entry = nullptr;
  // Searches from the back, so the newest entry with this id wins.
  for (auto it = record.unacked_stages.rbegin(); it != record.unacked_stages.rend(); ++it)
    if (it->ref.stage_id == stage_id) {
      entry = &*it;
      break;
    }
  if (!entry || entry->tombstone) return step;

  // Numbers rise by one and do not restart when the window below drops old events: after 41 comes
  // 42, however many are still held.
  entry->ref.last_seq += 1;
  step.seq = entry->ref.last_seq;
  entry->events.push_back(SeqEvent{event, step.seq});
  while (entry->events.size() > STAGE_EVENT_WINDOW) entry->events.pop_front();
  CurrentStage& stage = *record.current_stage;
  stage.last_seq = step.seq;

  if (const auto* system = std::get_if<events::SystemEvent>(&event);
      system && system->subtype == "rate_limit_event") {
    if (auto reached = agents::claude_rate_limit_reset(system->raw)) {
      // With no reset time known, the signal is Reached and usage_resets_at is set to 0, which
      // clears an earlier time.
      record.usage_signal =
          reached->resets_at ? UsageSignal::ReachedWithReset : UsageSignal::Reached;
      record.usage_resets_at = reached->resets_at.value_or(0);
    }
  }
  if (const auto* error = std::get_if<events::ErrorEvent>(&event)) {
    // A blank message leaves the earlier error text in place.
    std::string_view message = trim_white_space(error->message);
    if (!message.empty())
      record.last_error_text = std::string(first_utf8_chars(message, kLastErrorChars));
  }

  // This assigns step.changed, so it has to stay above the code that may only raise it to true.
  step.changed = note_stage_agent_event(record, event);

  if (starts_turn(event)) {
    const bool was_started = stage.turn_started;
    stage.turn_started = true;
    if (!stage.marks.stop_requested) stage.marks.stop_pending = false;
    const auto* running = std::get_if<chain_state::Running>(&record.state);
    // The first turn event while a stop is requested forces a snapshot, even if
    // note_stage_agent_event reported no change.
    if (!was_started && running && running->stop_requested) step.changed = true;
  }

  step.emit = true;
  step.conversation_id = stage.conversation_id;
  step.session_id = stage.session_id;
  step.agent_id = stage.meta.agent_id;
  return step;
}

void stage_event_tap(const std::weak_ptr<ChainRegistry>& weak, const StageTapContext& context,
                     std::atomic<bool>& session_logged, std::string_view line) {
  auto decoded = events::deserialize_agent_event(line);
  if (!decoded) {
    QB_WARN(kTarget, "gsd stage: could not read an agent event",
            {"error", decoded.error().message()});
    return;
  }
  events::AgentEvent& event = *decoded;
  if (const auto* start = std::get_if<events::SessionStart>(&event)) {
    // exchange returns the old value, so one line is logged per tap even if later events repeat
    // the start.
    if (!session_logged.exchange(true))
      QB_INFO(kTarget, fmt::format("gsd stage: CLI session started (project_id={}, stage_id={}, "
                                   "agent_id={}, cli_session_id={})",
                                   context.project_id, context.stage_id, context.agent_id,
                                   start->session_id));
  }
  // Copied now because event is moved into the payload before the result is used.
  std::optional<events::ResultEvent> result;
  if (const auto* r = std::get_if<events::ResultEvent>(&event)) result = *r;

  auto registry = weak.lock();
  if (!registry) return;
  TapStep step = with_chain_record(*registry, context.project_id, [&](ChainRecord& record) {
    return keep_event(record, context.stage_id, event);
  });
  if (step.emit) {
    auto emit = registry->services().emit_stage_event;
    GsdStageEventPayload payload{.project_id = context.project_id,
                                 .stage_id = context.stage_id,
                                 .seq = step.seq,
                                 .conversation_id = step.conversation_id,
                                 .session_id = step.session_id,
                                 .agent_id = step.agent_id,
                                 .kind = "event",
                                 .stage = std::nullopt,
                                 .event = std::move(event)};
    if (emit) emit(std::move(payload));
    if (step.changed) publish_chain_snapshot(*registry, context.project_id);
  }
  // Runs even when keep_event dropped the event.
  if (result) stage_turn_outcome_of(registry, context.project_id, context.stage_id, *result);
}

}  // namespace

// All nine keys are written each time; absent optional values become null.
std::string stage_event_payload_json(const GsdStageEventPayload& payload) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("projectId");
  w.string(payload.project_id);
  w.key("stageId");
  w.string(payload.stage_id);
  w.key("seq");
  w.number(payload.seq);
  w.key("conversationId");
  w.string(payload.conversation_id);
  w.key("sessionId");
  optional_text(w, payload.session_id);
  w.key("agentId");
  w.string(payload.agent_id);
  w.key("kind");
  w.string(payload.kind);
  w.key("stage");
  if (payload.stage)
    json::encode(w, *payload.stage);
  else
    w.null();
  w.key("event");
  if (payload.event)
    events::serialize_agent_event(*payload.event, w);
  else
    w.null();
  w.end_object();
  return out;
}

// A failed emit is logged and not reported to the caller.
void emit_stage_event(GsdStageEventPayload payload) {
  auto sent = events::emit(kStageEventName, stage_event_payload_json(payload));
  if (!sent)
    QB_WARN(kTarget, "gsd stage: could not emit a stage payload",
            {"error", sent.error().message()});
}

std::function<void(std::string_view)> make_stage_event_tap(std::weak_ptr<ChainRegistry> registry,
                                                           StageTapContext context) {
  // Shared, because std::function needs a copyable callable and an atomic cannot be copied; copies
  // of the tap then log the start once between them. The weak pointer does not keep the registry
  // alive.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [registry = std::move(registry), context = std::move(context),
          once](std::string_view line) { stage_event_tap(registry, context, *once, line); };
}

}  // namespace qb::gsd
