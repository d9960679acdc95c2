#include "core/events/agent_event_ts.h"

#include <variant>

#include "core/events/agent_event_table.h"

namespace qb::events {

namespace wire {

namespace {

// {"<name>": <payload>} for each member of a set that carries a payload, the
// bare name for the others.
template <std::size_t N, class F>
std::string ts_tagged(const std::array<std::string_view, N>& texts, F&& payload_of) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    std::string payload = payload_of(i);
    std::string one = payload.empty() ? "\"" + std::string(texts[i]) + "\""
                                      : "{ " + std::string(texts[i]) + ": " + payload + " }";
    out += (out.empty() ? "" : " | ") + one;
  }
  return out;
}

std::string declare(TsOut& out, std::string_view name, const std::string& type) {
  out.declarations.try_emplace(std::string(name),
                               "export type " + std::string(name) + " = " + type + ";\n");
  return std::string(name);
}

}  // namespace

std::string Wire<VendorText>::ts(TsOut& out) {
  return declare(out, "VendorText",
                 ts_tagged(names::kVendorText, [](std::size_t) { return std::string("string"); }));
}

std::string Wire<StopReason>::ts(TsOut& out) {
  const std::string field = Wire<EvidenceField>::ts(out);
  const std::string hold = Wire<std::optional<HoldToken>>::ts(out);
  return declare(out, "StopReason", ts_tagged(names::kStopReason, [&](std::size_t i) {
                   switch (static_cast<StopReason::Kind>(i)) {
                     case StopReason::Kind::EvidenceUnchecked:
                       return "{ field: " + field + " }";
                     case StopReason::Kind::DispositionRefusedDispatch:
                       return "{ holdToken: " + hold + " }";
                     default:
                       return std::string();
                   }
                 }));
}

std::string Wire<HopVerdict>::ts(TsOut& out) {
  const std::string reason = Wire<StopReason>::ts(out);
  const std::string action = Wire<RequiredAction>::ts(out);
  return declare(out, "HopVerdict", ts_tagged(names::kHopVerdict, [&](std::size_t i) {
                   switch (static_cast<HopVerdict::Kind>(i)) {
                     case HopVerdict::Kind::Stop:
                       return "{ reason: " + reason + " }";
                     case HopVerdict::Kind::RequiresAction:
                       return action;
                     default:
                       return std::string();
                   }
                 }));
}

std::string Wire<ResultSubtype>::ts(TsOut& out) {
  const std::string outcome = Wire<VendorOutcome>::ts(out);
  const std::string action = Wire<RequiredAction>::ts(out);
  return declare(out, "ResultSubtype", ts_tagged(names::kResultSubtype, [&](std::size_t i) {
                   switch (static_cast<ResultSubtype::Kind>(i)) {
                     case ResultSubtype::Kind::Success:
                       return std::string();
                     case ResultSubtype::Kind::RequiresAction:
                       return action;
                     default:
                       return outcome;
                   }
                 }));
}

}  // namespace wire

namespace {

template <std::size_t... Is>
std::string variants_ts(wire::TsOut& out, std::index_sequence<Is...>) {
  std::string text;
  ((text += "  " + std::string(kAgentEventTags[Is]) + ": " +
            wire::Wire<std::variant_alternative_t<Is, AgentEvent>>::ts(out) + ";\n"),
   ...);
  return text;
}

}  // namespace

std::string agent_events_typescript() {
  wire::TsOut out;
  const std::string data =
      variants_ts(out, std::make_index_sequence<std::variant_size_v<AgentEvent>>{});
  std::string text =
      "// Written from the back end's agent event tables; do not edit. The back end's test\n"
      "// AgentEventTypes.MatchTheFrontEndsFile checks this file, and rewrites it when run\n"
      "// with QUILLBARK_TEST_WRITE_EVENT_TYPES=1.\n";
  for (const auto& [name, declaration] : out.declarations) text += "\n" + declaration;
  text +=
      "\n// The data of each kind of event, by its tag.\n"
      "export interface AgentEventData {\n" +
      data +
      "}\n"
      "\n"
      "// One event as the back end sends it: { type, data }.\n"
      "export type AgentEvent = {\n"
      "  [K in keyof AgentEventData]: { type: K; data: AgentEventData[K] };\n"
      "}[keyof AgentEventData];\n"
      "\n"
      "export type AgentEventType = AgentEvent[\"type\"];\n";
  return text;
}

}  // namespace qb::events
