/*
 * Turns JSON tool input into short texts for display and limits how often a key's changes are
 * announced. A tool's input passes through the field reader and the clipping into a stack entry,
 * and the last entry is the current sub-agent. The throttle keeps its state between calls but
 * starts no timer, so a deferred notice waits for its owner to act.
 */
#include "history/agent_turn/turn_bookkeeping.h"

#include <boost/json.hpp>

#include "util/text.h"

namespace qb::history {

namespace {
constexpr std::string_view kOwnPrefix = "mcp__quillbark__";
}  // namespace

bool is_own_tool_name(std::string_view name) {
  if (!name.starts_with(kOwnPrefix)) return false;
  const std::string_view rest = name.substr(kOwnPrefix.size());
  // "mcp__quillbark__a__b" leaves "a__b" and is refused, as is the bare prefix.
  return !rest.empty() && rest.find("__") == std::string_view::npos;
}

std::optional<std::string> first_own_tool_name(const boost::json::array& values) {
  for (const auto& value : values)
    if (value.is_string() && is_own_tool_name(value.get_string()))
      return std::string(value.get_string());
  return std::nullopt;
}

std::string clip_160_chars(std::string_view text) {
  return std::string(first_utf8_chars(text, kActivityChars));
}

std::optional<std::string> clip_optional_160(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return clip_160_chars(*text);
}

std::optional<std::string> json_text_field(const boost::json::value& object, std::string_view key) {
  const auto* fields = object.if_object();
  // Input that is not an object gives a null here, so it ends as an absent field.
  const auto* value = fields ? fields->if_contains(key) : nullptr;
  if (!value || !value->is_string() || value->get_string().empty()) return std::nullopt;
  return std::string(value->get_string());
}

SubagentEntry subagent_entry(std::string tool_use_id, const boost::json::value& input) {
  auto shown = [&](std::string_view key) -> std::optional<std::string> {
    auto text = json_text_field(input, key);
    // A blank text shows nothing.
    if (text && trim_white_space(*text).empty()) return std::nullopt;
    return clip_optional_160(text);
  };
  return {std::move(tool_use_id), shown("subagent_type"), shown("description")};
}

CurrentSubagent set_current_subagent(const std::vector<SubagentEntry>& stack) {
  if (stack.empty()) return {};
  return {stack.back().subagent_type, stack.back().description};
}

Result<std::string> agent_event_json(const events::AgentEvent& event) {
  return events::agent_event_to_json(event);
}

void ChangeThrottle::notice_change_throttled(const std::string& key, std::int64_t now,
                                             const Sink& sink) {
  if (auto last = last_notice_.find(key);
      last != last_notice_.end() && now - last->second < kChangeNoticeGap) {
    // The first deferral fixes the due time: after a notice at 1000, calls at 1100 and 1200 both
    // leave 1250 pending, and a call at 1250 sends.
    if (!pending_.contains(key)) pending_.emplace(key, last->second + kChangeNoticeGap);
    return;
  }
  // Counts notices sent, not changes: deferred calls return before this.
  const std::uint64_t counter = ++counters_[key];
  last_notice_[key] = now;
  pending_.erase(key);
  sink(key, counter);
}

std::uint64_t ChangeThrottle::counter(std::string_view key) const {
  auto it = counters_.find(key);
  return it == counters_.end() ? 0 : it->second;
}

}  // namespace qb::history
