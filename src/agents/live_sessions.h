#pragma once
// The sessions the studio has started and not yet ended, and what bounds
// their starts: three start permits (a live session keeps its permit until
// its entry is released, so a fourth start waits for one to end) and the
// 750 ms spacing between starts. Part of the agent state (agent_state.h).
//
//   auto permit = co_await sessions->start_permits.acquire();
//   co_await pace_session_start(sessions);
//   sessions->insert(id, std::move(entry));      // the entry holds the permit
//   auto gone = sessions->remove(id);            // its permit is free again

#include <boost/asio/writable_pipe.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/codex_turn_home.h"
#include "agents/launch.h"
#include "agents/session_end.h"
#include "core/command/args.h"
#include "core/engine/engine_gate.h"
#include "util/process/child.h"
#include "util/process/job.h"
#include "util/rt/async_mutex.h"
#include "util/rt/notify.h"
#include "util/rt/one_shot.h"
#include "util/rt/semaphore.h"
#include "util/rt/task.h"

namespace qb::agents {

inline constexpr std::size_t kSessionStartPermits = 3;
inline constexpr std::chrono::milliseconds kSessionStartSpacing{750};

// A session's standard-input writer, shared by whoever writes to the agent
// (the first prompt, an interrupt); empty once closed.
struct SessionStdin {
  rt::AsyncMutex mutex;
  // Shared with a write in flight, which may outlast the session's hold on it.
  std::shared_ptr<boost::asio::writable_pipe> pipe;
};

// Claude's answer to a model switch the studio asked of it.
struct SetModelReply {
  enum class Kind { Accepted, Refused, Malformed } kind = Kind::Malformed;
  // The model the program reports for Accepted, its refusal text for Refused.
  std::string text{};
};

// What the turn reader of a session shares with the live entry.
struct SessionInfo {
  std::mutex mutex;
  std::optional<std::string> model;
  // The program's version, as Claude Code's init frame reports it.
  std::optional<std::string> claude_code_version;
  // Control requests written to the program, by request id, awaiting its answer.
  std::map<std::string, rt::OneShot<SetModelReply>::Sender, std::less<>> pending_control;
  // The agent program's own conversation id, from its session start event.
  std::optional<std::string> cli_session_id;
  // Pictures written for the session's prompts; removed when it ends.
  std::vector<std::string> image_files;
};

struct LiveSession {
  std::string agent_id;
  std::string project_path;
  std::optional<std::string> model;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  std::optional<std::string> bound_card_id;
  std::optional<std::string> shell_project_id;
  // Shell sessions only.
  std::optional<std::string> effort;
  std::optional<std::string> permission_level;
  // The project's permission level the agent process was started at.
  std::optional<std::string> spawn_permission_level;
  std::optional<cmd::Channel> channel;
  // The child's process group; empty for sessions without a child.
  process::JobHandle job;
  std::shared_ptr<process::Child> child;
  pid_t pid = 0;
  // The child's way to its checked endpoint, when it has one; goes with the entry.
  std::shared_ptr<net::PinnedTunnel> tunnel;
  rt::AsyncSemaphore::Permit permit;
  std::shared_ptr<SessionStdin> input = std::make_shared<SessionStdin>();
  std::shared_ptr<SessionInfo> info = std::make_shared<SessionInfo>();
  // Fired to end the turn; the turn reader (and an in-process turn task) wait on it.
  std::shared_ptr<rt::AsyncEvent> cancel = std::make_shared<rt::AsyncEvent>();
  // Set once the session's end is complete: its processes gone, its entry
  // released and the end sent on its channel.
  std::shared_ptr<rt::AsyncEvent> ended = std::make_shared<rt::AsyncEvent>();
  std::shared_ptr<std::atomic<bool>> first_prompt_pending = std::make_shared<std::atomic<bool>>();
  // Set while the session's own first message is not yet on its input:
  // no user text may go in ahead of it.
  std::atomic<bool> initial_prompt_unwritten{false};
  std::shared_ptr<std::atomic<bool>> busy = std::make_shared<std::atomic<bool>>();
  bool first_prompt = false;
  bool fresh_start = false;
  bool dormant = false;
  bool shell = false;
  bool plan_only = false;
  std::atomic<bool> turn_ended{false};
  ChannelEnd channel_end;
};

// Test hooks a session start reads from the managed state: where programs
// are found and what their children see. Empty in the real program.
struct SessionLaunchHooks {
  LaunchOptions launch{};
  CodexHomeOptions codex_home{};
  // The settings store file; the application's own when absent.
  std::optional<std::filesystem::path> app_store{};
  // Cursor's sign-in probe (asked only without a stored Cursor key).
  std::function<bool()> cursor_signed_in{};
};

class LiveSessions {
 public:
  LiveSessions() = default;
  LiveSessions(const LiveSessions&) = delete;
  LiveSessions& operator=(const LiveSessions&) = delete;

  rt::AsyncSemaphore start_permits{kSessionStartPermits};
  SessionLaunchHooks hooks{};

  // Stores now as the last start and answers how long this start must still
  // wait: the rest of the spacing when the previous start is less than it ago.
  std::chrono::steady_clock::duration claim_start_slot();

  // Inserts under the id; an entry already there is released.
  void insert(const std::string& session_id, std::shared_ptr<LiveSession> entry);
  std::shared_ptr<LiveSession> find(std::string_view session_id) const;
  // The removed entry, or null.
  std::shared_ptr<LiveSession> remove(std::string_view session_id);
  // Removes and returns every entry `pick` chooses, in map order.
  std::vector<std::pair<std::string, std::shared_ptr<LiveSession>>> remove_if(
      const std::function<bool(const LiveSession&)>& pick);
  std::vector<std::string> ids() const;
  // Sets the record's model while the session is still there.
  void set_model(std::string_view session_id, std::string model);
  // Visits every entry under the map's lock.
  void for_each(const std::function<void(const std::string&, const LiveSession&)>& visit) const;

  // Sessions ended by an engine-mode switch: a message to one of them is
  // answered that its chat has ended.
  void mark_retired(std::string session_id);
  bool retired(std::string_view session_id) const;

  // Wakes whoever waits for a session to leave the map.
  rt::Notify& removed() { return removed_; }

 private:
  std::mutex pace_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_start_;

  mutable std::mutex map_mutex_;
  std::map<std::string, std::shared_ptr<LiveSession>, std::less<>> live_;

  mutable std::mutex retired_mutex_;
  std::set<std::string, std::less<>> retired_;

  rt::Notify removed_;
};

// A live session as message delivery and the model switch look it up: its
// key, its project folder and whether it is a shell chat, copied.
struct SessionMatch {
  std::string key;
  std::string project_path;
  bool shell = false;
};
// The first session that has not ended whose id is exactly `session_id`.
std::optional<SessionMatch> find_session_by_folder(const LiveSessions& sessions,
                                                   std::string_view session_id);
// True when both are present and the match's key is the text.
bool session_match_key_equals(const std::optional<SessionMatch>& match,
                              std::optional<std::string_view> key);

// The live sessions as the engine gate's switch counts and retires them.
std::shared_ptr<GateSessions> gate_sessions(std::shared_ptr<LiveSessions> sessions);

// Sleeps for what claim_start_slot answers; the lock is not held meanwhile.
rt::Task<void> pace_session_start(std::shared_ptr<LiveSessions> sessions);

// True while a live session of the project is in a turn.
bool project_turn_running(const LiveSessions& sessions, std::string_view project_id);

}  // namespace qb::agents
