#pragma once
// Small things followed while an agent turn runs: the studio's own tools
// among an agent's, texts clipped for activity lists, the sub-agent stack,
// key-set comparisons, one event as one JSON line, and change notices of a
// keyed registry throttled to one per 250 clock units.
//
//   if (is_own_tool_name(tool)) ...
//   throttle.notice_change_throttled(key, now, [&](const auto& k, std::uint64_t n) { ... });

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>

#include "core/events/agent_event.h"
#include "util/error.h"

namespace qb::history {

inline constexpr std::size_t kActivityChars = 160;
inline constexpr std::int64_t kChangeNoticeGap = 250;

// "mcp__quillbark__<name>", the name non-empty and without "__".
bool is_own_tool_name(std::string_view name);
std::optional<std::string> first_own_tool_name(const boost::json::array& values);
// The first 160 characters (not bytes).
std::string clip_160_chars(std::string_view text);
std::optional<std::string> clip_optional_160(const std::optional<std::string>& text);
// The field when it is a non-empty text.
std::optional<std::string> json_text_field(const boost::json::value& object, std::string_view key);

struct SubagentEntry {
  std::string tool_use_id;
  std::optional<std::string> subagent_type;
  std::optional<std::string> description;
};
// From a task tool's input: its "subagent_type" and "description", clipped.
SubagentEntry subagent_entry(std::string tool_use_id, const boost::json::value& input);

struct CurrentSubagent {
  std::optional<std::string> subagent_type;
  std::optional<std::string> description;
  friend bool operator==(const CurrentSubagent&, const CurrentSubagent&) = default;
};
// The top entry's type and description; both absent for an empty stack.
CurrentSubagent set_current_subagent(const std::vector<SubagentEntry>& stack);

template <class Key, class Value>
bool keys_intersect(const std::set<Key, std::less<>>& keys, const std::map<Key, Value, std::less<>>& other) {
  for (const Key& key : keys)
    if (other.contains(key)) return true;
  return false;
}

// What collect_keys_outside and allowed_by_keys read and fill.
template <class Key, class Value>
struct KeyContext {
  std::map<Key, Value, std::less<>> known;
  bool stop = false;
  bool restrict = false;
  std::set<Key, std::less<>> collected;
};

template <class Key, class Value>
void collect_keys_outside(const std::set<Key, std::less<>>& keys, KeyContext<Key, Value>& context) {
  if (context.stop) return;
  for (const Key& key : keys)
    if (!context.known.contains(key)) context.collected.insert(key);
}

template <class Key, class Value>
bool allowed_by_keys(const std::set<Key, std::less<>>& keys, const KeyContext<Key, Value>& context) {
  return !context.restrict || keys_intersect(keys, context.known);
}

template <class Key, class Value>
struct GuardedMap {
  mutable std::mutex mutex;
  std::map<Key, Value, std::less<>> entries;
};

template <class Entry, class Key, class Value>
bool all_keys_known(const std::vector<Entry>& entries, const GuardedMap<Key, Value>& map) {
  std::lock_guard lock(map.mutex);
  for (const Entry& entry : entries)
    if (!map.entries.contains(entry.key)) return false;
  return true;
}

template <class Key, class Value>
std::optional<Value> take_entry(std::map<Key, Value, std::less<>>& map, const Key& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  Value value = std::move(it->second);
  map.erase(it);
  return value;
}

// The event as one compact JSON line.
Result<std::string> agent_event_json(const events::AgentEvent& event);

// Per key: its change counter, the time of its last notice, and when its
// deferred notice falls due.
class ChangeThrottle {
 public:
  using Sink = std::function<void(const std::string& key, std::uint64_t counter)>;

  // Sends the key's notice, or defers it when the last one went out less
  // than 250 units ago; the owner sends the pending keys when they are due.
  void notice_change_throttled(const std::string& key, std::int64_t now, const Sink& sink);
  const std::map<std::string, std::int64_t, std::less<>>& pending() const { return pending_; }
  std::uint64_t counter(std::string_view key) const;

 private:
  std::map<std::string, std::uint64_t, std::less<>> counters_;
  std::map<std::string, std::int64_t, std::less<>> last_notice_;
  std::map<std::string, std::int64_t, std::less<>> pending_;
};

}  // namespace qb::history
