#pragma once
// One front-end command call as the window shell hands it to the command
// table: the message (name, arguments, the web view it came from), the
// one-shot reply channel and the access entries resolved for the call.
//
// The shell side is abstract here: the desktop window implements Shell and
// ReplySink on its web view; quillbark-invoke implements them for the command
// line; tests implement them in memory.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/managed_state.h"
#include "util/error.h"
#include "util/json/parse.h"

namespace qb::cmd {

// Where a call's one reply goes. Each is called at most once per call.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // `json` is the JSON text of the command's value.
  virtual void resolve(std::string json) = 0;
  // `json` is the JSON text of the error value (a JSON string as a rule).
  virtual void reject(std::string json) = 0;
  // The same for a command's own failure, with the error it came from, for
  // sinks that pass its code on beside the text. The others take the text.
  virtual void refuse(std::string json, const Error&) { reject(std::move(json)); }
};

// A channel the front end passed as an argument: messages reach its callback
// in order, independent of the call's reply.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual void send(std::string json) = 0;
  // The same, telling the sender when the receiver is gone. Sinks that cannot
  // tell accept every message.
  virtual Result<void> try_send(std::string json) {
    send(std::move(json));
    return {};
  }
};

// The window shell's side of a call: the application handle.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual const ManagedState& state() const = 0;
  // A sender for the channel number the front end passed.
  virtual std::shared_ptr<ChannelSink> channel(std::uint64_t id) = 0;
};

// A raw byte body in place of the keyed arguments object.
struct Bytes {
  std::vector<std::uint8_t> data;
};

struct Message {
  std::string command;
  // The arguments object (any other JSON value counts as one without
  // members), or a raw byte body.
  std::variant<json::Document, Bytes> args;
  std::shared_ptr<Shell> shell;
};

using AccessEntries = std::vector<std::string>;

namespace detail {
struct ReplyState;
}

// The one-shot reply channel: the first reply is sent, later ones are dropped.
// Should every holder let go without replying (a handler that forgot, a task
// destroyed at shutdown), the caller still gets an error reply.
class Reply {
 public:
  Reply(std::shared_ptr<ReplySink> sink, std::string command);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  ~Reply();

  // Each returns false when a reply was already sent.
  bool ok(std::string json);
  // The text goes out as a JSON string.
  bool error(std::string_view text);
  // A command's failure: its refusal text goes out as a JSON string, the
  // error beside it.
  bool error(const Error& error);
  bool error_json(std::string json);

  // Gives the reply up unsent and disarms the no-reply guard: the shell
  // answers the call itself (an unknown command).
  void release();

  bool sent() const;
  const std::string& command() const;

  // Another handle on the same one-shot reply: the table keeps one while a
  // handler runs, so it can still answer when the handler throws.
  Reply share() const { return Reply(state_); }

 private:
  explicit Reply(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ReplyState> state_;
};

struct Invocation {
  Message message;
  Reply reply;
  AccessEntries access;
};

// What a handler is told when the task ended without replying or threw.
std::string no_reply_text(std::string_view command);
std::string failed_text(std::string_view command);

}  // namespace qb::cmd
