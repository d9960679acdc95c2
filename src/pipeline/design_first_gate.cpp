/*
 * Decides whether a coder's turn on a UI-bearing phase may run now or must wait for a design. An
 * empty answer lets the turn go on; a text stops it. The gate first gathers the project kind, the
 * design folder's state, the phase's records and the settings, then picks one kind of hold, and
 * only then looks for the turn's card. Failed reads of these let the turn proceed under a recorded
 * reason, so a broken lookup does not block work. The last step starts a first design or parks the
 * turn.
 */
#include "pipeline/design_first_gate.h"

#include <boost/json.hpp>

#include <chrono>

#include "board/board_phases.h"
#include "board/course_card_roles.h"
#include "board/course_model.h"
#include "board/course_store.h"
#include "board/design_gate.h"
#include "board/design_holds.h"
#include "core/pipeline/handoff_rules.h"
#include "design/design_hold.h"
#include "design/design_presence.h"
#include "agents/session_settings.h"
#include "log/log.h"
#include "pipeline/design_blocks.h"
#include "util/rt/runtime.h"
#include "util/text.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::pipeline {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::agents::mod";

using TextRead = Result<std::optional<std::string>>;
// Runs a query that takes the project id as ?1 and returns its first column. A missing row and a
// NULL both give an empty optional, apart from an error. The registry is dereferenced, so the
// caller must have checked it.
rt::Task<TextRead> read_project_text(std::shared_ptr<const db::PoolRegistry> registry,
                                     std::string sql, std::string project_id) {
  auto op = [sql = std::move(sql), project_id](db::PoolHandle pool) {
    return pool.run([sql, project_id](db::Connection& c) -> TextRead {
      ASSIGN_OR_RETURN(db::Statement s, c.prepare(sql));
      TRY(s.bind(1, project_id));
      ASSIGN_OR_RETURN(bool row, s.step());
      if (!row || s.column_is_null(0)) return std::optional<std::string>();
      return std::optional<std::string>(s.column_text(0));
    });
  };
  co_return co_await db::with_app_db_pool(*registry, std::move(op));
}

// The first open phase, which the design decision and the first-design
// record belong to.
struct ActivePhase {
  std::optional<std::string> decision;  // the recorded choice for its current key
  // Set when the phase's designFirst entry holds a run reference with a non-zero attempt; it
  // prevents a second automatic start for the same phase.
  bool first_design_attempted = false;
};
// An unreadable board or one without an open phase gives the defaults: no decision and no attempt.
ActivePhase read_active_phase(std::string_view board) {
  ActivePhase out;
  auto phases = course::parse_course_cards(board);
  if (!phases) return out;
  auto open = agents::first_open_phase_index(*phases);
  if (!open) return out;
  const course::CoursePhase& phase = (*phases)[*open];
  if (auto decision = course::read_design_decision(phase)) out.decision = decision->choice;
  if (auto it = phase.other.find("designFirst"); it != phase.other.end())
    if (auto ref = course::parse_run_ref(&it->second)) out.first_design_attempted = ref->attempt != 0;
  return out;
}

// The false says that nothing was written to the board. The skip path calls the recorder directly
// because its flag can be true.
void proceed(std::string_view project_id, std::string_view reason) {
  course::design_gate_proceed_record(project_id, reason, false);
}

// Records "skipped-autonomous" / "skipped-never-ask" on the phase under the
// board lock; true when the board now carries it.
rt::Task<bool> record_skip(std::shared_ptr<const db::PoolRegistry> registry,
                           std::string project_id, std::string phase_key, std::string choice) {
  // Held until the coroutine returns, so reading, changing and writing form one step. Without it,
  // another writer taking the same lock could save in between and have its change overwritten.
  auto board_lock = co_await course::course_write_lock().lock();
  // Read again under the lock, since the board text the gate was given may be older than the
  // stored one.
  auto blob = co_await course::read_course_blob(registry, project_id);
  if (!blob) {
    QB_WARN(kTarget, "design gate: could not record the skip", {"project_id", project_id},
            {"error", blob.error().message()});
    co_return false;
  }
  auto step = course::record_auto_decision(*blob, phase_key, choice, course::utc_now_string());
  if (!step) {
    QB_WARN(kTarget, "design gate: could not record the skip", {"project_id", project_id},
            {"error", step.error().message()});
    co_return false;
  }
  // With a false flag nothing is written, and no warning is logged.
  if (!step->second) co_return false;
  auto written = co_await course::write_course_blob(registry, project_id, std::move(step->first),
                                                    "design skip record");
  if (!written) {
    QB_WARN(kTarget, "design gate: could not record the skip", {"project_id", project_id},
            {"error", written.error().message()});
    co_return false;
  }
  co_return true;
}

}  // namespace

// The inputs are taken by value and live in the coroutine frame, so the reference to the project
// id below stays valid across each suspension.
rt::Task<std::optional<std::string>> design_first_gate(DesignGateInputs in) {
  const std::string& project_id = in.project_id;
  std::shared_ptr<const db::PoolRegistry> registry =
      in.app ? in.app->get<db::PoolRegistry>() : nullptr;
  // These exits record no reason, because the gate does not concern such a turn at all.
  if (in.role != RoleId::coder() || !in.board || !active_phase_ui_bearing(*in.board))
    co_return std::nullopt;
  if (!registry || !db::app_pool(*registry)) {
    proceed(project_id, "no-db");
    co_return std::nullopt;
  }
  auto kind = co_await read_project_text(registry, "SELECT project_kind FROM projects WHERE id = ?1",
                                         project_id);
  if (!kind) {
    proceed(project_id, "project-kind");
    co_return std::nullopt;
  }
  // A project without a stored kind does not match and goes on through the gate.
  if (*kind == "unreal") co_return std::nullopt;

  // The design folder's state, read on a blocking thread, and the phase's decision.
  auto probe = [root = in.root] {
    return design::design_presence(root, std::chrono::system_clock::now());
  };
  auto presence = co_await rt::run_blocking(std::move(probe));
  if (!presence) {
    proceed(project_id, "design-state");
    co_return std::nullopt;
  }
  const ActivePhase phase = read_active_phase(*in.board);

  auto never_ask_text = co_await read_project_text(
      registry, "SELECT design_decision_never_ask FROM projects WHERE id = ?1", project_id);
  if (!never_ask_text) {
    proceed(project_id, "never-ask");
    co_return std::nullopt;
  }
  // Only the exact text 1 counts; a missing or NULL setting reads as 0.
  const bool never_ask = never_ask_text->value_or("0") == "1";

  // Worked out only for an absent design, the one state that uses it. The seat is looked up only
  // after the rule proves enabled.
  bool design_first_applies = false;
  if (*presence == design::DesignPresence::Absent) {
    auto rules_text = co_await agents::fetch_handoff_rules_json(in.app, project_id);
    const auto rules = parse_handoff_rules(rules_text ? *rules_text : std::string());
    auto rule = handoff_rule_lookup(rules, HandoffRuleId::DesignAuthorHop);
    design_first_applies =
        rule && rule->enabled && co_await course::design_author_seat(registry, project_id);
  }
  // Trimmed and lowered, so " Autonomous " still matches below.
  std::string permission = ascii_lower(trim_white_space(in.permission_level));

  // What the turn meets; holds and the start need the turn's card.
  enum class Hold { None, FirstDesign, Decision, Start };
  // None is only the starting value: each branch below either sets another hold or returns.
  Hold hold = Hold::None;
  std::optional<std::string> run_id;
  // Tested before the folder's state, so a registered first-design run holds the turn even if the
  // folder already looks complete.
  if (auto in_flight = course::registry_text_pair(project_id)) {
    // Without a run id there is nothing to tie the hold to, so the turn proceeds.
    if (in_flight->second.empty()) {
      proceed(project_id, "no-in-flight-run");
      co_return std::nullopt;
    }
    hold = Hold::FirstDesign;
    run_id = in_flight->second;
  } else if (*presence == design::DesignPresence::Complete) {
    // Only the choice build passes here; any other recorded choice still meets the skip rules or
    // the decision hold.
    if (phase.decision == "build") co_return std::nullopt;
    std::optional<std::string> skip;
    // Autonomous is tested first, so when both apply the recorded choice is skipped-autonomous.
    if (permission == "autonomous")
      skip = "skipped-autonomous";
    else if (never_ask)
      skip = "skipped-never-ask";
    if (skip) {
      // The turn goes on even if the skip could not be saved or the phase has no key; the flag
      // merely reports whether the board carries it.
      bool recorded = false;
      if (auto key = course::active_phase_key(*in.board))
        recorded = co_await record_skip(registry, project_id, *key, *skip);
      course::design_gate_proceed_record(project_id, *skip, recorded);
      co_return std::nullopt;
    }
    hold = Hold::Decision;
  } else if (*presence == design::DesignPresence::Absent) {
    if (!design_first_applies) {
      proceed(project_id, "no-design-first");
      co_return std::nullopt;
    }
    if (phase.first_design_attempted) {
      proceed(project_id, "design-first-already-attempted");
      co_return std::nullopt;
    }
    hold = Hold::Start;
  } else {
    proceed(project_id, "design-incomplete");
    co_return std::nullopt;
  }

  // The turn's card on the board: by its bound id, else by its role.
  std::optional<std::string> card = in.bound_card_id;
  // A bound id that is not on the board clears the card and does not fall back to the role. Only a
  // missing or blank id uses the role lookup.
  if (card && !trim_white_space(*card).empty()) {
    auto phases = course::parse_course_cards(*in.board);
    if (!phases || !course::find_card(*phases, *card)) card.reset();
  } else {
    card = course::course_card_lookup(*in.board, in.role_name);
  }
  if (!card) {
    proceed(project_id, "no-active-card");
    co_return std::nullopt;
  }
  // A decision is recorded against the phase's key, so a phase without one cannot be held for a
  // decision.
  if (hold == Hold::Decision && !course::active_phase_key(*in.board)) {
    proceed(project_id, "no-phase-key");
    co_return std::nullopt;
  }
  // The start function is optional. Once it reports a started run, the turn gets the same text as
  // one that meets a run in flight; otherwise the function's own text becomes the reason for
  // proceeding.
  if (hold == Hold::Start) {
    if (!in.start_first_design) {
      proceed(project_id, "design-first-unavailable");
      co_return std::nullopt;
    }
    FirstDesignStart start =
        co_await in.start_first_design(project_id, in.root, in.bound_card_id, in.role_name);
    if (start.started) co_return std::string(design::kDesignFirstGateText);
    proceed(project_id, start.text);
    co_return std::nullopt;
  }
  // Only the first-design and decision holds get this far, which is why each choice has two sides.
  // The run id is set only for a first design. The card found above only proves that one exists;
  // the request carries the bound id and the role.
  design::DesignHoldRequest request{
      .project_id = project_id,
      .card_id = in.bound_card_id,
      .role = in.role_name,
      .source = std::string(hold == Hold::FirstDesign ? course::kDesignFirstSource
                                                      : course::kDesignDecisionSource),
      .reason = std::string(hold == Hold::FirstDesign ? course::kDesignFirstWaitingText
                                                      : course::kDesignDecisionWaitingText),
      .run_id = run_id,
      .refusal = std::string(hold == Hold::FirstDesign ? design::kDesignFirstGateText
                                                       : design::kDesignDecisionGateText),
  };
  co_return co_await design::park_design_hold(registry, std::move(request));
}

}  // namespace qb::pipeline
