#pragma once
// The nested records of agent events: permission prompts, questions, hop
// verdicts and the end of a turn. Plain values; their JSON forms are written
// and read with the events (core/events/agent_event.h).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qb::events {

enum class PermissionKind : std::uint8_t { Edit, Bash, AskUser };

// Carried as the agent program gave it; never interpreted here.
struct PermissionSuggestion {
  std::string type;
  std::optional<std::string> mode;
  std::optional<std::string> destination;
  friend bool operator==(const PermissionSuggestion&, const PermissionSuggestion&) = default;
};

enum class RiskTier : std::uint8_t { Safe, Confirm, AlwaysConfirm };

enum class AutoAnswer : std::uint8_t { LevelPolicy, Refused, GsdStageAuto };

enum class OutsideNoteKind : std::uint8_t { File, Command, Unresolved };

struct OutsideNote {
  std::string path;
  OutsideNoteKind kind = OutsideNoteKind::File;
  friend bool operator==(const OutsideNote&, const OutsideNote&) = default;
};

struct AskUserOption {
  std::string label;
  std::string description;
  std::optional<bool> recommended;
  friend bool operator==(const AskUserOption&, const AskUserOption&) = default;
};

struct AskUserQuestionItem {
  std::string question;
  std::string header;
  std::vector<AskUserOption> options;
  bool multi_select = false;
  friend bool operator==(const AskUserQuestionItem&, const AskUserQuestionItem&) = default;
};

enum class SubagentPhase : std::uint8_t { Spawned, Active, Done };

enum class EvidenceField : std::uint8_t {
  Belt,
  WorkProductPresent,
  Quarantined,
  OwnCardVerdict,
  CardGate,
  UnlandedDependency,
  DispatchDisposition,
  RejectionCap,
};

enum class HoldToken : std::uint8_t {
  CardNotReady,
  DependencyUnmet,
  AntiStallExhausted,
  VerifySubjectAbsent,
  Unrecognised,
};

// Why a hop stopped. `field` belongs to EvidenceUnchecked and `hold_token`
// to DispositionRefusedDispatch; the other kinds leave them at their defaults.
struct StopReason {
  enum class Kind : std::uint8_t {
    ProviderErrorBelt,
    Quarantined,
    NegativeVerdict,
    NoWorkProduct,
    OutcomeUnreadable,
    RequiredActionPayloadLost,
    EvidenceUnchecked,
    CardNotReady,
    UnlandedDependency,
    DispositionRefusedDispatch,
    RejectionCapReached,
  };
  Kind kind = Kind::ProviderErrorBelt;
  EvidenceField field = EvidenceField::Belt;
  std::optional<HoldToken> hold_token;

  static StopReason of(Kind k) { return {k, EvidenceField::Belt, std::nullopt}; }
  static StopReason evidence_unchecked(EvidenceField f) {
    return {Kind::EvidenceUnchecked, f, std::nullopt};
  }
  static StopReason disposition_refused_dispatch(std::optional<HoldToken> token) {
    return {Kind::DispositionRefusedDispatch, EvidenceField::Belt, token};
  }
  friend bool operator==(const StopReason&, const StopReason&) = default;
};

enum class ActionResolver : std::uint8_t { EndUser, Operator, Provider };

// The agent program's own words: copied verbatim, or why there are none.
struct VendorText {
  enum class Kind : std::uint8_t { Verbatim, Unavailable };
  Kind kind = Kind::Verbatim;
  std::string text;
  friend bool operator==(const VendorText&, const VendorText&) = default;
};

struct RequiredAction {
  std::string action;
  std::string target;
  ActionResolver resolver = ActionResolver::EndUser;
  VendorText vendor_text;
  std::string advice;
  friend bool operator==(const RequiredAction&, const RequiredAction&) = default;
};

// The pipeline's verdict on a hop: `reason` belongs to Stop, `action` to
// RequiresAction.
struct HopVerdict {
  enum class Kind : std::uint8_t { Continue, Stop, RequiresAction };
  Kind kind = Kind::Continue;
  StopReason reason;
  RequiredAction action;

  static HopVerdict go_on() { return {}; }
  static HopVerdict stop(StopReason r) { return {Kind::Stop, std::move(r), {}}; }
  static HopVerdict requires_action(RequiredAction a) {
    return {Kind::RequiresAction, {}, std::move(a)};
  }
  friend bool operator==(const HopVerdict&, const HopVerdict&) = default;
};

enum class VendorDisposition : std::uint8_t { IsTheFailure, PrecededTheFailure, Unknown };

struct VendorOutcome {
  std::optional<std::string> code;
  std::optional<std::string> text;
  VendorDisposition disposition = VendorDisposition::Unknown;
  friend bool operator==(const VendorOutcome&, const VendorOutcome&) = default;
};

// How a turn ended. Every kind but Success and RequiresAction carries
// `outcome`; RequiresAction carries `action`.
struct ResultSubtype {
  enum class Kind : std::uint8_t {
    Success,
    CompletedWithNoWork,
    RetryableFailure,
    NonRetryableFailure,
    CapacityFailure,
    Interrupted,
    RequiresAction,
    Indeterminate,
  };
  Kind kind = Kind::Success;
  VendorOutcome outcome;
  RequiredAction action;

  static ResultSubtype success() { return {}; }
  static ResultSubtype with_outcome(Kind k, VendorOutcome o) { return {k, std::move(o), {}}; }
  static ResultSubtype requires_action(RequiredAction a) {
    return {Kind::RequiresAction, {}, std::move(a)};
  }
  friend bool operator==(const ResultSubtype&, const ResultSubtype&) = default;
};

enum class PlanItemStatus : std::uint8_t { Pending, Running, Done };

struct PlanItem {
  std::string text;
  PlanItemStatus status = PlanItemStatus::Pending;
  std::optional<std::string> phase;
  std::optional<std::string> phase_goal;
  std::optional<std::vector<std::string>> depends_on;
  std::optional<std::string> role;
  std::optional<std::string> phase_key;
  std::optional<std::string> detail;
  std::optional<std::string> milestone;
  friend bool operator==(const PlanItem&, const PlanItem&) = default;
};

struct DiffHunk {
  std::string path;
  std::vector<std::string> old_lines;
  std::vector<std::string> new_lines;
  std::uint32_t start_line = 0;
  friend bool operator==(const DiffHunk&, const DiffHunk&) = default;
};

// The handoff rules of the pipeline, by their snake-case names.
enum class HandoffRuleId : std::uint8_t {
  LeadPlan,
  LeadApprove,
  CoderHop,
  RevLoop,
  RevAutoApply,
  TesterBlock,
  SmallAuto,
  BigPlan,
  CoderTestHop,
  LeadResearchHop,
  ResearchHop,
  ResearchReturnHop,
  DesignAuthorHop,
  DesignCheckHop,
  RequestHop,
  DesignOwnerHop,
};

}  // namespace qb::events
