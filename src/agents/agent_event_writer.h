#pragma once
// Where an in-process turn (an HTTP endpoint, an ACP client) writes its agent
// events: the writing end of the session's event stream. Writes are awaited
// one at a time, so a slow reader slows the writer instead of losing events.

#include <boost/asio/awaitable.hpp>

#include <vector>

#include "core/events/agent_event.h"

namespace qb::agents {

class AgentEventWriter {
 public:
  virtual ~AgentEventWriter() = default;
  // False when the event did not arrive: the stream is closed or its reader gone.
  virtual boost::asio::awaitable<bool> write(const events::AgentEvent& event) = 0;
  // Ends the stream; the reader sees its end once it has read what was written.
  virtual boost::asio::awaitable<void> close() = 0;
  // From a blocking thread (an HTTP transfer that parses what it reads): the
  // events in order, waiting while the reader is behind, and the stream ended
  // after them when `last`. False once the stream is closed or its reader
  // gone; what was not written then is dropped.
  virtual bool write_blocking(std::vector<events::AgentEvent> events, bool last) = 0;
  // Never waits: the stream's last event, and the stream ended, unless it has
  // ended already (false, and the event is dropped).
  virtual bool write_last(events::AgentEvent event) = 0;
};

}  // namespace qb::agents
