#pragma once
// How a session's channel closes. Whatever ends a session (its turn's result,
// a stop, a start that failed, its program gone), the last message on the
// channel says so, once; the view listening needs no other way to learn that
// the session is over. The message is no agent event, so no output of an
// agent program can pass for it:
//
//   {"sessionEnd":{"sessionId":"<id>","reason":"finished"|"stopped"|"failed"|"lost"}}
//
// A start refused before it chose an id sends it without "sessionId".

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/command/args.h"
#include "core/command/invocation.h"
#include "util/process/child.h"

namespace qb::agents {

enum class SessionEndReason {
  Finished,  // its turn's result came
  Stopped,   // cancelled
  Failed,    // it never ran its turn
  Lost,      // its program went without a result
};

std::string_view to_string(SessionEndReason reason);

std::string session_end_message(std::string_view session_id, SessionEndReason reason);
bool is_session_end_message(std::string_view json);

// Who sends a session's end. A one-shot program's next turn starts the
// session again under its id on the same channel; the channel then ends
// with that session, and the session it replaces sends no end of its own.
// Whichever comes first holds: a restart after the end was sent finds the
// chat closed.
class ChannelEnd {
 public:
  // A restart takes the channel over; false once the end was sent or another
  // restart took it.
  bool hand_over() { return advance(State::HandedOver); }
  // The ending session may send the end; false when a restart took it over.
  bool claim_end() { return advance(State::Sent); }

 private:
  enum class State : std::uint8_t { Open, HandedOver, Sent };
  bool advance(State to) {
    State open = State::Open;
    return state_.compare_exchange_strong(open, to, std::memory_order_acq_rel);
  }
  std::atomic<State> state_{State::Open};
};

// Sends the end; nothing without a channel.
void send_session_end(const std::optional<cmd::Channel>& channel, std::string_view session_id,
                      SessionEndReason reason);

// A start that failed, on the channel of the session it was meant for: the
// refusal as an error event, then the end.
void send_start_failure(const std::optional<cmd::Channel>& channel, std::string_view session_id,
                        std::string message);

// The error a session reports when its program went before its turn's
// result: how it went, when that is known.
std::string program_gone_text(const std::optional<process::ExitStatus>& status);

// For a receiver that takes agent events only (a forwarder to another
// event): passes every message but the session's end.
std::shared_ptr<cmd::ChannelSink> without_session_end(std::shared_ptr<cmd::ChannelSink> inner);

}  // namespace qb::agents
