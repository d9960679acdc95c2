/*
 * Implements the one-shot reply on a state block shared by every handle to the same call. Each
 * sending method has to win claim() before it touches the sink, so handles on different threads
 * can race and one reply goes out. When the last handle lets go unanswered, the state's destructor
 * rejects the call.
 */
#include "core/command/invocation.h"

#include <fmt/format.h>

#include "core/command/refusal.h"
#include "util/json/write.h"

namespace qb::cmd {

namespace detail {

struct ReplyState {
  std::shared_ptr<ReplySink> sink;
  std::string command;
  std::atomic<bool> sent{false};

  // exchange returns the previous value, so of two racing callers one sees false and wins, the
  // other sees true and loses. Without a sink nothing is claimed.
  bool claim() { return sink && !sent.exchange(true, std::memory_order_acq_rel); }

  ~ReplyState() {
    if (claim()) {
      std::string out;
      json::append_string(out, no_reply_text(command));
      sink->reject(std::move(out));
    }
  }
};

}  // namespace detail

std::string no_reply_text(std::string_view command) {
  return fmt::format("The command {} ended without a reply; its work may not have finished.",
                     command);
}

std::string failed_text(std::string_view command) {
  return fmt::format("The command {} failed unexpectedly; its work may not have finished.",
                     command);
}

Reply::Reply(std::shared_ptr<ReplySink> sink, std::string command)
    : state_(std::make_shared<detail::ReplyState>()) {
  state_->sink = std::move(sink);
  state_->command = std::move(command);
}

Reply::~Reply() = default;

// Marks the reply as sent without calling the sink, so the destructor's claim fails and stays
// silent.
void Reply::release() {
  if (state_) state_->sent.store(true, std::memory_order_release);
}

bool Reply::ok(std::string json) {
  if (!state_ || !state_->claim()) return false;
  state_->sink->resolve(std::move(json));
  return true;
}

bool Reply::error(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return error_json(std::move(out));
}

bool Reply::error(const Error& error) {
  if (!state_ || !state_->claim()) return false;
  std::string out;
  json::append_string(out, refusal_text(error));
  state_->sink->refuse(std::move(out), error);
  return true;
}

bool Reply::error_json(std::string json) {
  if (!state_ || !state_->claim()) return false;
  state_->sink->reject(std::move(json));
  return true;
}

// Also true after release(), when nothing reached the sink.
bool Reply::sent() const {
  return state_ && state_->sent.load(std::memory_order_acquire);
}

const std::string& Reply::command() const {
  // A moved-from handle has no state; the static string keeps the returned reference valid.
  static const std::string none;
  return state_ ? state_->command : none;
}

}  // namespace qb::cmd
