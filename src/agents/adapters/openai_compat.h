#pragma once
// OpenAI-compatible chat completions as agent events: the streamed answer
// (server-sent events) read into assistant text and tool calls, one `result`
// per turn, and the failure events of a provider that refuses or breaks off.
//
//   OpenAiStreamParser parser;
//   std::vector<events::AgentEvent> out;
//   if (!parser.feed(piece, out)) ...          // a line over the limit
//   if (parser.terminal()) ...                 // a result was produced; ignore the rest
//
// The streaming task puts this on an HTTP response, a cancel signal and an
// event writer (openai_compat_stream_task).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_event_writer.h"
#include "core/events/agent_event.h"
#include "util/error.h"

namespace qb::http {
class StreamingResponse;
}
namespace qb::rt {
class AsyncEvent;
}

namespace qb::agents {

enum class ProviderFailure : std::uint8_t {
  AuthRejected = 0,  // 401, 403
  RateLimited = 1,   // 429
  Status = 2,        // any other status outside 200..299
  Incomplete = 3,    // the stream ended without a terminal event
};

// The kind of a status outside 200..299.
ProviderFailure failure_for_status(int status);

// The provider id trimmed and cut to 200 characters, or "The provider".
std::string provider_label(std::string_view provider_id);
std::string_view provider_failure_error_kind(ProviderFailure kind);
std::string provider_failure_message(std::string_view provider_id, ProviderFailure kind);

// The `error` event and the `result` event that report the failure; `status`
// is used by the Status kind.
std::vector<events::AgentEvent> provider_failure_events(std::string_view provider_id,
                                                        ProviderFailure kind, int status = 0);

// The result of a request that got no response at all.
events::AgentEvent transport_failure_before_response();
// The result of a body that broke off.
events::AgentEvent transport_failure_during_stream();
// The result of a cancelled turn.
events::AgentEvent interrupted_result();

// One line of a chat-completions stream to at most one event.
std::optional<events::AgentEvent> parse_openai_sse_line(std::string_view line);

// The reading state of one streamed answer: the text not yet ended by a line
// feed, and the tool calls whose arguments are still arriving.
class OpenAiStreamParser {
 public:
  // Bytes held at once (an unfinished line plus unfinished tool arguments);
  // a server that goes past it is treated as a broken stream.
  static constexpr std::size_t kDefaultMaxHeldBytes = 16u << 20;

  explicit OpenAiStreamParser(std::size_t max_held_bytes = kDefaultMaxHeldBytes)
      : max_held_(max_held_bytes) {}

  // Appends the events of every complete line of the piece (decoded by
  // itself, invalid UTF-8 replaced). Once a `result` is produced the parser
  // is terminal and ignores everything after it. Fails when the held bytes
  // pass the limit.
  Result<void> feed(std::string_view piece, std::vector<events::AgentEvent>& out);
  // At the end of the body: the unfinished line, when there is one.
  std::optional<events::AgentEvent> finish();
  bool terminal() const noexcept { return terminal_; }

 private:
  struct ToolCallEntry {
    std::string id, name, arguments;
  };
  void handle_line(std::string_view raw, std::vector<events::AgentEvent>& out);
  bool handle_tool_calls(std::string_view payload, std::vector<events::AgentEvent>& out);
  std::size_t held_bytes() const;

  std::size_t max_held_;
  std::string buffer_;
  std::map<std::uint64_t, ToolCallEntry> tool_calls_;
  bool terminal_ = false;
};

// Reads the response to its end (or until `cancel` is set) into the writer,
// writes exactly one `result`, then closes the writer.
boost::asio::awaitable<void> openai_compat_stream_task(
    std::unique_ptr<http::StreamingResponse> response, std::string provider_id,
    std::shared_ptr<AgentEventWriter> writer, std::shared_ptr<rt::AsyncEvent> cancel);

}  // namespace qb::agents
