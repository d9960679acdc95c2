/*
 * Holds the chain's state as plain value types, from a single stop reason up to the whole
 * snapshot, and ties them to their JSON names. A ChainSnapshot carries a ChainState for where the
 * chain stands, a CurrentStage for the stage itself and StageRef entries for unacknowledged ones;
 * Stopped nests a StopReason and CurrentStage a StageOutcome. Each of these three variants is
 * written as one object that names its alternative by kTag. Declaration order matters: the
 * alternatives come first, then the variant, then its Codec, and only then the records that hold
 * the variant.
 */
#pragma once
// The chain's state as the front end sees it: the chain snapshot and its
// members, the chain state and the stop reasons, each with its JSON form.
// Every member is written, in declaration order; an absent value is null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json/json.h"
#include "util/json/tagged.h"

namespace qb::gsd {

inline constexpr std::string_view kPinnedGsdVersion = "1.19.0";

// A seat whose agent program has no intact GSD at the pinned version.
struct VersionBlock {
  std::string seat;
  std::string agent_id;
  std::optional<std::string> found;
  // Braces are required: std::string's constructor from a string_view is explicit, so an "="
  // initializer would not compile. The block owns its copy of the text.
  std::string pinned{kPinnedGsdVersion};
  // Tells apart two ways to be blocked: a copy can be at the pinned version and still not be
  // intact, so comparing found with pinned is not enough.
  bool broken = false;
  bool operator==(const VersionBlock&) const = default;
};
// JSON names are spelled out, so renaming a member leaves the written name alone. A new member
// takes part in operator== at once but stays out of the JSON until it gets a field entry here.
QB_JSON_RECORD(VersionBlock, field("seat", &VersionBlock::seat),
               field("agentId", &VersionBlock::agent_id), field("found", &VersionBlock::found),
               field("pinned", &VersionBlock::pinned), field("broken", &VersionBlock::broken))

// Why the chain stopped; its own type, not the crew pipeline's stop reason.
namespace stop {
// First alternative of StopReason, so a default-constructed StopReason, and with it a default
// Stopped, reads as nothingNext. Having no members it needs no field list; the tag is all there is
// to write.
struct NothingNext {
  static constexpr std::string_view kTag = "nothingNext";
  bool operator==(const NothingNext&) const = default;
};
struct DidNotMove {
  static constexpr std::string_view kTag = "didNotMove";
  std::string command;
  std::optional<std::string> detail;
  bool operator==(const DidNotMove&) const = default;
};
QB_JSON_RECORD(DidNotMove, field("command", &DidNotMove::command),
               field("detail", &DidNotMove::detail))
struct SeatFailed {
  static constexpr std::string_view kTag = "seatFailed";
  std::string seat, agent_id, command, error;
  bool operator==(const SeatFailed&) const = default;
};
QB_JSON_RECORD(SeatFailed, field("seat", &SeatFailed::seat),
               field("agentId", &SeatFailed::agent_id), field("command", &SeatFailed::command),
               field("error", &SeatFailed::error))
struct VersionMismatch {
  static constexpr std::string_view kTag = "versionMismatch";
  // The same blocks also appear in Waiting::blocked_by_version, where they accompany a step that
  // still waits; here they are the reason the chain stopped.
  std::vector<VersionBlock> blocks;
  bool operator==(const VersionMismatch&) const = default;
};
QB_JSON_RECORD(VersionMismatch, field("blocks", &VersionMismatch::blocks))
struct RouterFailed {
  static constexpr std::string_view kTag = "routerFailed";
  std::string detail;
  bool operator==(const RouterFailed&) const = default;
};
QB_JSON_RECORD(RouterFailed, field("detail", &RouterFailed::detail))
struct NoSeat {
  static constexpr std::string_view kTag = "noSeat";
  // seat_for_command answers a missing seat with an empty optional and no text, so the verb is
  // kept here to say which command had none.
  std::string verb;
  bool operator==(const NoSeat&) const = default;
};
QB_JSON_RECORD(NoSeat, field("verb", &NoSeat::verb))
struct Unsendable {
  static constexpr std::string_view kTag = "unsendable";
  bool operator==(const Unsendable&) const = default;
};
// The chain's reason, not the stage's: outcome::StoppedByUser describes how a turn ended. The tags
// differ as well, "byUser" here and "stoppedByUser" there.
struct ByUser {
  static constexpr std::string_view kTag = "byUser";
  bool operator==(const ByUser&) const = default;
};
struct SeatsInvalid {
  static constexpr std::string_view kTag = "seatsInvalid";
  // seats_reader in ChainStepServices also reports its failure as a string, so that text fits here
  // without conversion.
  std::string detail;
  bool operator==(const SeatsInvalid&) const = default;
};
QB_JSON_RECORD(SeatsInvalid, field("detail", &SeatsInvalid::detail))
struct GsdAutoAdvanceOn {
  static constexpr std::string_view kTag = "gsdAutoAdvanceOn";
  std::vector<std::string> settings;
  std::vector<std::string> top_level;
  bool operator==(const GsdAutoAdvanceOn&) const = default;
};
QB_JSON_RECORD(GsdAutoAdvanceOn, field("settings", &GsdAutoAdvanceOn::settings),
               field("topLevel", &GsdAutoAdvanceOn::top_level))
struct GsdBusy {
  static constexpr std::string_view kTag = "gsdBusy";
  bool operator==(const GsdBusy&) const = default;
};
struct ReviewScope {
  static constexpr std::string_view kTag = "reviewScope";
  std::string phase, detail;
  bool operator==(const ReviewScope&) const = default;
};
QB_JSON_RECORD(ReviewScope, field("phase", &ReviewScope::phase),
               field("detail", &ReviewScope::detail))
struct StartOffer {
  static constexpr std::string_view kTag = "startOffer";
  bool operator==(const StartOffer&) const = default;
};
struct NeedsInput {
  static constexpr std::string_view kTag = "needsInput";
  std::string header;
  bool operator==(const NeedsInput&) const = default;
};
QB_JSON_RECORD(NeedsInput, field("header", &NeedsInput::header))
struct UsageLimit {
  static constexpr std::string_view kTag = "usageLimit";
  std::string account, window;
  // Compared exactly by operator==, so the slightest change of the percentage makes two reasons,
  // and the snapshots that hold them, unequal.
  double used_pct = 0;
  std::string rule;
  // Null in JSON when the reset time is unknown; check it before filling a UsageLimitNotice, whose
  // resets_at cannot be empty.
  std::optional<std::int64_t> resets_at;
  bool reached = false;
  // Stopped holds nothing but its reason, so the step concerned has to travel inside it.
  std::string verb, phase;
  bool operator==(const UsageLimit&) const = default;
};
QB_JSON_RECORD(UsageLimit, field("account", &UsageLimit::account),
               field("window", &UsageLimit::window), field("usedPct", &UsageLimit::used_pct),
               field("rule", &UsageLimit::rule), field("resetsAt", &UsageLimit::resets_at),
               field("reached", &UsageLimit::reached), field("verb", &UsageLimit::verb),
               field("phase", &UsageLimit::phase))
struct PhaseAlreadyBuilt {
  static constexpr std::string_view kTag = "phaseAlreadyBuilt";
  std::string phase, current;
  bool operator==(const PhaseAlreadyBuilt&) const = default;
};
QB_JSON_RECORD(PhaseAlreadyBuilt, field("phase", &PhaseAlreadyBuilt::phase),
               field("current", &PhaseAlreadyBuilt::current))
}  // namespace stop

using StopReason =
    std::variant<stop::NothingNext, stop::DidNotMove, stop::SeatFailed, stop::VersionMismatch,
                 stop::RouterFailed, stop::NoSeat, stop::Unsendable, stop::ByUser,
                 stop::SeatsInvalid, stop::GsdAutoAdvanceOn, stop::GsdBusy, stop::ReviewScope,
                 stop::StartOffer, stop::NeedsInput, stop::UsageLimit, stop::PhaseAlreadyBuilt>;

// How a stage's turn ended.
namespace outcome {
// First alternative, so a default StageOutcome already means finished. CurrentStage wraps the
// variant in an optional for that reason: a stage without an outcome must not read as a successful
// one.
struct Finished {
  static constexpr std::string_view kTag = "finished";
  bool operator==(const Finished&) const = default;
};
struct DidNotFinish {
  static constexpr std::string_view kTag = "didNotFinish";
  // ChainStepRequest::outcome_text carries this subtype as bare text beside its own words
  // "success", "failure" and "stopped". A subtype equal to one of those could not be told apart
  // there. Those words are not the tags used here: success is tagged "finished".
  std::string subtype;
  bool operator==(const DidNotFinish&) const = default;
};
QB_JSON_RECORD(DidNotFinish, field("subtype", &DidNotFinish::subtype))
struct Failed {
  static constexpr std::string_view kTag = "failed";
  std::string error;
  bool operator==(const Failed&) const = default;
};
QB_JSON_RECORD(Failed, field("error", &Failed::error))
struct StoppedByUser {
  static constexpr std::string_view kTag = "stoppedByUser";
  bool operator==(const StoppedByUser&) const = default;
};
}  // namespace outcome

using StageOutcome =
    std::variant<outcome::Finished, outcome::DidNotFinish, outcome::Failed, outcome::StoppedByUser>;

}  // namespace qb::gsd

namespace qb::json {
// A specialization must be declared before anything instantiates the general Codec for that type,
// so these stand ahead of Stopped and CurrentStage, which hold the variants. The tag sits beside
// the fields: NoSeat with verb "x" gives "noSeat" under kKindKey plus "verb":"x". An alternative
// must therefore not have a field named like the tag key.
template <>
struct Codec<gsd::StopReason> : InternallyTagged<gsd::StopReason, kKindKey> {};
template <>
struct Codec<gsd::StageOutcome> : InternallyTagged<gsd::StageOutcome, kKindKey> {};
}  // namespace qb::json

namespace qb::gsd {

namespace chain_state {
// First alternative of ChainState, so a default-constructed ChainSnapshot is idle, at epoch 0 and
// without a current stage.
struct Idle {
  static constexpr std::string_view kTag = "idle";
  bool operator==(const Idle&) const = default;
};
struct Checking {
  static constexpr std::string_view kTag = "checking";
  bool operator==(const Checking&) const = default;
};
struct Waiting {
  static constexpr std::string_view kTag = "waiting";
  std::uint64_t decision_id = 0;
  std::string command, seat, agent_id;
  // Written as "auto", which is a C++ keyword and cannot name a member; Running and StageMeta do
  // the same.
  bool auto_run = false;
  bool retry = false;
  std::vector<VersionBlock> blocked_by_version;
  bool operator==(const Waiting&) const = default;
};
QB_JSON_RECORD(Waiting, field("decisionId", &Waiting::decision_id),
               field("command", &Waiting::command), field("seat", &Waiting::seat),
               field("agentId", &Waiting::agent_id), field("auto", &Waiting::auto_run),
               field("retry", &Waiting::retry),
               field("blockedByVersion", &Waiting::blocked_by_version))
struct Running {
  static constexpr std::string_view kTag = "running";
  std::string command, seat, agent_id;
  bool auto_run = false;
  // Reaches the front end, unlike the member of the same name in StageMarks. They are separate
  // values, and setting one does not set the other.
  bool stop_requested = false;
  bool operator==(const Running&) const = default;
};
QB_JSON_RECORD(Running, field("command", &Running::command), field("seat", &Running::seat),
               field("agentId", &Running::agent_id), field("auto", &Running::auto_run),
               field("stopRequested", &Running::stop_requested))
struct Stopped {
  static constexpr std::string_view kTag = "stopped";
  // Gives a tagged object inside a tagged object: after a user's stop, "state" is "stopped" and
  // "reason" is an object whose own tag, under kKindKey, is "byUser".
  StopReason reason;
  bool operator==(const Stopped&) const = default;
};
QB_JSON_RECORD(Stopped, field("reason", &Stopped::reason))
}  // namespace chain_state

// Where the chain stands; written as ChainStateDto, tagged by "state".
// The tag key of a written chain state: {"state":"waiting",...}.
inline constexpr std::string_view kChainStateKey = "state";

using ChainState = std::variant<chain_state::Idle, chain_state::Checking, chain_state::Waiting,
                                chain_state::Running, chain_state::Stopped>;

}  // namespace qb::gsd

namespace qb::json {
// The tag key equals the name of the snapshot's field, so the word appears at two levels: an idle
// chain is written in the snapshot as "state":{"state":"idle"}.
template <>
struct Codec<gsd::ChainState> : InternallyTagged<gsd::ChainState, gsd::kChainStateKey> {};
}  // namespace qb::json

namespace qb::gsd {

// JSON carries the words listed below, not these numbers. stage_origin_word repeats the words in
// its switch, so a new origin has to be added in both places; left out of the switch, it would
// come back as "chain".
enum class StageOrigin : std::uint8_t { Chain = 0, Typed = 1, Start = 2 };
QB_JSON_ENUM(StageOrigin, {StageOrigin::Chain, "chain"}, {StageOrigin::Typed, "typed"},
             {StageOrigin::Start, "start"})
std::string_view stage_origin_word(StageOrigin origin);

// Describes the stage as decided, while CurrentStage tracks its progress. Apart from stage_id and
// command, the members have counterparts of the same name in DecidedStep. The flags are not among
// them; NextStepMeta has those.
struct StageMeta {
  std::string stage_id, seat, agent_id, verb, phase;
  std::optional<std::string> phase_name;
  std::string command;
  bool auto_run = false;
  std::vector<std::string> review_lanes;
  bool operator==(const StageMeta&) const = default;
};
QB_JSON_RECORD(StageMeta, field("stageId", &StageMeta::stage_id), field("seat", &StageMeta::seat),
               field("agentId", &StageMeta::agent_id), field("verb", &StageMeta::verb),
               field("phase", &StageMeta::phase), field("phaseName", &StageMeta::phase_name),
               field("command", &StageMeta::command), field("auto", &StageMeta::auto_run),
               field("reviewLanes", &StageMeta::review_lanes))

// The current stage's own marks, kept out of its JSON form.
struct StageMarks {
  // A finished result waits for the agent process to end.
  bool result_held = false;
  // A stop arrived while the stage was starting.
  bool stop_pending = false;
  bool stop_cancel_armed = false;
  bool stop_requested = false;
  bool cancel_sent = false;
  // A typed stage whose message has not been confirmed delivered yet.
  bool delivery_unconfirmed = false;
  // The session stays open after a result: the chain has more to say in it
  // (the start description, the design nudge) or the user's message is answered next.
  bool session_kept = false;
  // Marks count in comparisons although they are not written: two stages that differ only in
  // result_held are unequal yet give the same JSON. Unequal snapshots thus do not prove that the
  // front end would see a difference.
  bool operator==(const StageMarks&) const = default;
};

struct CurrentStage {
  std::string stage_id, conversation_id;
  std::optional<std::string> session_id;
  StageMeta meta;
  StageOrigin origin = StageOrigin::Chain;
  bool turn_running = false;
  bool turn_started = false;
  std::uint64_t last_seq = 0;
  std::optional<StageOutcome> outcome;
  std::optional<std::string> needs_input;
  std::uint32_t background_tasks = 0;
  bool ends_with_question = false;
  StageMarks marks;
  bool operator==(const CurrentStage&) const = default;
};
QB_JSON_RECORD(CurrentStage, field("stageId", &CurrentStage::stage_id),
               field("conversationId", &CurrentStage::conversation_id),
               field("sessionId", &CurrentStage::session_id), field("meta", &CurrentStage::meta),
               field("origin", &CurrentStage::origin),
               field("turnRunning", &CurrentStage::turn_running),
               field("turnStarted", &CurrentStage::turn_started),
               field("lastSeq", &CurrentStage::last_seq), field("outcome", &CurrentStage::outcome),
               field("needsInput", &CurrentStage::needs_input),
               field("backgroundTasks", &CurrentStage::background_tasks),
               field("endsWithQuestion", &CurrentStage::ends_with_question))

struct StageRef {
  std::string stage_id, conversation_id, agent_id, command;
  std::uint64_t last_seq = 0;
  // Null and 0 are different answers: null means no acknowledgement is recorded, while 0 is a
  // sequence number like any other. Do not fold them together with value_or(0).
  std::optional<std::uint64_t> acked_through;
  bool operator==(const StageRef&) const = default;
};
QB_JSON_RECORD(StageRef, field("stageId", &StageRef::stage_id),
               field("conversationId", &StageRef::conversation_id),
               field("agentId", &StageRef::agent_id), field("command", &StageRef::command),
               field("lastSeq", &StageRef::last_seq),
               field("ackedThrough", &StageRef::acked_through))

struct NextStepMeta {
  // Keeps verb, phase and flags apart, where Waiting has the command as one string. It is an
  // optional of the snapshot and not part of Waiting, so the types do not tie it to that state and
  // a reader must handle null.
  std::string verb, phase;
  std::vector<std::string> flags;
  std::optional<std::string> phase_name;
  bool operator==(const NextStepMeta&) const = default;
};
QB_JSON_RECORD(NextStepMeta, field("verb", &NextStepMeta::verb),
               field("phase", &NextStepMeta::phase), field("flags", &NextStepMeta::flags),
               field("phaseName", &NextStepMeta::phase_name))

// The copy of a chain record that leaves the registry lock.
struct ChainSnapshot {
  // Strings, vectors and variants here own their data, so the copy stays valid once the lock is
  // released and does not follow later changes of the record. A member that pointed into the
  // record would break this.
  std::uint64_t epoch = 0;
  ChainState state;
  std::optional<CurrentStage> current_stage;
  std::vector<StageRef> unacked_stages;
  std::optional<std::string> origin_stage_id;
  // Both revisions take part in operator==, so a snapshot in which only one of them moved still
  // compares as changed.
  std::uint64_t history_rev = 0;
  std::uint64_t board_rev = 0;
  std::optional<NextStepMeta> next_step;
  bool operator==(const ChainSnapshot&) const = default;
};
QB_JSON_RECORD(ChainSnapshot, field("epoch", &ChainSnapshot::epoch),
               field("state", &ChainSnapshot::state),
               field("currentStage", &ChainSnapshot::current_stage),
               field("unackedStages", &ChainSnapshot::unacked_stages),
               field("originStageId", &ChainSnapshot::origin_stage_id),
               field("historyRev", &ChainSnapshot::history_rev),
               field("boardRev", &ChainSnapshot::board_rev),
               field("nextStep", &ChainSnapshot::next_step))

// Raised when a stage stops on its usage limit with a known reset time.
struct UsageLimitNotice {
  std::string project_id, account, verb, phase;
  // Must come from a UsageLimit::resets_at that has a value: there is no null here, and a default
  // left in place would be written as the time 0.
  std::int64_t resets_at = 0;
  bool operator==(const UsageLimitNotice&) const = default;
};
// Written without a tag, since the notice belongs to no variant; a reader has to know from the
// context what it received.
QB_JSON_RECORD(UsageLimitNotice, field("projectId", &UsageLimitNotice::project_id),
               field("account", &UsageLimitNotice::account), field("verb", &UsageLimitNotice::verb),
               field("phase", &UsageLimitNotice::phase),
               field("resetsAt", &UsageLimitNotice::resets_at))

}  // namespace qb::gsd
