/*
 * Runs a turn against an OpenAI-compatible HTTP endpoint and delivers it as a stream of agent
 * events. A request is first resolved into a checked seat, the seat and prompt become turn inputs,
 * and start_endpoint_turn sends them. Writer and reader share one channel, and destroying either
 * end closes it. A failed request is reported through that stream, while a good response goes to a
 * detached task that holds the writer and a cancel event. The launch carries the reader, the
 * cancel event and a placeholder process.
 */
#include "agents/endpoint_turn.h"

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <deque>

#include "agents/adapters/openai_compat.h"
#include "agents/provider_base_url.h"
#include "agents/provider_profiles.h"
#include "log/log.h"
#include "util/http/streaming_client.h"
#include "util/redact/redact.h"
#include "util/rt/channel.h"
#include "util/rt/notify.h"
#include "util/rt/task.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete in the turn start; the pair is
// Asio's own and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::endpoint_turn";

using EventChannel = rt::Channel<events::AgentEvent>;

// Takes the channel and the event by value, so both live in the coroutine frame. write can then
// return the task without keeping its caller's reference alive until the send is done.
rt::Task<bool> send_event(std::shared_ptr<EventChannel> channel, events::AgentEvent event) {
  co_return co_await channel->send(std::move(event));
}

rt::Task<void> close_channel(std::shared_ptr<EventChannel> channel) {
  channel->close();
  co_return;
}

class ChannelEventWriter final : public AgentEventWriter {
 public:
  explicit ChannelEventWriter(std::shared_ptr<EventChannel> channel)
      : channel_(std::move(channel)) {}
  // Ends the stream even if the last holder drops the writer without calling close. It also runs
  // after an explicit close, so closing the channel twice has to be harmless.
  ~ChannelEventWriter() override { channel_->close(); }

  boost::asio::awaitable<bool> write(const events::AgentEvent& event) override {
    return send_event(channel_, event);
  }
  boost::asio::awaitable<void> close() override { return close_channel(channel_); }
  bool write_blocking(std::vector<events::AgentEvent> events, bool last) override {
    return channel_->send_all_blocking(std::move(events), last);
  }
  bool write_last(events::AgentEvent event) override {
    return channel_->send_last(std::move(event));
  }

 private:
  std::shared_ptr<EventChannel> channel_;
};


std::string request_body(const std::string& model, const std::string& prompt) {
  boost::json::object body;
  body["model"] = model;
  body["messages"] = boost::json::array{boost::json::object{{"role", "user"}, {"content", prompt}}};
  // The reply is handed to a task that consumes it as a stream, so the request has to ask for one.
  // The prompt is the single message; no earlier turns are sent.
  body["stream"] = true;
  return boost::json::serialize(body);
}

Error refusal(std::string text) {
  return Error(ErrorKind::InvalidInput, std::move(text));
}

}  // namespace

struct AgentEventStream::Shared {
  std::shared_ptr<EventChannel> channel;
  // Taken from the channel in runs, so that the writer is woken once per run
  // and most reads take no lock; only the one reader touches it.
  std::deque<events::AgentEvent> taken{};
};

namespace {

// Holds the shared state by value, so a pending read keeps the channel and the queue alive even if
// the stream object goes away.
rt::Task<std::optional<events::AgentEvent>> receive_event(
    std::shared_ptr<AgentEventStream::Shared> shared) {
  if (shared->taken.empty()) {
    // Waits only when the queue is empty. If one call brings in five events, this read returns the
    // first and the next four return without touching the channel. A true result must mean at
    // least one event, since front is taken right after.
    const bool more = co_await shared->channel->receive_some(&shared->taken);
    if (!more) co_return std::nullopt;
  }
  std::optional<events::AgentEvent> event(std::move(shared->taken.front()));
  // The event has to be moved out before this, because pop_front destroys the element.
  shared->taken.pop_front();
  co_return event;
}

}  // namespace

AgentEventStream::AgentEventStream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

AgentEventStream::~AgentEventStream() {
  // Closing from the reader's side tells a writer that is still producing that nobody will read
  // any more.
  if (shared_) shared_->channel->close();
}

boost::asio::awaitable<std::optional<events::AgentEvent>> AgentEventStream::next() {
  return receive_event(shared_);
}

std::pair<std::shared_ptr<AgentEventWriter>, std::unique_ptr<AgentEventStream>> agent_event_stream(
    std::size_t capacity) {
  auto channel = std::make_shared<EventChannel>(capacity);
  return {std::make_shared<ChannelEventWriter>(channel),
          std::make_unique<AgentEventStream>(
              std::make_shared<AgentEventStream::Shared>(AgentEventStream::Shared{channel}))};
}

// The checks run in order and the first failure is returned: provider id, profile, model, address,
// then key. Nothing is sent to the provider's chat endpoint here.
Result<EndpointSeat> resolve_openai_compat_seat(const EndpointSeatRequest& request) {
  if (!request.provider_id || request.provider_id->empty())
    return std::unexpected(refusal("openai-compat session requires a providerId"));
  const std::string& provider_id = *request.provider_id;
  const ProviderProfile* profile = find_provider_profile(provider_id);
  if (!profile)
    return std::unexpected(refusal(fmt::format("unknown provider profile '{}'", provider_id)));
  ASSIGN_OR_RETURN(std::string model, check_provider_model(provider_id, request.model));
  // The address and its pinned hosts come out of the same check and travel together to the
  // request; replacing one without the other would break that match.
  ASSIGN_OR_RETURN(CheckedBaseUrl base_url,
                   check_custom_base_url(profile->base_url, request.custom_base_url,
                                         request.custom_base_url_confirmed, request.resolve_host));
  // Read last, so a seat refused for its model or address does not touch the stored key.
  ASSIGN_OR_RETURN(std::string key, read_provider_byo_key(provider_id));
  return EndpointSeat{.provider_id = provider_id,
                      .model = std::move(model),
                      .base_url = std::move(base_url.url),
                      .pinned_hosts = std::move(base_url.pins),
                      .key = std::move(key),
                      .headers = {{"HTTP-Referer", std::string(kProductWebAddress)},
                                  {"X-OpenRouter-Title", "Quillbark"},
                                  {"X-Title", "Quillbark"}}};
}

// Consumes the seat: its strings are moved, not copied. The idle limit is not set here, so it
// keeps the default of the inputs type unless the caller changes it.
EndpointTurnInputs endpoint_turn_inputs(EndpointSeat seat, std::string prompt) {
  return EndpointTurnInputs{.provider_id = std::move(seat.provider_id),
                            .model = std::move(seat.model),
                            .base_url = std::move(seat.base_url),
                            .pinned_hosts = std::move(seat.pinned_hosts),
                            .key = std::move(seat.key),
                            .headers = std::move(seat.headers),
                            .prompt = std::move(prompt)};
}

// The inputs are taken by value because they must survive each suspension. A transport error or a
// refused request still returns a launch, with the failure in its event stream; an error result
// comes from the placeholder process alone.
boost::asio::awaitable<Result<EndpointLaunch>> start_endpoint_turn(EndpointTurnInputs inputs) {
  auto stream = agent_event_stream();
  std::shared_ptr<AgentEventWriter> writer = std::move(stream.first);
  std::unique_ptr<AgentEventStream> reader = std::move(stream.second);
  auto cancel = std::make_shared<rt::AsyncEvent>();
  const std::string provider_id = inputs.provider_id;
  const std::string label = "openai-compat:" + provider_id;

  // Events are built before they are awaited: g++ 12 can destroy a temporary
  // inside a co_await expression twice.
  events::SessionStart start;
  start.session_id = label;
  start.agent_id = AgentId::OpenaiCompat;
  start.model = inputs.model;
  start.provider_id = provider_id;
  const events::AgentEvent first = std::move(start);
  // The reader is handed over only with the launch at the end, so nobody can read yet. This event
  // and any failure events below must fit the channel's default capacity, or a send that waits for
  // room would never finish.
  co_await writer->write(first);

  http::StreamRequest request{.method = "POST",
                              .url = chat_completions_url(inputs.base_url),
                              .headers = {},
                              .body = request_body(inputs.model, inputs.prompt),
                              .idle_limit = inputs.idle_limit,
                              .pinned_hosts = std::move(inputs.pinned_hosts)};
  // Without a key the header is left out altogether, rather than sent with an empty token.
  if (inputs.key) request.headers.emplace_back("Authorization", "Bearer " + *inputs.key);
  request.headers.emplace_back("Content-Type", "application/json");
  for (auto& header : inputs.headers) request.headers.push_back(std::move(header));

  auto response = co_await http::send_streaming(std::move(request));
  if (!response) {
    // The event takes no error details; those go to the log below, with secrets redacted.
    const events::AgentEvent failed = transport_failure_before_response();
    co_await writer->write(failed);
    co_await writer->close();
    QB_WARN(kTarget, "openai-compat transport error",
            {"provider_id", redact::id_for_log(provider_id)},
            {"error", redact::redact_secrets(response.error().context())});
  } else if (const int status = (*response)->status(); status < 200 || status > 299) {
    response->reset();  // the body is never read
    const auto refusal_events =
        provider_failure_events(provider_id, failure_for_status(status), status);
    for (const auto& event : refusal_events) co_await writer->write(event);
    co_await writer->close();
    QB_WARN(kTarget, "openai-compat provider refused the request",
            {"provider_id", redact::id_for_log(provider_id)}, {"status", status});
  } else {
    // The turn goes on after this function returns. The task's own reference to the writer keeps
    // the channel open once the local one is gone, and its reference to the cancel event lets the
    // launch stop it.
    rt::spawn_detached(
        "openai-compat stream",
        openai_compat_stream_task(std::move(*response), provider_id, writer, cancel));
  }

  // The launch is built around a child process, but an HTTP turn has none, so `true` stands in and
  // exits at once. Its exit says nothing about the turn, which is why the launch is marked as a
  // sentinel.
  process::Command sentinel_command;
  sentinel_command.program = "true";
  auto sentinel = process::Child::spawn(sentinel_command);
  if (!sentinel) {
    // The stream task may already be running, and without a launch nobody else could stop it.
    // Returning also destroys the reader, which closes the channel.
    cancel->set();
    co_return std::unexpected(std::move(sentinel.error()));
  }
  EndpointLaunch launch(std::move(*sentinel));
  launch.sentinel = true;
  launch.event_stream = std::move(reader);
  launch.turn_cancel = std::move(cancel);
  // For an endpoint the trace shows this label instead of a command line; it holds the provider id
  // but neither the key nor the prompt.
  launch.trace_argv.push_back(label);
  co_return launch;
}

}  // namespace qb::agents
