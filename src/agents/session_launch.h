#pragma once
// Small routines a session start uses around an agent program's process: the
// per-session folder, the Copilot ACP launch, which agents run shell turns,
// the prompt check of a shell turn, reaping a child whose launch failed
// half-way, the reader of a child's standard error and the turn slot of a
// live session.
//
//   auto dir = session_dir(session_id);                 // <data>/sessions/<id>, private
//   co_await reap_failed_launch(session_id, std::move(hold));
//   spawn_stderr_reader(session_id, child.take_stderr(), transcript, tail);

#include <boost/asio/readable_pipe.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/child_control.h"
#include "agents/child_env.h"
#include "util/error.h"
#include "util/process/child.h"
#include "util/process/job.h"
#include "util/rt/notify.h"
#include "util/rt/task.h"

namespace qb::agents {

// <local data folder>/sessions/<session id>, created with its missing parents
// (new folders private: the session folder holds the session's bearer).
// Errors: the data folder's own, or "create_dir_all {path}: {cause}".
Result<std::filesystem::path> session_dir(std::string_view session_id);
Result<std::filesystem::path> session_dir(const std::filesystem::path& local_data_dir,
                                          std::string_view session_id);

// Copilot over ACP: "copilot --acp --stdio" with the ACP child environment,
// then COPILOT_GITHUB_TOKEN when a non-empty token is given.
AcpCommand copilot_acp_launch(std::string_view session_id,
                              std::optional<std::string_view> github_token);
AcpCommand copilot_acp_launch(std::string_view session_id,
                              std::optional<std::string_view> github_token,
                              const cli_tools::ProgramSearch& search);

// Whether a message to a live session of this agent runs as a new one-shot
// shell turn: always for codex and gemini, for cursor and copilot only in a
// shell session.
bool shell_turn_agent(std::string_view agent_id, bool shell);

// The prompt as given when it holds more than white space; otherwise
// "a {engine} shell turn needs the user's message", coded shell-empty-prompt.
Result<std::string> shell_prompt_check(std::string_view engine,
                                       std::optional<std::string_view> prompt);

// The processes of a session whose launch failed: the child and, when it was
// placed in one, its job.
struct ReapHold {
  std::shared_ptr<process::Child> child;
  std::optional<process::JobHandle> job;
};

struct ReapRetry {
  std::chrono::milliseconds interval{5000};
  ReapLimits limits{};
};

// Ends the hold's processes. Never fails towards the caller: what outlives the
// attempt is logged and handed to a background task that tries again every
// `interval` until it is gone, keeping the hold meanwhile.
rt::Task<void> reap_failed_launch(std::string session_id, ReapHold hold, ReapRetry retry = {});

// A text shared between a session's tasks.
struct SharedText {
  std::mutex mutex;
  std::string text;
};

inline constexpr std::size_t kStderrTailChars = 200;

// Appends `line` to a stderr tail: a line feed first when the tail is not
// empty, then only the last 200 characters (UTF-8 code points) are kept.
void append_stderr_tail(std::string& tail, std::string_view line);

// Reads the child's standard error line by line until it ends: each non-empty
// line goes to the transcript ("stderr: {line}\n"), the tail and the debug log.
// Bytes that are not UTF-8 read as U+FFFD and reading goes on, so the pipe
// never fills. `done`, when given, is set once the reader stops.
// Returns at once; the reader runs detached.
void spawn_stderr_reader(std::string session_id, boost::asio::readable_pipe pipe,
                         std::shared_ptr<SharedText> transcript, std::shared_ptr<SharedText> tail,
                         std::shared_ptr<rt::AsyncEvent> done = nullptr);
// The reader's body, for callers that await it.
rt::Task<void> read_stderr_lines(std::string session_id, boost::asio::readable_pipe pipe,
                                 std::shared_ptr<SharedText> transcript,
                                 std::shared_ptr<SharedText> tail,
                                 std::shared_ptr<rt::AsyncEvent> done = nullptr);

// One turn of a live session: the admission that opened it, its number, the
// standing entries as they were when it opened, and what the turn collected.
template <class Admission, class Standing, class Item>
struct TurnEntry {
  Admission admission;
  std::uint64_t number = 0;
  std::map<std::string, Standing, std::less<>> standing;
  std::vector<Item> items;
};

template <class Admission, class Standing, class Item>
struct TurnSlot {
  using Entry = TurnEntry<Admission, Standing, Item>;
  std::uint64_t counter = 0;
  std::optional<Entry> current;
  std::vector<Entry> retired;
  std::map<std::string, Standing, std::less<>> standing;
};

// Opens a new turn and returns its number; the caller holds the slot's lock.
template <class Admission, class Standing, class Item>
std::uint64_t install_turn_admission(TurnSlot<Admission, Standing, Item>& slot,
                                     Admission admission) {
  const std::uint64_t number = ++slot.counter;
  if (slot.current) slot.retired.push_back(std::move(*slot.current));
  slot.current.emplace(typename TurnSlot<Admission, Standing, Item>::Entry{
      std::move(admission), number, slot.standing, {}});
  return number;
}

}  // namespace qb::agents
