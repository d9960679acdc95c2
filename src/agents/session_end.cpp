/*
 * Builds, recognises and sends the message that closes a session's channel, and filters it out for
 * receivers that take agent events only. send_start_failure sends an error event first and then
 * goes through send_session_end, which serializes with session_end_message. The filter depends on
 * that same text form, because is_session_end_message compares a prefix and never parses. Nothing
 * here stops a second end from being sent; ChannelEnd in the header settles who may send it.
 */
#include "agents/session_end.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include <utility>

#include "core/events/agent_event.h"

namespace qb::agents {

namespace {

// Must stay the same key as the one spelled out in kEndPrefix, or the builder's messages would no
// longer be recognised.
constexpr std::string_view kEndKey = "sessionEnd";
// The start of every end message, as the serializer writes it.
constexpr std::string_view kEndPrefix = R"({"sessionEnd":)";

class WithoutSessionEnd final : public cmd::ChannelSink {
 public:
  explicit WithoutSessionEnd(std::shared_ptr<cmd::ChannelSink> inner) : inner_(std::move(inner)) {}
  void send(std::string json) override {
    if (!is_session_end_message(json)) inner_->send(std::move(json));
  }
  Result<void> try_send(std::string json) override {
    // A dropped end counts as delivered, so the sender does not see an error for a message the
    // receiver was never meant to get.
    if (is_session_end_message(json)) return {};
    return inner_->try_send(std::move(json));
  }

 private:
  std::shared_ptr<cmd::ChannelSink> inner_;
};

}  // namespace

std::string_view to_string(SessionEndReason reason) {
  switch (reason) {
    case SessionEndReason::Finished:
      return "finished";
    case SessionEndReason::Stopped:
      return "stopped";
    case SessionEndReason::Failed:
      return "failed";
    case SessionEndReason::Lost:
      return "lost";
  }
  // Reached only by a value outside the enumerators.
  return "lost";
}

std::string session_end_message(std::string_view session_id, SessionEndReason reason) {
  boost::json::object end;
  // A start refused before it chose an id ends a session without one.
  if (!session_id.empty()) end["sessionId"] = session_id;
  end["reason"] = to_string(reason);
  boost::json::object message;
  // The outer object holds this one key, so the serialized text begins with kEndPrefix; a key
  // inserted before it would break the recognition.
  message[kEndKey] = std::move(end);
  return boost::json::serialize(message);
}

bool is_session_end_message(std::string_view json) {
  return json.starts_with(kEndPrefix);
}

void send_session_end(const std::optional<cmd::Channel>& channel, std::string_view session_id,
                      SessionEndReason reason) {
  if (channel) channel->send_json(session_end_message(session_id, reason));
}

void send_start_failure(const std::optional<cmd::Channel>& channel, std::string_view session_id,
                        std::string message) {
  if (!channel) return;
  events::ErrorEvent event;
  event.message = std::move(message);
  channel->send_json(events::agent_event_to_json(events::AgentEvent(std::move(event))));
  send_session_end(channel, session_id, SessionEndReason::Failed);
}

std::string program_gone_text(const std::optional<process::ExitStatus>& status) {
  // The signal is looked at before the exit code, so a status carrying both is told as a kill.
  // Without a status, or with neither value in it, the last sentence is used.
  if (status && status->signal)
    return fmt::format("The agent program was killed by signal {} before its turn finished.",
                       *status->signal);
  if (status && status->code)
    return fmt::format("The agent program exited with code {} before its turn finished.",
                       *status->code);
  return "The agent program stopped sending before its turn finished.";
}

std::shared_ptr<cmd::ChannelSink> without_session_end(std::shared_ptr<cmd::ChannelSink> inner) {
  return std::make_shared<WithoutSessionEnd>(std::move(inner));
}

}  // namespace qb::agents
