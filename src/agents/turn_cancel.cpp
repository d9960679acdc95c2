#include "agents/turn_cancel.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "agents/claude_stdin.h"
#include "agents/input/prompt_images.h"
#include "log/log.h"
#include "util/rt/runtime.h"
#include "util/rt/sleep.h"

namespace qb::agents {

namespace {

constexpr std::string_view kTarget = "quillbark::agents::session";

// Under the input's lock: the line (when there is one and the input is still
// open) is written whole, then the writer is taken out and closed, so nothing
// can write to the session afterwards. Write errors are of no interest here.
rt::Task<void> interrupt_and_close(std::shared_ptr<SessionStdin> input,
                                   std::optional<std::string> line) {
  auto guard = co_await input->mutex.lock();
  std::shared_ptr<boost::asio::writable_pipe> pipe = std::exchange(input->pipe, nullptr);
  if (!pipe) co_return;
  if (line && pipe->is_open()) (void)co_await write_claude_stdin_line(pipe, std::move(*line));
  boost::system::error_code ignored;
  pipe->close(ignored);
}

}  // namespace

rt::Task<std::optional<TeardownMark>> cancel_role_turn(std::shared_ptr<AgentState> agents,
                                                       std::string session_id) {
  auto sessions = agents->sessions;
  std::shared_ptr<LiveSession> entry = sessions->find(session_id);
  if (!entry) co_return std::nullopt;
  std::shared_ptr<SessionStdin> input = entry->input;
  std::shared_ptr<rt::AsyncEvent> cancel = entry->cancel;
  std::shared_ptr<rt::AsyncEvent> ended = entry->ended;
  const std::string engine = entry->agent_id;

  // The agent gets an answer to every parked request before it is stopped.
  if (auto released = sweep_parked_acp_permissions(*agents, session_id); !released.empty()) {
    QB_INFO(kTarget,
            "cancel: released ACP permission(s) still parked, BEFORE the turn-cancel signal, so "
            "each blocked peer gets an orderly refusal rather than a kill",
            {"session_id", session_id}, {"released", released.size()});
    co_await rt::sleep_for(kCancelReleasePause);
  }
  if (cancel) {
    QB_DEBUG(kTarget, "cancel: firing the detached turn's cancel signal before the stdin interrupt",
             {"session_id", session_id});
    cancel->set();
  }
  std::optional<std::string> line;
  if (engine == "claude") line = claude_stdin_line(interrupt_message());
  co_await interrupt_and_close(input, std::move(line));
  (void)co_await rt::with_timeout(ended->wait(), kCancelWait);

  // A request parked since the first release is answered too.
  TeardownMark mark = release_parked_acp_permissions(*agents, session_id);
  if (sessions->find(session_id) == entry) {
    // The reader is still tearing the child down; the entry goes now and its
    // job ends the group when the last handle on it is dropped.
    sessions->remove(session_id);
  }
  std::vector<std::filesystem::path> images;
  {
    std::lock_guard lock(entry->info->mutex);
    for (auto& file : std::exchange(entry->info->image_files, {})) images.emplace_back(file);
  }
  if (auto errs = cleanup_prompt_images(images); !errs.empty())
    QB_WARN(kTarget, "cleanup_session_images on cancel path had errors", {"session_id", session_id},
            {"errs", fmt::format("{}", fmt::join(errs, "; "))});
  co_return std::optional<TeardownMark>(std::move(mark));
}

}  // namespace qb::agents
