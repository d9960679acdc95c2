/*
 * Keeps a short window of events per session and turns each new event into a tile update for its
 * project. Window and last sent status are read under the feeds' mutex, the body is built from a
 * private copy, and the board then decides whether it goes out now. A held body leaves the last
 * sent status as it was.
 */
#include "agents/status/session_status_feed.h"

#include <vector>

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents {

rt::Task<void> feed_session_status(std::shared_ptr<ProjectStatusBoard> board,
                                   std::shared_ptr<SessionStatusFeeds> feeds,
                                   std::string session_id, std::string project_id,
                                   events::AgentEvent event) {
  std::vector<events::AgentEvent> recent;
  ProjectStatus last_sent = ProjectStatus::Idle;
  {
    std::lock_guard lock(feeds->mutex);
    auto& feed = feeds->by_session[session_id];
    feed.recent.push_back(std::move(event));
    while (feed.recent.size() > kRecentEventsKept) feed.recent.pop_front();
    recent.assign(feed.recent.begin(), feed.recent.end());
    if (auto it = feeds->last_sent_by_project.find(project_id);
        it != feeds->last_sent_by_project.end())
      last_sent = it->second;
  }
  TileBodyData body = build_tile_body(recent, {.activity = last_event_shows_activity(recent)});
  const ProjectStatus status = body.status();
  // The guard above must end before this suspension: the coroutine may resume on another thread,
  // and a std::mutex has to be unlocked by the thread that locked it.
  auto send = co_await set_project_status(board, project_id, std::move(body));
  if (!send) co_return;
  emit_project_status_changed({project_id, last_sent, status, std::move(*send)});
  std::lock_guard lock(feeds->mutex);
  feeds->last_sent_by_project.insert_or_assign(project_id, status);
}

void forget_session_status(SessionStatusFeeds& feeds, std::string_view session_id) {
  std::lock_guard lock(feeds.mutex);
  if (auto it = feeds.by_session.find(session_id); it != feeds.by_session.end())
    feeds.by_session.erase(it);
}

}  // namespace qb::agents
