#pragma once
// An agent event as a member of a reply record: written as the event writer
// writes it, and typed for the front end as the AgentEvent of events.gen.ts.
//
//   struct Row { events::AgentEvent event; };
//   QB_JSON_RECORD(Row, field("event", &Row::event))

#include <string_view>
#include <utility>

#include "core/events/agent_event.h"
#include "util/json/codec.h"
#include "util/json/record.h"

namespace qb::events {

// The front end's name of the type and the file that declares it.
constexpr std::pair<std::string_view, std::string_view> qb_ts_import(json::Tag<AgentEvent>) {
  return {"AgentEvent", "./events.gen"};
}
constexpr std::pair<std::string_view, std::string_view> qb_ts_import(json::Tag<PlanItem>) {
  return {"PlanItem", "./events.gen"};
}

}  // namespace qb::events

namespace qb::json {

template <>
struct Codec<events::AgentEvent> {
  static void encode(Writer& w, const events::AgentEvent& v) {
    events::serialize_agent_event(v, w);
  }
};

template <>
struct Codec<events::PlanItem> {
  static void encode(Writer& w, const events::PlanItem& v) { events::serialize_plan_item(v, w); }
};

}  // namespace qb::json
