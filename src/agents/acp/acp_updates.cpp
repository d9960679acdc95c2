/*
 * Reads the params of a `session/update` leniently and turns them into agent events, while a
 * separate strict check decides whether they are well formed. Translation takes the inner `update`
 * object, branches on its `sessionUpdate` string, and gives an optional file edit followed by one
 * main event. A usage count takes another path: it goes into the shared UsageSlot under its mutex
 * and produces no event. The translator does not run the strict check itself, so a wrongly typed
 * field there simply reads as absent. The skip guard runs that check and remembers under its own
 * mutex which complaints it has logged.
 */
#include "agents/acp/acp_updates.h"

#include <boost/json.hpp>

#include <cmath>
#include <utility>

#include "agents/plan/plan_entries.h"
#include "log/log.h"
#include "util/json/write.h"

namespace qb::agents::acp {

namespace bj = boost::json;
using namespace events;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::acp";

// The pointer leads into `object` itself, so it holds only while that object lives and is not
// changed.
const bj::value* member(const bj::object& object, std::string_view key) {
  return object.if_contains(key);
}

// A member of another type reads the same as a missing one, which lets callers chain fallbacks: a
// `title` of 5 gives none, and the next choice is tried.
std::optional<std::string> text_member(const bj::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// Boost.JSON parses a non-negative integer as int64 when it fits and as uint64 only above that
// range, so both kinds must be accepted: 5 arrives as int64. A negative number or a double such as
// 5.0 gives none.
std::optional<std::uint64_t> unsigned_member(const bj::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0)
    return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

// Takes a pointer so that the result of if_contains can be passed straight in, null included.
// Amounts written as 3 and as 3.5 arrive as different kinds and both must count.
std::optional<double> number_of(const bj::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_double()) return value->get_double();
  if (value->is_int64()) return static_cast<double>(value->get_int64());
  if (value->is_uint64()) return static_cast<double>(value->get_uint64());
  return std::nullopt;
}

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Lines as an editor counts them: "\n" ends a line (a "\r" before it goes
// too), and a final line break leaves no empty last line.
std::vector<std::string> split_lines(const std::optional<std::string>& text) {
  std::vector<std::string> lines;
  if (!text) return lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    // Without a line break `end` is npos, and substr then takes all that remains.
    std::string_view line = rest.substr(0, end);
    // Only a "\r" that belongs to a line break is dropped: "a\r\nb\r" gives "a" and "b\r".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    // After "a\n" nothing remains and the loop stops with one line, while "a\n\n" goes round once
    // more and gives "a" and an empty line.
    rest.remove_prefix(end + 1);
  }
  return lines;
}

// The order of `keys` is the order of preference. A string that is present but empty still wins,
// so later keys are tried only when a key is missing or holds no string.
std::optional<std::string> first_text(const bj::object* object,
                                      std::initializer_list<std::string_view> keys) {
  if (object == nullptr) return std::nullopt;
  for (auto key : keys)
    if (auto text = text_member(*object, key)) return text;
  return std::nullopt;
}

// An absent or unfamiliar status falls through to Pending, since an empty optional equals neither
// literal.
PlanItemStatus plan_status(const bj::object& entry) {
  auto status = text_member(entry, "status");
  if (status == "in_progress") return PlanItemStatus::Running;
  if (status == "completed") return PlanItemStatus::Done;
  return PlanItemStatus::Pending;
}

// Gives exactly one event for any update. What it cannot name keeps the whole update as its
// payload, so nothing is lost: no kind becomes Unknown, an unlisted kind a SystemEvent.
AgentEvent primary_event(const bj::object& update, std::optional<std::string> kind, AgentId agent) {
  if (!kind) return Unknown{bj::value(update)};
  if (*kind == "agent_message_chunk")
    return AssistantDelta{acp_content_text(member(update, "content")), agent};
  if (*kind == "agent_thought_chunk")
    return Reasoning{acp_content_text(member(update, "content")), std::nullopt, agent};
  if (*kind == "tool_call") {
    // The name falls back from `title` to `kind` to the word "tool", so a call has a name even
    // when the agent sends neither.
    std::string name = text_member(update, "title")
                           .or_else([&] { return text_member(update, "kind"); })
                           .value_or("tool");
    bj::value input;
    // A `rawInput` that is present is passed on as it stands, even when it is null; only its
    // absence brings in the small substitute object.
    if (const auto* raw = member(update, "rawInput"))
      input = *raw;
    else
      input = bj::object{{"kind", text_member(update, "kind").value_or("")}};
    return ToolUseStart{text_member(update, "toolCallId").value_or(""), std::move(name),
                        std::move(input), agent};
  }
  if (*kind == "tool_call_update") {
    auto status = text_member(update, "status");
    std::string id = text_member(update, "toolCallId").value_or("");
    // An update without a status reports progress: only a status ends the
    // call, so that one call never gives two results.
    if (!status || *status == "in_progress" || *status == "pending") {
      const auto* content = member(update, "content");
      return ToolUseDelta{std::move(id), content != nullptr ? *content : bj::value(), agent};
    }
    // Any status other than the two progress ones ends the call, unfamiliar ones included, but
    // only "failed" marks the result as an error.
    return ToolResult{std::move(id), acp_tool_content_text(member(update, "content")),
                      *status == "failed", agent};
  }
  if (*kind == "plan") {
    std::vector<PlanItem> items;
    if (const auto* entries = member(update, "entries"); entries && entries->is_array()) {
      for (const auto& entry : entries->get_array()) {
        // An entry that is not an object still adds a default item, so the plan keeps as many
        // items as the agent listed. Missing or non-list `entries` give an empty plan.
        PlanItem item;
        if (const auto* object = entry.if_object()) {
          item.text = text_member(*object, "content").value_or("");
          item.status = plan_status(*object);
        }
        items.push_back(std::move(item));
      }
    }
    return Plan{apply_plan_entry_prefixes(std::move(items)), agent};
  }
  return SystemEvent{"acp." + *kind, bj::value(update)};
}

// The words carry their article because expect() sets them into a sentence.
std::string_view type_name(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "a boolean";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "a number";
    case bj::kind::string:
      return "a string";
    case bj::kind::array:
      return "a list";
    case bj::kind::object:
      return "an object";
  }
  return "a value";
}

// Returns the complaint, or none when the member is acceptable. `required` excuses only an absent
// key: an optional `title` that is present as null still fails with "invalid type for `title`:
// null, expected a string".
std::optional<std::string> expect(const bj::object& object, std::string_view key, bj::kind kind,
                                  bool required) {
  const auto* value = object.if_contains(key);
  if (value == nullptr) {
    if (required) return "missing field `" + std::string(key) + "`";
    return std::nullopt;
  }
  // The uint64 kind stands for any non-negative integer, because small ones are parsed as int64
  // and a plain comparison of kinds would refuse them. With -3 the text reads "a number, expected
  // an unsigned integer".
  const bool number = kind == bj::kind::uint64;
  const bool fits = number ? (value->is_uint64() || (value->is_int64() && value->get_int64() >= 0))
                           : value->kind() == kind;
  if (fits) return std::nullopt;
  std::string_view wanted = kind == bj::kind::string   ? "a string"
                            : kind == bj::kind::array  ? "a list"
                            : kind == bj::kind::object ? "an object"
                                                       : "an unsigned integer";
  return "invalid type for `" + std::string(key) + "`: " + std::string(type_name(*value)) +
         ", expected " + std::string(wanted);
}

}  // namespace

std::string acp_content_text(const bj::value* content) {
  if (content == nullptr) return {};
  if (content->is_string()) return std::string(content->get_string());
  if (const auto* object = content->if_object()) return text_member(*object, "text").value_or("");
  return {};
}

std::vector<std::string> acp_content_item_texts(const bj::array& items) {
  std::vector<std::string> texts;
  for (const auto& item : items) {
    if (item.is_string()) {
      texts.emplace_back(item.get_string());
      continue;
    }
    const auto* object = item.if_object();
    if (object == nullptr) continue;
    if (auto text = text_member(*object, "text")) {
      texts.push_back(std::move(*text));
      continue;
    }
    // The nested form is looked at only when the item has no `text` string of its own, so one item
    // never gives two texts.
    if (const auto* inner = object->if_contains("content"); inner && inner->is_object())
      if (auto text = text_member(inner->get_object(), "text")) texts.push_back(std::move(*text));
  }
  return texts;
}

std::string acp_tool_content_text(const bj::value* content) {
  if (content == nullptr) return {};
  if (content->is_string()) return std::string(content->get_string());
  if (const auto* items = content->if_array()) {
    auto texts = acp_content_item_texts(*items);
    // The JSON form is used only when no item gave a text, which includes an empty list. Once one
    // item has text, those without are left out of the joined result.
    if (texts.empty()) return json::to_text(*content);
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) joined.push_back('\n');
      joined += texts[i];
    }
    return joined;
  }
  return json::to_text(*content);
}

// Looks at `kind`, not at `sessionUpdate`, so a later update counts as an edit only if it repeats
// the kind "edit". Without a path from either source there is no event.
std::optional<FileEdit> acp_file_edit_event(const bj::object& update, AgentId agent) {
  if (text_member(update, "kind") != "edit") return std::nullopt;
  const bj::object* raw = nullptr;
  if (const auto* value = member(update, "rawInput")) raw = value->if_object();
  std::optional<std::string> path;
  // Only the first location is considered; if it has no `path` string, the tool's raw input is
  // searched under several spellings.
  if (const auto* locations = member(update, "locations");
      locations && locations->is_array() && !locations->get_array().empty()) {
    if (const auto* first = locations->get_array().front().if_object())
      path = text_member(*first, "path");
  }
  if (!path) path = first_text(raw, {"path", "file_path", "fileName", "filePath"});
  if (!path) return std::nullopt;
  auto new_lines = split_lines(first_text(raw, {"file_text", "new_str", "newText", "content"}));
  auto old_lines = split_lines(first_text(raw, {"old_str", "oldText"}));
  FileEdit edit;
  edit.path = *path;
  // The counts are the full line counts of both texts, not a computed difference: replacing "a\nb"
  // with "a\nc" gives 2 additions and 2 deletions. They are taken before the hunk below moves the
  // vectors away.
  edit.additions = static_cast<std::uint32_t>(new_lines.size());
  edit.deletions = static_cast<std::uint32_t>(old_lines.size());
  // With no old or new text the edit still goes out, carrying its path, zero counts and no hunk.
  if (!new_lines.empty() || !old_lines.empty())
    edit.hunks.push_back(DiffHunk{*path, std::move(old_lines), std::move(new_lines), 1});
  edit.agent_id = agent;
  return edit;
}

std::vector<AgentEvent> translate_acp_update(const bj::value& params, AgentId agent,
                                             UsageSlot& usage) {
  // Stays empty when the params hold no `update` object; the kind is then absent and the caller
  // receives a single Unknown event with an empty object.
  bj::object update;
  if (const auto* object = params.if_object())
    if (const auto* inner = object->if_contains("update"); inner && inner->is_object())
      update = inner->get_object();
  auto kind = text_member(update, "sessionUpdate");

  if (kind == "usage_update") {
    auto used = unsigned_member(update, "used");
    auto size = unsigned_member(update, "size");
    // One count is enough, and the other is recorded as 0. With neither, the update falls through
    // and comes out as an "acp.usage_update" system event.
    if (used || size) {
      UsageRecord record;
      record.used = used.value_or(0);
      record.size = size.value_or(0);
      const bj::object* cost = nullptr;
      if (const auto* value = member(update, "cost")) cost = value->if_object();
      if (cost != nullptr) {
        auto amount = number_of(cost->if_contains("amount"));
        record.cost_amount = amount.value_or(0);
        auto currency = text_member(*cost, "currency");
        // The cost counts as present only for a finite, non-negative amount in US dollars, so 2.5
        // with "EUR" leaves the flag false although the amount is stored. Readers must test the
        // flag before using the amount.
        record.cost_present = currency && iequals_ascii(*currency, "usd") && amount &&
                              std::isfinite(*amount) && *amount >= 0;
      }
      std::lock_guard lock(usage.mutex);
      // Replaces the whole record, so an update without a cost also clears an earlier one. The
      // lock covers only this assignment and pairs with the one in UsageSlot::read().
      usage.record = record;
      return {};
    }
  }

  std::vector<AgentEvent> events;
  // The edit accompanies the main event and does not replace it: a `tool_call` of kind "edit"
  // gives a FileEdit, then its ToolUseStart.
  if (auto edit = acp_file_edit_event(update, agent)) events.emplace_back(std::move(*edit));
  events.push_back(primary_event(update, std::move(kind), agent));
  return events;
}

std::optional<std::string> acp_update_schema_error(const bj::value& params) {
  const auto* object = params.if_object();
  if (object == nullptr) return "invalid type: expected the notification's params to be an object";
  // These checks run from the outside in, since each makes the next at() and get call valid;
  // moving one below its access would let that access throw or read the wrong kind.
  if (auto error = expect(*object, "sessionId", bj::kind::string, true)) return error;
  if (auto error = expect(*object, "update", bj::kind::object, true)) return error;
  const bj::object& update = object->at("update").get_object();
  if (auto error = expect(update, "sessionUpdate", bj::kind::string, true)) return error;
  const std::string kind(update.at("sessionUpdate").get_string());
  std::optional<std::string> error;
  // Keeps the first complaint only: once `error` is set, later checks do nothing, so the reported
  // reason follows the order of the calls.
  auto check = [&](std::string_view key, bj::kind k, bool required) {
    if (!error) error = expect(update, key, k, required);
  };
  if (kind == "user_message_chunk" || kind == "agent_message_chunk" ||
      kind == "agent_thought_chunk") {
    check("content", bj::kind::object, true);
    // Only when the check above passed does `content` exist as an object that can be opened here.
    if (!error) {
      if (auto inner = expect(update.at("content").get_object(), "type", bj::kind::string, true))
        error = "content: " + *inner;
    }
  } else if (kind == "tool_call" || kind == "tool_call_update") {
    check("toolCallId", bj::kind::string, true);
    check("title", bj::kind::string, false);
    check("kind", bj::kind::string, false);
    check("status", bj::kind::string, false);
    check("locations", bj::kind::array, false);
    check("content", bj::kind::array, false);
  } else if (kind == "plan") {
    check("entries", bj::kind::array, true);
    if (!error) {
      for (const auto& entry : update.at("entries").get_array()) {
        if (!entry.is_object()) {
          error = "invalid type for a plan entry: " + std::string(type_name(entry)) +
                  ", expected an object";
          break;
        }
        // An entry needs just its `content` string; its `status` is not checked, as plan_status()
        // gives any value a meaning. A failure reads "plan entry: missing field `content`".
        if (auto inner = expect(entry.get_object(), "content", bj::kind::string, true)) {
          error = "plan entry: " + *inner;
          break;
        }
      }
    }
  } else if (kind == "usage_update") {
    check("used", bj::kind::uint64, false);
    check("size", bj::kind::uint64, false);
    check("cost", bj::kind::object, false);
  } else if (kind == "available_commands_update") {
    check("availableCommands", bj::kind::array, true);
  } else if (kind == "current_mode_update") {
    check("currentModeId", bj::kind::string, true);
  } else if (kind == "config_option_update") {
    check("configOptions", bj::kind::array, true);
  }
  // Kinds this client does not know (newer agents add some) are readable: they
  // travel on as "acp.<kind>" system events.
  return error;
}

// Returns true for every refused update, not just for the one that is logged, so repeats are
// consumed quietly. Other methods pass through unexamined.
bool SkipUnparseableAcpNotifications::skip(std::string_view method, const bj::value& params) {
  if (method != "session/update") return false;
  auto reason = acp_update_schema_error(params);
  if (!reason) return false;
  // Stands in when the kind itself is missing or not a string, which is one of the reasons an
  // update can be refused.
  std::string variant = "<unnamed>";
  if (const auto* object = params.if_object())
    if (const auto* update = object->if_contains("update"); update && update->is_object())
      if (auto kind = text_member(update->get_object(), "sessionUpdate")) variant = *kind;
  // The reason names fields and types but no values, so equal faults share one key, such as
  // "plan:missing field `entries`".
  std::string key = variant + ":" + *reason;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    // insert() reports true only for a key not seen before. The result is kept so that logging
    // happens after the lock is released.
    first = seen_.insert(std::move(key)).second;
  }
  if (first)
    QB_WARN(kTarget,
            "acp: this build's pinned protocol schema cannot parse a session/update notification, "
            "so it was skipped and the turn continues. Nothing is awaiting a reply to a "
            "notification.",
            {"skipped", variant}, {"reason", *reason});
  return true;
}

}  // namespace qb::agents::acp
