// The verdict lines and the own card: what the turn's text says, and how
// its own card settles on it.

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "agents/orchestration/orchestration_state.h"
#include "agents/orchestration/output_api_error.h"
#include "agents/orchestration/project_reads.h"
#include "agents/input/prompt_registry.h"
#include "agents/prompts/role_prompt.h"
#include "agents/turn/teardown_phases.h"
#include "board/board_helpers.h"
#include "board/card_flip.h"
#include "board/dispatcher_map.h"
#include "board/hop_clearance.h"
#include "board/hop_stop.h"
#include "core/permission/permission_level.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "util/uuid.h"
#include "util/text.h"

namespace qb::agents::turn {

namespace {

constexpr std::string_view kTarget = "quillbark::agents::turn";
// Stated as the reason on the clearance of flips that do not rest on the own card's hop verdict.
constexpr std::string_view kDrainNote =
    "teardown-marker-drain: an in-progress flip, or a completion for a card this role settled but "
    "did not run";
constexpr std::string_view kConflictWarning =
    "marker/evidence conflict: the turn emitted a `done` marker for its OWN card AND the "
    "authoritative evidence for that same card says it may not advance. The EVIDENCE is "
    "authoritative, so the completion is DROPPED -- the card is NOT complete (D7 / HOP-03).";
constexpr std::string_view kTripwireWarning =
    "marker tripwire: the turn's text CONTAINS marker-shaped content                              "
    "but zero markers parsed \u2014 a marker was emitted and lost. The                             "
    " "
    "excerpt is the repro (ship-review ACP-MARKER-01)";
// Counted in UTF-8 characters, not bytes.
constexpr std::size_t kProviderMessageChars = 300;

std::string actor(const TurnSpawn& spawn) {
  return spawn.role_id.value_or("agent");
}

// Looks at each line rather than only the start of the text, ignoring case and surrounding white
// space. "Done.\n  API Error: overloaded" matches on its second line. "api errors" does not,
// because a colon or a space must follow the phrase.
bool line_opens_api_error(std::string_view text) {
  const std::string lower = ascii_lower(text);
  std::size_t at = 0;
  // The bound includes size() so that text without a final newline, or empty text, still takes its
  // last pass; `at` then becomes size() + 1 and ends the loop.
  while (at <= lower.size()) {
    std::size_t end = lower.find('\n', at);
    if (end == std::string::npos) end = lower.size();
    const std::string_view line = trim_white_space(std::string_view(lower).substr(at, end - at));
    if (line.starts_with("api error:") || line.starts_with("api error ")) return true;
    at = end + 1;
  }
  return false;
}

bool failure_kind(events::ResultSubtype::Kind kind) {
  using K = events::ResultSubtype::Kind;
  return kind == K::RetryableFailure || kind == K::NonRetryableFailure ||
         kind == K::CapacityFailure || kind == K::Interrupted;
}

// Whether a verdict role's verdict lets its own card advance: only an
// explicit pass does; a verdict that was not read leaves the evidence unchecked.
FactState own_verdict_fact(const TurnVerdicts& verdicts, const std::optional<std::string>& role) {
  // A negative verdict fails the card for every role, also for one that is not expected to give a
  // verdict.
  if (verdicts.any_negative()) return FactState::failed();
  // For these three roles silence is not a pass: with no attributed verdict the fact is unchecked,
  // and hop_verdict stops on that. Other roles pass here.
  const bool verdict_role = role == "reviewer" || role == "tester" || role == "designer";
  if (!verdict_role) return FactState::passed();
  const SeatVerdict* seat = verdicts.attributed();
  if (!seat) return FactState::unchecked();
  return seat->passes() ? FactState::passed() : FactState::failed();
}

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The goal verdict replaces the project's latest one (a turn of a role that
// reads neither goal nor phase lines removes it); a phase verdict joins the
// project's queue for the phase gate, unless the turn said nothing about
// any phase.
void keep_goal_and_phase_verdicts(const TurnSpawn& spawn, const TurnState& state) {
  // Without the shared agent state there is nowhere to keep either verdict.
  if (!spawn.agents) return;
  AgentState& agents = *spawn.agents;
  const std::string project = spawn.project_id.value_or("");
  const prompts::RoleFlags flags = spawn.role_id
                                       ? prompts::role_capability_flags(parse_role_id(*spawn.role_id))
                                       : prompts::RoleFlags{};
  const TurnVerdicts& verdicts = state.teardown.verdicts;
  {
    // The mutex guards both the goal map and the phase queues. It is held for each update on its
    // own and released before logging.
    std::lock_guard lock(agents.verdicts_mutex);
    if (verdicts.goal)
      agents.latest_goal_verdicts.insert_or_assign(project, *verdicts.goal);
    else if (!flags.goal_self_evaluation && !flags.phase_verification)
      agents.latest_goal_verdicts.erase(project);
  }
  if (!verdicts.phase) return;
  const auto& anomaly = verdicts.phase->anomaly;
  if (anomaly == "no_sentinel" || anomaly == "empty_output") {
    QB_DEBUG(kTarget,
             "phase verdict: this turn emitted no phase-verdict sentinel and held no verify claim, "
             "so it reported nothing about any phase; not queueing it as a pending verdict",
             {"project_id", project}, {"session_id", spawn.session_id});
    return;
  }
  std::size_t queued = 0;
  {
    std::lock_guard lock(agents.verdicts_mutex);
    auto& queue = agents.pending_phase_verdicts[project];
    // The queue entry is labelled "Tester" whatever role the turn had.
    queue.push_back(QueuedPhaseVerdict{*verdicts.phase, "Tester"});
    queued = queue.size();
  }
  // Two or more means that an earlier verdict was still waiting when this one joined.
  if (queued >= 2)
    QB_INFO(kTarget, std::string(kPhaseVerdictQueuedBehindLine), {"project_id", project},
            {"queued", queued});
}

// Reads the verdicts out of the turn's text, counts them in the project's tally, stores them in
// the teardown state and writes provenance for the unclear ones. Both pointers are used across
// suspension points, so the turn's spawn and state must outlive the task.
rt::Task<void> read_verdicts(const TurnSpawn* spawn, TurnState* state) {
  const VerdictInputs inputs{.turn_text = state->turn_text,
                             .role_id = spawn->role_id,
                             .saw_terminal_result = state->result_seen,
                             .unsettled_gates = state->pending_gates.size()};
  TurnVerdicts verdicts = read_turn_verdicts(inputs);
  const std::string project = spawn->project_id.value_or("");
  // A turn without text is not reported, even if it did not finish.
  if (!verdicts.finished && !state->turn_text.empty())
    QB_WARN(kTarget, std::string(kIncompleteTurnWarning), {"project_id", project},
            {"session_id", spawn->session_id}, {"role_id", actor(*spawn)},
            {"saw_terminal_result", state->result_seen},
            {"unsettled_gates", state->pending_gates.size()});
  // Holds copies, because `verdicts` is moved into the state before these are recorded.
  std::vector<SeatVerdict> indeterminate;
  std::uint32_t read = 0;
  for (const auto* seat : {&verdicts.review, &verdicts.test, &verdicts.ui}) {
    if (!*seat) continue;
    ++read;
    if (!(*seat)->is_explicit()) indeterminate.push_back(**seat);
  }
  // The tally is touched only if a verdict was read and the project already has a pipeline entry
  // with a tally. One explicit review and one unclear test add 2 to the total and 1 to the
  // indeterminate count.
  if (read > 0)
    if (auto dispatcher = spawn->app ? spawn->app->get<DispatcherMap>() : nullptr) {
      const auto missing = static_cast<std::uint32_t>(indeterminate.size());
      (void)dispatcher->with_existing(project, [&](ActivePipeline& entry) {
        if (!entry.verdict_tally) return 0;
        auto& tally = *entry.verdict_tally;
        // Saturates instead of wrapping: at UINT32_MAX - 1, adding 3 gives UINT32_MAX, not a small
        // number.
        const auto add = [](std::uint32_t& n, std::uint32_t by) {
          n = n > UINT32_MAX - by ? UINT32_MAX : n + by;
        };
        add(tally.verdict_total, read);
        add(tally.verdict_indeterminate, missing);
        return 0;
      });
    }
  // Must come before keep_goal_and_phase_verdicts, which reads the verdicts from the state.
  state->teardown.verdicts = std::move(verdicts);
  keep_goal_and_phase_verdicts(*spawn, *state);
  // Fresh copies are made in each round because the call takes its arguments by move and a turn
  // can have more than one unclear verdict.
  for (auto& seat : indeterminate) {
    std::string project_id = project;
    std::string session = spawn->session_id;
    std::optional<std::string> role = spawn->role_id;
    std::optional<std::string> card = spawn->bound_card_id;
    std::string text = state->turn_text;
    co_await record_verdict_provenance(spawn->app, std::move(project_id), std::move(session),
                                       std::move(role), std::move(card), std::move(text),
                                       std::move(seat));
  }
}

// Logs the dropped completion and writes it to the ledger as a MarkerVerdictConflict event. The
// strings are taken by value so that they live in the coroutine's own frame while it is suspended.
rt::Task<void> conflict_row(const TurnSpawn* spawn, std::string card, std::string reason) {
  const std::string project = spawn->project_id.value_or("");
  QB_WARN(kTarget, std::string(kConflictWarning), {"project_id", project}, {"card_id", card},
          {"role_id", actor(*spawn)}, {"reason", reason});
  boost::json::object payload{{"card_id", card}, {"reason", reason}};
  co_await write_orchestration_event(spawn->app, project, actor(*spawn),
                                     LedgerEventType::MarkerVerdictConflict,
                                     boost::json::serialize(payload));
}

// The ask of a requires-action verdict: registered under its id (the
// registry keeps the newest 256 by occurrence) and sent to the front end as
// a question of the turn.
struct HopActionAsk {
  // Serves as the key in both registry maps and as the request id and tool use id sent to the
  // front end.
  std::string id;
  // Orders the asks by age; the lowest number is evicted first.
  std::uint64_t occurrence = 0;
  std::string project_id;
  std::string card_id;
  events::HopVerdict verdict;
};

// spawn.agents must not be null; settle_own_card returns before the call if it is.
void raise_hop_action_ask(const TurnSpawn& spawn, const HopActionAsk& ask) {
  PromptRegistry& registry = spawn.agents->prompts;
  const events::RequiredAction& required = ask.verdict.action;
  events::PermissionRequest request;
  request.id = ask.id;
  request.tool = std::string(kHopActionTool);
  request.input = boost::json::object{
      {"action", required.action}, {"target", required.target}, {"cardId", ask.card_id}};
  request.kind = events::PermissionKind::AskUser;
  request.request_id = fmt::format("hop-occ-{}", ask.occurrence);
  request.description = required.advice;
  request.tool_use_id = ask.id;
  request.session_id = spawn.session_id;
  request.hop_verdict = ask.verdict;
  const events::AgentEvent event = request;
  std::vector<std::string> evicted;
  {
    std::lock_guard lock(registry.hops_mutex);
    registry.hops.insert_or_assign(ask.id,
                                   HopAction{ask.id, ask.project_id, ask.card_id, ask.occurrence});
    // Inserting first and trimming afterwards keeps the newest asks. With 257 entries the one with
    // the lowest occurrence goes, and the id breaks a tie so that the choice is definite.
    while (registry.hops.size() > kHopActionAsksKept) {
      auto oldest = std::ranges::min_element(registry.hops, [](const auto& a, const auto& b) {
        return std::tie(a.second.occurrence, a.first) < std::tie(b.second.occurrence, b.first);
      });
      // The key is copied before erase destroys it; it is needed below to remove the matching
      // gate.
      evicted.push_back(oldest->first);
      registry.hops.erase(oldest);
    }
  }
  {
    // The two mutexes are taken one after the other, never nested, so no lock order arises between
    // them here. Evicted asks lose their gate too, or a question would stay pending with no hop
    // action behind it.
    std::lock_guard lock(registry.gates_mutex);
    for (const auto& id : evicted) registry.gates.erase(id);
    registry.gates.insert_or_assign(
        ask.id, PendingGate{event, ask.id, spawn.session_id, ask.project_id, now_epoch_ms()});
  }
  // Sent only after both maps hold the ask, so that an answer can find it. Without a channel the
  // gate stays registered and nothing is sent.
  if (spawn.entry && spawn.entry->channel)
    spawn.entry->channel->send_json(events::agent_event_to_json(event));
}

// Settles the turn's cards in three steps: work out the hop verdict, apply the markers that the
// evidence allows, then park the own card and perhaps raise an ask if the hop did not clear. The
// verdicts must already be in the teardown state, because own_card_facts reads them.
rt::Task<void> settle_own_card(const TurnSpawn* spawn, TurnState* state) {
  TeardownState& td = state->teardown;
  const std::string project = spawn->project_id.value_or("");
  // Without a turn result no hop verdict is worked out here. An own `done` marker is then withheld
  // unless a clearing verdict is already in the state.
  if (state->turn_result) {
    td.own_facts = own_card_facts(*state, spawn->role_id);
    td.own_hop = hop_verdict(*td.own_facts);
  }
  if (!state->turn_text.empty() || !state->turn_tail.empty() ||
      !state->deferred_done_cards.empty()) {
    GatheredMarkers gathered =
        gather_teardown_markers(state->turn_text, state->turn_tail, state->deferred_done_cards);
    if (gathered.tripwire_excerpt)
      QB_WARN(kTarget, std::string(kTripwireWarning), {"project_id", project},
              {"excerpt", *gathered.tripwire_excerpt});
    // Sifting against the cards already flipped while the turn streamed separates the markers
    // still to apply from `doing` markers that would take a finished card back.
    auto sifted = markers::sift_task_markers(gathered.markers, state->live_done_cards,
                                             state->live_moved_cards);
    td.teardown_markers = std::move(sifted.transitions);
    td.late_doing_cards = std::move(sifted.regressions);
    for (const auto& card : td.late_doing_cards)
      if (state->dropped_doing_cards.insert(card).second)
        QB_WARN(kTarget,
                "marker flip (drain): dropping a `doing` marker that arrived after the card's "
                "`done` (never demote)",
                {"project_id", project}, {"card_id", card});
  }

  // The own card completes only on the evidence that governs it: a hop
  // that cleared. Any other evidence drops its `done` marker.
  const std::optional<std::string> own = state->own_card_id;
  const bool cleared = td.own_hop && td.own_hop->kind == events::HopVerdict::Kind::Continue;
  std::optional<course::HopClearance> own_clearance;
  if (own && td.own_facts) {
    // Minted from the same facts as the verdict. The own card needs both a Continue verdict and
    // this clearance.
    auto minted = course::mint_hop_clearance(project, own, *td.own_facts);
    own_clearance = std::move(minted.clearance);
  }
  std::vector<markers::TaskMarker> drain;
  for (auto& marker : td.teardown_markers) {
    // Concerns only `done` for the own card. Its `doing` marker and the markers for other cards
    // pass through whatever the hop verdict is.
    if (own && marker.card_id == *own && marker.status == "done" && !(cleared && own_clearance)) {
      std::string card = marker.card_id;
      // A verdict that exists gives the "stopped" text; without one the text says that the outcome
      // is not known yet.
      std::string reason(markers::own_card_withhold_text(
          td.own_hop ? markers::OwnCardWithhold::DroppedHopVerdictStopped
                     : markers::OwnCardWithhold::DeferredUntilTerminalOutcomeKnown));
      co_await conflict_row(spawn, std::move(card), std::move(reason));
      continue;
    }
    drain.push_back(marker);
  }

  auto registry = spawn->app ? spawn->app->get<db::PoolRegistry>() : nullptr;
  if (!drain.empty() && !registry) {
    QB_WARN(kTarget, "marker flip (drain): DbInstances state not registered; skipping flip",
            {"project_id", project});
  } else {
    for (const auto& marker : drain) {
      // The filter above let an own `done` marker through only with a clearance present, which is
      // why own_clearance can be dereferenced below.
      const bool with_evidence = own && marker.card_id == *own && marker.status == "done";
      std::vector<std::string> cards{marker.card_id};
      std::string to_status = marker.status;
      std::string source = "marker";
      course::HopClearance clearance =
          with_evidence ? *own_clearance
                        : course::HopClearance::not_hop_driven(std::string(kDrainNote));
      auto moved = co_await course::flip_role_cards(registry, project, std::move(cards),
                                                    std::move(to_status), std::move(source),
                                                    std::move(clearance));
      // A flip that failed or moved nothing leaves no trace in the lists, so they name only cards
      // this step really moved.
      if (!moved || moved->empty()) continue;
      // Whatever is not `done` is listed as doing, and a card appears at most once in each list.
      auto& list = marker.status == "done" ? td.done_cards : td.doing_cards;
      if (std::ranges::find(list, marker.card_id) == list.end()) list.push_back(marker.card_id);
    }
  }

  if (!td.own_hop) co_return;
  // Empty for a hop that may continue and for a stop that does not park its card; in both cases
  // nothing is left to do.
  std::optional<std::string> reason = hop_park_reason(*td.own_hop);
  if (!reason) co_return;
  // A refused card gets its one retry first; the retry's dispatch parks it
  // when it cannot be sent.
  if (own && td.pending_refusal_retry && td.pending_refusal_retry->first == *own) {
    QB_INFO(kTarget,
            "hop stop: a refusal retry is scheduled for this card; not parking it (the retry's "
            "dispatch parks it when it cannot be sent)",
            {"project_id", project}, {"card_id", *own}, {"reason", *reason});
    co_return;
  }
  // Neither of the first two branches returns: a required action still goes on to the checks below
  // when the card could not be parked.
  if (!own) {
    QB_WARN(kTarget,
            "hop verdict stopped/required-action but no own card could be resolved to park "
            "(T-243-02)",
            {"project_id", project}, {"role_id", actor(*spawn)}, {"reason", *reason});
  } else if (!registry) {
    QB_WARN(kTarget, "hop stop: DbInstances state not registered; skipping park",
            {"project_id", project}, {"card_id", *own});
  } else {
    std::string card = *own;
    std::string text = *reason;
    co_await course::park_card_hop_stop(registry, project, std::move(card), std::move(text));
  }
  if (td.own_hop->kind != events::HopVerdict::Kind::RequiresAction) co_return;
  const std::string hop_action_id = "hop-act-" + new_uuid_v4();
  // fetch_add returns the old value, so adding 1 gives this ask its own number. The number is used
  // up even if no ask follows. The 0 without agents never reaches an ask, because that case
  // returns below.
  const std::uint64_t occurrence =
      spawn->agents ? spawn->agents->prompts.hop_occurrences.fetch_add(1) + 1 : 0;
  const std::string level = co_await fetch_permission_level(spawn->app, project);
  // At an autonomous level nobody is asked to act: the parked card and its reason are the whole
  // outcome.
  if (course::is_autonomous_level(level)) {
    QB_INFO(kTarget,
            "hop requires action: the card is parked with its reason and no interactive ask is "
            "raised at this permission level; the run moves on to other work rather than "
            "advancing this card",
            {"project_id", project}, {"card_id", own.value_or("")},
            {"hop_action_id", hop_action_id});
    co_return;
  }
  // An ask has to name its card, so without one it is refused and logged as an error.
  if (!own) {
    QB_ERROR(kTarget,
             "hop requires action but the ask was REFUSED: the verdict has no card binding, so no "
             "ask is raised (T-243-02). The card, if one is later resolved, remains parked with "
             "its recorded reason.",
             {"project_id", project}, {"role_id", actor(*spawn)},
             {"hop_action_id", hop_action_id}, {"refusal", "hop-ask-no-bound-card"});
    co_return;
  }
  if (!spawn->agents) co_return;
  raise_hop_action_ask(*spawn, HopActionAsk{.id = hop_action_id,
                                            .occurrence = occurrence,
                                            .project_id = project,
                                            .card_id = *own,
                                            .verdict = *td.own_hop});
}

}  // namespace

// Gathers what a finished turn can know about its own card. The card gate, the dependency and the
// rejection cap are questions of dispatch or re-entry and are marked not applicable, so
// hop_verdict passes over them.
HopFacts own_card_facts(const TurnState& state, const std::optional<std::string>& role_id) {
  // Either test is enough to fail `belt`, even if the turn's result reports success.
  const bool belt_tripped =
      output_reports_api_error(state.turn_text) || line_opens_api_error(state.turn_text);
  HopFacts facts{
      .belt = belt_tripped ? FactState::failed() : FactState::passed(),
      .work_product_present = FactState::failed(),
      .quarantined = state.provider_error_discarded ? FactState::failed() : FactState::passed(),
      .own_card_verdict = own_verdict_fact(state.teardown.verdicts, role_id),
      .card_gate = FactState::not_applicable(
          "reader teardown: the readiness card gate decides dispatch, not whether a concluded "
          "turn may advance its own card"),
      .unlanded_dependency = FactState::not_applicable(
          "reader teardown: dependency landing is a pre-dispatch question and no dispatch is "
          "under consideration here"),
      .rejection_cap = FactState::not_applicable(
          "reader teardown reconcile: the rejection cap governs loop RE-ENTRY, not this turn's "
          "own-card advance"),
      .terminal = {},
      .dispatch = {.kind = DispatchFact::Kind::NotApplicable,
                   .token = {},
                   .reason = "reader teardown: the turn ran, so the drain pass that could have "
                             "refused it already released it"}};
  // A required action taken from a refusal outranks the turn's own result, which is not looked at
  // in that case.
  if (state.teardown.refusal_requires_action) {
    facts.terminal = {.kind = TerminalFact::Kind::Read,
                      .reason = {},
                      .outcome = events::ResultSubtype::Kind::RequiresAction,
                      .required_action = state.teardown.refusal_requires_action};
    // hop_verdict answers a required action before it reads any evidence. Marking this fact not
    // applicable keeps the initial Failed from standing as a finding about the work.
    facts.work_product_present =
        FactState::not_applicable("resolved by hop_verdict's own RequiresAction arm");
    return facts;
  }
  // hop_verdict turns this into a stop with OutcomeUnreadable.
  if (!state.turn_result) {
    facts.terminal = {
        .kind = TerminalFact::Kind::Unreadable, .reason = {}, .outcome = {}, .required_action = {}};
    return facts;
  }
  const auto kind = state.turn_result->kind;
  facts.terminal = {
      .kind = TerminalFact::Kind::Read, .reason = {}, .outcome = kind, .required_action = {}};
  using K = events::ResultSubtype::Kind;
  if (kind == K::RequiresAction) {
    facts.terminal.required_action = state.turn_result->action;
    facts.work_product_present =
        FactState::not_applicable("resolved by hop_verdict's own RequiresAction arm");
  } else if (kind == K::Success) {
    // The only place where this fact passes. It starts as Failed, so an outcome that no branch
    // names counts as no work product.
    facts.work_product_present = FactState::passed();
  } else if (failure_kind(kind)) {
    // A failed turn shows no work product unless its result says it left
    // some; nothing in a result says so yet.
    facts.work_product_present = FactState::failed();
  }
  return facts;
}

// Collects the markers of the turn's text, its tail and the completions deferred while it ran,
// without repeats. If neither text yields a marker but one mentions the marker's name, an excerpt
// is returned for the log.
GatheredMarkers gather_teardown_markers(std::string_view turn_text, std::string_view turn_tail,
                                        const std::vector<std::string>& deferred_done_cards) {
  GatheredMarkers out;
  std::vector<markers::TaskMarker> found = markers::parse_task_markers(turn_text);
  // The tail can repeat markers of the text, so only new ones are added.
  for (auto& marker : markers::parse_task_markers(turn_tail))
    if (std::ranges::find(found, marker) == found.end()) found.push_back(std::move(marker));
  // Deferred cards do not count here: a marker lost from the text is reported even if there are
  // completions to apply.
  if (found.empty()) {
    const std::string text_lower = ascii_lower(turn_text);
    const std::string tail_lower = ascii_lower(turn_tail);
    std::string_view source;
    std::size_t at = std::string::npos;
    // The search runs on the lower-cased copies but the excerpt is cut from the original. That
    // works because ASCII lower-casing keeps every byte position. The text is tried before the
    // tail.
    if ((at = text_lower.find("quillbark_task")) != std::string::npos)
      source = turn_text;
    else if ((at = tail_lower.find("quillbark_task")) != std::string::npos)
      source = turn_tail;
    if (at != std::string::npos) {
      // The window reaches from 80 bytes before the match to 160 after its start, clamped to the
      // text. A match at 200 gives 120 to 360, one at 30 gives 0 to 190.
      const std::size_t from = at < 80 ? 0 : at - 80;
      const std::size_t to = std::min(source.size(), at + 160);
      std::string excerpt;
      // Whole characters whose first byte lies in the window.
      for (std::size_t i = from; i < to;) {
        std::size_t len = 1;
        // Extends over the continuation bytes that follow. If the window starts in the middle of a
        // character, its remaining bytes form a group without a first byte and are skipped, while
        // a character begun before the end is taken whole.
        while (i + len < source.size() &&
               (static_cast<unsigned char>(source[i + len]) & 0xC0) == 0x80)
          ++len;
        if ((static_cast<unsigned char>(source[i]) & 0xC0) != 0x80)
          excerpt.append(source.substr(i, len));
        i += len;
      }
      out.tripwire_excerpt = std::move(excerpt);
    }
  }
  // Deferred completions go first, then the parsed markers in the order found. The check against
  // the result also removes repeats within the turn's text itself.
  for (const auto& card : deferred_done_cards) {
    markers::TaskMarker marker{.card_id = card, .status = "done"};
    if (std::ranges::find(out.markers, marker) == out.markers.end())
      out.markers.push_back(std::move(marker));
  }
  for (auto& marker : found)
    if (std::ranges::find(out.markers, marker) == out.markers.end())
      out.markers.push_back(std::move(marker));
  return out;
}

// Gives the text to park the card with, or nothing if the card should not be parked. A required
// action always gives a text.
std::optional<std::string> hop_park_reason(const events::HopVerdict& verdict) {
  switch (verdict.kind) {
    case events::HopVerdict::Kind::Continue:
      return std::nullopt;
    case events::HopVerdict::Kind::Stop:
      // Not every stop parks its card; for the others the caller ends without touching the card.
      if (!course::stop_reason_parks(verdict.reason)) return std::nullopt;
      return std::string(course::hop_stop_reason_text(verdict.reason));
    case events::HopVerdict::Kind::RequiresAction: {
      const auto& action = verdict.action;
      std::string message;
      // Only words marked as verbatim are put in quotation marks as the provider's own. Other
      // vendor text is used without quotes, and if it is empty the action's name stands in.
      if (action.vendor_text.kind == events::VendorText::Kind::Verbatim &&
          !action.vendor_text.text.empty()) {
        const std::string& said = action.vendor_text.text;
        std::string quoted(first_utf8_chars(said, kProviderMessageChars));
        // Compares characters, as the cut does: 300 characters are quoted whole, 301 become the
        // first 300 and "...".
        if (char_count(said) > kProviderMessageChars) quoted += "...";
        message = "The provider said: \"" + quoted + "\"";
      } else {
        message = action.vendor_text.text.empty() ? action.action : action.vendor_text.text;
      }
      return "Hop requires action: " + message + " Quillbark: " + action.advice;
    }
  }
  return std::nullopt;
}

// Has to finish before own_card_phase starts, which judges the own card by the verdicts stored
// here. The task keeps pointers into the context, so the context must live until the task is done.
rt::Task<void> verdict_reading_phase(TurnContext& context) {
  return read_verdicts(&context.spawn, &context.state);
}

// Needs the verdicts of verdict_reading_phase in the state; the context must outlive this task in
// the same way.
rt::Task<void> own_card_phase(TurnContext& context) {
  return settle_own_card(&context.spawn, &context.state);
}

}  // namespace qb::agents::turn
