#pragma once
// What an ACP agent streams during a turn (`session/update` notifications)
// turned into agent events, and the guard that skips a notification the
// client cannot read instead of ending the turn over it.
//
//   UsageSlot usage;
//   for (auto& event : translate_acp_update(params, AgentId::Copilot, usage)) co_await
//   sink.send(event);

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent_ids/agent_id.h"
#include "core/events/agent_event.h"

namespace qb::agents::acp {

// The turn's last `usage_update`: `used` and `size` describe the context
// window, the cost the money spent.
struct UsageRecord {
  bool cost_present = false;
  double cost_amount = 0;
  std::uint64_t used = 0;
  std::uint64_t size = 0;
};

struct UsageSlot {
  std::mutex mutex;
  std::optional<UsageRecord> record;

  std::optional<UsageRecord> read() {
    std::lock_guard lock(mutex);
    return record;
  }
};

// A content value's text: a string itself, an object's `text`, else "".
std::string acp_content_text(const boost::json::value* content);
// The texts of a content list in order: each string item, else its `text`,
// else its `content`'s `text`; items with none are passed over.
std::vector<std::string> acp_content_item_texts(const boost::json::array& items);
// A tool call's content as one text (its items joined with "\n", or the
// compact JSON of what holds no text).
std::string acp_tool_content_text(const boost::json::value* content);

// The file edit an "edit" tool call describes, or none.
std::optional<events::FileEdit> acp_file_edit_event(const boost::json::object& update,
                                                    AgentId agent);

// The events of one `session/update` (its params), in the order they are
// written: a file edit first when the update describes one. A `usage_update`
// that carries a count only updates `usage` and gives no event.
std::vector<events::AgentEvent> translate_acp_update(const boost::json::value& params,
                                                     AgentId agent, UsageSlot& usage);

// Why the params of a `session/update` do not read as one, or none.
std::optional<std::string> acp_update_schema_error(const boost::json::value& params);

// Placed ahead of the translation on a connection: consumes the updates that
// acp_update_schema_error refuses, logging each distinct kind and reason once.
class SkipUnparseableAcpNotifications {
 public:
  static constexpr std::string_view kName = "SkipUnparseableAcpNotifications";

  // True when the notification was skipped here.
  bool skip(std::string_view method, const boost::json::value& params);

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> seen_;
};

}  // namespace qb::agents::acp
