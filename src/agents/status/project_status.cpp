/*
 * Turns an agent's recent events into the status and body of a project tile, writes them as JSON,
 * and limits how often a running tile is updated. build_tile_body chooses the body, mostly from
 * the newest event. set_project_status then either returns it for sending now or holds it in the
 * project's record on the shared board. The pump wakes about once a second, takes the held bodies
 * that are due and emits them. The functions here read and change the records only under the
 * board's mutex.
 */
#include "agents/status/project_status.h"

#include <array>

#include "core/events/emit.h"
#include "log/log.h"
#include "util/json/write.h"
#include "util/rt/sleep.h"
#include "util/text.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

namespace {

constexpr std::string_view kTarget = "quillbark::agents::project_status";
constexpr std::size_t kTimelineEntries = 4;

// Events that say nothing about whether the agent is working; last_event_shows_activity looks past
// them.
bool is_filler(const events::AgentEvent& e) {
  return std::holds_alternative<events::SystemEvent>(e) ||
         std::holds_alternative<events::StreamEvent>(e) ||
         std::holds_alternative<events::Unknown>(e);
}

std::string_view kind_text(TimelineEntry::Kind kind) {
  static constexpr std::array<std::string_view, 4> kTexts = {"tool", "reason", "thinking", "task"};
  // The enumerator's value is the index, so the texts must stay in the order of
  // TimelineEntry::Kind.
  return kTexts[static_cast<std::size_t>(kind)];
}

// Writes an object with the status and a nested body whose keys depend on the body type held.
void write_body(json::Writer& w, const TileBodyData& data) {
  w.begin_object();
  w.key("toStatus");
  w.string(project_status_text(data.status()));
  w.key("body");
  w.begin_object();
  std::visit(
      [&w](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, AwaitingBody>) {
          w.key("question");
          w.begin_object();
          w.key("text");
          w.string(b.question.text);
          w.key("options");
          w.begin_array();
          for (const auto& o : b.question.options) w.string(o);
          w.end_array();
          w.end_object();
        } else if constexpr (std::is_same_v<B, RunningBody>) {
          w.key("timeline");
          w.begin_array();
          for (const auto& e : b.timeline) {
            w.begin_object();
            w.key("kind");
            w.string(kind_text(e.kind));
            // A task entry is sent as a card id and a status and has no text; the other kinds have
            // only a text.
            if (e.kind == TimelineEntry::Kind::Task) {
              w.key("cardId");
              w.string(e.card_id);
              w.key("status");
              w.string(e.status);
            } else {
              w.key("text");
              w.string(e.text);
            }
            w.end_object();
          }
          w.end_array();
        } else if constexpr (std::is_same_v<B, IdleBody>) {
          w.key("suggestions");
          w.begin_array();
          for (const auto& s : b.suggestions) w.string(s);
          w.end_array();
        } else if constexpr (std::is_same_v<B, DoneBody>) {
          w.key("summary");
          w.string(b.summary);
          w.key("next_cta");
          w.string(b.next_cta);
        } else {
          // This branch takes every body type not named above, so a new type needs a branch of its
          // own or it is written as a reason.
          w.key("reason");
          w.string(b.reason);
        }
      },
      data.body);
  w.end_object();
  w.end_object();
}

// A raw entry of the timeline: a tool call, or a run of message or reasoning text.
struct RawEntry {
  enum class Kind { Tool, Message, Reasoning } kind;
  std::string text;
};

// Joins neighbouring pieces of the same kind into one entry, so a task marker split between two
// deltas can be found whole. The caller clears current to end a run, and the next piece then
// starts a new entry.
void append_timeline_text(std::vector<RawEntry>& raw, bool& current, RawEntry::Kind kind,
                          std::string_view text) {
  if (current && !raw.empty() && raw.back().kind == kind) {
    auto& last = raw.back().text;
    if (is_marker_continuation(last, text)) last += '\n';
    last += text;
    return;
  }
  raw.push_back({kind, std::string(text)});
  current = true;
}

// Every marker after the first on a line is moved to a line of its own.
std::string markers_on_own_lines(std::string_view text) {
  // Only ASCII letters are changed, byte for byte, so an index into the copy is valid in the
  // original text as well.
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string out;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') line_start = i + 1;
    // A marker moves only if another stands before it on the same line. With M as the marker, "a M
    // b M c" breaks before the second M. That position becomes the new line start, so a third M is
    // measured against the second.
    if (i > line_start && lower.compare(i, kTaskMarker.size(), kTaskMarker) == 0 &&
        lower.substr(line_start, i - line_start).find(kTaskMarker) != std::string::npos) {
      out += '\n';
      line_start = i;
    }
    out += text[i];
  }
  return out;
}

// Goes forward once to join the text runs, then backward to pick the newest entries until four are
// shown, and finally restores the order of time.
std::vector<TimelineEntry> timeline_of(std::span<const events::AgentEvent> recent) {
  std::vector<RawEntry> raw;
  bool current = false;
  for (const auto& e : recent) {
    if (const auto* d = std::get_if<events::AssistantDelta>(&e)) {
      append_timeline_text(raw, current, RawEntry::Kind::Message, d->text);
    } else if (const auto* r = std::get_if<events::Reasoning>(&e)) {
      append_timeline_text(raw, current, RawEntry::Kind::Reasoning, r->text);
    } else if (const auto* t = std::get_if<events::ToolUseStart>(&e)) {
      raw.push_back({RawEntry::Kind::Tool, t->name});
      current = false;
    } else {
      // Any other event ends the text run, even one that adds nothing to the timeline itself.
      current = false;
    }
  }
  std::vector<TimelineEntry> shown;
  for (auto it = raw.rbegin(); it != raw.rend() && shown.size() < kTimelineEntries; ++it) {
    if (it->kind == RawEntry::Kind::Tool) {
      // A tool entry whose name carries a task marker is left out and does not use up a place.
      if (has_task_marker(it->text)) continue;
      shown.push_back({TimelineEntry::Kind::Tool, "Running " + it->text, {}, {}});
      continue;
    }
    std::string text = it->text;
    if (has_task_marker(text)) {
      text = markers_on_own_lines(text);
      auto reports = parse_task_markers(text);
      // The reports are taken last to first because the whole list is reversed at the end. Any
      // status other than "done" is shown as "doing".
      for (auto r = reports.rbegin(); r != reports.rend() && shown.size() < kTimelineEntries; ++r)
        shown.push_back(
            {TimelineEntry::Kind::Task, {}, r->card_id, r->status == "done" ? "done" : "doing"});
    }
    if (shown.size() >= kTimelineEntries) break;
    // What remains beside the marker lines becomes an entry of its own. It is added after the
    // run's tasks, so it stands before them once the list is reversed.
    const std::string prose(trim_white_space(strip_task_marker_lines(text)));
    if (prose.empty()) continue;
    shown.push_back({it->kind == RawEntry::Kind::Reasoning ? TimelineEntry::Kind::Reason
                                                           : TimelineEntry::Kind::Thinking,
                     cut_with_ellipsis(prose, 80, 77),
                     {},
                     {}});
  }
  std::ranges::reverse(shown);
  return shown;
}

// The agent's last message before the result that ends the turn.
std::string done_summary(std::span<const events::AgentEvent> recent) {
  // The events must not be empty, or the size minus one would wrap around; build_tile_body has
  // returned by then for an empty list.
  auto before = recent.first(recent.size() - 1);
  auto last = last_assistant_text(before);
  if (!last) return "Done.";
  const std::string text(trim_white_space(strip_task_marker_lines(*last)));
  // A message made up of marker lines alone leaves no text to show.
  if (text.empty()) return "Done.";
  return cut_with_ellipsis(text, 120, 117);
}

}  // namespace

std::string_view project_status_text(ProjectStatus status) {
  // Indexed by the enumerator's value, so the order must match ProjectStatus.
  static constexpr std::array<std::string_view, 5> kTexts = {"awaiting", "running", "idle", "done",
                                                             "paused"};
  return kTexts[static_cast<std::size_t>(status)];
}

std::string tile_body_json(const TileBodyData& body) {
  std::string out;
  json::Writer w(out);
  write_body(w, body);
  return out;
}

TileBodyData idle_tile_body() {
  return {IdleBody{{"Continue?", "What did you build?", "Show me the diff"}}};
}

// The newest event that is not filler decides. A text delta followed by a stream event still shows
// activity, while a tool result after the delta does not. Without such an event the answer is
// false.
bool last_event_shows_activity(std::span<const events::AgentEvent> recent) {
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
    if (is_filler(*it)) continue;
    return std::holds_alternative<events::AssistantDelta>(*it) ||
           std::holds_alternative<events::Reasoning>(*it) ||
           std::holds_alternative<events::ToolUseStart>(*it) ||
           std::holds_alternative<events::ToolUseDelta>(*it);
  }
  return false;
}

// The first rule that fits the newest event wins, and the caller's activity flag counts only when
// none does. A successful tool result, a recoverable error or a result whose turn does not look
// finished therefore gives a running or an idle tile.
TileBodyData build_tile_body(std::span<const events::AgentEvent> recent, TileBodyContext context) {
  if (recent.empty()) return idle_tile_body();
  const auto& newest = recent.back();
  if (const auto* ask = std::get_if<events::PermissionRequest>(&newest)) {
    // Without a description the question shows the tool's input as JSON, so the user can see what
    // would be run.
    const std::string text =
        ask->description ? *ask->description : "Run this tool? " + json::to_text(ask->input);
    return {AwaitingBody{question_from_text(text)}};
  }
  if (const auto* result = std::get_if<events::ToolResult>(&newest); result && result->is_error)
    return {AwaitingBody{question_from_text(result->output)}};
  if (std::holds_alternative<events::ResultEvent>(newest) && turn_looks_finished(recent))
    return {DoneBody{done_summary(recent), "Open Workspace"}};
  if (const auto* error = std::get_if<events::ErrorEvent>(&newest); error && !error->recoverable)
    return {PausedBody{error->message}};
  if (context.activity) return {RunningBody{timeline_of(recent)}};
  return idle_tile_body();
}

// A returned body is the caller's to emit; no value means it was held for the pump. The lock
// covers the whole decision, so two calls cannot both act on the same old stamp.
rt::Task<std::optional<TileBodyData>> set_project_status(std::shared_ptr<ProjectStatusBoard> board,
                                                         std::string project_id,
                                                         TileBodyData body) {
  auto mutex = board->mutex;
  auto guard = co_await mutex->lock();
  auto& record = board->records[project_id];
  const auto now = board->now();
  const ProjectStatus status = body.status();
  // A change of status goes out at once, however recent the last one was. The held body goes too,
  // since it belongs to the status just left.
  if (status != record.status) {
    record.status = status;
    record.stamp = now;
    record.pending.reset();
    co_return body;
  }
  // The newer body replaces the held one and the stamp stays, so steady updates cannot put off the
  // sending. After an emission at 10.0 s, bodies at 10.4 and 10.7 are held in turn, and the later
  // one is due from 11.0 s.
  if (status == ProjectStatus::Running && now - record.stamp < std::chrono::seconds(1)) {
    record.pending = std::move(body);
    co_return std::nullopt;
  }
  record.stamp = now;
  // An older held body must go here, or the pump would later send it over this newer one.
  record.pending.reset();
  co_return body;
}

std::string project_status_changed_json(const ProjectStatusChangedPayload& payload) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("projectId");
  w.string(payload.project_id);
  w.key("fromStatus");
  w.string(project_status_text(payload.from_status));
  w.key("toStatus");
  w.string(project_status_text(payload.to_status));
  w.key("body");
  // write_body writes a whole object, so the value of "body" has its own "toStatus" and an inner
  // "body".
  write_body(w, payload.body);
  w.end_object();
  return out;
}

// A failed emission is logged and not repeated.
void emit_project_status_changed(const ProjectStatusChangedPayload& payload) {
  if (auto sent = events::emit(kProjectStatusChangedEvent, project_status_changed_json(payload));
      !sent)
    QB_WARN(kTarget, "failed to emit project-status-changed", {"project_id", payload.project_id},
            {"error", sent.error().message()});
}

// Due bodies leave the board and their stamps are renewed under the lock, before anything is sent.
// The caller must emit all of them, because they are not kept elsewhere.
rt::Task<std::vector<ProjectStatusChangedPayload>> take_held_project_statuses(
    std::shared_ptr<ProjectStatusBoard> board) {
  auto mutex = board->mutex;
  auto guard = co_await mutex->lock();
  std::vector<ProjectStatusChangedPayload> held;
  const auto now = board->now();
  for (auto& [project_id, record] : board->records) {
    // A body held right after an emission waits for a whole second since it,
    // so the tile never gets two bodies within a second.
    if (!record.pending || now - record.stamp < std::chrono::seconds(1)) continue;
    // Both statuses are the same because a body is held only while the status does not change.
    held.push_back({project_id, record.status, record.status, std::move(*record.pending)});
    record.pending.reset();
    record.stamp = now;
  }
  co_return held;
}

// Never returns, and its shared pointer keeps the board alive as long as the task exists. Emitting
// happens after the lock is released. A body can wait nearly two seconds from the last emission:
// with a stamp of 10.0 s and wake-ups at 10.9 and 11.9, the first is too early and the second
// sends it.
rt::Task<void> run_project_status_pump(std::shared_ptr<ProjectStatusBoard> board) {
  for (;;) {
    co_await rt::sleep_for(std::chrono::seconds(1));
    auto held = co_await take_held_project_statuses(board);
    for (const auto& payload : held) emit_project_status_changed(payload);
  }
}

}  // namespace qb::agents
