#pragma once
// Runs one ACP turn against an agent program and collects what the session
// would read: every event of the pipe, with a host that answers permission
// requests as the test says.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/acp/acp_turn.h"
#include "agents/acp/permission_gate.h"
#include "agents/event_pipe.h"
#include "util/rt/runtime.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents::acp::test {

using events::AgentEvent;
using rt::Task;

// What the host says to a permission request; none leaves it parked.
using Host = std::function<std::optional<SettledPermission>(const events::PermissionRequest&)>;

inline Host allow_all_host() {
  return [](const events::PermissionRequest& request) -> std::optional<SettledPermission> {
    return SettledAllow{request.request_id, request.tool_use_id};
  };
}
inline Host deny_all_host() {
  return [](const events::PermissionRequest& request) -> std::optional<SettledPermission> {
    return SettledDeny{request.request_id, request.tool_use_id, "denied by the test"};
  };
}

struct PipeReading {
  std::vector<AgentEvent> events;
  std::vector<Delivery> deliveries;
};

// Reads the pipe to its end; answers permission requests through the gate's
// real delivery path; runs `on_event` after each event.
inline Task<PipeReading> read_pipe(boost::asio::readable_pipe reader, std::string session_id,
                                   std::shared_ptr<AgentState> state, Host host,
                                   std::function<void(const AgentEvent&)> on_event = {}) {
  PipeReading reading;
  auto lines = event_pipe_line_reader(std::move(reader));
  while (auto line = co_await lines.next()) {
    auto event = events::deserialize_agent_event(*line);
    if (!event) {
      ADD_FAILURE() << "not an event: " << *line;
      continue;
    }
    reading.events.push_back(*event);
    if (on_event) on_event(*event);
    if (const auto* request = std::get_if<events::PermissionRequest>(&*event); request && host) {
      if (auto settled = host(*request)) {
        auto deliver = deliver_settled_permission(state, session_id, *settled, {});
        auto delivered = co_await std::move(deliver);
        if (delivered) reading.deliveries.push_back(*delivered);
      }
    }
  }
  co_return reading;
}

template <class T>
const T* find_event(const std::vector<AgentEvent>& events) {
  for (const auto& event : events)
    if (const auto* found = std::get_if<T>(&event)) return found;
  return nullptr;
}

template <class T>
std::size_t count_events(const std::vector<AgentEvent>& events) {
  std::size_t n = 0;
  for (const auto& event : events) n += std::holds_alternative<T>(event) ? 1 : 0;
  return n;
}

inline std::string said(const std::vector<AgentEvent>& events) {
  std::string text;
  for (const auto& event : events)
    if (const auto* delta = std::get_if<events::AssistantDelta>(&event)) text += delta->text;
  return text;
}

}  // namespace qb::agents::acp::test
