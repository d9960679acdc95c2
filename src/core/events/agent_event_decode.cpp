// The one reader of agent events: the data that follows its tag is read in
// place, member by member as the event table lists them, without building a
// tree; only free JSON values (tool input, raw program output) become trees.

#include <boost/json/value.hpp>

#include "core/events/agent_event.h"
#include "core/events/agent_event_table.h"
#include "util/json/reader.h"
#include "util/json/tagged.h"

namespace qb::events {

namespace wire {

namespace {

// Fills the slots of kinds that are written as a bare name. The payload tables below follow the
// order of each Kind enum, so a new or moved enumerator needs the same change here.
constexpr std::string_view kNoPayload;
constexpr std::string_view kNewtype = "newtype variant";
constexpr std::string_view kStructVariant = "struct variant";

constexpr std::string_view kVendorTextPayloads[] = {kNewtype, kNewtype};

constexpr std::string_view kFieldNames[] = {"field"};
constexpr json::Members kEvidenceUnchecked{
    kFieldNames, 0b1, "struct variant StopReason::EvidenceUnchecked",
    1,           1,   "struct variant StopReason::EvidenceUnchecked with 1 element"};
constexpr std::string_view kHoldTokenNames[] = {"holdToken"};
// The mask is 0 here, against 0b1 for `field` and `reason`, because `holdToken` fills an optional:
// it may be missing, and hold_token then stays none.
constexpr json::Members kRefusedDispatch{
    kHoldTokenNames,
    0,
    "struct variant StopReason::DispositionRefusedDispatch",
    1,
    1,
    "struct variant StopReason::DispositionRefusedDispatch with 1 element"};
// Slots 6 and 9 are EvidenceUnchecked and DispositionRefusedDispatch, the two kinds with a member
// of their own; the other nine are bare names.
constexpr std::string_view kStopReasonPayloads[] = {
    kNoPayload,     kNoPayload, kNoPayload, kNoPayload,     kNoPayload, kNoPayload,
    kStructVariant, kNoPayload, kNoPayload, kStructVariant, kNoPayload};

constexpr std::string_view kReasonNames[] = {"reason"};
constexpr json::Members kStopVerdict{kReasonNames,
                                     0b1,
                                     "struct variant HopVerdict::Stop",
                                     1,
                                     1,
                                     "struct variant HopVerdict::Stop with 1 element"};
constexpr std::string_view kHopVerdictPayloads[] = {kNoPayload, kStructVariant, kNewtype};

constexpr std::string_view kResultSubtypePayloads[] = {kNoPayload, kNewtype, kNewtype, kNewtype,
                                                       kNewtype,   kNewtype, kNewtype, kNewtype};

}  // namespace

// Checks for a quote first so that a number or object is reported as a wrong type. There is no
// rejection after that: parse_role_id maps whatever text was read, and out is set only once the
// string is complete.
bool Wire<RoleId>::read(json::Reader& r, RoleId& out) {
  if (r.peek() != '"') return r.invalid_type("a string");
  std::string text;
  if (!r.read_text(text)) return false;
  out = parse_role_id(text);
  return true;
}

// Both kinds carry a string, so the callback ignores which one was named and the index only
// decides the kind afterwards.
bool Wire<VendorText>::read(json::Reader& r, VendorText& out) {
  std::size_t index = 0;
  if (!json::read_member(r, names::kVendorText, kVendorTextPayloads, index,
                         [&](std::size_t) { return r.read_text(out.text); }))
    return false;
  out.kind = static_cast<VendorText::Kind>(index);
  return true;
}

bool Wire<StopReason>::read(json::Reader& r, StopReason& out) {
  std::size_t index = 0;
  // Resets the payloads before reading, so that a bare kind leaves `field` and `hold_token` at
  // their defaults and compares equal to StopReason::of.
  out = StopReason{};
  if (!json::read_member(r, names::kStopReason, kStopReasonPayloads, index, [&](std::size_t i) {
        if (i == static_cast<std::size_t>(StopReason::Kind::EvidenceUnchecked))
          return json::read_record(r, kEvidenceUnchecked, [&](std::size_t) {
            return Wire<EvidenceField>::read(r, out.field);
          });
        // Reached for DispositionRefusedDispatch only, as the payload table marks just two kinds.
        // A third kind with members would need its own branch before this one.
        return json::read_record(r, kRefusedDispatch, [&](std::size_t) {
          return Wire<std::optional<HoldToken>>::read(r, out.hold_token);
        });
      }))
    return false;
  // The cast holds because names, payload slots and enumerators share one order:
  // "evidenceUnchecked" is at 6 in all three.
  out.kind = static_cast<StopReason::Kind>(index);
  return true;
}

bool Wire<HopVerdict>::read(json::Reader& r, HopVerdict& out) {
  std::size_t index = 0;
  if (!json::read_member(r, names::kHopVerdict, kHopVerdictPayloads, index, [&](std::size_t i) {
        // Index 1 is Stop, whose payload is a record around the reason; RequiresAction carries its
        // action directly, with no record between.
        if (i == 1)
          return json::read_record(
              r, kStopVerdict, [&](std::size_t) { return Wire<StopReason>::read(r, out.reason); });
        return Wire<RequiredAction>::read(r, out.action);
      }))
    return false;
  out.kind = static_cast<HopVerdict::Kind>(index);
  return true;
}

bool Wire<ResultSubtype>::read(json::Reader& r, ResultSubtype& out) {
  std::size_t index = 0;
  if (!json::read_member(r, names::kResultSubtype, kResultSubtypePayloads, index,
                         [&](std::size_t i) {
                           if (i == static_cast<std::size_t>(ResultSubtype::Kind::RequiresAction))
                             return Wire<RequiredAction>::read(r, out.action);
                           // Serves the six kinds that are neither Success nor RequiresAction.
                           return Wire<VendorOutcome>::read(r, out.outcome);
                         }))
    return false;
  out.kind = static_cast<ResultSubtype::Kind>(index);
  return true;
}

}  // namespace wire

namespace {

template <std::size_t I>
bool read_variant(json::Reader& r, AgentEvent& out) {
  // Starts from a freshly built alternative. The HopVerdict and ResultSubtype readers leave the
  // payloads of other kinds as they find them, so they need this clean start.
  auto& e = out.emplace<I>();
  return wire::Wire<std::variant_alternative_t<I, AgentEvent>>::read(r, e);
}

template <std::size_t... Is>
bool read_variant_at(json::Reader& r, std::size_t index, AgentEvent& out,
                     std::index_sequence<Is...>) {
  using Fn = bool (*)(json::Reader&, AgentEvent&);
  // One reader for each alternative, so slot 2 fills alternative 2. The lookup has no range check:
  // index must be below the size of AgentEvent.
  static constexpr Fn kTable[] = {&read_variant<Is>...};
  return kTable[index](r, out);
}

constexpr json::TaggedUnion kUnion{kAgentEventTags, "adjacently tagged enum AgentEvent"};

}  // namespace

// For a caller that already knows the variant's index and has the reader at its data. On failure
// out may already hold a partly filled event.
bool deserialize_event_data(json::Reader& reader, std::size_t variant, AgentEvent& out) {
  return read_variant_at(reader, variant, out,
                         std::make_index_sequence<std::variant_size_v<AgentEvent>>{});
}

qb::Result<AgentEvent> deserialize_agent_event(std::string_view text) {
  json::Reader r(text);
  AgentEvent event;
  // finish runs only after the event itself was read, so an earlier error is the one reported; on
  // failure the partly filled event is dropped.
  bool ok = json::read_adjacently_tagged(
                r, kUnion, [&](std::size_t i) { return deserialize_event_data(r, i, event); }) &&
            r.finish();
  if (!ok) return fail(ErrorKind::InvalidInput, r.error());
  return event;
}

}  // namespace qb::events
