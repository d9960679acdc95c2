/*
 * Gives the deliveries their shared error results, session lookups and the locked write to
 * standard input. The flag in DeliveryError carries the main distinction: false when nothing was
 * handed over, true when the input may have reached the program.
 */
#include "agents/input/delivery.h"

#include <utility>

#include "agents/claude_stdin.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents::delivery {

DeliveryResult refused(std::string text) {
  return std::unexpected(DeliveryError{std::move(text), false});
}
DeliveryResult refused(ErrorCode code, std::string_view sentence) {
  return std::unexpected(DeliveryError{std::string(sentence), false, code});
}
DeliveryResult refused(const Error& error) {
  return std::unexpected(DeliveryError{error.message(), false, error.code()});
}
DeliveryResult failed_after_handover(std::string text) {
  return std::unexpected(DeliveryError{std::move(text), true});
}

// The returned pointer aims at the state but shares ownership of the copied handle, so the handle
// lives as long as any copy of the pointer.
std::shared_ptr<const ManagedState> shared_state(const cmd::AppHandle& app) {
  auto holder = std::make_shared<cmd::AppHandle>(app);
  return std::shared_ptr<const ManagedState>(holder, &holder->state());
}

std::shared_ptr<const db::PoolRegistry> db_of(const InputEnv& env) {
  return env.app ? env.app->get<db::PoolRegistry>() : nullptr;
}

bool session_live(const InputEnv& env, std::string_view session_id) {
  return env.agents->sessions->find(session_id) != nullptr;
}

std::string ended_before_answer(std::string_view error) {
  return "session ended before your answer could be delivered (" + std::string(error) + ")";
}

// One line to the session's standard input, under its lock.
rt::Task<Result<void>> write_session_line(std::shared_ptr<SessionStdin> input, std::string line) {
  // The guard is held until the awaited write ends, so two lines cannot mix, and the pipe is
  // checked under the same lock.
  auto guard = co_await input->mutex.lock();
  if (!input->pipe || !input->pipe->is_open())
    co_return fail(ErrorKind::Unavailable, std::string(kStdinClosedText));
  co_return co_await write_claude_stdin_line(input->pipe, std::move(line));
}

// Compares the message, not the kind: an error whose text was wrapped or reworded no longer counts
// as closed.
bool is_closed(const Error& error) {
  return error.message() == kStdinClosedText;
}

acp::ClaudeInputLookup claude_input_lookup(std::shared_ptr<LiveSessions> sessions) {
  return [sessions](std::string_view id) -> std::optional<acp::ClaudeLineWriter> {
    auto entry = sessions->find(id);
    if (!entry) return std::nullopt;
    // The writer holds the input itself, not the session entry.
    auto input = entry->input;
    return acp::ClaudeLineWriter(
        [input](std::string line) { return write_session_line(input, std::move(line)); });
  };
}

std::optional<std::string> session_project(const LiveSession& entry) {
  return entry.shell_project_id ? entry.shell_project_id : entry.project_id;
}

}  // namespace qb::agents::delivery
