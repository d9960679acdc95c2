#pragma once
// The workspace's lanes: the run slots of each project in which work goes on
// right now (a stage-chain step, a chat turn, a role turn), and the lanes the
// user stopped, kept until they are superseded or dismissed. In memory only;
// one registry for the life of the program, shared through the managed state.
//
//   auto [id, created] = registry.lane_open({.project_id = p, .agent_id = "claude",
//                                            .session_id = s, .kind = "chat-turn"});
//   registry.lane_close(id, "turn-end");
//   registry.record_stopped(stopped);           // the lane stop's record
//
// Decision records and change notices are collected under the lock and
// handed to the sink and the notifier after it is released.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/command/args.h"
#include "util/error.h"
#include "util/json/record.h"

namespace qb::lanes {

inline constexpr std::string_view kLanesChangedEvent = "quillbark://workspace-lanes-changed";
inline constexpr std::string_view kStoppedLanesChangedEvent =
    "quillbark://workspace-stopped-lanes-changed";
// Texts are cut to this many characters.
inline constexpr std::size_t kLaneTextChars = 160;
// At most one lanes-changed notice per project in this many milliseconds.
inline constexpr std::int64_t kLaneNoticeGapMs = 250;

struct LaneHelper {
  std::optional<std::string> name{};
  std::optional<std::string> text{};
  friend bool operator==(const LaneHelper&, const LaneHelper&) = default;
};
QB_JSON_RECORD(LaneHelper, field("name", &LaneHelper::name), field("text", &LaneHelper::text))

struct Lane {
  std::string id{};
  std::string project_id{};
  std::string kind{};  // "chain-step", "chat-turn" or "role-turn"
  std::string agent_id{};
  std::optional<std::string> tool{};
  bool starting = true;
  std::optional<LaneHelper> helper{};
  std::optional<std::string> tool_name{};
  std::optional<std::string> verb{};
  std::optional<std::string> phase{};
  std::optional<std::string> phase_name{};
  std::int64_t started_at_ms = 0;
  std::optional<std::string> start_head{};
  std::optional<std::vector<std::string>> dirty_at_open{};
  std::optional<std::int64_t> git_read_at_ms{};
  std::optional<std::string> conversation_id{};
  std::optional<std::string> session_id{};
  std::optional<std::string> stage_id{};
  friend bool operator==(const Lane&, const Lane&) = default;
};
QB_JSON_RECORD(Lane, field("id", &Lane::id), field("projectId", &Lane::project_id),
               field("kind", &Lane::kind), field("agentId", &Lane::agent_id),
               field("tool", &Lane::tool), field("starting", &Lane::starting),
               field("helper", &Lane::helper), field("toolName", &Lane::tool_name),
               field("verb", &Lane::verb), field("phase", &Lane::phase),
               field("phaseName", &Lane::phase_name), field("startedAtMs", &Lane::started_at_ms),
               field("startHead", &Lane::start_head), field("dirtyAtOpen", &Lane::dirty_at_open),
               field("gitReadAtMs", &Lane::git_read_at_ms),
               field("conversationId", &Lane::conversation_id),
               field("sessionId", &Lane::session_id), field("stageId", &Lane::stage_id))

struct StoppedLane {
  std::string id{};  // the record's own id (the commands' rowId)
  std::string lane_id{};
  std::string project_id{};
  std::string kind{};
  std::string agent_id{};
  std::optional<std::string> tool{};
  std::optional<std::string> what{};
  std::optional<std::string> verb{};
  std::optional<std::string> phase{};
  std::optional<std::string> phase_name{};
  std::int64_t stopped_at_ms = 0;
  std::string run_again = "none";  // "chain-run-next", "open-chat" or "none"
  std::optional<std::string> reason{};
  std::optional<std::string> conversation_id{};
  std::optional<std::string> session_id{};
  friend bool operator==(const StoppedLane&, const StoppedLane&) = default;
};
QB_JSON_RECORD(StoppedLane, field("id", &StoppedLane::id), field("laneId", &StoppedLane::lane_id),
               field("projectId", &StoppedLane::project_id), field("kind", &StoppedLane::kind),
               field("agentId", &StoppedLane::agent_id), field("tool", &StoppedLane::tool),
               field("what", &StoppedLane::what), field("verb", &StoppedLane::verb),
               field("phase", &StoppedLane::phase), field("phaseName", &StoppedLane::phase_name),
               field("stoppedAtMs", &StoppedLane::stopped_at_ms),
               field("runAgain", &StoppedLane::run_again), field("reason", &StoppedLane::reason),
               field("conversationId", &StoppedLane::conversation_id),
               field("sessionId", &StoppedLane::session_id))

struct StoppedDismissAnswer {
  std::string answer{};  // "dismissed" or "not-found"
};
QB_JSON_RECORD(StoppedDismissAnswer, field("answer", &StoppedDismissAnswer::answer))

struct LaneStageInfo {
  std::string stage_id{};
  std::string verb{};
  std::string phase{};
  std::optional<std::string> phase_name{};
};

struct LaneOpenRequest {
  std::string project_id{};
  std::string agent_id{};
  std::optional<std::string> tool{};
  std::optional<std::string> session_id{};
  std::optional<std::string> conversation_id{};
  std::optional<LaneStageInfo> stage{};
  std::optional<std::filesystem::path> git_root{};
  std::string kind = "role-turn";
};

// Milliseconds since the Unix epoch (0 before 1970).
using LaneClock = std::function<std::int64_t()>;
struct LaneNotifier {
  std::function<void(const std::string& project_id, std::uint64_t revision)> lanes_changed;
  std::function<void(const std::string& project_id)> stopped_changed;
};
using LaneDecisionSink = std::function<void(boost::json::object)>;

// The program's services: the wall clock, the two events, decision traces of
// subtype "workspace-lane".
std::int64_t lane_wall_clock_ms();
LaneNotifier lane_event_notifier();
void lane_decision_trace(boost::json::object record);

class WorkspaceLaneRegistry {
 public:
  WorkspaceLaneRegistry(LaneClock clock, LaneNotifier notifier, LaneDecisionSink sink);

  struct Opened {
    std::string lane_id;
    bool created = false;
  };
  // Re-uses the session's lane, then a lane of the same stage, else opens one.
  Opened lane_open(LaneOpenRequest request);
  // False when there is no such lane. Closing makes no stopped record.
  bool lane_close(std::string_view lane_id, std::string_view reason);
  // Appends the record of a stopped lane (the lane stop's write).
  void record_stopped(StoppedLane record);

  // The project's live lanes in the order they were opened.
  std::vector<Lane> lanes_of_project(std::string_view project_id) const;
  // The project's stopped records in the order they were stopped.
  std::vector<StoppedLane> stopped_lanes_of_project(std::string_view project_id) const;
  // Removes the project's records of that id; whether one went.
  bool stopped_lane_remove(std::string_view project_id, std::string_view record_id);

 private:
  struct Record {
    Lane lane;
    std::uint64_t seq = 0;
    bool touched = false;
    bool staged = false;
  };
  struct Effects {
    std::vector<boost::json::object> decisions;
    std::vector<std::pair<std::string, std::uint64_t>> lanes_changed;
    std::vector<std::string> stopped_changed;
  };

  void attach_stage(Record& record, const LaneStageInfo& stage);
  void supersede_stopped(const std::string& lane_id, Effects& effects);
  void note(const std::string& project_id, std::int64_t now, Effects& effects);
  void recent(const std::string& project_id, std::int64_t now, Effects& effects);
  bool close_locked(std::string_view lane_id, std::string_view reason, std::int64_t now,
                    Effects& effects);
  void flush(Effects effects) const;
  static boost::json::object decision(std::string_view act, const Lane& lane,
                                      std::optional<std::string_view> reason);

  LaneClock clock_;
  LaneNotifier notifier_;
  LaneDecisionSink sink_;

  mutable std::mutex mutex_;
  std::vector<StoppedLane> stopped_;
  std::map<std::string, Record, std::less<>> lanes_;
  std::map<std::string, std::string, std::less<>> lane_by_session_;
  std::map<std::string, LaneStageInfo, std::less<>> stage_by_session_;
  std::map<std::string, std::uint64_t, std::less<>> revisions_;
  std::map<std::string, std::int64_t, std::less<>> notified_at_;
  std::map<std::string, std::int64_t, std::less<>> pending_notice_;
  std::uint64_t next_seq_ = 0;
};

// The front end's commands.
using Lanes = cmd::State<WorkspaceLaneRegistry>;
Result<std::vector<Lane>> workspace_lanes_read(Lanes lanes, std::string project_id);
// Newest first.
Result<std::vector<StoppedLane>> workspace_stopped_lanes_read(Lanes lanes, std::string project_id);
Result<StoppedDismissAnswer> workspace_stopped_dismiss(Lanes lanes, std::string project_id,
                                                      std::string row_id);

}  // namespace qb::lanes
