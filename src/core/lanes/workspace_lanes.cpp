/*
 * Keeps the list of running lanes and of stopped ones in memory and tells listeners when either
 * changes. Each changing method works under one mutex and only collects its decisions and notices
 * in an Effects value; flush() delivers them after the lock is released. Opening first tries to
 * reuse a lane by session, then by stage, before it makes a new one. Side indexes from session to
 * lane and from session to waiting stage must be kept in step with the lanes. The free functions
 * at the end answer reads and dismissals from the registry.
 */
#include "core/lanes/workspace_lanes.h"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/decision_trace/decision_trace.h"
#include "core/events/emit.h"
#include "log/log.h"
#include "util/uuid.h"

namespace qb::lanes {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::workspace::lanes";

// The first kLaneTextChars characters (code points) of UTF-8 text.
std::string cut_chars(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The cut therefore falls
    // only in front of a byte that starts one: with a limit of 2, "aéb" is cut at byte 3 and gives
    // "aé" whole.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kLaneTextChars) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

std::string project_payload(const std::string& project_id) {
  return boost::json::serialize(boost::json::object{{"projectId", project_id}});
}

void emit_or_log(std::string_view event, std::string payload) {
  if (auto sent = events::emit(event, std::move(payload)); !sent)
    QB_WARN(kTarget, "workspace lanes: a change notice could not be emitted", {"event", event},
            {"error", sent.error().message()});
}

}  // namespace

std::int64_t lane_wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives a negative count, which is reported as 0.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

LaneNotifier lane_event_notifier() {
  return LaneNotifier{
      .lanes_changed =
          [](const std::string& project_id, std::uint64_t revision) {
            emit_or_log(kLanesChangedEvent,
                        boost::json::serialize(
                            boost::json::object{{"projectId", project_id}, {"rev", revision}}));
          },
      .stopped_changed =
          [](const std::string& project_id) {
            emit_or_log(kStoppedLanesChangedEvent, project_payload(project_id));
          },
  };
}

void lane_decision_trace(boost::json::object record) {
  decision_trace::record_decision_trace("workspace-lane", std::move(record));
}

// The clock is called without a check, so it must be callable. The sink and both notifier
// callbacks may be empty; flush() skips those.
WorkspaceLaneRegistry::WorkspaceLaneRegistry(LaneClock clock, LaneNotifier notifier,
                                             LaneDecisionSink sink)
    : clock_(std::move(clock)), notifier_(std::move(notifier)), sink_(std::move(sink)) {}

boost::json::object WorkspaceLaneRegistry::decision(std::string_view act, const Lane& lane,
                                                    std::optional<std::string_view> reason) {
  boost::json::object record{{"decision", act},
                             {"project_id", lane.project_id},
                             {"lane_id", lane.id},
                             {"kind", lane.kind},
                             {"agent_id", lane.agent_id}};
  // Added only when present, so a record without a stage or a reason lacks the key instead of
  // holding null.
  if (lane.stage_id) record["stage_id"] = *lane.stage_id;
  if (reason) record["reason"] = *reason;
  return record;
}

// Makes the lane a chain step. An empty verb or phase, or a missing phase name, leaves the lane's
// earlier text in place, while the stage id is always replaced. The caller must hold the mutex.
void WorkspaceLaneRegistry::attach_stage(Record& record, const LaneStageInfo& stage) {
  Lane& lane = record.lane;
  lane.kind = "chain-step";
  lane.stage_id = stage.stage_id;
  if (!stage.verb.empty()) lane.verb = cut_chars(stage.verb);
  if (!stage.phase.empty()) lane.phase = cut_chars(stage.phase);
  if (stage.phase_name) lane.phase_name = cut_chars(*stage.phase_name);
  record.staged = true;
}

// Removes the stopped rows that a running lane has taken over. The lane is looked up by id, so it
// must already be in the map; an unknown id does nothing.
void WorkspaceLaneRegistry::supersede_stopped(const std::string& lane_id, Effects& effects) {
  auto it = lanes_.find(lane_id);
  if (it == lanes_.end()) return;
  const Lane& lane = it->second.lane;
  const bool chain = lane.kind == "chain-step";
  const auto superseded = [&](const StoppedLane& r) {
    if (r.project_id != lane.project_id) return false;
    // A row that is not a chain step matches by session, and the first test keeps two missing ids
    // from counting as equal. A chain-step row matches only a chain-step lane with the same verb
    // and phase, both present; its session does not matter.
    if (r.kind != "chain-step") return r.session_id && r.session_id == lane.session_id;
    return chain && r.verb && r.phase && r.verb == lane.verb && r.phase == lane.phase;
  };
  const auto gone = std::ranges::remove_if(stopped_, superseded);
  if (gone.begin() == gone.end()) return;
  stopped_.erase(gone.begin(), gone.end());
  // One notice for the project, however many rows were removed.
  effects.stopped_changed.push_back(lane.project_id);
}

// Announces a change at once: the revision goes up, the gap starts again from `now`, and a held
// notice is dropped because this one covers it.
void WorkspaceLaneRegistry::note(const std::string& project_id, std::int64_t now,
                                 Effects& effects) {
  const std::uint64_t revision = ++revisions_[project_id];
  notified_at_[project_id] = now;
  pending_notice_.erase(project_id);
  effects.lanes_changed.emplace_back(project_id, revision);
}

// Limits how often smaller changes are announced. If the last notice was at 1000 ms, a change
// before 1000 + kLaneNoticeGapMs is only marked as pending for that moment, and a change at or
// after it goes out directly. A held change does not raise the revision.
void WorkspaceLaneRegistry::recent(const std::string& project_id, std::int64_t now,
                                   Effects& effects) {
  auto last = notified_at_.find(project_id);
  if (last != notified_at_.end() && now - last->second < kLaneNoticeGapMs) {
    // Keeps an existing entry, so a run of changes cannot push the due time further away.
    pending_notice_.try_emplace(project_id, last->second + kLaneNoticeGapMs);
    return;
  }
  note(project_id, now, effects);
}

// Call this without the mutex held, since the callbacks are outside code that may call the
// registry again. Two threads may deliver in either order; the revision was taken under the lock
// and still shows which notice is newer.
void WorkspaceLaneRegistry::flush(Effects effects) const {
  if (sink_)
    for (auto& record : effects.decisions) sink_(std::move(record));
  if (notifier_.lanes_changed)
    for (const auto& [project, revision] : effects.lanes_changed)
      notifier_.lanes_changed(project, revision);
  if (notifier_.stopped_changed)
    for (const auto& project : effects.stopped_changed) notifier_.stopped_changed(project);
}

// Returns the lane's id and whether it is new. Only a new lane produces an "open" decision; a
// reused one is marked as touched and completed with what the request adds.
WorkspaceLaneRegistry::Opened WorkspaceLaneRegistry::lane_open(LaneOpenRequest request) {
  const std::int64_t now = clock_();
  Effects effects;
  Opened opened;
  {
    std::lock_guard lock(mutex_);
    Record* reused = nullptr;
    // Both lookups must succeed: the session index may still name a lane that has gone, and then
    // the search goes on as if the session were unknown.
    if (request.session_id)
      if (auto by = lane_by_session_.find(*request.session_id); by != lane_by_session_.end())
        if (auto it = lanes_.find(by->second); it != lanes_.end()) reused = &it->second;
    if (reused) {
      Lane& lane = reused->lane;
      reused->touched = true;
      bool changed = false;
      // An ordinary lane can become a chain step, but never the other way round, and a lane that
      // already is one keeps its stage.
      if (request.kind == "chain-step" && lane.kind != "chain-step" && request.stage) {
        attach_stage(*reused, *request.stage);
        changed = true;
      }
      if (!lane.tool && request.tool) {
        lane.tool = request.tool;
        changed = true;
      }
      // Filled in only if absent, and without setting `changed`, so this alone sends no notice.
      if (!lane.conversation_id && request.conversation_id)
        lane.conversation_id = request.conversation_id;
      if (changed) {
        recent(lane.project_id, now, effects);
        if (lane.kind == "chain-step") supersede_stopped(lane.id, effects);
      }
      opened = {lane.id, false};
    } else {
      Record* staged = nullptr;
      // Another session may be working on a stage that already has a lane. Lanes without a stage
      // hold no id and so do not match.
      if (request.stage)
        for (auto& [id, record] : lanes_)
          if (record.lane.stage_id == request.stage->stage_id) {
            staged = &record;
            break;
          }
      if (staged) {
        if (request.session_id) {
          // The index and the lane's own session id are set together, because closing uses the
          // lane's id to find its index entry.
          lane_by_session_[*request.session_id] = staged->lane.id;
          staged->lane.session_id = request.session_id;
        }
        staged->touched = true;
        opened = {staged->lane.id, false};
      } else {
        // A stage can be known for a session before its lane opens. It is taken out of the waiting
        // map here, so it is used once.
        std::optional<LaneStageInfo> waiting;
        if (request.session_id)
          if (auto it = stage_by_session_.find(*request.session_id);
              it != stage_by_session_.end()) {
            waiting = std::move(it->second);
            stage_by_session_.erase(it);
          }
        Record record;
        record.lane = Lane{.id = new_uuid_v4(),
                           .project_id = request.project_id,
                           .kind = request.kind,
                           .agent_id = request.agent_id,
                           .tool = request.tool,
                           .started_at_ms = now,
                           .conversation_id = request.conversation_id,
                           .session_id = request.session_id};
        record.touched = true;
        record.seq = next_seq_++;
        if (request.kind == "chain-step" && request.stage) attach_stage(record, *request.stage);
        // Applied after the request's own stage, so the waiting one wins where both give a value.
        if (waiting) attach_stage(record, *waiting);
        // Copied because the record is moved into the map below; the decision is built before that
        // move for the same reason.
        const std::string id = record.lane.id;
        if (request.session_id) lane_by_session_[*request.session_id] = id;
        effects.decisions.push_back(decision("open", record.lane, std::nullopt));
        lanes_.emplace(id, std::move(record));
        // A new lane is announced at once through note(), not held back by the gap that recent()
        // applies.
        note(request.project_id, now, effects);
        supersede_stopped(id, effects);
        opened = {id, true};
      }
    }
  }
  flush(std::move(effects));
  return opened;
}

// The caller must hold the mutex and flush the effects afterwards. Returns false, with no effects,
// when the lane is unknown.
bool WorkspaceLaneRegistry::close_locked(std::string_view lane_id, std::string_view reason,
                                         std::int64_t now, Effects& effects) {
  auto it = lanes_.find(lane_id);
  if (it == lanes_.end()) return false;
  // Taken out before the erase, since the session id, decision and notice below still need its
  // data.
  const Lane lane = std::move(it->second.lane);
  lanes_.erase(it);
  if (lane.session_id)
    if (auto by = lane_by_session_.find(*lane.session_id);
        by != lane_by_session_.end() && by->second == lane.id)
      lane_by_session_.erase(by);
  effects.decisions.push_back(decision("close", lane, reason));
  note(lane.project_id, now, effects);
  return true;
}

bool WorkspaceLaneRegistry::lane_close(std::string_view lane_id, std::string_view reason) {
  const std::int64_t now = clock_();
  Effects effects;
  bool closed = false;
  {
    std::lock_guard lock(mutex_);
    closed = close_locked(lane_id, reason, now, effects);
  }
  flush(std::move(effects));
  return closed;
}

void WorkspaceLaneRegistry::record_stopped(StoppedLane record) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    // Has to come before the next line, which moves the record and its project id away.
    effects.stopped_changed.push_back(record.project_id);
    stopped_.push_back(std::move(record));
  }
  flush(std::move(effects));
}

std::vector<Lane> WorkspaceLaneRegistry::lanes_of_project(std::string_view project_id) const {
  std::vector<const Record*> found;
  std::vector<Lane> out;
  std::lock_guard lock(mutex_);
  for (const auto& [id, record] : lanes_)
    if (record.lane.project_id == project_id) found.push_back(&record);
  // The map's order says nothing about age, so lanes are sorted by the sequence number given at
  // opening, oldest first. The pointers are good only while the lock is held, which is why the
  // copies are made before it ends.
  std::ranges::sort(found, {}, &Record::seq);
  out.reserve(found.size());
  for (const Record* record : found) out.push_back(record->lane);
  return out;
}

std::vector<StoppedLane> WorkspaceLaneRegistry::stopped_lanes_of_project(
    std::string_view project_id) const {
  std::vector<StoppedLane> out;
  std::lock_guard lock(mutex_);
  for (const auto& record : stopped_)
    if (record.project_id == project_id) out.push_back(record);
  return out;
}

// Both ids must match, so a row cannot be removed through another project's id. When nothing
// matches, the list is unchanged and no notice is sent.
bool WorkspaceLaneRegistry::stopped_lane_remove(std::string_view project_id,
                                                std::string_view record_id) {
  Effects effects;
  {
    std::lock_guard lock(mutex_);
    const auto gone = std::ranges::remove_if(stopped_, [&](const StoppedLane& r) {
      return r.id == record_id && r.project_id == project_id;
    });
    if (gone.begin() == gone.end()) return false;
    stopped_.erase(gone.begin(), gone.end());
    effects.stopped_changed.emplace_back(project_id);
  }
  flush(std::move(effects));
  return true;
}

Result<std::vector<Lane>> workspace_lanes_read(Lanes lanes, std::string project_id) {
  return lanes->lanes_of_project(project_id);
}

Result<std::vector<StoppedLane>> workspace_stopped_lanes_read(Lanes lanes, std::string project_id) {
  auto records = lanes->stopped_lanes_of_project(project_id);
  // Stopped rows are stored in the order they were recorded; reversed, A, B, C becomes C, B, A
  // with the newest first.
  std::ranges::reverse(records);
  return records;
}

Result<StoppedDismissAnswer> workspace_stopped_dismiss(Lanes lanes, std::string project_id,
                                                      std::string row_id) {
  // An unknown row is an ordinary answer, not an error, so dismissing the same row twice gives
  // "dismissed" and then "not-found".
  const bool removed = lanes->stopped_lane_remove(project_id, row_id);
  return StoppedDismissAnswer{removed ? "dismissed" : "not-found"};
}

}  // namespace qb::lanes
