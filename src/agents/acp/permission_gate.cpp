/*
 * Carries an ACP permission request from the agent to the host and turns the decision into the
 * outcome object the agent is answered with. handle_acp_permission_request parks a one-shot sender
 * in AgentState, emits a PermissionRequest event and waits on the receiver;
 * deliver_settled_permission, called with the host's decision, takes that sender by id and sends
 * one byte. The byte becomes a PermissionWake, and choose_permission_option matches that against
 * the options the agent offered. The parked entry is the shared state: whichever side takes it
 * first settles the request. Ids without a parked entry go to a Claude session's input instead.
 */
#include "agents/acp/permission_gate.h"

#include <boost/json.hpp>

#include <array>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "agents/claude_stdin.h"
#include "log/log.h"
#include "util/env/env.h"
#include "util/rt/runtime.h"
#include "util/uuid.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::agents::acp {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::acp::permission";
constexpr std::array<std::string_view, 9> kToolKinds = {
    "read", "edit", "delete", "move", "search", "execute", "think", "fetch", "switch_mode"};

// What the disposition line reports of the request.
struct RequestSummary {
  std::optional<std::string> kind;
  bool has_title = false;
  bool has_locations = false;
  std::size_t location_count = 0;
  bool has_raw_input = false;
  std::vector<std::string> option_kinds;
  ToolKindReading reading;
  std::string tool;
};

// Reads only shapes, counts and kinds, so the log line carries no title, path or command text.
// Missing or mistyped members leave the defaults, but the presence flags for title and rawInput
// are true even for a null value.
RequestSummary summarize(const bj::object& params) {
  RequestSummary summary;
  const bj::object* call = nullptr;
  if (const auto* value = params.if_contains("toolCall")) call = value->if_object();
  const bj::value* kind = call ? call->if_contains("kind") : nullptr;
  if (kind != nullptr && kind->is_string()) summary.kind = std::string(kind->get_string());
  summary.has_title = call && call->contains("title");
  if (call) {
    if (const auto* locations = call->if_contains("locations");
        locations && locations->is_array()) {
      summary.has_locations = true;
      summary.location_count = locations->get_array().size();
    }
    summary.has_raw_input = call->contains("rawInput");
  }
  if (const auto* options = params.if_contains("options"); options && options->is_array()) {
    for (const auto& option : options->get_array()) {
      const auto* object = option.if_object();
      const auto* k = object ? object->if_contains("kind") : nullptr;
      // An option without a text kind still adds an empty entry, so option_count matches the
      // agent's list; three options with a mistyped middle one log as `allow_once,,reject_once`.
      summary.option_kinds.push_back(k && k->is_string() ? std::string(k->get_string()) : "");
    }
  }
  // Takes the raw value, not summary.kind: a kind of 7 leaves summary.kind empty but must read as
  // ambiguous, not absent.
  summary.reading = acp_tool_kind_reading(kind);
  summary.tool = synthesized_acp_tool_name(summary.reading);
  return summary;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += parts[i];
  }
  return out;
}

// A request that reaches the host is logged twice, first as routed-to-host and then with its final
// disposition. The outcome field follows option_id alone, so the routed line says cancelled
// although nothing has been answered yet.
void log_acp_permission_disposition(std::string_view transport, std::string_view session_id,
                                    const RequestSummary& summary, const PermissionChoice& choice) {
  QB_INFO(
      kTarget, "acp session/request_permission travelled to the host gate",
      {"transport", transport}, {"session_id", session_id}, {"has_kind", summary.kind.has_value()},
      {"kind", summary.kind.value_or("<absent>")}, {"has_title", summary.has_title},
      {"has_locations", summary.has_locations}, {"location_count", summary.location_count},
      {"has_raw_input", summary.has_raw_input}, {"option_count", summary.option_kinds.size()},
      {"option_kinds", joined(summary.option_kinds)}, {"tool_reading", summary.reading.reading},
      {"synthesized_tool", summary.tool}, {"outcome", choice.option_id ? "selected" : "cancelled"},
      {"selected_option_kind", choice.option_kind.value_or("<none>")},
      {"disposition", choice.disposition});
}

bj::value answer_of(const PermissionChoice& choice) {
  bj::object outcome;
  if (choice.option_id) {
    outcome["outcome"] = "selected";
    outcome["optionId"] = *choice.option_id;
  } else {
    outcome["outcome"] = "cancelled";
  }
  return bj::object{{"outcome", std::move(outcome)}};
}

// The first option of the kind, in the agent's order, with a text id.
std::optional<std::pair<std::string, std::string>> option_of_kind(const bj::array& options,
                                                                  std::string_view kind) {
  for (const auto& option : options) {
    const auto* object = option.if_object();
    if (object == nullptr) continue;
    const auto* k = object->if_contains("kind");
    const auto* id = object->if_contains("optionId");
    if (k && k->is_string() && k->get_string() == kind && id && id->is_string())
      return std::pair{std::string(id->get_string()), std::string(kind)};
  }
  return std::nullopt;
}

// The byte is an AcpDecision cast in deliver_settled_permission, so these numbers must agree with
// that enum. An unlisted byte becomes Release, which ends in cancelled and cannot grant anything.
PermissionWake wake_of(std::uint8_t byte) {
  switch (byte) {
    case 0:
      return PermissionWake::AllowOnce;
    case 1:
      return PermissionWake::AllowAlways;
    case 2:
      return PermissionWake::Deny;
    default:
      return PermissionWake::Release;
  }
}

}  // namespace

// ` 1500 ` gives 1500 ms and `0` a zero window, while `1500ms`, `-5`, an empty text or a number
// too large for 64 bits gives the 300 s maximum. A readable number above the limit, such as
// 300001, also ends at the maximum.
std::chrono::milliseconds acp_permission_window_from(std::optional<std::string_view> value) {
  if (!value) return kMaxPermissionWindow;
  std::string_view text = *value;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  std::uint64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // from_chars stops at the first non-digit without an error, so end must be checked to refuse
  // trailing text.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return kMaxPermissionWindow;
  if (ms > static_cast<std::uint64_t>(kMaxPermissionWindow.count())) return kMaxPermissionWindow;
  return std::chrono::milliseconds(ms);
}

std::chrono::milliseconds acp_permission_window() {
  const auto value = env::get("QUILLBARK_ACP_PERMISSION_WINDOW_MS");
  return acp_permission_window_from(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

ToolKindReading acp_tool_kind_reading(const bj::value* kind) {
  if (kind == nullptr || kind->is_null()) return {"unresolved-absent", std::nullopt};
  if (kind->is_string()) {
    for (auto known : kToolKinds)
      if (kind->get_string() == known) return {"resolved", std::string(known)};
  }
  return {"unresolved-ambiguous", std::nullopt};
}

std::string synthesized_acp_tool_name(const ToolKindReading& reading) {
  if (reading.kind) return "acp__tool_kind_" + *reading.kind;
  if (reading.reading == "unresolved-ambiguous") return "acp__tool_kind_unreadable";
  return "acp__tool_kind_absent";
}

// Picks from what the agent offered and does not widen a decision: AllowOnce does not fall back to
// allow_always, and Deny cannot end in an allow option. With `allow_once` and `reject_once`
// offered, AllowAlways selects `allow_once` as host-decided. When a search finds no match,
// option_id stays empty, the disposition ends in -inexpressible and the agent hears cancelled.
PermissionChoice choose_permission_option(const bj::array& options, PermissionWake wake) {
  PermissionChoice choice;
  std::optional<std::pair<std::string, std::string>> found;
  auto reject = [&] {
    auto once = option_of_kind(options, "reject_once");
    return once ? once : option_of_kind(options, "reject_always");
  };
  switch (wake) {
    case PermissionWake::AllowOnce:
      found = option_of_kind(options, "allow_once");
      choice.disposition = found ? "host-decided" : "host-decided-inexpressible";
      break;
    case PermissionWake::AllowAlways:
      found = option_of_kind(options, "allow_always");
      if (!found) found = option_of_kind(options, "allow_once");
      choice.disposition = found ? "host-decided" : "host-decided-inexpressible";
      break;
    case PermissionWake::Deny:
      found = reject();
      choice.disposition = found ? "host-decided-deny" : "host-decided-inexpressible";
      break;
    case PermissionWake::WindowElapsed:
      found = reject();
      choice.disposition = found ? "window-elapsed" : "window-elapsed-inexpressible";
      break;
    // No option is searched for here, so the answer is cancelled even when the agent offers a
    // reject option.
    case PermissionWake::Release:
    case PermissionWake::ChannelClosed:
      choice.disposition = "released";
      break;
  }
  if (found) {
    choice.option_id = std::move(found->first);
    choice.option_kind = std::move(found->second);
  }
  return choice;
}

asio::awaitable<bj::value> handle_acp_permission_request(
    bj::value params, std::string transport, std::string session_id, AgentId agent,
    std::shared_ptr<AgentEventSink> sink, std::shared_ptr<AgentState> state,
    std::optional<std::chrono::milliseconds> window) {
  // Params that are not an object continue as an empty one: the host is still asked, but with no
  // options to select the answer can only be cancelled.
  bj::object request = params.is_object() ? params.get_object() : bj::object();
  bj::array options;
  if (const auto* value = request.if_contains("options"); value && value->is_array())
    options = value->get_array();
  const RequestSummary summary = summarize(request);

  if (!state) {
    QB_ERROR(kTarget,
             "acp permission request cannot reach the host (no AgentState is managed); refusing "
             "rather than answering it here",
             {"transport", transport}, {"session_id", session_id});
    PermissionChoice refused{std::nullopt, std::nullopt, "refused-no-host-state"};
    log_acp_permission_disposition(transport, session_id, summary, refused);
    co_return answer_of(refused);
  }

  const std::string id = std::string(kPermissionIdPrefix) + new_uuid_v4();
  auto [sender, receiver] = rt::OneShot<std::uint8_t>::make();
  // Parking must come before the event is sent. A host that answered at once would otherwise find
  // no entry, and deliver_settled_permission would treat the id as a Claude request.
  park_acp_permission(*state, id, session_id, std::move(sender));
  // Whatever ends this wait (an answer, the window, the turn going away), the
  // entry must not stay behind.
  struct Unpark {
    // Its own shared_ptr keeps the state alive for the destructor, which also runs when the
    // coroutine is destroyed in the middle of the wait. After a normal decision the entry is
    // already gone and the take finds nothing.
    std::shared_ptr<AgentState> state;
    std::string id;
    ~Unpark() { take_parked_acp_responder(*state, id); }
  } unpark{state, id};

  events::PermissionRequest event;
  event.id = id;
  event.request_id = id;
  // deliver_settled_permission looks the entry up by tool_use_id, so this must be the parked id,
  // not an id from the agent's toolCall.
  event.tool_use_id = id;
  event.tool = summary.tool;
  event.kind = events::PermissionKind::AskUser;
  event.agent_id = agent;
  bj::array kinds;
  for (const auto& kind : summary.option_kinds) kinds.emplace_back(kind);
  event.input = bj::object{
      {"acpToolReading", summary.reading.reading},
      {"acpToolKindResolved", summary.reading.reading == "resolved"},
      {"hasTitle", summary.has_title},
      {"locationCount", summary.has_locations ? bj::value(summary.location_count) : bj::value()},
      {"hasRawInput", summary.has_raw_input},
      {"optionKinds", std::move(kinds)},
  };
  // The raw command of an execute request is what the autonomous decision
  // judges; without it the request waits for the user.
  if (const auto* call = request.if_contains("toolCall"); call && call->is_object())
    if (const auto* raw = call->get_object().if_contains("rawInput"))
      event.input.as_object()["rawInput"] = *raw;
  if (co_await sink->send(event)) {
    take_parked_acp_responder(*state, id);
    QB_ERROR(kTarget,
             "acp permission request could not be emitted to the host (the event sink is "
             "closed); refusing",
             {"transport", transport}, {"tool_use_id", id});
    PermissionChoice refused{std::nullopt, std::nullopt, "refused-sink-closed"};
    log_acp_permission_disposition(transport, session_id, summary, refused);
    co_return answer_of(refused);
  }
  log_acp_permission_disposition(transport, session_id, summary,
                                 PermissionChoice{std::nullopt, std::nullopt, "routed-to-host"});

  // A window passed by the caller is used as it is, without the 300 s cap; the environment is read
  // on each request either way, because value_or evaluates its argument.
  const auto limit = window.value_or(acp_permission_window());
  auto first_wait = receiver.wait();
  // got has two layers: empty outside means the window ran out, empty inside means the sender went
  // away without a byte.
  auto got = co_await rt::with_timeout(std::move(first_wait), limit);
  PermissionWake wake = PermissionWake::WindowElapsed;
  if (!got) {
    // Taking the entry settles the race with deliver_settled_permission. If it is still here, no
    // decision can arrive any more and wake stays WindowElapsed, which selects a reject option
    // where one is offered.
    if (take_parked_acp_responder(*state, id)) {
      QB_WARN(kTarget,
              "no decision reached this ACP permission within the window; refusing the TOOL CALL "
              "so the peer is unblocked and the turn can continue",
              {"transport", transport}, {"tool_use_id", id}, {"window_ms", limit.count()});
    } else {
      // The host took the entry just as the window ran out: its decision is
      // on its way (or the sender is dropped), and it is the answer.
      auto late = co_await receiver.wait();
      got.emplace(std::move(late));
    }
  }
  if (got) {
    if (*got) {
      wake = wake_of(**got);
    } else {
      wake = PermissionWake::ChannelClosed;
      QB_WARN(kTarget,
              "the parked ACP permission's answer channel closed without a decision; releasing "
              "the peer with a refusal",
              {"transport", transport}, {"tool_use_id", id});
    }
  }
  const PermissionChoice choice = choose_permission_option(options, wake);
  log_acp_permission_disposition(transport, session_id, summary, choice);
  co_return answer_of(choice);
}

// An ACP request receives only the decision byte, so message and updated_input matter on the
// Claude path alone. Delivered means the waiting coroutine was given the byte, Written that a line
// went to the session, NotDelivered that neither happened; a failed write is passed on as an
// error.
asio::awaitable<Result<Delivery>> deliver_settled_permission(std::shared_ptr<AgentState> state,
                                                             std::string session_id,
                                                             SettledPermission settled,
                                                             ClaudeInputLookup claude_input) {
  const std::string& tool_use_id =
      std::visit([](const auto& s) -> const std::string& { return s.tool_use_id; }, settled);
  if (state) {
    if (auto responder = take_parked_acp_responder(*state, tool_use_id)) {
      AcpDecision decision = AcpDecision::Deny;
      if (const auto* allow = std::get_if<SettledAllow>(&settled))
        decision = allow->always ? AcpDecision::AllowAlways : AcpDecision::AllowOnce;
      // send consumes the responder, hence the move. When it fails the function returns without
      // trying the Claude input, where an ACP id has no meaning.
      if (std::move(*responder).send(static_cast<std::uint8_t>(decision))) {
        QB_DEBUG(kTarget, "settled permission delivered to the parked ACP responder",
                 {"tool_use_id", tool_use_id});
        co_return Delivery::Delivered;
      }
      QB_WARN(kTarget,
              "settled permission could not reach the ACP responder (the turn ended first); "
              "falling through rather than reporting a delivery",
              {"tool_use_id", tool_use_id});
      co_return Delivery::NotDelivered;
    }
  }
  std::string line;
  if (const auto* allow = std::get_if<SettledAllow>(&settled)) {
    // The always flag is not passed on here, and a missing updated_input is passed as JSON null.
    line = claude_stdin_line(claude_stdin::ControlResponseAllow{
        allow->request_id, allow->tool_use_id, allow->updated_input.value_or(bj::value())});
  } else {
    const auto& deny = std::get<SettledDeny>(settled);
    line = claude_stdin_line(
        claude_stdin::ControlResponseDeny{deny.request_id, deny.message, deny.tool_use_id});
  }
  std::optional<ClaudeLineWriter> writer;
  if (claude_input) writer = claude_input(session_id);
  if (!writer) co_return Delivery::NotDelivered;
  // The writer stays in a named variable through the await, because a coroutine lambda reads its
  // captures from the closure object while it runs.
  auto write = (*writer)(std::move(line));
  auto written = co_await std::move(write);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return Delivery::Written;
}

}  // namespace qb::agents::acp
