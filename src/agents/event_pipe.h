#pragma once
// One session's event pipe: engines that are not read from a child's output
// (ACP clients, HTTP streaming, the permission router) write their agent
// events here, one JSON text per line, and the session reads the other end
// exactly like a child's standard output.
//
//   ASSIGN_OR_RETURN(auto pipe, agent_event_pipe());
//   auto sink = pipe.sink;                       // shared by every producer
//   co_await sink->send(AssistantDelta{"hi"});   // waits while the pipe is full
//   co_await sink->close();                      // the reader then sees end of stream
//   process::LineReader lines = event_pipe_line_reader(std::move(pipe.reader));
//
// The pipe is a real one of 262,144 bytes: a slow reader holds its producers
// back instead of a queue growing. A line is written whole under the sink's
// lock, so lines of concurrent producers never mix.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include <cstddef>
#include <memory>

#include "core/events/agent_event.h"
#include "util/error.h"
#include "util/process/line_reader.h"

namespace qb::agents {

inline constexpr std::size_t kEventPipeBytes = 262144;
// Above any event an engine produces (a tool result of a whole file, a
// base64 image), so that a long event still arrives whole.
inline constexpr std::size_t kEventLineMaxBytes = 64 * 1024 * 1024;

class AgentEventSink {
 public:
  struct State;

  explicit AgentEventSink(std::shared_ptr<State> state);
  AgentEventSink(const AgentEventSink&) = delete;
  AgentEventSink& operator=(const AgentEventSink&) = delete;
  // The backstop for producers that never closed: closes from a task.
  ~AgentEventSink();

  // True when the event did not reach the pipe (the sink was closed, or the
  // write failed and closed it); logs that at debug level.
  boost::asio::awaitable<bool> send(events::AgentEvent event);
  // The same without the debug line.
  boost::asio::awaitable<bool> send_unlogged(events::AgentEvent event);
  // Shuts the writing end; closing again does nothing.
  boost::asio::awaitable<void> close();

 private:
  std::shared_ptr<State> state_;
};

struct AgentEventPipe {
  std::shared_ptr<AgentEventSink> sink;
  boost::asio::readable_pipe reader;
};

// A new, empty pipe on `executor` (by default the current runtime's).
Result<AgentEventPipe> agent_event_pipe();
Result<AgentEventPipe> agent_event_pipe(boost::asio::any_io_executor executor);

// The reader for the pipe's other end: lines up to kEventLineMaxBytes, a
// final carriage return dropped.
process::LineReader event_pipe_line_reader(boost::asio::readable_pipe reader);

}  // namespace qb::agents
