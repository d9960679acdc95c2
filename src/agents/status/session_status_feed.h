#pragma once
// Until the role-turn task keeps a turn's events itself, the session reader
// feeds each project's tile: the session's newest 20 events, the body built
// from them after each event, and the status last sent for the project (a
// project's next chat starts from what its tile shows).

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agents/status/project_status.h"

namespace qb::agents {

inline constexpr std::size_t kRecentEventsKept = 20;

struct SessionStatusFeeds {
  struct Feed {
    std::deque<events::AgentEvent> recent;
  };
  std::mutex mutex;
  std::map<std::string, Feed, std::less<>> by_session;
  std::map<std::string, ProjectStatus, std::less<>> last_sent_by_project;
};

// Adds the event, builds the body and sends it when set_project_status says so.
rt::Task<void> feed_session_status(std::shared_ptr<ProjectStatusBoard> board,
                                   std::shared_ptr<SessionStatusFeeds> feeds,
                                   std::string session_id, std::string project_id,
                                   events::AgentEvent event);

void forget_session_status(SessionStatusFeeds& feeds, std::string_view session_id);

}  // namespace qb::agents
