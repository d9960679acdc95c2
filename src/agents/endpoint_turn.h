#pragma once
// A session turn on an OpenAI-compatible endpoint: no agent program runs; the
// studio sends the prompt itself and streams the answer into the session's
// event stream as agent events.
//
//   CO_ASSIGN_OR_RETURN(EndpointSeat seat, resolve_openai_compat_seat(request));  // refusals
//   CO_ASSIGN_OR_RETURN(EndpointLaunch launch, co_await start_endpoint_turn(inputs_of(seat,
//   prompt))); while (auto event = co_await launch.event_stream->next()) ...   // sessionStart
//   first launch.turn_cancel->set();                                        // ends the turn
//
// Whatever the endpoint does, the turn starts: a refused or failed request
// reaches the reader as events ending in one `result`.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/agent_event_writer.h"
#include "agents/provider_base_url.h"
#include "core/events/agent_event.h"
#include "util/error.h"
#include "util/process/child.h"

namespace qb::rt {
class AsyncEvent;
}

namespace qb::agents {

// The product's web address, sent as the referer of provider requests.
inline constexpr std::string_view kProductWebAddress = "https://quillbark.app";

// What a seat asks for, before the checks.
struct EndpointSeatRequest {
  std::optional<std::string> provider_id{};
  std::optional<std::string> model{};
  std::optional<std::string> custom_base_url{};
  bool custom_base_url_confirmed = false;
  // Looks up a custom base URL's host; the system's lookup when empty.
  HostResolver resolve_host{};
};

// A checked seat: the profile's provider, a model of its list, the base URL
// to use, the stored key and the extra request headers in order.
struct EndpointSeat {
  std::string provider_id;
  std::string model;
  std::string base_url;
  // Where the checked custom host's requests connect.
  std::vector<http::PinnedHost> pinned_hosts;
  std::string key;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The checks in order: a provider id, a catalogue profile, the model, the
// base URL, the stored key; the first that fails gives its refusal text.
// Reads the credential store and looks a custom host up, so it blocks: call
// it through rt::run_blocking.
Result<EndpointSeat> resolve_openai_compat_seat(const EndpointSeatRequest& request);

struct EndpointTurnInputs {
  std::string provider_id;
  std::string model;
  std::string base_url;
  std::vector<http::PinnedHost> pinned_hosts{};
  std::optional<std::string> key;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string prompt;
  // No byte from the endpoint for this long ends the turn as a transport error.
  std::chrono::milliseconds idle_limit{120'000};
};

EndpointTurnInputs endpoint_turn_inputs(EndpointSeat seat, std::string prompt);

// The reading end of a session's event stream. Dropping it tells the writer
// that nobody reads any more.
class AgentEventStream {
 public:
  struct Shared;
  explicit AgentEventStream(std::shared_ptr<Shared> shared);
  ~AgentEventStream();
  AgentEventStream(const AgentEventStream&) = delete;
  AgentEventStream& operator=(const AgentEventStream&) = delete;

  // The next event; nullopt once the writer closed and everything was read.
  boost::asio::awaitable<std::optional<events::AgentEvent>> next();

 private:
  std::shared_ptr<Shared> shared_;
};

// A new stream of at most `capacity` unread events: its writer and its reader.
std::pair<std::shared_ptr<AgentEventWriter>, std::unique_ptr<AgentEventStream>> agent_event_stream(
    std::size_t capacity = 256);

struct EndpointLaunch {
  explicit EndpointLaunch(process::Child child) : sentinel_child(std::move(child)) {}

  // A child that exits at once, so the session has a child like every other.
  process::Child sentinel_child;
  bool sentinel = true;
  std::unique_ptr<AgentEventStream> event_stream;
  std::shared_ptr<rt::AsyncEvent> turn_cancel;
  // "openai-compat:<providerId>"
  std::vector<std::string> trace_argv;
};

// Writes sessionStart, sends the request and either starts the stream task or
// writes the failure events; refused only when the sentinel child cannot start.
boost::asio::awaitable<Result<EndpointLaunch>> start_endpoint_turn(EndpointTurnInputs inputs);

}  // namespace qb::agents
