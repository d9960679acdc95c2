/*
 * Drives the handoff drain for one project: gates over the whole batch, then a loop that takes one
 * hop at a time through an ordered list of stages and launches the hops that pass them all.
 * DrainCall holds what the hops share, such as the work queue, the parked flag and the released
 * keys, while HopState carries one hop and what earlier stages found out for later ones. A stage
 * that ends a hop has parked it, handed it to a hold or dropped it, and the loop goes on to the
 * next. run_head_gates is meant to come before run_drain_loop, since it may refuse the batch and
 * it loads the role configuration that launch_hop reads. Parked hops come back through rebound,
 * and the released keys keep that from repeating without end.
 */
#include "pipeline/drain/drain_stages.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include <chrono>

#include "agents/claude_stdin.h"
#include "agents/orchestration/orchestration_state.h"
#include "agents/orchestration/project_reads.h"
#include "agents/prompts/role_texts.h"
#include "agents/session_commands.h"
#include "board/blocked_flip.h"
#include "board/course_store.h"
#include "board/ledger/planning_ledger.h"
#include "board/ledger_queues.h"
#include "core/agent_ids/agent_id.h"
#include "core/agent_ids/seat_agent.h"
#include "core/decision_trace/decision_trace.h"
#include "core/events/emit.h"
#include "core/events/role_turn_event.h"
#include "core/pipeline/handoff_rules.h"
#include "core/project_files/planning_folder.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "pipeline/dispatcher_accessors.h"
#include "pipeline/drain/design_check_timer.h"
#include "pipeline/live_entry_revert.h"
#include "pipeline/operator_acts.h"
#include "pipeline/snapshot_coordinator.h"
#include "pipeline/snapshot_store.h"
#include "pipeline/writer_lane.h"
#include "pipeline/writer_reservations.h"
#include "platform/data_dirs.h"
#include "util/git_cmd/git_runner.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline::drain {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents";
using agents::OrchestrationStatus;

// Reports a status and nothing more. It does not park the hop, so a stage that blocks one must
// also park it, hold it or drop it on purpose.
void emit_state(const DrainCall& call, const RoleId& role, OrchestrationStatus status,
                std::optional<std::string> reason = std::nullopt) {
  agents::emit_orchestration_state(call.project_id, role, status, std::move(reason));
}

// Finds the first and last characters that are not whitespace and copies the span between them.
// For " C-1\n" these are indexes 1 and 3, so 3 - 1 + 1 = 3 characters are kept. Text made of
// whitespace alone gives an empty string, which callers use as their blank test.
std::string trim_copy(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

// May return null when the context has no app, so callers test it or ask db_available first.
std::shared_ptr<const db::PoolRegistry> registry_of(const DrainContext& ctx) {
  if (!ctx.app) return nullptr;
  return ctx.app->get<db::PoolRegistry>();
}

// True when there is a registry and it also yields an app pool. The stages ask this before a board
// read so that a missing database becomes their own verdict and not a failed query.
bool db_available(const DrainContext& ctx) {
  auto registry = registry_of(ctx);
  return registry && db::app_pool(*registry).has_value();
}

// The project's root folder as the database records it.
rt::Task<Result<std::string>> project_root(DrainContext ctx, std::string project_id) {
  // Fails with the pool's own error when there is no pool, and with NotFound when the project has
  // no row. Callers must treat the root as something that can be absent at run time.
  auto pool = db::app_pool(ctx.app);
  if (!pool) co_return std::unexpected(db::app_pool_error(pool.error()));
  // The id is captured by value, so the query owns its copy while the pool runs it.
  auto select = [project_id](db::Connection& c) -> Result<std::string> {
    ASSIGN_OR_RETURN(db::Statement s, c.prepare("SELECT path FROM projects WHERE id = ?1"));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) return fail(ErrorKind::NotFound, "project " + project_id + " not found");
    return s.column_text(0);
  };
  co_return co_await pool->run(std::move(select));
}

// Parks the hop and logs a failure without passing it on, so the calling stage ends the hop either
// way. The hop is taken by value, which leaves the caller's HopState intact. The failure line is a
// view that is read after the await, so it must outlive the call; the callers here pass literals.
rt::Task<void> park_logged(DrainCall* call, DrainedHop hop, std::string_view failure_line,
                           bool counts) {
  auto parked = co_await park_drained_hop(call->env.ctx, call->project_id, std::move(hop));
  if (!parked) {
    QB_ERROR(kTarget, failure_line, {"project_id", call->project_id},
             {"error", parked.error().message()});
    co_return;
  }
  // Reached after a successful park. The flag asks run_drain_loop for one more pass over the live
  // queue once its own queue is empty; a caller passes false when its park should not cause that
  // pass.
  if (counts) call->parked_this_call = true;
}

}  // namespace

// Does nothing without an agent state. The outcome of the cancel is dropped, so a caller cannot
// learn from this whether the session really ended.
rt::Task<void> cancel_started_session(std::shared_ptr<agents::AgentState> agents,
                                      std::string session_id) {
  if (!agents) co_return;
  (void)co_await agents::cancel_session_inner(std::move(agents), std::move(session_id));
}

// Announces a refusal in three places: the log, the role's orchestration status and, if there is a
// database, the planning ledger. It neither parks nor drops the hop; the disposition just selects
// the status shown, and the caller must act to match. The returned sentence is a readable summary
// for callers that want to show it.
rt::Task<std::string> record_verification_refusal(DrainContext ctx, std::string project_id,
                                                  std::string card_id, RoleId role,
                                                  std::string kind, RefusalDisposition disposition,
                                                  std::string refusal_text) {
  // For card C-1 and refusal text "no tree" this reads "verification-view-refused: card C-1; no
  // tree". The same text goes to the log and to the ledger's reason, so the two can be matched.
  const std::string detail = fmt::format("verification-view-refused: card {}; {}", card_id,
                                         refusal_text);
  const bool dropped = disposition == RefusalDisposition::Dropped;
  QB_WARN(kTarget,
          "verification view refused before subprocess spawn; the check cannot see the card's "
          "authoring tree",
          {"project_id", project_id}, {"card_id", card_id}, {"role_id", to_string(role)},
          {"detail", detail}, {"kind", kind}, {"disposition", dropped ? "dropped" : "blocked"});
  agents::emit_orchestration_state(project_id, role,
                                   dropped ? OrchestrationStatus::Dropped : OrchestrationStatus::Blocked,
                                   kind);
  // The ledger row comes last and is best effort. Without a pool it is skipped, and a failed
  // append is logged, so the refusal stands in both cases.
  if (auto pool = db::app_pool(ctx.app)) {
    boost::json::object payload;
    payload["card_id"] = card_id;
    payload["role_id"] = to_string(role);
    payload["reason"] = detail;
    payload["tree"] = refusal_text;
    auto row = co_await ledger::planning_ledger_append(*pool, project_id, "orchestration",
                                                       to_string(role),
                                                       boost::json::serialize(payload));
    if (!row)
      QB_WARN(kTarget, "verification refusal ledger row failed (best-effort, LEDGER-08)",
              {"project_id", project_id}, {"error", row.error().message()});
  }
  co_return fmt::format("The {} verification check cannot run for card {} ({}).", to_string(role),
                        card_id, kind);
}

namespace {

// 1. The blind-UI pause, again: other tasks change it while the drain runs.
rt::Task<StageOutcome> stage_blind_ui(DrainCall* call, HopState* h) {
  // The pause was already checked in run_head_gates, but launching earlier hops of this drain
  // takes time and the state may have changed since then.
  BlindUiRead read = co_await sync_blind_ui_pause(call->env.ctx.services, call->project_id);
  std::string reason;
  // A pause state that cannot be read counts as a pause. The unreadable case is tested first, so
  // its own reason is shown even if a pause is also present.
  if (read.unreadable) {
    QB_ERROR(kTarget,
             "spawn_drained_handoffs: blind-UI pause state could not be READ mid-drain — refusing "
             "this hop (fail closed)",
             {"project_id", call->project_id}, {"error", read.unreadable->message()});
    reason = "pause-state-unreadable";
  } else if (read.pause) {
    reason = read.pause->reason;
  } else {
    co_return StageOutcome::Continue;
  }
  QB_ERROR(kTarget,
           "spawn_drained_handoffs: blind-UI pause armed mid-drain — parking this hop as Blocked; "
           "NOTHING is marked Failed and no dependent is folded back",
           {"project_id", call->project_id}, {"target_role", to_string(h->target)},
           {"reason", reason});
  emit_state(*call, h->target, OrchestrationStatus::Blocked, reason);
  // Passes false, so this park does not ask for a re-drain. The pause holds for the whole project,
  // and another pass would meet the same refusal.
  co_await park_logged(call, h->hop, "blind-UI refusal: drained handoff was not durably parked",
                       false);
  co_return StageOutcome::Ended;
}

// 2. The spend ceiling, again.
rt::Task<StageOutcome> stage_spend_ceiling(DrainCall* call, HopState* h) {
  if (!co_await spend_ceiling_pauses_autoadvance(call->env.ctx, call->project_id))
    co_return StageOutcome::Continue;
  // Asked for once the ceiling is known to pause the project; the figure is passed on to the hold
  // that is about to be raised.
  const std::uint64_t ceiling = co_await project_spend_ceiling(call->env.ctx, call->project_id);
  // The hold receives a copy in a one-element list. The original stays in HopState, because it is
  // still needed if the hold cannot be committed or if no breach is found.
  std::vector<DrainedHop> one;
  one.push_back(h->hop);
  auto outcome =
      co_await raise_spend_ceiling_hold(call->env.ctx, call->project_id, std::move(one), ceiling);
  // The hold now owns the hop. Parking it as well would give the same work two owners.
  if (const auto* raised = std::get_if<HoldRaised>(&outcome)) {
    QB_INFO(kTarget,
            "spawn_drained_handoffs: spend ceiling reached mid-drain, this hop is HELD inside the "
            "hold; NOTHING is marked Failed and no dependent is folded back",
            {"project_id", call->project_id}, {"target_role", to_string(h->target)},
            {"breach_id", raised->hold.breach_id}, {"held_hops", raised->held_hops});
    co_return StageOutcome::Ended;
  }
  if (const auto* error = std::get_if<Error>(&outcome)) {
    QB_ERROR(kTarget,
             "spawn_drained_handoffs: spend-ceiling hold could not be committed mid-drain; parking "
             "this hop into the queue rather than dispatching past an unrecorded ceiling",
             {"project_id", call->project_id}, {"target_role", to_string(h->target)},
             {"error", error->message()});
    // With no hold recorded, the queue has to own the hop. Launching it would go past a ceiling
    // that nobody has on record.
    co_await park_logged(call, h->hop, "spend-ceiling persist failure: hop was not durably parked",
                         false);
    co_return StageOutcome::Ended;
  }
  // The raise found no breach after all, so the hop goes on to the next stage unchanged.
  co_return StageOutcome::Continue;
}

// The hop joins the live entry's cardless verdict holds, durably.
rt::Task<Result<void>> quarantine_cardless_verdict_hop(DrainContext ctx, std::string project_id,
                                                       agents::QueuedHandoff hop) {
  // The change runs against the live entry inside a pipeline transition, and a failure of that
  // transition is returned to the caller. Each hold gets a fresh request id, so two holds for
  // equal hops can still be told apart.
  PipelineChange<Unit> change = [hop](agents::ActivePipeline& e) -> Result<Unit> {
    e.cardless_verdict_holds.push_back({agents::new_request_uuid(), hop});
    return Unit{};
  };
  auto done = co_await run_pipeline_transition<Unit>(ctx.services.coordinator, ctx.services.live,
                                                     project_id, "park cardless verdict handoff",
                                                     std::move(change));
  if (!done) co_return std::unexpected(std::move(done).error());
  co_return Result<void>{};
}

// 3. A verdict hop must name its card canonically.
rt::Task<StageOutcome> stage_verdict_card(DrainCall* call, HopState* h) {
  // Roles without a verdict leave here with needs_view untouched, so stage_verification_view has
  // nothing to do for them.
  if (role_lacks_verdict(h->target)) co_return StageOutcome::Continue;
  const auto& card = h->hop.card_id;
  std::optional<std::string> card_role;
  // The board is read to learn which role the card belongs to. If there is no database or the read
  // fails, card_role stays empty and the hop is not refused for that here.
  if (card && db_available(call->env.ctx))
    if (auto board = co_await course::read_course_blob(registry_of(call->env.ctx), call->project_id))
      card_role = card_role_by_id(*board, *card);
  std::optional<std::string> refusal;
  // An id must be present, not blank, and equal to its trimmed form. "C-1" passes, " C-1" is
  // refused as not canonical, and "  " is refused as unbound. Later steps compare card ids
  // exactly, so an id with stray spaces would match no card.
  if (!card || trim_copy(*card).empty())
    refusal = "queued verdict handoff has no bound card id; refusing before ordinary role spawn";
  else if (*card != trim_copy(*card))
    refusal = "queued verdict handoff card id is not canonical; refusing before ordinary role spawn";
  if (refusal) {
    co_await record_verification_refusal(call->env.ctx, call->project_id, card.value_or(""),
                                         h->target, "verification-card-unbound",
                                         RefusalDisposition::Blocked, *refusal);
    // The hop goes to the cardless holds and not back to the queue, where a re-drain would release
    // it again with the same unusable id.
    auto held = co_await quarantine_cardless_verdict_hop(call->env.ctx, call->project_id,
                                                         h->hop);
    if (!held)
      QB_ERROR(kTarget,
               "cardless verdict handoff was not durably quarantined; not continuing the drain",
               {"project_id", call->project_id}, {"error", held.error().message()});
    co_return StageOutcome::Ended;
  }
  // A verdict role working on its own card needs no view. On another role's card it judges someone
  // else's work, so stage_verification_view must find the tree first.
  h->needs_view = !card_role_names(card_role, h->target);
  co_return StageOutcome::Continue;
}

// 4. A card whose phase is archived is not dispatched.
rt::Task<StageOutcome> stage_archived_phase(DrainCall* call, HopState* h) {
  const auto& card = h->hop.card_id;
  if (!card) co_return StageOutcome::Continue;
  // The verdict starts as dispatchable and is replaced when something speaks against the card. An
  // unreadable board or an unknown card also counts against it, so the hop goes on just when the
  // owning phase was found and is not marked archived.
  std::string verdict = "dispatchable";
  if (!db_available(call->env.ctx)) {
    verdict = "archived-board-unreadable";
  } else {
    auto text = co_await course::read_course_blob(registry_of(call->env.ctx), call->project_id);
    auto board = text ? course::parse_course_cards(*text) : Result<course::Board>(std::unexpected(text.error()));
    if (!board) {
      verdict = "archived-board-unreadable";
    } else {
      const course::CoursePhase* owner = nullptr;
      // The first phase that lists the id becomes the owner; a later duplicate is ignored.
      for (const auto& phase : *board)
        for (const auto& c : phase.cards)
          if (!owner && c.id() && *c.id() == *card) owner = &phase;
      if (!owner) {
        verdict = "archived-card-unknown";
      } else if (auto it = owner->other.find("archived"); it != owner->other.end()) {
        // The mark may have several JSON forms. True or a string with text, such as a time of
        // archiving, means archived; false or a blank string means not archived. A number, null,
        // array or object is ambiguous and refuses the hop. A phase without the member stays
        // dispatchable.
        const auto& v = it->second;
        if (v.is_bool())
          verdict = v.get_bool() ? "archived-phase" : "dispatchable";
        else if (v.is_string())
          verdict = trim_copy(std::string_view(v.get_string())).empty() ? "dispatchable"
                                                                        : "archived-phase";
        else
          verdict = "archived-mark-ambiguous";
      }
    }
  }
  if (verdict == "dispatchable") co_return StageOutcome::Continue;
  QB_WARN(kTarget,
          "archived-dispatch-refused: the phase owning this card is not dispatchable (CORPUS-03); "
          "dropping the hop, NOT parking it",
          {"project_id", call->project_id}, {"card_id", *card},
          {"target_role", to_string(h->target)}, {"verdict", verdict}, {"reason", verdict});
  // Status and log are all that remain of the hop after this. It is not parked, because a parked
  // hop could be released again into the same archived phase.
  emit_state(*call, h->target, OrchestrationStatus::Blocked, verdict);
  co_return StageOutcome::Ended;
}

// 5. Card readiness, for hops whose release did not already answer it.
rt::Task<StageOutcome> stage_card_gate(DrainCall* call, HopState* h) {
  // The gate is false for hops that rebound released, since the bounds had a readiness snapshot
  // when they chose them. Asking again could park a hop that was just let go.
  if (!h->gate) co_return StageOutcome::Continue;
  std::vector<std::pair<RoleId, std::optional<std::string>>> pairs;
  pairs.emplace_back(h->target, h->hop.card_id);
  // A snapshot for this one pair, taken now. The hop may have waited in the queue while earlier
  // hops were launched, so an older answer is not reused.
  ReadinessSnapshot readiness =
      co_await card_dispatch_ready(call->env.ctx, call->project_id, std::move(pairs));
  const auto verdict = queued_hop_readiness(h->target, h->hop.card_id, readiness);
  if (verdict.ready) co_return StageOutcome::Continue;
  QB_WARN(kTarget,
          "dispatch gate (spawn): target card not ready (unmet deps) — parking the hop (D-13/D-14, "
          "WR-02)",
          {"project_id", call->project_id}, {"target_role", to_string(h->target)},
          {"rule", handoff_rule_display(h->hop.trigger_rule_id)},
          {"stop_reason", verdict.held_at == ReadinessStage::UnlandedDependency
                              ? "unlanded-dependency"
                              : "card-gate"});
  emit_state(*call, h->target, OrchestrationStatus::Blocked, "card-not-ready");
  // Passes true: a dependency may be met while the rest of this drain runs, so the live queue is
  // worth another look before the loop ends.
  co_await park_logged(call, h->hop,
                       "card-blocked handoff was not durably parked; not continuing the drain",
                       true);
  co_return StageOutcome::Ended;
}

// 6. A research return leaves its findings in .quillbark/research.md.
rt::Task<StageOutcome> stage_research_notes(DrainCall* call, HopState* h) {
  if (h->hop.trigger_rule_id != HandoffRuleId::ResearchReturnHop)
    co_return StageOutcome::Continue;
  // The research came back: its hop family may fire again.
  mark_research_ready(*call->env.ctx.services.live, call->project_id);
  // Clears the latch for this rule. Both live changes come before the file work, so trouble with
  // the notes does not keep the rule from firing again.
  clear_latched_hop_group(*call->env.ctx.services.live, call->project_id,
                          HandoffRuleId::ResearchReturnHop);
  // No unclipped archive of research turns is kept yet: the payload stands
  // in, with the notice that says where the whole turn is.
  QB_WARN(kTarget,
          ".quillbark/research.md (drain path): no archive copy of the research turn resolved; "
          "persisting the handoff payload instead, WITH an in-body notice. The section may be "
          "shortened (debug research-md-truncated-at-4kb).",
          {"project_id", call->project_id});
  std::string text = trim_copy(h->hop.message);
  // The notice is added to real text alone. If it were added to an empty payload, the emptiness
  // test below would pass and a section without findings would be written.
  if (!text.empty()) {
    // The placeholder path is used when the log folder cannot be resolved, so the notice still
    // tells the reader roughly where to look.
    std::string sessions = "<local data>/Quillbark/logs/sessions/";
    if (auto logs = platform::logs_dir()) sessions = (*logs / "sessions").string() + "/";
    text += fmt::format(
        "\n\n[NOTE FROM QUILLBARK: the unclipped copy of this research turn could not be resolved, "
        "so the text above is the handoff payload and may be shortened. The complete turn is in "
        "the session log under {}.]",
        sessions);
  }
  if (text.empty()) co_return StageOutcome::Continue;
  auto root = co_await project_root(call->env.ctx, call->project_id);
  // The notes are a side product. Without a root they are skipped and the hop still goes on,
  // because its message carries the findings as well.
  if (!root) {
    QB_WARN(kTarget,
            ".quillbark/research.md (drain path): project root unresolved; skipping append "
            "(non-fatal)",
            {"project_id", call->project_id}, {"error", root.error().message()});
    co_return StageOutcome::Continue;
  }
  const std::string section =
      fmt::format("## Research findings {}\n\n{}\n\n", utc_now_rfc3339(), text);
  // Path and section are captured by value, so the blocking job has its own copies wherever it
  // runs.
  auto append = [path = *root, section] {
    projects::append_planning_artifact(path, "research.md", section);
  };
  co_await rt::run_blocking(std::move(append));
  // Queued after the append has finished, so whatever handles this trigger can find the new
  // section in the file.
  course::graduate_enqueue({call->project_id, "", course::GraduateTrigger::Research});
  co_return StageOutcome::Continue;
}

// 7. A design check is first offered to the renderer.
rt::Task<StageOutcome> stage_design_check_signal(DrainCall* call, HopState* h) {
  // The fallback flag lets the check through to a normal launch. Without that exception, a check
  // brought back by the timer would be parked and offered again without end.
  if (h->hop.trigger_rule_id != HandoffRuleId::DesignCheckHop || call->fallback)
    co_return StageOutcome::Continue;
  boost::json::object payload;
  payload["projectId"] = call->project_id;
  // A failed emit is logged and nothing else changes. The check is still parked below and the
  // timer still starts, so the round is not lost when no renderer is listening.
  if (auto sent = events::emit("design-check-due", boost::json::serialize(payload)); !sent)
    QB_WARN(kTarget,
            "design_check_hop: failed to emit quillbark://design-check-due signal (renderer will "
            "not auto-fire the visual check this round; the fallback timer will run the text-only "
            "check)",
            {"project_id", call->project_id}, {"error", sent.error().message()});
  boost::json::object trace;
  trace["rule"] = "design_check_hop";
  trace["project_id"] = call->project_id;
  trace["decision"] = "design_check_due_signal";
  trace["path"] = "drain";
  decision_trace::record_decision_trace("handoff", trace);
  // The park returns a generation number that the timer is given, so the park must come before the
  // timer starts. It also means the hop already has an owner by the time the timer can run.
  const std::uint64_t generation = park_design_check(*call->env.ctx.services.live,
                                                     call->project_id, h->hop);
  start_design_check_fallback_timer(call->env, call->project_id, generation);
  co_return StageOutcome::Ended;
}

// 8. A verdict on another role's card must see the tree it judges.
rt::Task<StageOutcome> stage_verification_view(DrainCall* call, HopState* h) {
  if (!h->needs_view) co_return StageOutcome::Continue;
  // The card is present here, because needs_view is set after stage_verdict_card has refused
  // missing and blank ids.
  const std::string card = *h->hop.card_id;
  auto root = co_await project_root(call->env.ctx, call->project_id);
  std::optional<std::string> unreadable;
  if (!root) {
    unreadable = root.error().message();
  } else {
    // A cheap command used as a probe: what matters is whether git can work in the root at all,
    // not what it prints. It is given 30 seconds so that a hung command cannot stop the drain.
    std::vector<std::string> args{"status", "--porcelain"};
    auto command = git::git_command(*root, std::move(args));
    auto probe = co_await git::run_git(std::move(command), std::chrono::seconds(30));
    // Exit code 128 alone is git's general fatal error, so the message text is checked too. A root
    // that is no repository has nothing to compare, and the check is dropped without a park, as
    // waiting would not change that.
    if (probe && probe->status == 128 &&
        probe->stderr_bytes.find("not a git repository") != std::string::npos) {
      co_await record_verification_refusal(call->env.ctx, call->project_id, card, h->target,
                                           "check-skipped-no-git-repo", RefusalDisposition::Dropped,
                                           fmt::format("{} is not a git repository", *root));
      co_return StageOutcome::Ended;
    }
    if (!probe) unreadable = probe.error().message();
  }
  // A card already held on its view stays parked until the repair clears it.
  const bool held = call->env.ctx.services.live
                        ->with_existing(call->project_id,
                                        [&](agents::ActivePipeline& e) {
                                          return e.verification_held.contains(card);
                                        })
                        .value_or(false);
  // The latch supplies a reason just when the probe gave none, so the more specific error is the
  // one recorded.
  if (held && !unreadable) unreadable = "the card's verification view is held";
  if (unreadable) {
    co_await record_verification_refusal(call->env.ctx, call->project_id, card, h->target,
                                         "verification-view-unreadable",
                                         RefusalDisposition::Blocked, *unreadable);
    // Latches the card so that later verdict hops for it are refused here as well.
    // stage_authoring_stamp clears the latch when the card is authored again.
    call->env.ctx.services.live->with_entry(call->project_id, [&](agents::ActivePipeline& e) {
      // insert reports whether the card is new to the set, so the warning appears once per latch
      // and not on each refused pass.
      if (e.verification_held.insert(card).second)
        QB_WARN(kTarget,
                "verification-held: LATCHED this card - its review leg refused on a condition that "
                "cannot change without an operator, so the hop will not be re-released. Dependents "
                "stay withheld until the latch clears. Operator escape: Ask Lead to re-plan (the "
                "one action that wipes the whole latch set).",
                {"project_id", call->project_id}, {"card_id", card});
    });
    co_await park_logged(call, h->hop,
                         "verification-view refusal handoff was not durably parked; not "
                         "continuing the drain",
                         true);
    // The repair is tried after the hop is parked, so the hop has been offered to the queue
    // whatever the callback does. A repaired card is just noted here; run_drain_loop drives the
    // repairs when its queue is done.
    if (call->env.held_bound) {
      const bool repaired = co_await call->env.held_bound(call->project_id, card);
      if (repaired) call->repaired_cards.push_back(card);
    }
    co_return StageOutcome::Ended;
  }
  // Every card is authored on the shared tree until lanes are cut: the view
  // is the project's identity root, with the author seat the board recorded.
  VerificationView view{*root, std::nullopt, true};
  if (auto text = co_await course::read_course_blob(registry_of(call->env.ctx), call->project_id))
    if (auto board = course::parse_course_cards(*text))
      if (const auto* c = course::find_card(*board, card)) {
        // The fallback is replaced when both seat and tree are recorded. One without the other
        // does not say who worked where, so half a stamp is treated like none.
        auto seat = course::text_member(c->other, "authoringSeat");
        auto tree = course::text_member(c->other, "authoringWorkingRoot");
        if (seat && tree) view = {std::string(*tree), std::string(*seat), false};
      }
  // The result picks one of two accepted cases or a refusal. A foreign authoring tree means the
  // verifier looks at someone else's work, which is the purpose of the check; the identity root
  // serves when no stamp exists.
  const auto outcome = compare_verification_view(view, view.tree, to_string(h->target));
  if (outcome == ViewComparison::ForeignAuthoringTree) {
    QB_DEBUG(kTarget, "verification view preflight accepted a foreign authoring tree",
             {"project_id", call->project_id}, {"card_id", card},
             {"verifier_seat", to_string(h->target)},
             {"author_seat", view.author_seat.value_or("")}, {"resolved_tree", view.tree});
  } else if (outcome == ViewComparison::IdentityRootFallback) {
    QB_INFO(kTarget, "verification view preflight accepted the integrated identity-root fallback",
            {"project_id", call->project_id}, {"card_id", card}, {"identity_root", view.tree});
  } else {
    co_await record_verification_refusal(
        call->env.ctx, call->project_id, card, h->target, "verification-tree-mismatch",
        RefusalDisposition::Blocked,
        verification_refusal_text(card, view.tree, view.tree, outcome));
    // Latched as in the unreadable case above, so a released copy of this hop meets the held test
    // and not a fresh comparison.
    call->env.ctx.services.live->with_entry(call->project_id, [&](agents::ActivePipeline& e) {
      e.verification_held.insert(card);
    });
    co_await park_logged(call, h->hop,
                         "rejected verification-view handoff was not durably parked; not "
                         "continuing the drain",
                         true);
    co_return StageOutcome::Ended;
  }
  // Handing over the view has two effects later: stage_working_tree takes no lane, and launch_hop
  // starts the session in the view's tree.
  h->view = std::move(view);
  co_return StageOutcome::Continue;
}

// 9. The working tree: a writer that may meet another writer gets its
// card's lane when the project runs parallel lanes; a hop that may only run
// in its card's lane and got none waits.
rt::Task<StageOutcome> stage_working_tree(DrainCall* call, HopState* h) {
  // Both fields are cleared first, so what the later stages read comes from this pass alone.
  h->cwd_override.reset();
  h->isolated = false;
  if (!h->view) {
    // Lead, coder and custom roles count as writers when the waiting hops are looked through.
    // Other roles in the queue do not by themselves make this hop concurrent.
    const auto writes = [](const RoleId& r) {
      return r == RoleId::lead() || r == RoleId::coder() || r.is_custom();
    };
    // Concurrency has three sources: the hop demands a lane, another writer waits in this drain,
    // or a writer turn is live already. If a coder hop for C-1 is taken while one for C-2 still
    // waits, C-1 is concurrent although no turn is running yet. The current hop has left the
    // queue, so it does not count itself.
    bool concurrent = h->hop.requires_card_lane;
    for (const auto& [waiting, gate] : call->queue)
      concurrent = concurrent || writes(hop_target_role(waiting));
    // Asked last, and skipped when the answer is already yes. A project without a live entry has
    // no running turns and counts as not concurrent.
    if (!concurrent && call->env.ctx.services.live)
      concurrent = call->env.ctx.services.live
                       ->with_existing(call->project_id,
                                       [](agents::ActivePipeline& e) {
                                         return project_has_live_writer(e.turns);
                                       })
                       .value_or(false);
    WriterLaneAnswer lane = co_await acquire_writer_lane(call->env.ctx, call->project_id,
                                                         h->target, h->hop.card_id, concurrent);
    h->cwd_override = std::move(lane.cwd_override);
    h->isolated = lane.isolated;
  }
  // Three ways to go on: a view supplies the tree, a lane was acquired, or the hop may run on the
  // main tree. A hop that demands a lane and has neither view nor lane falls through to the
  // refusal.
  if (h->view || h->isolated || !h->hop.requires_card_lane) co_return StageOutcome::Continue;
  QB_ERROR(kTarget,
           "spawn: this hop REQUIRES its card's lane and no isolated lane was acquired; REFUSING "
           "to run it on the main tree, where its work cannot land. Parking the hop",
           {"project_id", call->project_id}, {"target_role", to_string(h->target)},
           {"card_id", h->hop.card_id.value_or("")}, {"cwd_override", ""});
  emit_state(*call, h->target, OrchestrationStatus::Blocked, "lane-required");
  co_await park_logged(call, h->hop,
                       "lane-required handoff was not durably parked; not continuing the drain",
                       false);
  // Set here directly, so the re-drain is asked for whether or not the park was durable.
  call->parked_this_call = true;
  co_return StageOutcome::Ended;
}

// 10. One writer per tree.
rt::Task<StageOutcome> stage_one_writer(DrainCall* call, HopState* h) {
  // An empty path together with isolated false stands for the shared tree. Two hops on it compare
  // as the same tree, while hops in different lanes do not.
  const WriterTree tree{h->isolated, h->cwd_override.value_or("")};
  auto holder = call->env.ctx.services.live
                    ->with_existing(call->project_id,
                                    [&](agents::ActivePipeline& e) {
                                      return writer_tree_holder(e.turns, h->target, tree);
                                    })
                    .value_or(std::nullopt);
  // No live entry also gives no holder, so the first turn of a project is not held up here.
  if (!holder) co_return StageOutcome::Continue;
  QB_WARN(kTarget,
          "spawn: REFUSING a second writer into a working tree another writer is already using. "
          "Two agents editing one checkout destroy each other's work (debug "
          "concurrent-writers-lost-card, 2026-09-28). Parking the hop; it re-drains when the "
          "holder's turn ends",
          {"project_id", call->project_id}, {"target_role", to_string(h->target)},
          {"card_id", h->hop.card_id.value_or("")}, {"isolated", h->isolated},
          {"cwd_override", h->cwd_override.value_or("")}, {"held_by_session", *holder});
  emit_state(*call, h->target, OrchestrationStatus::Blocked, "writer-tree-busy");
  co_await park_logged(call, h->hop,
                       "shared-tree-refused handoff was not durably parked; not continuing the "
                       "drain",
                       false);
  // Asks for another look at the live queue, since the holder may have finished by the time this
  // drain has worked through its other hops.
  call->parked_this_call = true;
  co_return StageOutcome::Ended;
}

// 11. The card records which tree it is authored in, and by which seat.
rt::Task<StageOutcome> stage_authoring_stamp(DrainCall* call, HopState* h) {
  const auto& card = h->hop.card_id;
  if (!card) co_return StageOutcome::Continue;
  const std::string role = to_string(h->target);
  auto registry = registry_of(call->env.ctx);
  // A verdict role may stamp a card that is its own. On another role's card it must not, because
  // the stamp would name the checker as author and stage_verification_view would later compare
  // against the wrong seat and tree.
  if (!role_lacks_verdict(h->target)) {
    std::optional<std::string> card_role;
    if (registry)
      if (auto text = co_await course::read_course_blob(registry, call->project_id))
        card_role = card_role_by_id(*text, *card);
    if (!card_role_names(card_role, h->target)) {
      QB_DEBUG(kTarget,
               "authoring stamp EXCLUDED: a verdict-owning dispatch does not resolve an author "
               "root or overwrite the existing authorship record (this is the Phase 162 "
               "three-trees shape - DesignCheckHop bound to the same card)",
               {"project_id", call->project_id}, {"card_id", *card}, {"role", role},
               {"checker_seat", role});
      co_return StageOutcome::Continue;
    }
  }
  if (!db_available(call->env.ctx)) {
    QB_WARN(kTarget,
            "authoring stamp: DbInstances not registered; NOT stamping (an absent stamp reads as "
            "REFUSE downstream, never as 'use my own tree')",
            {"project_id", call->project_id}, {"card_id", *card}, {"role", role});
    co_return StageOutcome::Continue;
  }
  std::string working_root;
  // An isolated lane is recorded as its own path. A hop without one is recorded as authored in the
  // project root, even if some other directory was suggested.
  if (h->isolated && h->cwd_override) {
    working_root = *h->cwd_override;
  } else {
    auto root = co_await project_root(call->env.ctx, call->project_id);
    if (!root) {
      QB_WARN(kTarget,
              "authoring stamp: could not resolve project identity root; NOT stamping (an absent "
              "stamp reads as REFUSE downstream, never as 'use my own tree')",
              {"project_id", call->project_id}, {"card_id", *card}, {"role", role},
              {"error", root.error().message()});
      co_return StageOutcome::Continue;
    }
    working_root = *root;
  }
  // The trimmed copies are used for the checks alone; the values stored are the untrimmed ones. A
  // blank value or one longer than 4096 bytes leaves the card without a new stamp, and the hop
  // still launches.
  const std::string trimmed_root = trim_copy(working_root);
  const std::string trimmed_seat = trim_copy(role);
  if (trimmed_root.empty() || trimmed_root.size() > 4096 || trimmed_seat.empty() ||
      trimmed_seat.size() > 4096)
    co_return StageOutcome::Continue;
  QB_DEBUG(kTarget,
           "authoring stamp: recording the isolated lane or server-resolved identity tree this "
           "card is being authored into, and by whom (SEE-02 / MARK-01)",
           {"project_id", call->project_id}, {"card_id", *card}, {"role", role},
           {"authoring_seat", role}, {"working_root", working_root});
  const std::string card_id = *card;
  // The step edits the board it is handed and returns the ids of the cards it changed. The card is
  // looked up again in that board because it may differ from the one read earlier in the drain.
  auto step = course::board_step(
      "stamp_card_authoring_working_root",
      [card_id, working_root, role](course::Board& board) -> Result<std::vector<std::string>> {
        auto* c = course::find_card(board, card_id);
        if (!c) return std::vector<std::string>{};
        bool changed = false;
        // Writes a member when it is missing, is not a string or has another value. Stamping the
        // same card twice from the same seat and tree therefore changes nothing.
        auto set = [&](std::string_view key, const std::string& value) {
          auto it = c->other.find(key);
          if (it != c->other.end() && it->second.is_string() && it->second.get_string() == value)
            return;
          c->other.insert_or_assign(std::string(key), boost::json::value(value));
          changed = true;
        };
        set("authoringWorkingRoot", working_root);
        set("authoringSeat", role);
        // Repair marks belong to the previous authoring. With a new one under way they are
        // removed, and the removal alone is enough to count as a change.
        for (std::string_view mark : {"repairOffered", "repairOfferedReason"})
          if (auto it = c->other.find(mark); it != c->other.end()) {
            c->other.erase(it);
            changed = true;
          }
        // An empty list tells the writer that no card changed, as it does above when the card is
        // not on the board.
        if (!changed) return std::vector<std::string>{};
        return std::vector<std::string>{card_id};
      });
  course::BoardWriter writer{"set_card_authoring_working_root", "stamp", "authoring stamp", card_id};
  auto written = co_await course::run_board_writer(registry, call->project_id, writer, step);
  // A failed stamp does not stop the launch, but it leaves the latches below in place, so a later
  // verdict on this card stays held until a stamp is written.
  if (!written) co_return StageOutcome::Continue;
  // Cleared after the board write, so a verdict hop cannot be let through on the strength of a
  // stamp that was not stored.
  call->env.ctx.services.live->with_existing(call->project_id, [&](agents::ActivePipeline& e) {
    e.verification_held.erase(card_id);
    e.repair_cards.erase(card_id);
    return true;
  });
  co_return StageOutcome::Continue;
}

}  // namespace

// The order is part of the logic. The verdict stage decides needs_view, the view stage sets the
// view that the tree stage reads, and the tree stage sets the lane fields that the writer and
// stamp stages and launch_hop use. Refusals that need no tree come earlier, so a hop they turn
// away has not yet taken a lane.
const std::vector<HopStage>& hop_stages() {
  static const std::vector<HopStage> stages = {
      stage_blind_ui,         stage_spend_ceiling,       stage_verdict_card,
      stage_archived_phase,   stage_card_gate,           stage_research_notes,
      stage_design_check_signal, stage_verification_view, stage_working_tree,
      stage_one_writer,       stage_authoring_stamp};
  return stages;
}

// Returns false when the whole batch was refused and already parked or held, so the caller must
// not run the loop on it. On true, the list may have been replaced by the one the ceiling check
// handed back, and role_config is filled if it could be loaded.
rt::Task<bool> run_head_gates(DrainCall* call, std::vector<DrainedHop>* hops) {
  auto& live = *call->env.ctx.services.live;
  const std::string& project = call->project_id;
  // 1. The provider-limit latch.
  auto latch = live.with_existing(project, [](agents::ActivePipeline& e) {
                     return e.provider_limit_latch;
                   }).value_or(std::nullopt);
  if (latch) {
    QB_INFO(kTarget,
            "spawn_drained_handoffs_impl: provider-limit latch set — NOT spawning any drained "
            "handoff, authoring NO brief (LIMIT-LATCH-01)",
            {"project_id", project}, {"provider", *latch}, {"resets_at", ""},
            {"drained", hops->size()});
    // Parked back durably: the callers took these hops out of the live
    // queue, and a refused hop must keep an owner for when the limit lifts.
    for (auto& hop : *hops) {
      const RoleId role = hop_target_role(hop);
      emit_state(*call, role, OrchestrationStatus::Blocked, "provider-limit");
      // Parking goes on after a failure, so one hop that cannot be stored does not keep the rest
      // from being stored.
      auto parked = co_await park_drained_hop(call->env.ctx, project, hop);
      if (!parked)
        QB_ERROR(kTarget, "provider-limit refusal: drained handoff was not durably parked",
                 {"project_id", project}, {"error", parked.error().message()});
    }
    co_return false;
  }
  // 2. The blind-UI pause.
  BlindUiRead pause = co_await sync_blind_ui_pause(call->env.ctx.services, project);
  // Same rule as in stage_blind_ui, applied to the batch: an unreadable state refuses as firmly as
  // an armed pause.
  if (pause.unreadable || pause.pause) {
    std::string reason;
    if (pause.unreadable) {
      QB_ERROR(kTarget,
               "spawn_drained_handoffs_impl: blind-UI pause state could not be READ — refusing "
               "the whole drain (fail closed)",
               {"project_id", project}, {"error", pause.unreadable->message()},
               {"drained", hops->size()});
      reason = "pause-state-unreadable";
    } else {
      QB_ERROR(kTarget,
               "spawn_drained_handoffs_impl: blind-UI pause is armed — NOT spawning any drained "
               "handoff and authoring NO brief; every hop is surfaced as Blocked, NOTHING is "
               "marked Failed (BLIND-01)",
               {"project_id", project}, {"tier", pause.pause->tier},
               {"paused_at", pause.pause->paused_at}, {"drained", hops->size()});
      reason = pause.pause->reason;
    }
    for (auto& hop : *hops) {
      emit_state(*call, hop_target_role(hop), OrchestrationStatus::Blocked, reason);
      auto parked = co_await park_drained_hop(call->env.ctx, project, hop);
      if (!parked)
        QB_ERROR(kTarget, "blind-UI refusal: drained handoff was not durably parked",
                 {"project_id", project}, {"error", parked.error().message()});
    }
    co_return false;
  }
  // 3. The spend ceiling at the head.
  if (co_await spend_ceiling_pauses_autoadvance(call->env.ctx, project)) {
    const std::uint64_t ceiling = co_await project_spend_ceiling(call->env.ctx, project);
    // The raise below takes the hops by move. This copy is what remains to be parked if the hold
    // cannot be committed; without it the hops would be lost.
    std::vector<DrainedHop> kept = *hops;
    auto outcome = co_await raise_spend_ceiling_hold(call->env.ctx, project, std::move(*hops),
                                                     ceiling);
    if (const auto* raised = std::get_if<HoldRaised>(&outcome)) {
      QB_INFO(kTarget,
              "spend_drained_handoffs_impl: spend ceiling reached at the head — the whole drain is "
              "HELD inside the hold, nothing spawned",
              {"project_id", project}, {"breach_id", raised->hold.breach_id},
              {"held_hops", raised->held_hops});
      co_return false;
    }
    if (const auto* error = std::get_if<Error>(&outcome)) {
      QB_ERROR(kTarget,
               "spawn_drained_handoffs_impl: spend-ceiling hold could not be committed; parking "
               "the whole drain into the queue rather than dispatching past an unrecorded ceiling",
               {"project_id", project}, {"error", error->message()});
      for (auto& hop : kept) {
        auto parked = co_await park_drained_hop(call->env.ctx, project, hop);
        if (!parked)
          QB_ERROR(kTarget, "spend-ceiling persist failure: drained hop was not durably parked",
                   {"project_id", project}, {"error", parked.error().message()});
      }
      co_return false;
    }
    *hops = std::get<std::vector<DrainedHop>>(std::get<NoBreach>(std::move(outcome)).work);
  }
  // 4. The role configuration the seats resolve from.
  if (auto config = co_await agents::fetch_role_config_json(call->env.ctx.app, project))
    call->role_config = *config;
  else
    QB_WARN(kTarget, "drain handoff agent-id: role_config_json load failed; seats default to claude",
            {"project_id", project}, {"error", config.error().message()});
  // Also reached when the role configuration could not be loaded. That is logged, and the drain
  // continues with the configuration text it already had.
  co_return true;
}

namespace {

// The bounds over the live queue now; the hops they release.
rt::Task<std::vector<agents::QueuedHandoff>> rebound(DrainCall* call, bool* has_entry) {
  // Reports through has_entry whether the project is still live, because an empty result alone
  // could also mean that the bounds released nothing or that no bounds were given.
  auto& live = *call->env.ctx.services.live;
  *has_entry = live.holds(call->project_id);
  if (!*has_entry || !call->env.bounds) co_return std::vector<agents::QueuedHandoff>{};
  // Readiness has to be awaited, so it is gathered before the entry is opened and then used inside
  // the callback, which does not wait. The entry can vanish in between; that yields an empty list.
  auto pairs = queued_hop_targets(live, call->project_id);
  ReadinessSnapshot readiness = co_await card_dispatch_ready(call->env.ctx, call->project_id, pairs);
  auto bounds = call->env.bounds;
  co_return live
      .with_existing(call->project_id,
                     [&](agents::ActivePipeline& e) {
                       ShortLockScope rank;
                       return bounds(e, readiness);
                     })
      .value_or(std::vector<agents::QueuedHandoff>{});
}

}  // namespace

// Works until the local queue is empty, then looks at the live queue again if something was
// parked. Launching can append to the queue while the loop runs, so each round takes the front and
// no iterator is kept. After the last round it drives repairs and, if nothing started, the lane
// flush.
rt::Task<void> run_drain_loop(DrainCall* call, std::vector<DrainedHop> hops) {
  call->had_work = !hops.empty();
  for (auto& hop : hops) {
    // Each incoming hop brings its own answer to whether card readiness still has to be asked. It
    // is copied out before the hop is moved into the queue.
    const bool gate = hop.card_gate;
    call->queue.emplace_back(std::move(hop), gate);
  }
  for (;;) {
    if (!call->queue.empty()) {
      // The pair is moved out before the pop destroys the queue's element.
      auto [hop, gate] = std::move(call->queue.front());
      call->queue.pop_front();
      HopState state;
      state.hop = std::move(hop);
      state.gate = gate;
      state.target = hop_target_role(state.hop);
      bool survived = true;
      // The first stage that answers Ended settles the hop, and the rest are skipped. The same
      // HopState goes through all of them, which is how an early finding reaches a late stage.
      for (HopStage stage : hop_stages())
        if (co_await stage(call, &state) == StageOutcome::Ended) {
          survived = false;
          break;
        }
      if (survived) co_await launch_hop(call, &state);
      continue;
    }
    // Two ways to finish: nothing asked for a re-drain, or the last one brought no new hop. Hops
    // that launch_hop parks as unstarted do not set the flag, so a failed start does not cause
    // another pass by itself.
    if (!call->parked_this_call || call->redrain_stopped) break;
    // Lowered before the pass, so a later look at it sees parks made after this point.
    call->parked_this_call = false;
    bool has_entry = false;
    auto released = co_await rebound(call, &has_entry);
    if (!has_entry) break;
    if (released.empty()) {
      QB_INFO(kTarget,
              "drain liveness re-drain released nothing; every queued hop stays parked",
              {"project_id", call->project_id});
      break;
    }
    bool progress = false;
    std::vector<std::string> keys;
    for (const auto& hop : released) {
      // A hop is known by role, rule and card. Suppose the view stage parks a tester hop for C-1.
      // The first re-drain releases it with a new key, which is progress. If it is parked again,
      // the second re-drain finds the key in released_keys, so there is no progress and the loop
      // stops after one more pass.
      keys.push_back(hop_identity_key(hop));
      progress = progress || !call->released_keys.contains(keys.back());
    }
    if (!progress) {
      QB_WARN(kTarget,
              "drain liveness re-drain made NO progress (every released entry was already "
              "released this call); stopping the loop after one final pass to re-park them. A "
              "park outside the card_gate block is refusing an unchanged condition — see debug "
              "designer-blocked-emit-loop",
              {"project_id", call->project_id}, {"released", released.size()});
      // The released hops are still queued below. They have left the live queue, so they need this
      // last pass to be launched or parked again; dropping them here would lose them.
      call->redrain_stopped = true;
    }
    for (auto& key : keys) call->released_keys.insert(std::move(key));
    // Queued with the gate off, because the bounds chose them with a fresh readiness snapshot in
    // hand.
    for (auto& hop : released)
      call->queue.emplace_back(std::move(hop), false);
  }
  // Settle. A confirmed repair only queued the writer's hop: drive it.
  if (!call->repaired_cards.empty() && call->env.repair)
    co_await call->env.repair(call->project_id, call->repaired_cards);
  // A turn that ends gives the pipeline its next push, so a drain that started none would leave
  // finished lanes waiting. The flush is limited to drains that had work and to a project that is
  // idle now, as a running turn will bring its own follow-up.
  if (call->had_work && !call->spawned_any &&
      project_pipeline_idle(*call->env.ctx.services.live, call->project_id)) {
    QB_INFO(kTarget,
            "drain settled with NO turn spawned (every entry quarantined, parked, or stopped); "
            "running the lane-integration flush so approved sibling lanes are not stranded behind "
            "the stall",
            {"project_id", call->project_id});
    if (call->env.flush) co_await call->env.flush(call->project_id, "drain-spawned-nothing");
  }
}

namespace {

// For hops that passed the stages and then did not start. They may hold a lane by now, so the lane
// is given back together with the park; a plain park would keep it occupied.
rt::Task<void> park_unstarted(DrainCall* call, HopState* h) {
  UnstartedLane lane{call->project_id, h->hop.card_id, h->isolated};
  co_await release_and_park_unstarted_hop(call->env.ctx, std::move(lane), h->hop);
}

// The admission's refusals that hold the hop rather than fail its role: every
// "quillbark:<gate>:" refusal, the engine switched off, a missing seat and a
// seat whose agent cannot hold a read-only role.
bool start_refusal_holds(const Error& error) {
  // Decides by the text of the message as well as by its code. The phrases below must stay
  // identical to the ones the start path produces, or a hold turns into a failed role and its
  // dependents are drained.
  const std::string& text = error.message();
  // A message that begins with the general prefix holds the hop. The design gate's marker is also
  // accepted further inside, for the case that other text was put in front of it.
  return text.starts_with("quillbark:") || text.find("quillbark:design-gate:") != std::string::npos ||
         error.code() == ErrorCode::EngineOff ||
         text.find("No seat for this role") != std::string::npos ||
         text.find("A read-only role cannot run on GitHub Copilot yet, because Copilot does not "
                   "let Quillbark stop it from editing your files.") != std::string::npos ||
         text.find("A read-only role can only be seated on an agent Quillbark recognizes.") !=
             std::string::npos;
}

// Records the started session as the role's running turn, inside the permit.
rt::Task<Result<void>> register_drained_turn(DrainCall* call, HopState* h, SpawnPermit* permit,
                                             std::string session_id) {
  // The values are copied into locals so that the change owns all it needs and does not reach back
  // into HopState.
  const std::uint32_t depth = h->hop.depth;
  const RoleId role = h->target;
  const std::optional<std::string> card = h->hop.card_id;
  const bool isolated = h->isolated;
  const std::string working_dir = h->cwd_override.value_or("");
  PipelineChange<Unit> change = [=](agents::ActivePipeline& e) -> Result<Unit> {
    e.turns.push_back(agents::RunningRoleTurn{.session_id = session_id,
                                              .role = role,
                                              .roles = {role},
                                              .card_id = card,
                                              .depth = depth,
                                              .isolated = isolated,
                                              .working_dir = working_dir});
    // Counts the dispatch but stays at the largest 32-bit value when it gets there. Wrapping round
    // to zero would make a used-up project look new.
    e.committed_dispatches =
        e.committed_dispatches == UINT32_MAX ? e.committed_dispatches : e.committed_dispatches + 1;
    return Unit{};
  };
  auto& services = call->env.ctx.services;
  auto recorded = co_await apply_pipeline_transition<Unit>(
      services.coordinator, services.live, call->project_id, "register drained turn",
      std::move(change));
  // The writer's reservation is given back after the transition, whatever its result. On success
  // the turn in the entry already marks the tree as taken, so there is no gap in which a second
  // writer sees it free.
  if (services.writers) services.writers->release_session(call->project_id, session_id);
  if (!recorded) co_return std::unexpected(std::move(recorded).error());
  auto generation = register_pipeline_session(*services.coordinator, call->project_id, session_id);
  if (!generation) {
    // Without a session registration the turn must not stay in the entry. It would look like a
    // live writer that never ends and would block its tree.
    services.live->with_existing(call->project_id, [&](agents::ActivePipeline& e) {
      return std::erase_if(e.turns, [&](const auto& t) { return t.session_id == session_id; });
    });
    co_return std::unexpected(std::move(generation).error());
  }
  (void)permit;
  co_return Result<void>{};
}

// The lead's prompt is built from the phase keys if there are any, then the message, then the plan
// format block, with a blank line between the parts. The format block is last with or without
// keys.
std::string lead_prompt(std::string_view message, const std::optional<std::string>& keys) {
  std::string text = std::string(message) + "\n\n" + std::string(agents::prompts::kPlanFormatBlock);
  if (keys) return *keys + "\n\n" + text;
  return text;
}

AgentId agent_of(std::string_view role_config, const RoleId& role) {
  // A role without a configured seat falls back to its own text as the key, so the lookup still
  // has something to ask for.
  auto key = agents::seat_key_for_role(role_config, role).value_or(std::string(role.text()));
  return agents::seat_agent_kind(role_config, key);
}

}  // namespace

// Turns a hop that passed the stages into a running turn. The order is permit, start,
// registration, commit, and each failure undoes the steps before it and gives the hop a new owner.
// Events and the next release of the queue come after the commit, so nothing is announced for a
// turn that might be taken back.
rt::Task<void> launch_hop(DrainCall* call, HopState* h) {
  const DrainedHop& hop = h->hop;
  const std::string& project = call->project_id;
  // 1. The prompt.
  auto keys = co_await compose_phase_key_block(call->env.ctx.app, project, h->target);
  const bool lead = h->target == RoleId::lead();
  const std::string prompt = lead ? lead_prompt(hop.message, keys) : hop.message;
  // These two are worked out now and used after a successful start, where the matching mark on the
  // live entry is cleared. If the start fails, the marks stay for the next try.
  const bool answers_request = lead && hop.trigger_rule_id == HandoffRuleId::RequestHop;
  const bool answers_design = lead && hop.trigger_rule_id == HandoffRuleId::DesignCheckHop;

  // 2. The autonomous spawn permit.
  auto permit = co_await reserve_autonomous_spawn(call->env.ctx, project, hop.depth);
  if (!permit) {
    if (const auto* ceiling = std::get_if<SpendCeilingRefusal>(&permit.error())) {
      QB_INFO(kTarget,
              "spend ceiling: autonomous permit refused for this hop — releasing the lane ONLY and "
              "handing the hop to the ceiling hold",
              {"project_id", project}, {"target_role", to_string(h->target)},
              {"breach_id", ceiling->breach_id}, {"reason", ceiling->reason});
      // The ceiling hold takes over the hop but not its lane, so the lane is released first.
      // Otherwise it would stay occupied for as long as the hold lasts.
      UnstartedLane lane{project, hop.card_id, h->isolated};
      co_await release_unstarted_lane(call->env.ctx, std::move(lane));
      const std::uint64_t tokens = co_await project_spend_ceiling(call->env.ctx, project);
      std::vector<DrainedHop> one;
      one.push_back(h->hop);
      auto outcome =
          co_await raise_spend_ceiling_hold(call->env.ctx, project, std::move(one), tokens);
      // The hold owns the hop now. A failed hold and a finding of no breach both go on to the park
      // below, so the hop is not left without an owner.
      if (std::holds_alternative<HoldRaised>(outcome)) co_return;
      if (const auto* error = std::get_if<Error>(&outcome))
        QB_ERROR(kTarget,
                 "spend ceiling: refused hop could not be handed to the hold — queue-parking it "
                 "instead so it has an owner",
                 {"project_id", project}, {"error", error->message()});
      co_await park_unstarted(call, h);
      co_return;
    }
    const std::string text = permit_refusal_text(permit.error());
    fmt::print(stderr, "runtime-lane-proof-debug: autonomous permit error: {}\n", text);
    QB_WARN(kTarget, "autonomous launch refused before spawn", {"project_id", project},
            {"target_role", to_string(h->target)}, {"error", text});
    co_await park_unstarted(call, h);
    co_return;
  }

  // 3. The start.
  RoleTurnRequest request;
  request.prompt = prompt;
  // The lane comes first, then the tree of a verification view. With neither, no override is given
  // and the session runs in the directory the start chooses by itself.
  request.working_directory_override =
      h->cwd_override ? h->cwd_override : (h->view ? std::optional(h->view->tree) : std::nullopt);
  request.bound_card_id = hop.card_id;
  request.role = h->target;
  request.app = call->env.ctx.app;
  request.agents = call->env.agents;
  request.project_id = project;
  request.allow_identity_scaffold = true;
  auto started = co_await call->env.start(std::move(request));

  if (!started) {
    const Error& error = started.error();
    // 4. The blind-UI gate armed between the drain's check and the start.
    if (error.message().starts_with(kBlindUiGatePrefix)) {
      const std::string reason = error.message().substr(kBlindUiGatePrefix.size());
      QB_ERROR(kTarget,
               "spawn_drained_handoffs: the blind-UI gate REFUSED this spawn (armed between the "
               "per-iteration check and the spawn) — releasing and parking as Blocked; nothing is "
               "marked Failed",
               {"project_id", project}, {"target_role", to_string(h->target)}, {"reason", reason});
      // The permit is returned before the hop is parked, so the refused start does not count as
      // one of the project's turns.
      co_await permit->rollback();
      co_await park_unstarted(call, h);
      emit_state(*call, h->target, OrchestrationStatus::Blocked, reason);
      co_return;
    }
    // 5. Any other refusal or failure.
    QB_ERROR(kTarget,
             "spawn_drained_handoffs: drained handoff failed to spawn — surfacing a FAILED turn + "
             "draining its dependents so the pipeline does not deadlock",
             {"project_id", project}, {"target_role", to_string(h->target)},
             {"error", error.message()});
    // The permit holds the coordinator's guard, which the phase gate's pause
    // takes too: it is given back before the fallback runs.
    co_await permit->rollback();
    // A lead turn that should have answered a failed phase check cannot do so now. The fallback
    // takes over that request, with a text that says why.
    if (hop.source_role == RoleId::custom(std::string(kPhaseVerifySource)) &&
        call->env.fix_request_fallback)
      co_await call->env.fix_request_fallback(project, "the Lead turn failed to spawn");
    if (is_design_gate_hold(error.message()))
      QB_INFO(kTarget,
              "spawn_drained_handoffs: the design gate held this spawn                          "
              "(card parked); nothing is marked Failed and no dependent is drained",
              {"project_id", project}, {"target_role", to_string(h->target)});
    // A missing seat is a matter of setup, so the card itself is also marked as blocked with the
    // roster as its source. The hop is then held by the test below, which knows the same phrase.
    if (error.message().find("No seat for this role") != std::string::npos && hop.card_id &&
        db_available(call->env.ctx)) {
      course::ExtraMembers extra{{"blockedSource", boost::json::value("roster")}};
      co_await course::flip_role_cards_blocked(registry_of(call->env.ctx), project, *hop.card_id,
                                               error.message(), "roster", std::move(extra));
    }
    // A hold leaves the role unfinished: the hop waits and its dependents wait with it. What
    // passes this point is a real failure, and the role is completed so that its dependents can
    // move.
    if (start_refusal_holds(error)) {
      co_await park_unstarted(call, h);
      emit_state(*call, h->target, OrchestrationStatus::Blocked, error.message());
      co_return;
    }
    emit_state(*call, h->target, OrchestrationStatus::Failed, "spawn-error");
    const std::string text = start_failure_text(
        h->target, seat_engine_family(call->role_config, h->target), error.message());
    // The event carries no session id, since none came into being. The error text depends on the
    // kind of engine behind the seat.
    events::RoleTurnEventPayload payload{project, h->target, std::nullopt,
                                         events::ErrorEvent{text, false, std::nullopt}};
    if (auto sent = events::emit_role_turn_event(payload); !sent)
      QB_WARN(kTarget, "spawn_drained_handoffs: emit fail-loud role-turn Error failed",
              {"project_id", project}, {"target_role", to_string(h->target)},
              {"error", sent.error().message()});
    // The role is completed before its hop goes back to the queue, so the
    // bounds release its dependents and not the hop that just failed.
    auto completed = co_await complete_role_in_pipeline(call->env, project, h->target);
    co_await park_unstarted(call, h);
    // The failed hop is already parked here, so leaving early loses nothing but the follow-up
    // work, which must not start on a completion that was not stored.
    if (!completed) {
      QB_ERROR(kTarget, "drained handoff completion was not durable; not spawning follow-up work",
               {"project_id", project}, {"error", completed.error().message()});
      co_return;
    }
    // Queued with the gate on, so stage_card_gate asks about these hops before they start. Hops
    // from rebound are queued with it off.
    for (auto& next : *completed) call->queue.emplace_back(std::move(next), true);
    co_return;
  }

  // 6. The turn started.
  const std::string session_id = *started;
  auto& live = *call->env.ctx.services.live;
  if (answers_request)
    live.with_existing(project, [](agents::ActivePipeline& e) {
      return std::exchange(e.request_originated_lead, std::nullopt).has_value();
    });
  if (h->hop.phase_verify_claim) {
    const auto live_ids = call->env.agents ? live_session_ids(*call->env.agents)
                                           : std::set<std::string>{};
    // The session that just started is added by hand, because the list of live ids may not contain
    // it yet and a claim for an unknown session could be refused.
    std::set<std::string> with_new = live_ids;
    with_new.insert(session_id);
    if (!PhaseVerifyClaims::process().claim(session_id, *h->hop.phase_verify_claim, with_new))
      QB_WARN(kTarget,
              "phase-verify claim was refused; this turn's verdict will be unattributable rather "
              "than misattributed (BLK-01)",
              {"project_id", project}, {"session_id", session_id});
  }
  if (answers_design)
    live.with_existing(project, [](agents::ActivePipeline& e) {
      return std::exchange(e.design_originated_lead, std::nullopt).has_value();
    });
  if (hop.card_id) {
    // A card under the quick bound passes that bound on to the session now working on it. Both
    // sets are filled in one visit to the entry, so no reader can find the session in one and not
    // in the other.
    const bool bound = live.with_existing(project, [&](agents::ActivePipeline& e) {
                             ShortLockScope rank;
                             if (!e.quick_bound_cards.contains(*hop.card_id)) return false;
                             e.no_continuation_sessions.insert(session_id);
                             e.disposition_bound_sessions.insert(session_id);
                             return true;
                           }).value_or(false);
    if (bound)
      QB_INFO(kTarget,
              "158 WR-04: applied the QUICK spawn bound to the card-driven continuation turn "
              "(no-continuation + disposition-bound)",
              {"project_id", project}, {"card_id", *hop.card_id}, {"session_id", session_id});
  }

  auto registered = co_await register_drained_turn(call, h, &*permit, session_id);
  if (!registered) {
    // The session exists but the pipeline does not know it, so the start is undone: the claim is
    // removed, the session ended, the permit rolled back and the hop parked. The status comes last
    // and reports the finished state.
    PhaseVerifyClaims::process().remove(session_id);
    if (call->env.end_turn) co_await call->env.end_turn(session_id);
    co_await permit->rollback();
    co_await park_unstarted(call, h);
    emit_state(*call, h->target, OrchestrationStatus::Failed, "running-registration-error");
    QB_ERROR(kTarget,
             "spawn_drained_handoffs: registration failed; session cancelled and handoff re-parked",
             {"project_id", project}, {"target_role", to_string(h->target)},
             {"error", registered.error().message()});
    co_return;
  }
  // Committed once the turn is recorded. After this the permit is spent, and the end of the turn
  // is handled through the live entry and no longer through a rollback here.
  permit->commit();
  call->spawned_any = true;
  emit_state(*call, h->target, OrchestrationStatus::Running);
  // No source on the hop: the rule's built-in source, else the target itself.
  const auto route = handoff_rule_route(hop.trigger_rule_id);
  const RoleId source = hop.source_role          ? *hop.source_role
                        : !route.sources.empty() ? route.sources.front()
                                                 : h->target;
  boost::json::object trace;
  trace["rule"] = std::string(events::names::name(events::names::kHandoffRule, hop.trigger_rule_id));
  trace["from_role"] = to_string(source);
  trace["to_role"] = to_string(h->target);
  trace["project_id"] = project;
  trace["decision"] = "dispatch";
  trace["path"] = "drain";
  decision_trace::record_decision_trace("handoff", trace);
  events::HandoffEvent handoff;
  handoff.from_role_id = source;
  handoff.to_role_id = h->target;
  handoff.from_agent_id = agent_of(call->role_config, source);
  handoff.to_agent_id = agent_of(call->role_config, h->target);
  handoff.trigger_rule_id = hop.trigger_rule_id;
  handoff.reason = hop.message;
  // The handoff event repeats the hop's message, card and return mark, so a listener can show why
  // the turn began without reading the queue.
  handoff.card_id = hop.card_id;
  handoff.returned = hop.returned;
  if (auto sent = events::emit_role_turn_event({project, h->target, session_id, handoff}); !sent)
    QB_WARN(kTarget, "spawn_drained_handoffs: emit synthetic quillbark://role-turn-event handoff failed",
            {"project_id", project}, {"target_role", to_string(h->target)},
            {"error", sent.error().message()});
  bool has_entry = false;
  // The new turn changes what the bounds see, so they are asked again at once; work that may run
  // beside it need not wait for its end. These hops are not added to released_keys, so the
  // progress test in run_drain_loop looks at its own re-drains alone.
  auto released = co_await rebound(call, &has_entry);
  for (auto& next : released)
    call->queue.emplace_back(std::move(next), false);
}

}  // namespace qb::pipeline::drain
