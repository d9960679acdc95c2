#pragma once
// The status tile of each project: the body built from a turn's newest agent
// events, the per-project record that sends a change of status at once and a
// running project's timeline at most once a second (the newest held body goes
// out with the pump), and "quillbark://project-status-changed".
//
//   auto body = build_tile_body(recent, {.activity = last_event_shows_activity(recent)});
//   if (auto now = co_await set_project_status(board, project_id, body))
//     emit_project_status_changed({project_id, last_sent, body.status(), *now});

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents/status/tile_text.h"
#include "core/events/agent_event.h"
#include "util/rt/async_mutex.h"
#include "util/rt/task.h"

namespace qb::agents {

inline constexpr std::string_view kProjectStatusChangedEvent = "project-status-changed";

enum class ProjectStatus { Awaiting, Running, Idle, Done, Paused };

// "awaiting", "running", "idle", "done", "paused"
std::string_view project_status_text(ProjectStatus status);

struct TimelineEntry {
  enum class Kind { Tool, Reason, Thinking, Task };
  Kind kind = Kind::Tool;
  std::string text;     // tool, reason, thinking
  std::string card_id;  // task
  std::string status;   // task: "done" or "doing"
  friend bool operator==(const TimelineEntry&, const TimelineEntry&) = default;
};

struct AwaitingBody {
  QuestionBody question;
};
struct RunningBody {
  std::vector<TimelineEntry> timeline;
};
struct IdleBody {
  std::vector<std::string> suggestions;
};
struct DoneBody {
  std::string summary;
  std::string next_cta;
};
struct PausedBody {
  std::string reason;
};

struct TileBodyData {
  std::variant<AwaitingBody, RunningBody, IdleBody, DoneBody, PausedBody> body;
  ProjectStatus status() const { return static_cast<ProjectStatus>(body.index()); }
};

// {"toStatus": ..., "body": {...}}
std::string tile_body_json(const TileBodyData& body);

TileBodyData idle_tile_body();

struct TileBodyContext {
  bool activity = false;
};

// Whether the newest event other than system, stream and unknown ones shows
// the agent at work (text, reasoning or a tool call).
bool last_event_shows_activity(std::span<const events::AgentEvent> recent);

TileBodyData build_tile_body(std::span<const events::AgentEvent> recent, TileBodyContext context);

// One record per project behind one asynchronous lock, shared with the pump.
class ProjectStatusBoard {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ProjectStatusBoard(Clock now = [] { return std::chrono::steady_clock::now(); })
      : now_(std::move(now)) {}

  struct Record {
    ProjectStatus status = ProjectStatus::Idle;
    std::chrono::steady_clock::time_point stamp{};
    std::optional<TileBodyData> pending;
  };

  std::shared_ptr<rt::AsyncMutex> mutex = std::make_shared<rt::AsyncMutex>();
  std::map<std::string, Record, std::less<>> records;  // guarded by `mutex`
  std::chrono::steady_clock::time_point now() const { return now_(); }

 private:
  Clock now_;
};

// The body to send now, or nothing when it was kept as the pending body.
rt::Task<std::optional<TileBodyData>> set_project_status(std::shared_ptr<ProjectStatusBoard> board,
                                                         std::string project_id, TileBodyData body);

struct ProjectStatusChangedPayload {
  std::string project_id;
  ProjectStatus from_status = ProjectStatus::Idle;
  ProjectStatus to_status = ProjectStatus::Idle;
  TileBodyData body;
};

std::string project_status_changed_json(const ProjectStatusChangedPayload& payload);

// Sends the event; a refused send is logged only.
void emit_project_status_changed(const ProjectStatusChangedPayload& payload);

// The pump's step: every held body, taken out and stamped, as the payload it
// is sent with (the record's status as both ends).
rt::Task<std::vector<ProjectStatusChangedPayload>> take_held_project_statuses(
    std::shared_ptr<ProjectStatusBoard> board);

// Once a second until the runtime stops: sends the held bodies.
rt::Task<void> run_project_status_pump(std::shared_ptr<ProjectStatusBoard> board);

}  // namespace qb::agents
