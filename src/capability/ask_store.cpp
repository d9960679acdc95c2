/*
 * Holds the asks in one process-wide map behind a mutex, keyed by project and session. Recording
 * replaces a whole set, clearing drops a set or one ask of it, and reading copies a project's sets
 * out together with the revision. Clearing also emits a change event, once the lock is released;
 * recording emits none.
 */
#include "capability/ask_store.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "core/events/emit.h"
#include "util/json/write.h"

namespace qb::capability {

namespace {

// (project, session or ""); a set without a session and one of session ""
// are the same set.
using Key = std::pair<std::string, std::string>;

struct Store {
  std::mutex mutex;
  std::map<Key, AskSet> sets;
  // Both counters start at zero and only rise: this one numbers the recorded sets, the other
  // counts changes a reader should notice.
  std::uint64_t set_counter = 0;
  std::uint64_t revision = 0;
};

Store& store() {
  static Store s;
  return s;
}

Key key_of(std::string project_id, const std::optional<std::string>& session_id) {
  return {std::move(project_id), session_id.value_or("")};
}

// Called without the store's mutex held, so a listener that reads the store during the emit would
// not block on it.
void announce(const std::string& project_id) {
  std::string payload;
  json::Writer w(payload);
  w.begin_object();
  w.key("projectId");
  w.string(project_id);
  w.end_object();
  (void)events::emit(kAgentAsksChangedEvent, std::move(payload));
}

}  // namespace

std::uint64_t record_ask_set(std::string project_id, std::optional<std::string> session_id,
                             std::string scope, std::vector<StoredAsk> asks) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  // Taken under the lock, so numbers are unique and follow recording order; a replaced set gets a
  // new one and moves to the end of a read.
  const std::uint64_t seq = ++s.set_counter;
  Key key = key_of(project_id, session_id);
  s.sets.insert_or_assign(std::move(key), AskSet{std::move(project_id), std::move(session_id),
                                                 std::move(scope), seq, std::move(asks)});
  ++s.revision;
  return seq;
}

Result<AsksRead> agent_asks_read(std::string project_id) {
  AsksRead read;
  {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    for (const auto& [key, set] : s.sets)
      if (set.project_id == project_id) read.sets.push_back(set);
    // Read under the same lock as the sets, so the revision matches exactly what was copied.
    read.revision = s.revision;
  }
  // The map yields sets in session order; this puts them in the order they were recorded.
  std::stable_sort(read.sets.begin(), read.sets.end(),
                   [](const AskSet& a, const AskSet& b) { return a.seq < b.seq; });
  return read;
}

Result<std::uint64_t> agent_asks_clear(std::string project_id,
                                       std::optional<std::string> session_id,
                                       std::optional<std::string> ask_id) {
  std::uint64_t revision = 0;
  {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    const auto found = s.sets.find(key_of(project_id, session_id));
    if (found != s.sets.end()) {
      if (!ask_id) {
        s.sets.erase(found);
        ++s.revision;
      } else if (found->second.asks.empty()) {
        // An empty set carries nothing the screens show.
        s.sets.erase(found);
      } else {
        auto& asks = found->second.asks;
        const auto removed =
            std::erase_if(asks, [&](const StoredAsk& a) { return a.id == *ask_id; });
        // With asks a and b, clearing a keeps the set and clearing b drops it, each raising the
        // revision by one; an unknown id changes neither.
        if (asks.empty()) s.sets.erase(found);
        if (removed > 0) ++s.revision;
      }
    }
    revision = s.revision;
  }
  announce(project_id);
  return revision;
}

}  // namespace qb::capability
