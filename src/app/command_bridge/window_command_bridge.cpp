/*
 * Turns a command call from the page into a table invocation and carries the outcome back. The
 * handler parses the arguments, then wraps the call in small adapters: one for the reply, one for
 * application state and one for each channel a command opens. The adapters share ownership of the
 * same call object, so a command may answer or stream after the handler has returned. Bad JSON and
 * unknown commands are rejected on the call directly.
 */
#include "app/command_bridge/window_command_bridge.h"

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include <string>
#include <utility>

#include "util/json/parse.h"

namespace qb::command_bridge {
namespace {

// The table answers failures as JSON values (a JSON string as a rule); the page
// shows a sentence, so a string is unwrapped and anything else passed as text.
std::string error_text(const std::string& error_json) {
  // The JSON text "disk full", quotes included, comes out as the bare words; an object such as
  // {"a":1}, or text that does not parse, comes back unchanged.
  auto value = json::parse(error_json);
  if (value && value->is_string()) return std::string(value->as_string());
  return error_json;
}

class PageReply final : public cmd::ReplySink {
 public:
  explicit PageReply(std::shared_ptr<shell::PageCall> call) : call_(std::move(call)) {}
  void resolve(std::string json) override { call_->resolve(std::move(json)); }
  void reject(std::string json) override { call_->reject(error_text(json)); }
  // The one place a command's failure becomes the page's reply: a coded
  // refusal carries its code and sentence beside the text.
  void refuse(std::string json, const Error& error) override {
    // Without a code the failure takes the plain path, so the page gets text only. The string is
    // moved only on this returning branch, which leaves it intact for the coded reply below.
    if (error.code() == ErrorCode::None) return reject(std::move(json));
    call_->reject_coded(error_text(json), std::string(to_string(error.code())), error.message());
  }

 private:
  std::shared_ptr<shell::PageCall> call_;
};

class PageChannel final : public cmd::ChannelSink {
 public:
  PageChannel(std::shared_ptr<shell::PageCall> call, std::uint64_t id)
      : call_(std::move(call)), id_(id) {}
  void send(std::string json) override { call_->send_channel(id_, std::move(json)); }

 private:
  std::shared_ptr<shell::PageCall> call_;
  std::uint64_t id_;
};

class PageShell final : public cmd::Shell {
 public:
  PageShell(std::shared_ptr<const ManagedState> state, std::shared_ptr<shell::PageCall> call)
      : state_(std::move(state)), call_(std::move(call)) {}
  const ManagedState& state() const override { return *state_; }
  std::shared_ptr<cmd::ChannelSink> channel(std::uint64_t id) override {
    // Each request makes a new sink holding its own share of the call, so the sink can outlive
    // this shell.
    return std::make_shared<PageChannel>(call_, id);
  }

 private:
  std::shared_ptr<const ManagedState> state_;
  std::shared_ptr<shell::PageCall> call_;
};

}  // namespace

shell::CommandHandler make_command_handler(std::shared_ptr<cmd::CommandTable> table,
                                           std::shared_ptr<const ManagedState> state) {
  return [table = std::move(table),
          state = std::move(state)](std::shared_ptr<shell::PageCall> call) {
    const std::string name(call->command());
    auto doc = json::parse_document(call->args_json());
    if (!doc) {
      call->reject(fmt::format("The arguments of {} are not valid JSON: {}. Nothing was changed.",
                               name, doc.error().message()));
      return;
    }
    // The name is copied into the message and the reply, so it is still readable for the error
    // text once the invocation has been moved away.
    cmd::Invocation inv{
        cmd::Message{name, std::move(*doc), std::make_shared<PageShell>(state, call)},
        cmd::Reply(std::make_shared<PageReply>(call), name),
        {},
    };
    if (!table->dispatch(std::move(inv))) call->reject(fmt::format("Command {} not found", name));
  };
}

}  // namespace qb::command_bridge
