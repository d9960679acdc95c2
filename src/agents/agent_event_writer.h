#pragma once
// Where an in-process turn (an HTTP endpoint, an ACP client) writes its agent
// events: the writing end of the session's event stream. Writes are awaited
// one at a time, so a slow reader slows the writer instead of losing events.

#include <boost/asio/awaitable.hpp>

#include "core/events/agent_event.h"

namespace qb::agents {

class AgentEventWriter {
 public:
  virtual ~AgentEventWriter() = default;
  // False when the event did not arrive: the stream is closed or its reader gone.
  virtual boost::asio::awaitable<bool> write(const events::AgentEvent& event) = 0;
  // Ends the stream; the reader sees its end once it has read what was written.
  virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace qb::agents
