/*
 * Takes one user message through a fixed chain of steps that ends in a lane's work, a reply into
 * an existing session, a queued message, a question back to the user or a typed error. The steps
 * share one RouteState: early ones store the engine ticket, role order and working message, the
 * marker steps may rewrite message and target, and later ones read live_run, fold and lane to
 * decide whether they apply. A step returns Next to go on, Done to finish successfully, or an
 * error to stop. Helpers further down read the board for the card the run stands at.
 */
#include "pipeline/router/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "agents/input/delivery.h"
#include "agents/input/send_message.h"
#include "board/course_store.h"
#include "board/dispatch_readers.h"
#include "core/role_id/role_order.h"
#include "log/log.h"
#include "pipeline/operator_acts.h"
#include "pipeline/router/open_question.h"
#include "pipeline/router/route_events.h"
#include "util/debug_quote.h"
#include "util/json/json.h"
#include "util/text.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::messages";
constexpr std::string_view kEntry = "agent_send_message_by_project: ";
constexpr std::string_view kSafeFirstParkLine =
    "router: ambiguous classification — emitting route-ambiguity (SAFE-first) and parking for the "
    "FD-08 answer, no guess (FD-08, T-157-06-Cascade)";
constexpr std::string_view kOneTapParkLine =
    "router: greenfield send parked for the one-tap lane choice — emitting route-ambiguity "
    "(Pipeline-first), no dispatch (GFD-03, GFD-04, T-177-05-Silent)";

Error refusal(std::string text, ErrorKind kind = ErrorKind::InvalidInput) {
  return Error(kind, std::move(text));
}

// The text after a marker at the head of the message (leading white space
// skipped, case-sensitive), trimmed; none without the marker.
std::optional<std::string> after_marker(std::string_view message, std::string_view marker) {
  std::string_view rest = trim_white_space(message);
  if (!rest.starts_with(marker)) return std::nullopt;
  // A marker with nothing after it gives an empty string, not an empty optional, so callers still
  // treat the marker as present. For example "  [Run now]  fix it " with the marker "[Run now]"
  // gives "fix it".
  return std::string(trim_white_space(rest.substr(marker.size())));
}

// Collects the sessions that still count as running: the registered ones plus those with a
// teardown count above zero. Including the latter keeps a project busy until its sessions have
// finished closing. The mutex is held just for the copy, and since this is a plain function no
// coroutine can suspend while holding it.
std::set<std::string> live_session_ids(agents::AgentState& agents) {
  std::set<std::string> ids;
  for (auto& id : agents.sessions->ids()) ids.insert(std::move(id));
  {
    std::lock_guard lock(agents.teardowns->mutex);
    for (const auto& [id, count] : agents.teardowns->by_session)
      if (count > 0) ids.insert(id);
  }
  return ids;
}

// 1. The engine gate, held for the whole call.
rt::Task<Result<StepResult>> entry_gate(const RouterEnv* env_in, RouteState* state_in) {
  const RouterEnv& env = *env_in;
  RouteState& s = *state_in;
  if (!env.gate) co_return fail(ErrorKind::Unavailable, "no engine gate registered");
  // The ticket is stored in the shared state rather than in a local, so it outlives this step and
  // covers the later ones. The off state is read after it has been obtained, so that the answer
  // still holds when the route goes on.
  s.ticket = co_await agents::engine_gate_lock(env.gate);
  if (auto off = agents::engine_off_reason(*env.gate)) co_return std::unexpected(std::move(*off));
  co_return StepResult::Next;
}

// 2-4. What an operator act clears: the provider-limit latch for every send;
// a typed send also arms the project and clears its blind-UI pause.
rt::Task<Result<StepResult>> operator_acts(const RouterEnv* env_in, RouteState* state_in) {
  const RouterEnv& env = *env_in;
  RouteState& s = *state_in;
  const std::string& project_id = s.args.project_id;
  // Placed ahead of the drain test because it applies to replayed messages too, unlike the arming
  // and the pause clearing below.
  clear_provider_limit_latch(*env.services.live, project_id);
  // Remembered for the live-run gate, which refuses a drained item during a run instead of
  // queueing it a second time.
  s.forwarded_drain = s.args.drain_item_id.has_value();
  if (s.forwarded_drain) {
    QB_INFO(kTarget,
            "queue drain re-entry: NOT arming this project. A forwarded drain is a mechanical "
            "replay, not an operator act, so it cannot grant the sweep permission to spend "
            "(Phase 190 review HIGH-1)",
            {"project_id", project_id});
    QB_INFO(kTarget,
            "queue drain re-entry: NOT clearing the blind-UI pause. A forwarded drain is a "
            "mechanical replay, not an operator act, so it must not resume a run nobody has "
            "looked at (SC4 / T-183-21). If a pause is armed the admission gate refuses this send "
            "and the item stays queued",
            {"project_id", project_id});
    co_return StepResult::Next;
  }
  arm_project_for_session(*env.services.live, project_id, "user-send");
  auto cleared = co_await clear_blind_ui_pause(env.services, project_id);
  if (!cleared) {
    QB_ERROR(kTarget,
             "typed send: the blind-UI pause could not be cleared; refusing the send rather than "
             "letting the gate refuse it later with less information",
             {"project_id", project_id}, {"error", cleared.error().message()});
    co_return std::unexpected(std::move(cleared).error());
  }
  co_return StepResult::Next;
}

// 5. The argument checks.
rt::Task<Result<StepResult>> argument_checks(const RouterEnv* env_in, RouteState* state_in) {
  (void)env_in;
  RouteState& s = *state_in;
  const auto& a = s.args;
  // The checks go from missing context to bad values, and each refusal names the offending
  // argument. A forced lane is tested here only for having a target; its token is parsed later in
  // the lane choice. During a live run an unknown forced lane therefore gets the mid-run error
  // first.
  if (a.forced_lane && !a.target_role) {
    QB_WARN(kTarget,
            std::string(kEntry) +
                "refused a forced-lane send with NO role-routed target (the single-agent branch "
                "cannot honor a lane) — returning Err",
            {"project_id", a.project_id}, {"forced_lane", *a.forced_lane});
    co_return std::unexpected(refusal("unhandled forced_lane " + quoted_value(*a.forced_lane) +
                                      ": a forced-lane send requires a role-routed target"));
  }
  if (a.lane_floor && *a.lane_floor != kAboveFast) {
    QB_WARN(kTarget,
            std::string(kEntry) +
                "rejected an unknown lane_floor (only ABOVE_FAST exists) — returning Err (CR-02)",
            {"project_id", a.project_id}, {"lane_floor", *a.lane_floor});
    co_return std::unexpected(
        refusal("unknown lane_floor " + quoted_value(*a.lane_floor) + ": expected ABOVE_FAST"));
  }
  if (a.lane_floor && !a.target_role) {
    QB_WARN(kTarget,
            std::string(kEntry) +
                "refused a floored send with NO role-routed target (the single-agent branch "
                "cannot honor a floor) — returning Err (CR-02)",
            {"project_id", a.project_id}, {"lane_floor", *a.lane_floor});
    co_return std::unexpected(
        refusal("unhandled lane_floor: a floored send requires a role-routed target"));
  }
  // parse_lane serves purely as a validity test. The caller's own spelling is kept and is what the
  // announcement later reports as the origin.
  if (a.bounce_from && !parse_lane(*a.bounce_from)) {
    QB_WARN(kTarget,
            std::string(kEntry) +
                "rejected an unknown bounce_from (not in the lane catalog) — returning Err (WR-10)",
            {"project_id", a.project_id}, {"bounce_from", *a.bounce_from});
    co_return std::unexpected(refusal("unknown bounce_from " + quoted_value(*a.bounce_from) +
                                      ": not a member of the lane catalog"));
  }
  // Cut by characters rather than bytes, so a multi-byte character is not split. The reason
  // reaches the announcement only if bounce_from was given as well.
  if (a.bounce_reason) s.bounce_reason = std::string(first_utf8_chars(*a.bounce_reason, 200));
  co_return StepResult::Next;
}

// 6. No target role: a plain reply into the project's pooled session.
rt::Task<Result<StepResult>> single_agent_branch(const RouterEnv* env_in, RouteState* state_in) {
  const RouterEnv& env = *env_in;
  RouteState& s = *state_in;
  if (s.args.target_role) {
    // With a role named, this step does nothing but record the parsed role; the fold step may
    // replace it later.
    s.target = parse_role_id(*s.args.target_role);
    co_return StepResult::Next;
  }
  const std::string& project_id = s.args.project_id;
  // Two levels keep two failures apart: an empty outer value means the project is not in the pool,
  // an empty inner one means it is there but has no active session.
  std::optional<std::optional<std::string>> session;
  {
    auto& pool = env.agents->pool;
    auto guard = co_await pool.lock.lock();
    auto it = std::find_if(pool.members.begin(), pool.members.end(),
                           [&](const agents::PoolEntry& e) { return e.project_id == project_id; });
    if (it != pool.members.end()) {
      it->last_active = std::chrono::steady_clock::now();
      // Moves the used entry to the end of the list, so the order runs from least to most recently
      // used. Splicing relinks the node without copying it, which is why the entry can be read
      // from back() right after.
      pool.members.splice(pool.members.end(), pool.members, it);
      session = pool.members.back().active_session_id;
    }
  }
  if (!session) co_return std::unexpected(refusal("project not in pool: " + project_id));
  if (!*session) co_return std::unexpected(refusal("project has no active session: " + project_id));
  agents::UserTextInput text;
  text.text = s.args.message;
  agents::SendInputPayload payload{std::move(text)};
  agents::InputEnv input{env.app, env.agents};
  // The session id was copied out inside the block above, so the pool lock is already free during
  // delivery. The ticket goes along by pointer; it belongs to the route's state, which outlives
  // this await.
  auto sent = co_await agents::deliver_session_input_traced(input, **session, std::move(payload),
                                                            std::nullopt, &s.ticket);
  if (!sent)
    co_return std::unexpected(
        Error(ErrorKind::InvalidInput, sent.error().code, std::move(sent.error().text)));
  co_return StepResult::Done;
}

// 7. One running project at a time, unless the caller stops the others.
rt::Task<Result<StepResult>> one_running_project_belt(const RouterEnv* env_in, RouteState* state_in) {
  const RouterEnv& env = *env_in;
  RouteState& s = *state_in;
  if (s.args.stop_others) co_return StepResult::Next;
  // Decides whether another project is really busy. A recorded turn counts only if its session is
  // live or closing, while a queue entry counts by itself. A project with one recorded turn, no
  // matching session and an empty queue is logged and ignored; the same project with one queued
  // entry blocks this send.
  const std::set<std::string> live = live_session_ids(*env.agents);
  struct Other {
    std::string id;
    std::size_t recorded = 0;
    std::size_t corroborated = 0;
    std::size_t queue_len = 0;
  };
  std::vector<Other> others = env.services.live->visit_all([&](const std::string& id,
                                                               const agents::ActivePipeline& e) {
    Other o{id, e.turns.size(), 0, e.queue.size()};
    for (const auto& turn : e.turns)
      if (live.contains(turn.session_id)) ++o.corroborated;
    return o;
  });
  // Sorting by id makes the refusal predictable whatever order the visit had: with "a" and "b"
  // both busy, the error names "a". The loop still goes through the rest so that outdated markers
  // are logged for each of them.
  std::sort(others.begin(), others.end(), [](const Other& a, const Other& b) { return a.id < b.id; });
  std::optional<std::string> active;
  for (const auto& o : others) {
    if (o.id == s.args.project_id) continue;
    if (o.corroborated > 0 || o.queue_len > 0) {
      if (!active) active = o.id;
      continue;
    }
    if (o.recorded > 0)
      QB_WARN(kTarget,
              std::string(kEntry) +
                  "WS1 belt IGNORED a recorded running marker with no live or tearing-down "
                  "session behind it (BLK-02) — the project was not counted active",
              {"project_id", s.args.project_id}, {"other_project_id", o.id},
              {"recorded_running", o.recorded}, {"corroborated_running", o.corroborated},
              {"queue_len", o.queue_len});
  }
  if (active) {
    QB_WARN(kTarget,
            std::string(kEntry) +
                "WS1 belt refused a 2nd concurrent run-start (another project is active + no "
                "stop_others intent) — returning the typed concurrency-gate error (no silent kill)",
            {"project_id", s.args.project_id}, {"other_project_id", *active});
    co_return std::unexpected(
        refusal(std::string(kConcurrencyGatePrefix) + *active, ErrorKind::Conflict));
  }
  co_return StepResult::Next;
}

// 8-9. The image pairs and the crew's role order.
rt::Task<Result<StepResult>> images_and_role_order(const RouterEnv* env_in, RouteState* state_in) {
  const RouterEnv& env = *env_in;
  RouteState& s = *state_in;
  for (const auto& image : s.args.images) s.image_pairs.emplace_back(image.media_type, image.data);
  // No co_await inside a conditional expression: g++ 12 destroys its result twice.
  Result<std::optional<std::string>> text = std::unexpected(
      Error(ErrorKind::Unavailable, std::string(agents::kNoDatabaseStateText)));
  if (env.registry) text = co_await agents::fetch_role_order_json(env.registry, s.args.project_id);
  s.role_order = role_order_from_json(s.args.project_id, text);
  // From here on message is the working copy that the marker steps shorten. The original in args
  // stays untouched, and the announcement and the lane question quote that one.
  s.message = s.args.message;
  co_return StepResult::Next;
}

// 11. "[Run now]": park the card the run is at, then run the ask.
rt::Task<Result<StepResult>> run_now_marker(const RouterEnv* env_in, RouteState* state_in) {
  const RouterEnv& env = *env_in;
  RouteState& s = *state_in;
  auto ask = after_marker(s.message, "[Run now]");
  if (!ask) co_return StepResult::Next;
  const std::string& project_id = s.args.project_id;
  BoardWedge wedge = co_await read_board_wedge(env.registry, project_id, s.role_order);
  // Only one interjection may be open per project. This is tested before anything is written, so a
  // refused second request leaves the first one's slot as it was.
  const bool filled = env.services.live
                          ->with_existing(project_id,
                                          [](agents::ActivePipeline& e) {
                                            return e.interjection.has_value();
                                          })
                          .value_or(false);
  if (filled) {
    QB_WARN(kTarget,
            std::string(kEntry) +
                "rejected a 2nd run-now interjection while one is already in flight (single-slot, "
                "never a nested park) — returning the typed already-running error (INTJ-01)",
            {"project_id", project_id});
    co_return std::unexpected(refusal(std::string(kInterjectionRunning), ErrorKind::Conflict));
  }
  if (wedge.wedge) {
    // The slot keeps the card, the active phase and the role as read from the board just now,
    // because that is the place to come back to once the one-off ask is over. An already filled
    // slot is left alone.
    env.services.live->with_entry(project_id, [&](agents::ActivePipeline& e) {
      if (!e.interjection)
        e.interjection =
            agents::InterjectionSlot{wedge.wedge->card_id, wedge.active_phase, wedge.wedge->role,
                                     false};
    });
    env.services.live->with_existing(project_id, [](agents::ActivePipeline& e) {
      if (e.interjection) e.interjection->one_off_running = true;
      return true;
    });
    QB_INFO(kTarget,
            std::string(kEntry) +
                "run-now interjection PARKED the active milestone card at its wedge; running the "
                "one-off, auto-resume at the wedge on completion (INTJ-01/02, ROUTE-06 — no second "
                "milestone)",
            {"project_id", project_id}, {"parked_card_id", wedge.wedge->card_id},
            {"parked_role", to_string(wedge.wedge->role)},
            {"milestone", wedge.active_phase ? wedge.active_phase->first : std::string()});
  } else {
    QB_INFO(kTarget,
            std::string(kEntry) +
                "run-now interjection on an idle board (no active milestone card to park) — the "
                "ask runs in the default section (INTJ-01 edge (b))",
            {"project_id", project_id});
  }
  // The marker is removed whether or not a card was parked, so the steps that follow judge the
  // bare ask and do not see the prefix.
  s.message = std::move(*ask);
  co_return StepResult::Next;
}

// 12. "[Capture]": one durable open question, nothing started.
rt::Task<Result<StepResult>> capture_marker(const RouterEnv* env_in, RouteState* state_in) {
  const RouterEnv& env = *env_in;
  RouteState& s = *state_in;
  auto text = after_marker(s.message, "[Capture]");
  if (!text) co_return StepResult::Next;
  const std::string& project_id = s.args.project_id;
  if (!env.registry) {
    QB_WARN(kTarget,
            "router: EXPLICIT mid-run CAPTURE could not resolve DbInstances — returning Err (D-16: "
            "the user chose this route, so a silent drop is not allowed)",
            {"project_id", project_id});
    co_return std::unexpected(refusal("capture failed: the project database is not available",
                                      ErrorKind::Unavailable));
  }
  // The pool and the write can each fail, and both outcomes land in this one variable, so a single
  // check below reports them. The user asked for this entry explicitly and must hear about either
  // failure.
  Result<void> written;
  if (auto pool = db::app_pool(*env.registry))
    written = co_await append_open_question(*pool, project_id, std::move(*text));
  else
    written = std::unexpected(db::app_pool_error(db::AppPoolGap::NoPool));
  if (!written) {
    QB_WARN(kTarget,
            "router: EXPLICIT mid-run CAPTURE durable write failed — returning Err so the renderer "
            "toasts it (D-16, never a silent no-op)",
            {"project_id", project_id}, {"error", written.error().message()});
    co_return std::unexpected(std::move(written).error());
  }
  QB_INFO(kTarget,
          "router: EXPLICIT mid-run CAPTURE wrote one durable open-question entry (no dispatch, no "
          "card, no queue admission)",
          {"project_id", project_id});
  (void)emit_route_answer(project_id, Lane::Capture, kCaptureAnswer);
  // Ending here keeps the capture ahead of the live-run gate, so it works while a run is going on
  // and does not turn into a queued message.
  co_return StepResult::Done;
}

// Queues a message for the next settle point; waits for the queue's pool at
// start-up so nothing the user is told is queued goes unsaved.
rt::Task<Result<std::vector<QueuedUserInput>>> admit_to_queue(const RouterEnv* env_in,
                                                              std::string project_id,
                                                              std::string body,
                                                              std::string reason) {
  const RouterEnv& env = *env_in;
  if (!env.queues) co_return fail(ErrorKind::Unavailable, "no user input queue registered");
  if (!env.queues->pool()) {
    QB_INFO(kTarget,
            "router: the user input queue's database is not open yet; waiting for it before "
            "queueing, so the queued message is saved",
            {"project_id", project_id});
    // A bounded wait, using the limit from the environment. It comes before the enqueue because a
    // message is meant to be both shown and saved, and saving needs the pool.
    co_await env.queues->wait_for_pool(env.queue_pool_wait);
  }
  auto queued = co_await enqueue_user_input(env.queues, project_id, std::move(body));
  // A refused enqueue returns before the persist call, so nothing is saved or mirrored for a
  // message that was not accepted.
  if (!queued) co_return queued;
  co_await persist_and_mirror_queue(env.queues, project_id, std::move(reason));
  co_return queued;
}

// 13. "[Fix in the card in flight]": fold into the card in flight, or queue it.
rt::Task<Result<StepResult>> fold_marker(const RouterEnv* env_in, RouteState* state_in) {
  const RouterEnv& env = *env_in;
  RouteState& s = *state_in;
  auto text = after_marker(s.message, "[Fix in the card in flight]");
  if (!text) co_return StepResult::Next;
  const std::string& project_id = s.args.project_id;
  BoardWedge wedge = co_await read_board_wedge(env.registry, project_id, s.role_order);
  // Without a card to fold into, the text is queued and the route ends. The user gets an answer
  // saying so, since the outcome differs from the one they picked.
  if (!wedge.wedge) {
    auto queued = co_await admit_to_queue(&env, project_id, std::move(*text),
                                          "fold with no card in flight");
    if (!queued) co_return std::unexpected(std::move(queued).error());
    (void)emit_route_answer(project_id, Lane::Pipeline,
                            "No card was in flight, so this is queued for the next settle point "
                            "instead.");
    QB_INFO(kTarget,
            "router: FOLD found no card in flight — queued the body for the next settle point "
            "instead of targeting the Lead (D-21 / UI-SPEC S3)",
            {"project_id", project_id}, {"queue_len", queued->size()});
    co_return StepResult::Done;
  }
  // The label comes from the same board text the card was found in, so the title shown and the
  // card addressed cannot come from two different reads.
  const std::string label = fold_label(wedge.board_text, wedge.wedge->card_id);
  if (s.target && *s.target != wedge.wedge->role)
    QB_WARN(kTarget,
            "router: FOLD seat MISMATCH — the renderer's target disagreed with the wedge this fold "
            "announced, so the delivery follows the announced card (IN-05). A recurring warn here "
            "means the renderer's warm course cache is lagging the durable board",
            {"project_id", project_id}, {"card_id", wedge.wedge->card_id},
            {"resolved_role", to_string(wedge.wedge->role)},
            {"renderer_role", to_string(*s.target)});
  // The board decides, not the caller: the message must reach the role holding the announced card,
  // even if the front end named another one. The mismatch is logged just above, while the old
  // target is still known.
  s.target = wedge.wedge->role;
  QB_INFO(kTarget,
          "router: FOLD delivering a defect report into the card already in flight (no new card, "
          "D-10)",
          {"project_id", project_id}, {"card_id", wedge.wedge->card_id},
          {"card_role", to_string(wedge.wedge->role)});
  (void)emit_route_answer(project_id, Lane::Pipeline,
                          "Folded into \"" + label + "\". No new card was created.");
  s.message = std::move(*text);
  // Read by three later steps. With a live run, the gate lets the message pass instead of queueing
  // it, the lane choice is skipped and the lane work uses the fold handoff. Without a live run the
  // flag changes nothing there, and the message gets a lane like any other.
  s.fold = true;
  co_return StepResult::Next;
}

// 14. The live-run gate.
rt::Task<Result<StepResult>> live_run_gate(const RouterEnv* env_in, RouteState* state_in) {
  const RouterEnv& env = *env_in;
  RouteState& s = *state_in;
  const std::string& project_id = s.args.project_id;
  // Stored in the state because the lane choice and the lane work must judge by the same answer as
  // this gate. A project without an entry counts as not running.
  s.live_run = env.services.live
                   ->with_existing(project_id,
                                   [](agents::ActivePipeline& e) { return mid_run_active(e); })
                   .value_or(false);
  const std::string mid_run = std::string(kForcedLaneMidRunPrefix) + project_id;
  if (s.args.forced_lane && s.live_run) {
    QB_WARN(kTarget,
            std::string(kEntry) +
                "refused a forced-lane override during a live run — returning the typed mid-run "
                "error (no duplicate re-dispatch, CR-05)",
            {"project_id", project_id}, {"forced_lane", *s.args.forced_lane});
    co_return std::unexpected(refusal(mid_run, ErrorKind::Conflict));
  }
  if (!s.live_run) {
    const bool cleared = env.services.live
                             ->with_existing(project_id,
                                             [](agents::ActivePipeline& e) {
                                               // Only a needs-user park ends with the next message.
                                               // An architecture park is another kind and stays
                                               // armed until one of the queue commands settles it.
                                               if (!e.pending_ask ||
                                                   e.pending_ask->kind !=
                                                       agents::PendingAskKind::NeedsUser)
                                                 return false;
                                               e.pending_ask.reset();
                                               return true;
                                             })
                             .value_or(false);
    if (cleared)
      QB_INFO(kTarget,
              "router: cleared a needs-user disposition park on the user's next send (park "
              "resumed; the settle arm will not read a stale park for later runs)",
              {"project_id", project_id});
    co_return StepResult::Next;
  }
  // Refused rather than queued, because the queue stores just the message text: the floor would be
  // lost, and the message could later run in a lane below it.
  if (s.args.lane_floor) {
    QB_WARN(kTarget,
            std::string(kEntry) +
                "refused a floored send during a live run — returning the typed mid-run error (no "
                "silent unfloored continuation, CR-02)",
            {"project_id", project_id}, {"lane_floor", *s.args.lane_floor});
    co_return std::unexpected(refusal(mid_run, ErrorKind::Conflict));
  }
  // Must come before the two exits below, otherwise a fold would be refused as a drain or put in
  // the queue instead of reaching the running card.
  if (s.fold) co_return StepResult::Next;
  if (s.forwarded_drain) {
    QB_WARN(kTarget,
            "router: REFUSED a forwarded queue drain that raced a newly spawned turn — returning "
            "the typed error so the container does NOT ack the removal. The original queued item "
            "is untouched and re-offers at the next settle boundary (CR-02)",
            {"project_id", project_id}, {"item_id", *s.args.drain_item_id});
    // The item is still in the queue at this point. Admitting it again would leave two copies, so
    // the caller gets a conflict naming the item and can offer it once more later.
    co_return std::unexpected(refusal(std::string(kQueueDrainRacedPrefix) + *s.args.drain_item_id,
                                      ErrorKind::Conflict));
  }
  auto queued = co_await admit_to_queue(&env, project_id, s.message, "mid-run admission");
  if (!queued) co_return std::unexpected(std::move(queued).error());
  QB_INFO(kTarget,
          "router: ADMITTED a mid-run send to the visible user-input queue (FD-16) — "
          "route_user_message is NOT reached; the next settle boundary drains it through this same "
          "seam",
          {"project_id", project_id}, {"queue_len", queued->size()});
  co_return StepResult::Done;
}

// Hands the lane choice back to the user. It returns Done with the lane still unset, so no
// announcement and no lane work follow. The event quotes the message as first sent, while the
// optional reason goes to the log alone.
rt::Task<Result<StepResult>> ambiguity_park(const RouteState* state_in,
                                            std::vector<Lane> candidates, std::string_view line,
                                            std::optional<std::string> reason) {
  const RouteState& s = *state_in;
  std::string tokens;
  for (Lane lane : candidates) {
    if (!tokens.empty()) tokens += ", ";
    tokens += lane_token(lane);
  }
  if (reason)
    QB_INFO(kTarget, line, {"project_id", s.args.project_id}, {"candidates", "[" + tokens + "]"},
            {"park_reason", *reason});
  else
    QB_INFO(kTarget, line, {"project_id", s.args.project_id}, {"candidates", "[" + tokens + "]"});
  (void)emit_route_ambiguity(s.args.project_id, s.args.message, candidates);
  co_return StepResult::Done;
}

// Built outside the coroutine: g++ 12 cannot keep an initializer list's
// array in a coroutine frame.
std::vector<Lane> safe_first_candidates() { return {Lane::Answer, Lane::Pipeline}; }
// The order matters, as the front end receives the candidates in this sequence: the full pipeline
// first, the quick way second.
std::vector<Lane> one_tap_candidates() { return {Lane::Pipeline, Lane::Fast}; }

// The lane choice: forced lane, deterministic rules or the classifier, then the floor.
rt::Task<Result<StepResult>> lane_choice(const RouterEnv* env_in, RouteState* state_in) {
  const RouterEnv& env = *env_in;
  RouteState& s = *state_in;
  // The running card already has its lane. Leaving it unset here also makes the announcement step
  // pass over this message.
  if (s.fold && s.live_run) co_return StepResult::Next;
  const std::string& project_id = s.args.project_id;
  std::optional<Lane> lane;
  if (s.args.forced_lane) {
    // A forced lane skips the board read and the signals, so the later announcement carries no
    // greenfield flag for it, even on a project that was not planned yet.
    lane = parse_lane(*s.args.forced_lane);
    if (!lane) {
      QB_WARN(kTarget,
              "router: rejected an unknown forced_lane (not in the lane catalog) — returning Err",
              {"project_id", project_id}, {"forced_lane", *s.args.forced_lane});
      co_return std::unexpected(refusal("unknown forced_lane " +
                                        quoted_value(*s.args.forced_lane) +
                                        ": not a member of the lane catalog"));
    }
    QB_INFO(kTarget, "router: forced_lane override accepted — skipping classification (D-06)",
            {"project_id", project_id}, {"forced_lane", *s.args.forced_lane},
            {"resolved", lane_token(*lane)});
  } else {
    if (env.registry) {
      // If no board comes back, the text keeps its initial value and the send goes on. The choice
      // is then made without board knowledge instead of failing.
      if (auto board = co_await course::read_course_blob(env.registry, project_id)) s.board_text = *board;
    }
    s.signals = lane_signals(s.message, s.board_text, s.args.suppress_continuation,
                             s.args.brief_confirmed);
    LaneDecision decision = decide_lane(s.signals);
    // Tested before the classifier, so an ambiguous message goes back to the user without spending
    // a classification on it.
    if (std::holds_alternative<SafeFirstPark>(decision))
      co_return co_await ambiguity_park(
          &s, safe_first_candidates(),
          kSafeFirstParkLine,
          std::nullopt);
    if (const Lane* fixed = std::get_if<Lane>(&decision)) {
      lane = *fixed;
    } else {
      ClassifyRequest request{project_id, s.message, s.board_text, s.signals.greenfield,
                              s.role_order};
      // The only place that asks the classifier, reached when the deterministic tests settle
      // nothing. Its failures arrive as ordinary values in the variant, and normalise_classified
      // turns them into a lane or a park.
      ClassifierResult answer = co_await env.classify(std::move(request));
      auto normalised = normalise_classified(answer, s.signals.greenfield);
      if (auto* park = std::get_if<OneTapPark>(&normalised))
        co_return co_await ambiguity_park(
            &s, one_tap_candidates(),
            kOneTapParkLine,
            park->reason);
      // Looks at the raw answer for the log only. The lane that is used comes from the normalised
      // value, so this warning reports the replacement and does not perform it.
      const Lane* got = std::get_if<Lane>(&answer);
      if (s.signals.greenfield && got && *got != Lane::Pipeline && *got != Lane::Fast)
        QB_WARN(kTarget,
                "router: classifier returned an out-of-domain lane for a never-planned project — "
                "normalized to PIPELINE (GFD-03, T-177-04-Quick)",
                {"project_id", project_id}, {"refused_lane", lane_token(*got)});
      // The park alternative has returned above, so the variant can hold nothing but a lane here.
      lane = std::get<Lane>(normalised);
    }
  }
  if (s.args.lane_floor) {
    // Applied after the choice, so it covers forced, deterministic and classified lanes alike. A
    // message classified as FAST with the floor set goes on as QUICK, while PIPELINE stays
    // PIPELINE.
    const Lane floored = apply_lane_floor(*lane, true);
    QB_INFO(kTarget,
            "router: applied the ABOVE_FAST lane floor to a bounce-up re-entry (classification "
            "ran, then clamped)",
            {"project_id", project_id}, {"from", lane_token(*lane)}, {"to", lane_token(floored)});
    lane = floored;
  }
  s.lane = lane;
  co_return StepResult::Next;
}

// The announcement, the size tier and the dispatched-lane line.
rt::Task<Result<StepResult>> announce(const RouterEnv* env_in, RouteState* state_in) {
  (void)env_in;
  RouteState& s = *state_in;
  // No lane was chosen for a fold into a running card, and the fold step has already told the user
  // about it.
  if (!s.lane) co_return StepResult::Next;
  RouteAnnouncement a{s.args.project_id, *s.lane, s.args.message, std::nullopt,
                      s.signals.greenfield};
  // Both parts are needed: a reason without an origin, or an origin without a reason, is announced
  // as an ordinary send.
  if (s.bounce_reason && s.args.bounce_from) a.reroute = RerouteInfo{*s.bounce_reason, *s.args.bounce_from};
  (void)emit_route_announcement(a);
  s.prompt_bound = is_prompt_bound(s.message);
  // Worked out from the shortened message, so a marker at its head has no influence. A tier of 0
  // also sets no_downstream, which keeps the two fields consistent for the lane's work.
  s.size_tier = size_tier(*s.lane, s.prompt_bound);
  s.no_downstream = s.size_tier == 0;
  const LaneCatalogRow& row = lane_catalog_row(*s.lane);
  QB_INFO(kTarget, "router: dispatched lane", {"project_id", s.args.project_id},
          {"lane", lane_token(*s.lane)}, {"dispatches_work", row.dispatches_work},
          {"runs_role_pipeline", row.runs_role_pipeline}, {"creates_card", row.creates_card},
          {"single_doer_turn", row.single_doer_turn},
          {"writes_durable_memory", row.writes_durable_memory});
  co_return StepResult::Next;
}

// Ends the route as a success with a visible answer. The caller sees no error, yet the user learns
// that nothing was started or queued.
rt::Task<Result<StepResult>> not_available(const RouteState* state_in, Lane lane) {
  const RouteState& s = *state_in;
  QB_INFO(kTarget, "router: the lane's work is not available yet; nothing was started",
          {"project_id", s.args.project_id}, {"lane", lane_token(lane)});
  (void)emit_route_answer(s.args.project_id, lane, lane_not_available_text(lane));
  co_return StepResult::Done;
}

// The lane's work, or the plain answer that it is not available yet.
rt::Task<Result<StepResult>> lane_work(const RouterEnv* env_in, RouteState* state_in) {
  const RouterEnv& env = *env_in;
  RouteState& s = *state_in;
  // The handoff decides first because the lane is unset for such a fold, and the test below would
  // otherwise end the route silently. Without a handoff function the user is told so under the
  // pipeline lane.
  if (s.fold && s.live_run) {
    if (env.fold_handoff) co_return co_await env.fold_handoff(&env, &s);
    co_return co_await not_available(&s, Lane::Pipeline);
  }
  if (!s.lane) co_return StepResult::Done;
  auto work = env.lane_work.find(*s.lane);
  // A lane without an entry and one with an empty function are treated alike. Testing the function
  // as well avoids calling an empty one, which would throw.
  if (work == env.lane_work.end() || !work->second) co_return co_await not_available(&s, *s.lane);
  co_return co_await work->second(&env, &s);
}

}  // namespace

// A classifier that answers at once, without looking at the request, that it cannot classify. It
// lets the route run its normal path through normalise_classified when nothing better is
// configured.
Classifier not_capable_classifier() {
  return [](ClassifyRequest request) -> rt::Task<ClassifierResult> {
    (void)request;
    co_return ClassifierNotCapable{};
  };
}

Result<RouterEnv> router_env(std::shared_ptr<const ManagedState> app,
                             std::shared_ptr<agents::AgentState> agents) {
  if (!app) return fail(ErrorKind::Unavailable, "no pipeline state registered");
  ASSIGN_OR_RETURN(PipelineServices services, pipeline_services(*app));
  // Only the app state and the pipeline services are required here. The gate, queues and registry
  // may come back null and are checked by the steps that use them, for example the first step
  // refuses without a gate. The app pointer is moved last because the lookups above it still read
  // through it.
  RouterEnv env;
  env.gate = app->get<agents::EngineGate>();
  env.queues = app->get<UserInputQueues>();
  env.registry = app->get<db::PoolRegistry>();
  env.services = std::move(services);
  env.agents = std::move(agents);
  env.app = std::move(app);
  return env;
}

// The order is part of the behaviour. The gate comes first so that everything else runs under its
// ticket. Operator acts precede the argument checks, so a send refused for its arguments has still
// cleared the provider-limit latch. The markers come before the live-run gate because capture and
// fold must work during a run, and the lane is chosen only after that gate has let the message
// through.
std::vector<RouteStep> default_route_steps() {
  return {
      {"engine gate", RouteStepFn(entry_gate)},
      {"operator acts", RouteStepFn(operator_acts)},
      {"argument checks", RouteStepFn(argument_checks)},
      {"single-agent branch", RouteStepFn(single_agent_branch)},
      {"one running project", RouteStepFn(one_running_project_belt)},
      {"images and role order", RouteStepFn(images_and_role_order)},
      {"run now", RouteStepFn(run_now_marker)},
      {"capture", RouteStepFn(capture_marker)},
      {"fold", RouteStepFn(fold_marker)},
      {"live-run gate", RouteStepFn(live_run_gate)},
      {"lane choice", RouteStepFn(lane_choice)},
      {"announcement", RouteStepFn(announce)},
      {"lane work", RouteStepFn(lane_work)},
  };
}

rt::Task<Result<void>> route_user_message(RouterEnv env, SendByProjectArgs args,
                                          std::vector<RouteStep> steps) {
  // This state and the environment live in this coroutine's frame, and each step is awaited to its
  // end. That is why the steps can take plain pointers to both. The engine ticket stays in the
  // state until the route is over.
  RouteState state;
  state.args = std::move(args);
  for (const auto& step : steps) {
    auto result = co_await step.run(&env, &state);
    if (!result) co_return std::unexpected(std::move(result).error());
    // Done ends the loop early but reports the same success as running out of steps, so a caller
    // cannot tell a queued message from a started one by the result.
    if (*result == StepResult::Done) break;
  }
  co_return Result<void>{};
}

std::string lane_not_available_text(Lane lane) {
  return fmt::format(
      "This kind of request ({}) is not available yet, so nothing was started. Your message was "
      "not queued or sent to an agent.",
      lane_token(lane));
}

std::vector<RoleId> role_order_from_json(const std::string& project_id,
                                         const Result<std::optional<std::string>>& text) {
  // The default holds if the project has no stored order, which gives no fetch warning, and also
  // if the fetch failed, which is logged. Stored text replaces it and must then pass the checks
  // below.
  std::string json_text = "[\"coder\"]";
  if (!text) {
    QB_WARN(kTarget, std::string(kEntry) + "role_order_json fetch failed — falling back to Solo",
            {"project_id", project_id}, {"error", text.error().message()});
  } else if (*text) {
    json_text = **text;
  }
  auto parsed = json::parse(json_text);
  // One entry that is not a string rejects the whole list, so a partly readable order is not used
  // with roles missing. The tests run left to right, which keeps as_array away from a failed
  // parse.
  const bool list_of_texts =
      parsed && parsed->is_array() &&
      std::all_of(parsed->as_array().begin(), parsed->as_array().end(),
                  [](const json::Value& v) { return v.is_string(); });
  if (!list_of_texts) {
    QB_WARN(kTarget, std::string(kEntry) + "malformed role_order_json — falling back to [Coder]",
            {"project_id", project_id},
            {"error", parsed ? std::string("not a list of texts") : parsed.error().message()},
            {"role_order_json", json_text});
    return {RoleId::coder()};
  }
  // Handled apart from malformed text because an empty list parses fine but would leave no role to
  // run. The returned order therefore has at least one entry in every case.
  if (parsed->as_array().empty()) {
    QB_WARN(kTarget, std::string(kEntry) + "empty role_order_json — falling back to [Coder]",
            {"project_id", project_id});
    return {RoleId::coder()};
  }
  std::vector<RoleId> order;
  for (const auto& entry : parsed->as_array()) {
    std::string_view key = entry.as_string();
    // Keeps just the part before the first colon, so an entry "coder:2" is parsed as "coder".
    // Without a colon, find returns npos and substr takes the entire text.
    order.push_back(parse_role_id(key.substr(0, key.find(':'))));
  }
  return order;
}

std::string quoted_value(std::string_view value) { return debug_quoted(value); }

// Finds the card by id and returns a title fit for a one-line answer. It prefers "title" and falls
// back to "name" if that is missing or not a string. Unreadable board text, an unknown card or a
// blank title all give "Untitled task", so the caller always has something to show.
std::string fold_label(std::string_view board_text, std::string_view card_id) {
  std::string label;
  if (auto parsed = json::parse(board_text); parsed && parsed->is_array()) {
    for (const auto& phase : parsed->as_array()) {
      if (!label.empty() || !phase.is_object()) break;
      const auto* cards = phase.as_object().if_contains("cards");
      if (!cards || !cards->is_array()) break;
      for (const auto& card : cards->as_array()) {
        if (!card.is_object()) continue;
        const auto& obj = card.as_object();
        const auto* id = obj.if_contains("id");
        if (!id || !id->is_string() || id->as_string() != card_id) continue;
        const auto* title = obj.if_contains("title");
        if (!title || !title->is_string()) title = obj.if_contains("name");
        if (title && title->is_string()) label = std::string(title->as_string());
        break;
      }
    }
  }
  if (trim_white_space(label).empty()) return "Untitled task";
  if (label.size() <= 80) return label;
  // The limit is 80 bytes, and the cut must not fall inside a UTF-8 character. If a three-byte
  // character fills bytes 79 to 81, byte 80 is a continuation byte, so n steps back to 79 and the
  // whole character is dropped. The ellipsis adds three bytes after the cut.
  std::size_t n = 80;
  while (n > 0 && (static_cast<unsigned char>(label[n]) & 0xC0) == 0x80) --n;
  return label.substr(0, n) + "\xE2\x80\xA6";
}

// Finds the card a run is standing at. A board that still has ready cards gives no wedge.
// Otherwise the first "doing" card in any phase wins, and a "review" card is used only if none is
// in progress, even when the review card comes earlier on the board.
BoardWedge board_wedge_of(std::string board_text, const std::vector<RoleId>& role_order) {
  BoardWedge out;
  out.active_phase = course::board_active_phase(board_text);
  if (course::next_ready_cards(board_text).empty()) {
    auto parsed = json::parse(board_text);
    std::optional<WedgeCard> doing;
    std::optional<std::string> review;
    if (parsed && parsed->is_array()) {
      for (const auto& phase : parsed->as_array()) {
        if (!phase.is_object()) continue;
        const auto* cards = phase.as_object().if_contains("cards");
        if (!cards || !cards->is_array()) continue;
        for (const auto& card : cards->as_array()) {
          if (!card.is_object()) continue;
          const auto& obj = card.as_object();
          const auto* id = obj.if_contains("id");
          const auto* status = obj.if_contains("status");
          // Cards without a text id or status are passed over, so one damaged card does not hide
          // the others.
          if (!id || !id->is_string() || !status || !status->is_string()) continue;
          if (!doing && status->as_string() == "doing") {
            const auto* role = obj.if_contains("role");
            // A missing, non-text or empty role falls back to the coder, so the wedge names a role
            // that can be addressed.
            doing = WedgeCard{std::string(id->as_string()),
                              role && role->is_string() && !role->as_string().empty()
                                  ? parse_role_id(std::string_view(role->as_string()))
                                  : RoleId::coder()};
          }
          if (!review && status->as_string() == "review") review = std::string(id->as_string());
        }
      }
    }
    if (doing) {
      out.wedge = std::move(doing);
    } else if (review) {
      // A card in review belongs to the reviewer only if the crew has one. With an order of just
      // the coder, the coder gets it.
      const bool has_reviewer = std::find(role_order.begin(), role_order.end(),
                                          RoleId::reviewer()) != role_order.end();
      out.wedge = WedgeCard{*review, has_reviewer ? RoleId::reviewer() : RoleId::coder()};
    }
  }
  // Moved last because the parsing and both course lookups above read the text. It is passed on
  // even without a wedge.
  out.board_text = std::move(board_text);
  return out;
}

rt::Task<BoardWedge> read_board_wedge(std::shared_ptr<const db::PoolRegistry> registry,
                                      std::string project_id, std::vector<RoleId> role_order) {
  // A missing registry and an unreadable board both give an empty wedge. Callers treat that as no
  // card in flight: run-now parks nothing, and a fold queues its text instead.
  if (!registry) co_return BoardWedge{};
  auto board = co_await course::read_course_blob(registry, project_id);
  if (!board) co_return BoardWedge{};
  co_return board_wedge_of(std::move(*board), role_order);
}

// Any recorded turn means running. With no turns, a non-empty queue counts too, unless the mark
// equals its present length. With a mark of 2 and two entries the project is idle; a third entry
// makes the sizes differ, and it counts as running again.
bool mid_run_active(const agents::ActivePipeline& entry) {
  if (!entry.turns.empty()) return true;
  if (entry.queue.empty()) return false;
  return !(entry.queue_mark && *entry.queue_mark == entry.queue.size());
}

rt::Task<Result<void>> agent_send_message_by_project(
    cmd::State<agents::AgentState> agents, cmd::AppHandle app, std::string project_id,
    std::string message, std::optional<std::string> target_role,
    std::optional<std::vector<ImageAttachmentPayload>> images,
    std::optional<bool> suppress_continuation, std::optional<bool> stop_others,
    std::optional<std::string> forced_lane, std::optional<std::string> lane_floor,
    std::optional<bool> brief_confirmed, std::optional<bool> bounced,
    std::optional<std::string> bounce_reason, std::optional<std::string> bounce_from,
    std::optional<std::string> drain_item_id) {
  CO_ASSIGN_OR_RETURN(RouterEnv env, router_env(agents::delivery::shared_state(app), agents.shared()));
  // The values are matched to the fields by position, so their order here must follow the struct;
  // several neighbours share a type, and a swap would still compile. Flags that were not sent
  // become false and missing images an empty list, while the optional texts stay optional because
  // their absence has a meaning.
  SendByProjectArgs args{std::move(project_id),
                         std::move(message),
                         std::move(target_role),
                         std::move(images).value_or(std::vector<ImageAttachmentPayload>{}),
                         suppress_continuation.value_or(false),
                         stop_others.value_or(false),
                         std::move(forced_lane),
                         std::move(lane_floor),
                         brief_confirmed.value_or(false),
                         bounced.value_or(false),
                         std::move(bounce_reason),
                         std::move(bounce_from),
                         std::move(drain_item_id)};
  co_return co_await route_user_message(std::move(env), std::move(args), default_route_steps());
}

}  // namespace qb::pipeline
