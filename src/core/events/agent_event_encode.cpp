// The one writer of agent events: a single pass straight into the buffer,
// member by member as the event table lists them.

#include <boost/json/value.hpp>

#include "core/events/agent_event.h"
#include "core/events/agent_event_table.h"
#include "util/json/tagged.h"
#include "util/json/write.h"

namespace qb::events {

namespace wire {

namespace {

// {"<name>": <payload>}
template <class F>
void single(json::Writer& w, std::string_view name, F&& payload) {
  w.begin_object();
  w.key(name);
  // The callback must write exactly one value, since the key just written is waiting for it.
  payload();
  w.end_object();
}

}  // namespace

// No switch is needed: both kinds carry text, so Unavailable goes out with its reason in the same
// shape as Verbatim.
void Wire<VendorText>::write(json::Writer& w, const VendorText& v) {
  single(w, names::name(names::kVendorText, v.kind), [&] { w.string(v.text); });
}

// Must mirror the reader's payload table: EvidenceUnchecked with Belt becomes
// {"evidenceUnchecked":{"field":"belt"}}, while Quarantined is just "quarantined".
void Wire<StopReason>::write(json::Writer& w, const StopReason& r) {
  std::string_view tag = names::name(names::kStopReason, r.kind);
  switch (r.kind) {
    case StopReason::Kind::EvidenceUnchecked:
      single(w, tag, [&] {
        w.begin_object();
        w.key("field");
        Wire<EvidenceField>::write(w, r.field);
        w.end_object();
      });
      return;
    case StopReason::Kind::DispositionRefusedDispatch:
      single(w, tag, [&] {
        w.begin_object();
        w.key("holdToken");
        // The key is already out even when hold_token is none, so the optional itself is passed on
        // and its writer supplies the value.
        Wire<std::optional<HoldToken>>::write(w, r.hold_token);
        w.end_object();
      });
      return;
    default:
      w.string(tag);
  }
}

// Each kind has its own case and there is no default, so a new kind needs one here; without it
// nothing would be written where a value is due.
void Wire<HopVerdict>::write(json::Writer& w, const HopVerdict& v) {
  std::string_view tag = names::name(names::kHopVerdict, v.kind);
  switch (v.kind) {
    case HopVerdict::Kind::Continue:
      w.string(tag);
      return;
    case HopVerdict::Kind::Stop:
      single(w, tag, [&] {
        w.begin_object();
        w.key("reason");
        Wire<StopReason>::write(w, v.reason);
        w.end_object();
      });
      return;
    case HopVerdict::Kind::RequiresAction:
      single(w, tag, [&] { Wire<RequiredAction>::write(w, v.action); });
      return;
  }
}

void Wire<ResultSubtype>::write(json::Writer& w, const ResultSubtype& s) {
  std::string_view tag = names::name(names::kResultSubtype, s.kind);
  switch (s.kind) {
    case ResultSubtype::Kind::Success:
      w.string(tag);
      return;
    case ResultSubtype::Kind::RequiresAction:
      single(w, tag, [&] { Wire<RequiredAction>::write(w, s.action); });
      return;
    // The six remaining kinds share one shape, the outcome under the kind's name. A new kind lands
    // here too, and its slot in the reader's payload table must agree.
    default:
      single(w, tag, [&] { Wire<VendorOutcome>::write(w, s.outcome); });
  }
}

}  // namespace wire

namespace {

constexpr json::TaggedUnion kUnion{kAgentEventTags, "adjacently tagged enum AgentEvent"};

}  // namespace

// Relies on kAgentEventTags having the order of the AgentEvent alternatives; the event must hold a
// value.
std::string_view tag_of(const AgentEvent& event) {
  return kAgentEventTags[event.index()];
}

// The tag comes from the variant's index and the data from the type std::visit finds, so the two
// agree only while tags and alternatives keep one order.
void serialize_agent_event(const AgentEvent& event, json::Writer& out) {
  json::write_adjacently_tagged(out, kUnion, event.index(), [&] {
    std::visit([&](const auto& e) { wire::Wire<std::remove_cvref_t<decltype(e)>>::write(out, e); },
               event);
  });
}

// Writes the item's record alone, without the type and data around an event.
void serialize_plan_item(const PlanItem& item, json::Writer& out) {
  wire::Wire<PlanItem>::write(out, item);
}

std::string agent_event_to_json(const AgentEvent& event) {
  std::string text;
  // Only a starting size to spare small events some regrowth; longer ones still grow the string.
  text.reserve(128);
  json::Writer w(text);
  serialize_agent_event(event, w);
  return text;
}

}  // namespace qb::events
