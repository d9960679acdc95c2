/*
 * Plain value structs mirror the state of a pipeline, and each is paired with a list that ties its
 * JSON keys to its members; two functions turn the whole tree into text and back.
 * PipelineSnapshotV1 is the root, and types stand before the records that contain them. Stored
 * text outlives the code that wrote it, so key names and the choice of which keys may be missing
 * are part of the format. A member left out of its list is lost on a round trip, and a new key
 * that is not optional needs or_default() if older text is to load.
 */
#pragma once
// The durable copy of one project's live pipeline, stored as JSON in its
// pipeline_snapshot row, and its sub-records. Every record writes all of its
// keys in declaration order (absent optionals as null, empty lists as []),
// reads its keys in any order, skips keys it does not know and refuses a
// repeated one:
//
//   auto snap = decode_pipeline_snapshot(row_text);        // Result<PipelineSnapshotV1>
//   std::string text = encode_pipeline_snapshot(*snap);    // compact, byte-stable

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/events/agent_event_names.h"
#include "core/events/agent_payloads.h"
#include "core/role_id/role_id.h"
#include "core/role_id/role_id_codec.h"
#include "util/error.h"
#include "util/json/codec.h"
#include "util/json/pair_codec.h"
#include "util/json/record.h"
#include "util/json/tagged.h"

namespace qb::json {

// A handoff rule by its name; any other text is an unknown variant.
template <>
struct Codec<events::HandoffRuleId> {
  // Searches kHandoffRule, where the position of a name is the number of its enumerator, so table
  // and enum must keep the same order without gaps. A match at index 2 gives the enumerator whose
  // value is 2. out is written only on a match; a wrong type or an unknown name leaves it as it
  // was.
  static bool decode(const Value& v, events::HandoffRuleId& out, Decoder& d) {
    if (!v.is_string()) return d.invalid_type(v, expecting());
    // The view borrows the characters held by v and takes their length from size(), so a NUL byte
    // inside the text takes part in the comparison instead of ending it.
    std::string_view text(v.get_string().data(), v.get_string().size());
    const auto& names = events::names::kHandoffRule;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) {
        out = static_cast<events::HandoffRuleId>(i);
        return true;
      }
    }
    return d.unknown_variant(text, names.data(), names.size());
  }
  // The inverse of decode, through the same table. The number of id is used directly as the index,
  // so callers must pass an enumerator that has a name in the table.
  static void encode(Writer& w, events::HandoffRuleId id) {
    w.string(events::names::kHandoffRule[static_cast<std::size_t>(id)]);
  }
  static std::string_view expecting() { return "a string"; }
};

}  // namespace qb::json

namespace qb::pipeline {

using events::HandoffRuleId;

// The value a snapshot built in code starts with. Decoding stores whatever number the text carries
// and does not compare it with this constant, so telling versions apart is up to the caller.
inline constexpr std::uint32_t kSnapshotVersion = 1;

struct SnapshotRoleTurn {
  RecordRole role;
  std::string session_id;
  std::vector<RoleId> outputs;
  std::uint32_t depth = 0;
  // Absent and empty are different values: absent is written as null, an empty string as "", and
  // operator== tells them apart.
  std::optional<std::string> card_id;
  friend bool operator==(const SnapshotRoleTurn&, const SnapshotRoleTurn&) = default;
};
// No key here has or_default(), so a turn stored without outputs or depth is refused, and the
// snapshot around it with it. The initializer of depth serves only turns built in code.
QB_JSON_RECORD(SnapshotRoleTurn, field("role", &SnapshotRoleTurn::role),
               field("session_id", &SnapshotRoleTurn::session_id),
               field("outputs", &SnapshotRoleTurn::outputs),
               field("depth", &SnapshotRoleTurn::depth),
               field("card_id", &SnapshotRoleTurn::card_id))

struct SnapshotPendingHandoff {
  RecordRole target_role;
  // The initializer only gives a hop built in code a defined value. The key has no or_default(),
  // so a stored hop that lacks it is refused rather than read as LeadPlan.
  HandoffRuleId trigger_rule_id = HandoffRuleId::LeadPlan;
  std::vector<RoleId> deps;
  std::string message;
  std::optional<std::string> source_session_id;
  std::uint32_t depth = 0;
  std::optional<std::string> card_id;
  std::optional<std::string> subject_card_id;
  // A stored hop that lacks this key reads as false, and so does one that lacks returned. False
  // must therefore stay the right meaning for a hop written before the flag was kept.
  bool delivered_before_snapshot = false;
  std::optional<RoleId> source_role;
  bool returned = false;
  friend bool operator==(const SnapshotPendingHandoff&, const SnapshotPendingHandoff&) = default;
};
// These eleven keys are listed a second time for DrainedHop, which inherits the members but not
// this list. A key added, renamed or made optional here needs the same change there, or a hop in
// the queue and a hop inside a hold would follow different formats.
QB_JSON_RECORD(SnapshotPendingHandoff,
               field("target_role", &SnapshotPendingHandoff::target_role),
               field("trigger_rule_id", &SnapshotPendingHandoff::trigger_rule_id),
               field("deps", &SnapshotPendingHandoff::deps),
               field("message", &SnapshotPendingHandoff::message),
               field("source_session_id", &SnapshotPendingHandoff::source_session_id),
               field("depth", &SnapshotPendingHandoff::depth),
               field("card_id", &SnapshotPendingHandoff::card_id),
               field("subject_card_id", &SnapshotPendingHandoff::subject_card_id),
               field("delivered_before_snapshot",
                     &SnapshotPendingHandoff::delivered_before_snapshot)
                   .or_default(),
               field("source_role", &SnapshotPendingHandoff::source_role),
               field("returned", &SnapshotPendingHandoff::returned).or_default())

struct SnapshotStartIntent {
  std::string intent_id;
  std::uint64_t run_generation = 0;
  std::string item_id;
  std::string body;
  std::string preview;
  std::string enqueued_at;
  RecordRole target_role;
  std::string routed_message;
  // (media type, data), in the order the send carried them.
  std::vector<std::pair<std::string, std::string>> image_pairs;
  // Unlike the flags of a hop, this one has no or_default() in its list: an intent stored without
  // the key is refused and does not pass for false.
  bool suppress_continuation = false;
  friend bool operator==(const SnapshotStartIntent&, const SnapshotStartIntent&) = default;
};
QB_JSON_RECORD(SnapshotStartIntent, field("intent_id", &SnapshotStartIntent::intent_id),
               field("run_generation", &SnapshotStartIntent::run_generation),
               field("item_id", &SnapshotStartIntent::item_id),
               field("body", &SnapshotStartIntent::body),
               field("preview", &SnapshotStartIntent::preview),
               field("enqueued_at", &SnapshotStartIntent::enqueued_at),
               field("target_role", &SnapshotStartIntent::target_role),
               field("routed_message", &SnapshotStartIntent::routed_message),
               field("image_pairs", &SnapshotStartIntent::image_pairs),
               field("suppress_continuation", &SnapshotStartIntent::suppress_continuation))

struct SnapshotLane {
  std::string lane_key;
  std::string card_id;
  std::string seat_key;
  std::string branch;
  // Null in the text when the lane has none. Nothing in the record ties this to isolated; the two
  // are stored and read independently, so code that relies on a link between them has to check it.
  std::optional<std::string> worktree_id;
  bool isolated = false;
  friend bool operator==(const SnapshotLane&, const SnapshotLane&) = default;
};
QB_JSON_RECORD(SnapshotLane, field("lane_key", &SnapshotLane::lane_key),
               field("card_id", &SnapshotLane::card_id),
               field("seat_key", &SnapshotLane::seat_key), field("branch", &SnapshotLane::branch),
               field("worktree_id", &SnapshotLane::worktree_id),
               field("isolated", &SnapshotLane::isolated))

struct SnapshotCliSession {
  // Kept as text, never read into a RoleId.
  std::string role_id;
  std::string card_identity;
  std::string cli_session_id;
  friend bool operator==(const SnapshotCliSession&, const SnapshotCliSession&) = default;
};
// Because role_id is plain text, a name that the RoleId codec would refuse does no harm here: the
// entry and the snapshot around it still load.
QB_JSON_RECORD(SnapshotCliSession, field("role_id", &SnapshotCliSession::role_id),
               field("card_identity", &SnapshotCliSession::card_identity),
               field("cli_session_id", &SnapshotCliSession::cli_session_id))

struct SnapshotLatchedHop {
  HandoffRuleId rule = HandoffRuleId::LeadPlan;
  // The card is part of the identity of an entry: the same rule with card "a", with card "b" and
  // with no card gives three unequal values. A lookup must compare both members.
  std::optional<std::string> card;
  friend bool operator==(const SnapshotLatchedHop&, const SnapshotLatchedHop&) = default;
};
QB_JSON_RECORD(SnapshotLatchedHop, field("rule", &SnapshotLatchedHop::rule),
               field("card", &SnapshotLatchedHop::card))

struct SnapshotMilestone {
  std::string id;
  std::string name;
  friend bool operator==(const SnapshotMilestone&, const SnapshotMilestone&) = default;
};
QB_JSON_RECORD(SnapshotMilestone, field("id", &SnapshotMilestone::id),
               field("name", &SnapshotMilestone::name))

struct SnapshotPhaseVerifyClaim {
  std::string phase_id;
  std::string phase_title;
  std::string role_display;
  friend bool operator==(const SnapshotPhaseVerifyClaim&, const SnapshotPhaseVerifyClaim&) = default;
};
// Both DrainedHop and SnapshotSpendCeilingHandoff embed this record, so a change to its keys
// alters the stored queue and the stored ceiling hold alike.
QB_JSON_RECORD(SnapshotPhaseVerifyClaim, field("phase_id", &SnapshotPhaseVerifyClaim::phase_id),
               field("phase_title", &SnapshotPhaseVerifyClaim::phase_title),
               field("role_display", &SnapshotPhaseVerifyClaim::role_display))

// One queued hop with its dispatch extras, as the live queue holds it and the
// snapshot's queue keeps it: a hop parked back keeps its phase-verify claim,
// its card gate and its need of the card's own lane. The extras are read as
// optional, so a queue written before they were kept still loads.
struct DrainedHop : SnapshotPendingHandoff {
  // The base part comes first in aggregate initialization, followed by these members in order, as
  // in {handoff, claim, gate, lane}. The two bools are neighbours, so swapping their declarations
  // would compile and silently exchange their values in such an initializer.
  std::optional<SnapshotPhaseVerifyClaim> phase_verify_claim;
  bool card_gate = false;
  bool requires_card_lane = false;
  // When the hop joined the queue (memory only); a hop restored from a
  // snapshot has none and is never aged out.
  std::optional<std::chrono::system_clock::time_point> enqueued_at = std::nullopt;
  // Compares the inherited part and each member here, enqueued_at included. A hop that has a queue
  // time is therefore unequal to its own copy after encoding and decoding, since the time is not
  // stored.
  friend bool operator==(const DrainedHop&, const DrainedHop&) = default;
};
// The inherited members have to be named again because the list covers just what it names. The
// result is one flat object: the eleven keys of the base in the same order, then the three extras.
// enqueued_at is left out on purpose, being memory only.
QB_JSON_RECORD(DrainedHop, field("target_role", &DrainedHop::target_role),
               field("trigger_rule_id", &DrainedHop::trigger_rule_id),
               field("deps", &DrainedHop::deps), field("message", &DrainedHop::message),
               field("source_session_id", &DrainedHop::source_session_id),
               field("depth", &DrainedHop::depth), field("card_id", &DrainedHop::card_id),
               field("subject_card_id", &DrainedHop::subject_card_id),
               field("delivered_before_snapshot", &DrainedHop::delivered_before_snapshot)
                   .or_default(),
               field("source_role", &DrainedHop::source_role),
               field("returned", &DrainedHop::returned).or_default(),
               field("phase_verify_claim", &DrainedHop::phase_verify_claim),
               field("card_gate", &DrainedHop::card_gate).or_default(),
               field("requires_card_lane", &DrainedHop::requires_card_lane).or_default())

struct SnapshotSpendCeilingHandoff {
  // The hop sits under its own "handoff" key here, while DrainedHop spreads the same members flat
  // beside the extras, so the two JSON shapes are not interchangeable. There is also no queue time
  // in this type: a DrainedHop rebuilt from it starts without one.
  SnapshotPendingHandoff handoff;
  std::optional<SnapshotPhaseVerifyClaim> phase_verify_claim;
  bool card_gate = false;
  bool requires_card_lane = false;
  friend bool operator==(const SnapshotSpendCeilingHandoff&,
                         const SnapshotSpendCeilingHandoff&) = default;
};
// The two flags may be missing and then read as false, but handoff itself is required.
QB_JSON_RECORD(SnapshotSpendCeilingHandoff,
               field("handoff", &SnapshotSpendCeilingHandoff::handoff),
               field("phase_verify_claim", &SnapshotSpendCeilingHandoff::phase_verify_claim),
               field("card_gate", &SnapshotSpendCeilingHandoff::card_gate).or_default(),
               field("requires_card_lane", &SnapshotSpendCeilingHandoff::requires_card_lane)
                   .or_default())

// The hops the ceiling stopped.
struct SpendCeilingParked {
  // Names this alternative in the stored text. The tag is not a member in the key list; the tagged
  // codec of the variant deals with it, so changing the text makes stored holds of this kind
  // unreadable.
  static constexpr std::string_view kTag = "parked";
  std::vector<SnapshotSpendCeilingHandoff> handoffs;
  friend bool operator==(const SpendCeilingParked&, const SpendCeilingParked&) = default;
};
QB_JSON_RECORD(SpendCeilingParked, field("handoffs", &SpendCeilingParked::handoffs))

// Reached at a continuation boundary before any hop was drained.
struct SpendCeilingBoundary {
  // This alternative has no data, so the tag alone carries its meaning. It differs from a parked
  // value with an empty list: the variant compares which alternative it holds before it compares
  // contents.
  static constexpr std::string_view kTag = "boundary";
  friend bool operator==(const SpendCeilingBoundary&, const SpendCeilingBoundary&) = default;
};

using SpendCeilingHeldWork = std::variant<SpendCeilingParked, SpendCeilingBoundary>;

// Stored by name, so the enumerators may be renumbered freely, while a changed string would make
// existing rows fail as an unknown variant. A new state needs an entry in the list below as well.
enum class SpendCeilingHoldState : std::uint8_t { Held, Releasing, Approved, Stopped };
QB_JSON_ENUM(SpendCeilingHoldState, {SpendCeilingHoldState::Held, "held"},
             {SpendCeilingHoldState::Releasing, "releasing"},
             {SpendCeilingHoldState::Approved, "approved"},
             {SpendCeilingHoldState::Stopped, "stopped"})

}  // namespace qb::pipeline

namespace qb::json {
// A bare std::variant does not say which alternative a JSON object stands for, so the codec picks
// it by the tag found under kKindKey, inside the same object as the fields. The specialization has
// to live in qb::json and be visible before the record of SpendCeilingHold uses it, which is why
// the pipeline namespace is closed and opened again around it.
template <>
struct Codec<pipeline::SpendCeilingHeldWork>
    : InternallyTagged<pipeline::SpendCeilingHeldWork, kKindKey> {};
}  // namespace qb::json

namespace qb::pipeline {

// Its keys are lower camel case: the front end gets this same object.
struct SpendCeilingHold {
  std::string breach_id;
  std::string run_id;
  std::uint64_t spent_tokens = 0;
  std::uint64_t ceiling_tokens = 0;
  std::uint64_t rearm_at_tokens = 0;
  std::string raised_at;
  SpendCeilingHoldState state = SpendCeilingHoldState::Held;
  // A default-constructed variant takes its first alternative, so a hold built without setting
  // work counts as parked with no handoffs. Code that means a boundary must assign
  // SpendCeilingBoundary explicitly, and reordering the alternatives would change this default.
  SpendCeilingHeldWork work;
  friend bool operator==(const SpendCeilingHold&, const SpendCeilingHold&) = default;
};
// The keys are spelled apart from the member names, so renaming a member leaves the format alone,
// while renaming a key breaks stored rows and the front end together. None has or_default(): a
// hold lacking one of the token counts is refused instead of reading it as zero.
QB_JSON_RECORD(SpendCeilingHold, field("breachId", &SpendCeilingHold::breach_id),
               field("runId", &SpendCeilingHold::run_id),
               field("spentTokens", &SpendCeilingHold::spent_tokens),
               field("ceilingTokens", &SpendCeilingHold::ceiling_tokens),
               field("rearmAtTokens", &SpendCeilingHold::rearm_at_tokens),
               field("raisedAt", &SpendCeilingHold::raised_at),
               field("state", &SpendCeilingHold::state), field("work", &SpendCeilingHold::work))

struct SnapshotCardlessVerdictHold {
  std::string recovery_id;
  SnapshotPendingHandoff handoff;
  friend bool operator==(const SnapshotCardlessVerdictHold&,
                         const SnapshotCardlessVerdictHold&) = default;
};
// The handoff uses the record of the plain hop, so neither the dispatch extras nor a queue time
// survive in this hold.
QB_JSON_RECORD(SnapshotCardlessVerdictHold,
               field("recovery_id", &SnapshotCardlessVerdictHold::recovery_id),
               field("handoff", &SnapshotCardlessVerdictHold::handoff))

struct SnapshotPhaseVerdictHold {
  std::string recovery_id;
  std::string fingerprint;
  std::string phase_id;
  std::string role_display;
  // "pass", "fail" or "skipped"; the live verdict reads any other text as skipped.
  std::string verdict;
  // A hold with nothing unmet still needs the key, as []; a hold without it is refused.
  std::vector<std::string> unmet_items;
  std::optional<std::string> evidence_summary;
  std::optional<std::string> skip_reason;
  friend bool operator==(const SnapshotPhaseVerdictHold&, const SnapshotPhaseVerdictHold&) = default;
};
QB_JSON_RECORD(SnapshotPhaseVerdictHold,
               field("recovery_id", &SnapshotPhaseVerdictHold::recovery_id),
               field("fingerprint", &SnapshotPhaseVerdictHold::fingerprint),
               field("phase_id", &SnapshotPhaseVerdictHold::phase_id),
               field("role_display", &SnapshotPhaseVerdictHold::role_display),
               field("verdict", &SnapshotPhaseVerdictHold::verdict),
               field("unmet_items", &SnapshotPhaseVerdictHold::unmet_items),
               field("evidence_summary", &SnapshotPhaseVerdictHold::evidence_summary),
               field("skip_reason", &SnapshotPhaseVerdictHold::skip_reason))

// Dispatch paused while the window's renderer is unreachable; only the user
// removes it.
inline constexpr std::string_view kRendererUnreachable = "renderer-unreachable";

struct BlindUiPause {
  // Kept as text, so decoding accepts a reason other than kRendererUnreachable. Code that acts on
  // one particular reason has to compare the string.
  std::string reason;
  std::string tier;
  std::string paused_at;
  friend bool operator==(const BlindUiPause&, const BlindUiPause&) = default;
};
QB_JSON_RECORD(BlindUiPause, field("reason", &BlindUiPause::reason),
               field("tier", &BlindUiPause::tier), field("paused_at", &BlindUiPause::paused_at))

struct PipelineSnapshotV1 {
  std::uint32_t snapshot_version = kSnapshotVersion;
  std::vector<SnapshotRoleTurn> running;
  // Holds DrainedHop and not its base, so the dispatch extras are stored with each hop. The
  // position in the list is the position in the JSON array, which carries the queue order through
  // a restart.
  std::vector<DrainedHop> queue;
  std::vector<SnapshotCardlessVerdictHold> cardless_verdict_holds;
  std::vector<SnapshotPhaseVerdictHold> phase_verdict_holds;
  std::uint32_t rev_rounds = 0;
  std::uint32_t test_rounds = 0;
  std::uint32_t ui_rounds = 0;
  std::uint32_t request_rounds = 0;
  std::uint32_t reconcile_rounds = 0;
  std::uint32_t total_turns = 0;
  std::vector<std::string> seen_request_keys;
  std::vector<HandoffRuleId> dispatched_autonomous;
  // Adds the card to the rule, which dispatched_autonomous cannot express. Older text may lack
  // this key while it does have the rules, so an empty list here does not prove that nothing was
  // dispatched.
  std::vector<SnapshotLatchedHop> dispatched_autonomous_occurrences;
  bool run_started_emitted = false;
  std::optional<RoleId> request_originated_lead;
  std::optional<RoleId> design_originated_lead;
  std::vector<SnapshotCliSession> role_cli_sessions;
  std::uint32_t resume_generation = 0;
  std::vector<SnapshotLane> lanes;
  std::optional<SnapshotMilestone> milestone;
  std::optional<SnapshotStartIntent> start_intent;
  std::optional<BlindUiPause> blind_ui_pause;
  std::optional<std::string> active_run_id;
  // Absent means there is no hold. A hold that is present has a state of its own, so code must
  // look at state too and not take mere presence for Held.
  std::optional<SpendCeilingHold> spend_ceiling_hold;
  // The run id and the tokens counted against that run's ceiling.
  std::optional<std::pair<std::string, std::uint64_t>> spend_run_tally;
  std::uint32_t committed_dispatches = 0;
  // Compares the whole tree, queue times included, so a snapshot whose queued hops have times is
  // unequal to the one decoded from its own text. Comparing the encoded texts leaves those times
  // out.
  friend bool operator==(const PipelineSnapshotV1&, const PipelineSnapshotV1&) = default;
};
// Thirteen of the keys must be present. Six have or_default() and fall back to an empty list or
// zero, and eight are optionals. A key this list does not know is skipped on reading, so decoding
// newer text and encoding it again drops that key. The order of the fields is the order in the
// text, and moving one changes the bytes written for an equal snapshot.
QB_JSON_RECORD(
    PipelineSnapshotV1, field("snapshot_version", &PipelineSnapshotV1::snapshot_version),
    field("running", &PipelineSnapshotV1::running), field("queue", &PipelineSnapshotV1::queue),
    field("cardless_verdict_holds", &PipelineSnapshotV1::cardless_verdict_holds).or_default(),
    field("phase_verdict_holds", &PipelineSnapshotV1::phase_verdict_holds).or_default(),
    field("rev_rounds", &PipelineSnapshotV1::rev_rounds),
    field("test_rounds", &PipelineSnapshotV1::test_rounds),
    field("ui_rounds", &PipelineSnapshotV1::ui_rounds),
    field("request_rounds", &PipelineSnapshotV1::request_rounds),
    field("reconcile_rounds", &PipelineSnapshotV1::reconcile_rounds).or_default(),
    field("total_turns", &PipelineSnapshotV1::total_turns),
    field("seen_request_keys", &PipelineSnapshotV1::seen_request_keys),
    field("dispatched_autonomous", &PipelineSnapshotV1::dispatched_autonomous),
    field("dispatched_autonomous_occurrences",
          &PipelineSnapshotV1::dispatched_autonomous_occurrences)
        .or_default(),
    field("run_started_emitted", &PipelineSnapshotV1::run_started_emitted),
    field("request_originated_lead", &PipelineSnapshotV1::request_originated_lead),
    field("design_originated_lead", &PipelineSnapshotV1::design_originated_lead),
    field("role_cli_sessions", &PipelineSnapshotV1::role_cli_sessions),
    field("resume_generation", &PipelineSnapshotV1::resume_generation),
    field("lanes", &PipelineSnapshotV1::lanes).or_default(),
    field("milestone", &PipelineSnapshotV1::milestone),
    field("start_intent", &PipelineSnapshotV1::start_intent),
    field("blind_ui_pause", &PipelineSnapshotV1::blind_ui_pause),
    field("active_run_id", &PipelineSnapshotV1::active_run_id),
    field("spend_ceiling_hold", &PipelineSnapshotV1::spend_ceiling_hold),
    field("spend_run_tally", &PipelineSnapshotV1::spend_run_tally),
    field("committed_dispatches", &PipelineSnapshotV1::committed_dispatches).or_default())

// Compact JSON, the 27 keys in order.
std::string encode_pipeline_snapshot(const PipelineSnapshotV1& snapshot);

// One JSON object, strictly: the decoder's message on failure (a missing or
// repeated key, a wrong type, a number out of range, an unknown variant,
// anything but white space after the object).
Result<PipelineSnapshotV1> decode_pipeline_snapshot(std::string_view text);

}  // namespace qb::pipeline
