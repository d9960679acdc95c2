/*
 * Answers the drain's questions about a hop from the values handed in: whether it may go out,
 * which tree a verifier would look at, what kind of engine a seat uses, and how a refusal is
 * worded. hop_readiness_record works out the stages and queued_hop_readiness reduces them to a yes
 * or the stage that blocks. The outcome of compare_verification_view selects the wording in
 * verification_refusal_text, as the family from seat_engine_family does in start_failure_text.
 * Text that cannot be parsed leads to nullopt or Undetermined rather than an error.
 */
#include "pipeline/drain/drain_probes.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "agents/prompts/role_prompt.h"
#include "core/agent_ids/agent_id.h"
#include "core/events/agent_event_names.h"
#include "core/role_id/seat_key.h"
#include "pipeline/writer_reservations.h"
#include "util/json/parse.h"

namespace qb::pipeline::drain {

namespace {

// Returns a view into the argument, so the result lives no longer than the text it came from. Text
// made up of whitespace gives an empty view.
std::string_view trim_ws(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

// Folds ASCII letters alone ('A' is 65, plus 32 is 'a'); other bytes must be identical, so the
// result does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

StageValue not_applicable(std::string reason) {
  return {StageValueKind::NotApplicable, std::move(reason)};
}
StageValue holding_if(bool hold) {
  return {hold ? StageValueKind::Holding : StageValueKind::Passed, {}};
}

// One is a component prefix of the other, after lexical normalisation.
bool overlap(std::string_view a, std::string_view b) {
  // A blank path names no tree, so it is ruled out before the path comparison and overlaps
  // nothing.
  if (trim_ws(a).empty() || trim_ws(b).empty()) return false;
  return !paths_do_not_overlap(a, b);
}

// A provider settles the answer whatever the agent name says. Agent ids not listed in the switch
// count as programs, so a new id that is reached as an endpoint has to be added to the cases.
EngineFamily family_of(std::string_view agent, const std::optional<std::string>& provider) {
  if (provider) return EngineFamily::ProviderEndpoint;
  auto id = agent_id_from_wire(agent);
  if (!id) return EngineFamily::Undetermined;
  switch (*id) {
    case AgentId::Local:
    case AgentId::AnthropicCompat:
    case AgentId::OpenaiCompat:
      return EngineFamily::ProviderEndpoint;
    default:
      return EngineFamily::AgentProgram;
  }
}

}  // namespace

RoleId hop_target_role(const agents::QueuedHandoff& hop) { return static_cast<RoleId>(hop.target_role); }

// Copies the shared base part of the hop and carries the three further fields beside it.
// from_snapshot_handoff reverses this by position, so a field added to DrainedHop needs a place in
// both functions or it is lost on the round trip.
SnapshotSpendCeilingHandoff to_snapshot_handoff(const DrainedHop& hop) {
  return {static_cast<const SnapshotPendingHandoff&>(hop), hop.phase_verify_claim, hop.card_gate,
          hop.requires_card_lane};
}
DrainedHop from_snapshot_handoff(const SnapshotSpendCeilingHandoff& held) {
  return {held.handoff, held.phase_verify_claim, held.card_gate, held.requires_card_lane};
}

// Just two stages, CardGate and UnlandedDependency, are judged from the snapshot. The others are
// marked not applicable with a reason, because they describe a turn's results or history and this
// hop has not run yet.
HopReadinessRecord hop_readiness_record(const RoleId& target,
                                        const std::optional<std::string>& card_id,
                                        const ReadinessSnapshot& snapshot) {
  HopReadinessRecord r;
  r.stages[ReadinessStage::Belt] =
      not_applicable("readiness stage: the composition belt is a fact about a turn's output");
  r.stages[ReadinessStage::WorkProductPresent] =
      not_applicable("readiness stage: no turn has produced work to classify");
  r.stages[ReadinessStage::Quarantined] =
      not_applicable("readiness stage: there is no accumulated output to quarantine");
  r.stages[ReadinessStage::OwnCardVerdict] =
      not_applicable("readiness stage: no verdict has been parsed for this hop");
  r.stages[ReadinessStage::DispatchDisposition] = not_applicable(
      "readiness stage: this pass has not yet stated a disposition for this hop");
  r.stages[ReadinessStage::RejectionCap] = not_applicable(
      "readiness stage: the rejection cap is a fact about a card's REVIEW history, not about "
      "whether a queued hop may dispatch");
  r.terminal = {StageValueKind::Unavailable,
                "readiness stage: no turn has concluded, so there is no terminal outcome to read"};

  const auto card_answer =
      card_id ? snapshot.card_ready.find(*card_id) : snapshot.card_ready.end();
  // Without a card id the iterator is already end(), so card_answer may be dereferenced only when
  // this is true.
  const bool has_card_answer = card_id && card_answer != snapshot.card_ready.end();
  StageValue gate;
  // An answer about the card itself outranks whatever the snapshot says about the role.
  if (has_card_answer) {
    gate = holding_if(!card_answer->second);
  } else {
    auto role = snapshot.role_ready.find(target);
    // A role the snapshot does not mention counts as ready.
    if (role == snapshot.role_ready.end() || role->second) {
      gate = holding_if(false);
    } else {
      auto recorded = snapshot.role_card.find(target);
      // The role is not ready, but the snapshot may name the card that causes it. With "c1"
      // recorded, a hop for "c1" holds and one for "c2" passes; a hop without a card, or a role
      // without a recorded card, holds.
      if (card_id && recorded != snapshot.role_card.end())
        gate = holding_if(*card_id == recorded->second);
      else
        gate = holding_if(true);
    }
  }
  r.stages[ReadinessStage::CardGate] = gate;

  // Goes from the most specific fact to the least: the card's own unlanded dependency, then any
  // direct answer for the card, then the role's. In the role case it copies the gate, so a hop
  // that the gate let through for a different card is not held here instead.
  StageValue landing;
  if (card_id && snapshot.card_unlanded_dep.contains(*card_id))
    landing = holding_if(true);
  else if (has_card_answer)
    landing = holding_if(false);
  else if (snapshot.role_unlanded_dep.contains(target))
    landing = gate;
  else
    landing = holding_if(false);
  r.stages[ReadinessStage::UnlandedDependency] = landing;
  return r;
}

HopReadiness queued_hop_readiness(const RoleId& target, const std::optional<std::string>& card_id,
                                  const ReadinessSnapshot& snapshot) {
  auto record = hop_readiness_record(target, card_id, snapshot);
  // The order decides which stage is reported when both hold. A role that is not ready because of
  // an unlanded dependency sets both, and the dependency is named as the more precise cause.
  for (auto stage : {ReadinessStage::UnlandedDependency, ReadinessStage::CardGate})
    if (record.stages[stage].kind == StageValueKind::Holding) return {false, stage};
  return {true, std::nullopt};
}

// The tests run in a fixed order: unrelated trees are a mismatch whoever the author is, and the
// fallback flag is looked at before any seat. A missing or empty author seat counts as the
// verifier's own tree, so ForeignAuthoringTree needs a named author other than the verifier.
ViewComparison compare_verification_view(const VerificationView& view,
                                         std::string_view dispatched_tree,
                                         std::string_view verifier_seat) {
  if (!overlap(view.tree, dispatched_tree)) return ViewComparison::Mismatch;
  if (view.identity_root_fallback) return ViewComparison::IdentityRootFallback;
  if (!view.author_seat || view.author_seat->empty()) return ViewComparison::VerifierOwnTree;
  if (iequals(*view.author_seat, trim_ws(verifier_seat))) return ViewComparison::VerifierOwnTree;
  return ViewComparison::ForeignAuthoringTree;
}

// Every outcome except VerifierOwnTree gets the mismatch wording, even ForeignAuthoringTree, so
// the caller must decide first that the outcome is a refusal.
std::string verification_refusal_text(std::string_view card_id, std::string_view resolved_tree,
                                      std::string_view dispatched_tree, ViewComparison outcome) {
  if (outcome == ViewComparison::VerifierOwnTree)
    return fmt::format(
        "verification view resolved to the verifier's own tree for card {}: resolved tree {}; "
        "dispatched tree {}. This is a loud self-lane regression; re-run the writer turn after "
        "correcting the handoff.",
        card_id, resolved_tree, dispatched_tree);
  return fmt::format(
      "verification view mismatch for card {}: authoring tree {}; dispatched tree {}. The writer "
      "turn can be re-run to recreate or integrate the missing or wrong tree before "
      "verification.",
      card_id, resolved_tree, dispatched_tree);
}

bool role_lacks_verdict(const RoleId& role) {
  const auto flags = agents::prompts::role_capability_flags(role);
  if (flags.review_verdict || flags.test_verdict) return false;
  // The custom role "designer" is the exception: its capability flags show no verdict, yet it is
  // not reported as lacking one. The name must match exactly, including case.
  return !(role.is_custom() && role.text() == "designer");
}

// Gives nullopt both for a board that does not parse and for a card that is not on it.
std::optional<std::string> card_role_by_id(std::string_view board_text, std::string_view card_id) {
  auto board = course::parse_course_cards(board_text);
  if (!board) return std::nullopt;
  const auto* card = course::find_card(*board, card_id);
  if (!card) return std::nullopt;
  return card->role;
}

// An absent or empty role on the card names nobody, so two blanks never count as a match.
bool card_role_names(const std::optional<std::string>& card_role, const RoleId& role) {
  if (!card_role || card_role->empty()) return false;
  const auto name = trim_ws(role.text());
  if (name.empty()) return false;
  return iequals(*card_role, name);
}

// Turns a snake_case name into capitalised words run together: "design_check_hop" becomes
// "DesignCheckHop". An underscore is dropped and raises the next letter.
std::string handoff_rule_display(HandoffRuleId rule) {
  std::string out;
  bool upper = true;
  for (char c : events::names::name(events::names::kHandoffRule, rule)) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    upper = false;
  }
  return out;
}

// Two hops with the same target role, rule and card share a key, whatever their other fields hold.
// The \x1f control character separates the parts, and hops without a card share one placeholder.
std::string hop_identity_key(const DrainedHop& hop) {
  return fmt::format("{}\x1f{}\x1f{}", debug_string(hop_target_role(hop)),
                     handoff_rule_display(hop.trigger_rule_id),
                     hop.card_id.value_or("<no-card>"));
}

bool is_design_gate_hold(std::string_view error_text) {
  return error_text.find("quillbark:design-gate:") != std::string_view::npos;
}

EngineFamily seat_engine_family(std::string_view role_config, const RoleId& role) {
  auto parsed = json::parse(role_config);
  if (!parsed || !parsed->is_object()) return EngineFamily::Undetermined;
  const auto& object = parsed->get_object();
  std::vector<const boost::json::value*> seats;
  const std::string name(role.text());
  // A key spelled exactly like the role wins alone. Otherwise each key that resolves to the role
  // is collected, so one role may have several seats.
  if (auto it = object.find(name); it != object.end()) {
    seats.push_back(&it->value());
  } else {
    for (const auto& [key, value] : object)
      if (agents::role_id_from_seat_key(std::string_view(key.data(), key.size())) == role)
        seats.push_back(&value);
  }
  std::optional<EngineFamily> common;
  for (const auto* seat : seats) {
    // These defaults also stand for a seat that is not an object or has no agent text. An empty
    // providerId is treated as no provider.
    std::string agent = "claude";
    std::optional<std::string> provider;
    if (seat->is_object()) {
      const auto& s = seat->get_object();
      if (auto a = s.find("agent"); a != s.end() && a->value().is_string())
        agent = std::string(a->value().get_string());
      if (auto p = s.find("providerId");
          p != s.end() && p->value().is_string() && !p->value().get_string().empty())
        provider = std::string(p->value().get_string());
    }
    const auto family = family_of(agent, provider);
    // Seats that disagree give no single answer, so one program seat and one endpoint seat end as
    // Undetermined, as does a role without seats.
    if (common && *common != family) return EngineFamily::Undetermined;
    common = family;
  }
  return common.value_or(EngineFamily::Undetermined);
}

// The family picks the wording of the cause. Trimmed error text is added when there is some;
// otherwise a stock explanation in brackets takes its place, so the message never ends in an empty
// detail.
std::string start_failure_text(const RoleId& role, EngineFamily family,
                               std::string_view error_text) {
  // Cut by characters, not bytes, so a multi-byte character is never split.
  const auto trimmed = trim_ws(error_text);
  std::size_t end = 0;
  for (std::size_t chars = 0; end < trimmed.size() && chars < 200; ++chars) {
    // Takes one lead byte, then its UTF-8 continuation bytes (10xxxxxx), and counts them together
    // as one character. In valid UTF-8, 200 characters can therefore be up to 800 bytes.
    ++end;
    while (end < trimmed.size() && (static_cast<unsigned char>(trimmed[end]) & 0xC0) == 0x80) ++end;
  }
  const auto detail = trimmed.substr(0, end);
  std::string_view cause = "the turn could not be started";
  if (family == EngineFamily::AgentProgram) cause = "the agent subprocess failed to spawn";
  if (family == EngineFamily::ProviderEndpoint)
    cause = "the request to the provider could not be started";
  if (!detail.empty())
    return fmt::format("The {} role could not start: {}. {}", to_string(role), cause, detail);
  const std::string_view fallback = family == EngineFamily::AgentProgram
                                        ? "it exited before producing any output"
                                        : "no cause was reported";
  return fmt::format("The {} role could not start: {} ({}). The turn failed.", to_string(role),
                     cause, fallback);
}

std::string permit_refusal_text(const PermitRefusal& refusal) {
  if (const auto* cap = std::get_if<TotalTurnsExceeded>(&refusal))
    return fmt::format("TotalTurnsExceeded {{ current: {}, cap: {} }}", cap->current, cap->cap);
  if (const auto* text = std::get_if<std::string>(&refusal)) return *text;
  // Reached once the other two alternatives are ruled out; std::get would throw here if the
  // variant gained a fourth one that is not handled above.
  const auto& hold = std::get<SpendCeilingRefusal>(refusal);
  return fmt::format("spend-ceiling hold {}: {}", hold.breach_id, hold.reason);
}

// The limit is 400 bytes, not characters. If the cut falls inside a character, it moves back to
// that character's first byte: a three-byte character at bytes 399 to 401 is dropped whole,
// leaving 399 bytes.
std::string clip_log_text(std::string_view text) {
  if (text.size() <= 400) return std::string(text);
  std::size_t end = 400;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

bool any_card_done(std::span<const course::CourseCard> cards) {
  for (const auto& card : cards)
    if (card.status == course::kStatusDone) return true;
  return false;
}

// A phase counts when it has a done card and is not archived. A missing "archived", false, or a
// blank string means not archived; true, other text, and values of any other type, null included,
// mean archived.
bool phase_has_done_card(const course::CoursePhase& phase) {
  if (!any_card_done(phase.cards)) return false;
  auto it = phase.other.find("archived");
  if (it == phase.other.end()) return true;
  const auto& v = it->second;
  if (v.is_bool()) return !v.get_bool();
  if (v.is_string()) return trim_ws(std::string_view(v.get_string())).empty();
  return false;
}

// Goes by the error's kind, compared exactly; an error event without a kind is ignored, whatever
// its message says.
bool events_contain_model_rejected(std::span<const events::AgentEvent> list) {
  for (const auto& event : list)
    if (const auto* error = std::get_if<events::ErrorEvent>(&event))
      if (error->error_kind && *error->error_kind == "model_rejected") return true;
  return false;
}

}  // namespace qb::pipeline::drain
