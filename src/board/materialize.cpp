/*
 * Replaces a project's course board with a new plan, then tells the rest of the program about it.
 * The plan is checked, compared with the current board so that a degraded plan cannot overwrite a
 * populated one, and stored. Failures up to the store end the call, while the later steps, such as
 * the plan.md mirror and the ledger row, are best effort and at most logged. The read, the
 * comparison and the store must run under one hold of the course write lock. The two text
 * functions at the end need no lock or database: one stamps a milestone on the phases, the other
 * renders the Markdown mirror.
 */
#include "board/materialize.h"

#include <fmt/format.h>

#include <array>
#include <shared_mutex>

#include "board/board_phases.h"
#include "board/course_model.h"
#include "board/ledger/planning_ledger.h"
#include "board/ledger_queues.h"
#include "core/project_files/planning_folder.h"
#include "core/project_files/project_state_dir.h"
#include "core/project_files/root_owner.h"
#include "core/role_id/role_order.h"
#include "log/log.h"
#include "util/json/parse.h"
#include "util/json/write.h"
#include "util/text.h"

namespace qb::course {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::course::materialize";
constexpr std::string_view kParsePrefix = "course_materialize_plan: phases_json parse failed: ";

// Matched as plain substrings of the lowercased plan, so entries must be lowercase and longer
// words count too: "author" contains "auth". A false match only keeps the verify legs on.
constexpr std::array<std::string_view, 15> kRiskWords = {
    "money",  "payment",    "billing",    "invoice",   "refund",
    "auth",   "permission", "credential", "password",  "token",
    "secret", "migration",  "schema",     "invariant", "data integrity"};

// The result is a view into the argument. For "  m1 " the first kept index is 2 and the last is 3,
// which gives length 2 and "m1"; a blank text gives an empty view.
std::string_view trim(std::string_view s) {
  const auto* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A missing key and a value that is not a text both give none, but an empty text is returned as it
// is. The view is valid only as long as the object.
std::optional<std::string_view> text_of(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string().data(), v->get_string().size());
}

// The plan as the writers read it, with a text id on every card.
Result<Board> checked_plan(std::string_view plan_text) {
  // Tested before parsing, so an oversized text costs no parse.
  if (plan_text.size() > kMaxPlanBytes)
    return fail(ErrorKind::InvalidInput,
                "The plan is larger than 4 MiB, so it was not applied. Nothing was changed.");
  auto board = parse_course_cards(plan_text);
  if (!board) return std::unexpected(prefixed(kParsePrefix, board.error()));
  std::size_t cards = 0;
  for (std::size_t p = 0; p < board->size(); ++p) {
    for (std::size_t c = 0; c < (*board)[p].cards.size(); ++c) {
      // The change events sent after the store dereference each card's id without a test, so a
      // card without one must stop here. Positions in the message count from 1: p = 0 and c = 2
      // reads "card 3 of phase 1".
      if (!(*board)[p].cards[c].id())
        return fail(ErrorKind::InvalidInput, fmt::format("{}card {} of phase {} has no text `id`",
                                                         kParsePrefix, c + 1, p + 1));
      ++cards;
    }
  }
  // The limit applies to the sum over all phases. A plan with no cards passes this check; whether
  // it is acceptable depends on the current board and is decided later.
  if (cards > kMaxPlanCards)
    return fail(
        ErrorKind::InvalidInput,
        "The plan holds more than 5,000 cards, so it was not applied. Nothing was changed.");
  return board;
}

struct Current {
  std::size_t phases = 0;
  std::size_t cards = 0;
};

// Counts from the raw JSON, so entries of an odd shape still count as content: [{"cards":[1,2]},7]
// gives 2 phases and 2 cards. Text that is not a JSON array gives zeros, which leaves the board
// open to replacement.
Current count_current(std::string_view board_text) {
  Current c;
  auto value = json::parse(board_text);
  if (!value || !value->is_array()) return c;
  c.phases = value->get_array().size();
  for (const auto& p : value->get_array()) {
    const auto* obj = p.if_object();
    const auto* cards = obj ? obj->if_contains("cards") : nullptr;
    if (cards && cards->is_array()) c.cards += cards->get_array().size();
  }
  return c;
}

// Flattens the plan in phase order, then card order. The marking of untyped dependencies finds its
// cards by position in this list, so the order must not change.
std::vector<agents::PlannedCard> planned_cards(const Board& plan) {
  std::vector<agents::PlannedCard> out;
  for (const auto& phase : plan)
    for (const auto& card : phase.cards) {
      agents::PlannedCard p;
      if (auto id = card.id()) p.id = std::string(*id);
      p.role = agents::normalize_planned_role(card.role);
      if (card.depends_on)
        for (const auto& d : *card.depends_on) p.depends_on.emplace_back(d);
      out.push_back(std::move(p));
    }
  return out;
}

// Dependencies that are not texts are dropped by the model; the gate needs
// to see them as unresolvable, so they are read from the plan text itself.
void mark_untyped_dependencies(std::string_view plan_text,
                               std::vector<agents::PlannedCard>& cards) {
  auto value = json::parse(plan_text);
  if (!value || !value->is_array()) return;
  // Position in the flat list. It advances for each raw card, even one that is not an object, and
  // stays put for phases without a card array; this matches the list only while the model keeps
  // one card per raw entry.
  std::size_t i = 0;
  for (const auto& p : value->get_array()) {
    const auto* cards_v = p.is_object() ? p.get_object().if_contains("cards") : nullptr;
    if (!cards_v || !cards_v->is_array()) continue;
    for (const auto& c : cards_v->get_array()) {
      if (i >= cards.size()) return;
      const auto* deps = c.is_object() ? c.get_object().if_contains("dependsOn") : nullptr;
      // Each non-text dependency adds an empty entry: ["a", 7] leaves "a" from the model plus one
      // none.
      if (deps && deps->is_array())
        for (const auto& d : deps->get_array())
          if (!d.is_string()) cards[i].depends_on.emplace_back(std::nullopt);
      ++i;
    }
  }
}

// Counts the roles in the project's role order apart from the lead. A result of 0 also stands for
// an unreadable order, and then the staffing part of the refusal test below cannot apply.
rt::Task<std::size_t> staffed_role_count(db::PoolHandle pool, std::string project_id) {
  auto work = [project_id](db::Connection& c) {
    return agents::select_role_order_json(c, project_id);
  };
  auto text = co_await pool.run(std::move(work));
  // No row, NULL or a failed read: the role order cannot be read.
  if (!text || !*text) co_return 0;
  auto roles = agents::role_set_from_order_json(**text);
  roles.erase(RoleId::lead());
  co_return roles.size();
}

// Builds the payload of the criteria_declared row and sets any to whether at least one title was
// found. phase_count covers all phases, but card_count covers titled cards only: 2 phases with 5
// cards, 4 of them titled, give 2 and 4.
std::string criteria_payload(const Board& plan, bool& any) {
  std::vector<std::string_view> phases, criteria;
  for (const auto& phase : plan) {
    if (auto t = phase.title()) phases.push_back(*t);
    for (const auto& card : phase.cards)
      if (auto t = card.title()) criteria.push_back(*t);
  }
  any = !phases.empty() || !criteria.empty();
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("phase_count");
  w.number(static_cast<std::uint64_t>(plan.size()));
  w.key("card_count");
  w.number(static_cast<std::uint64_t>(criteria.size()));
  w.key("phases");
  w.begin_array();
  for (auto t : phases) w.string(t);
  w.end_array();
  w.key("criteria");
  w.begin_array();
  for (auto t : criteria) w.string(t);
  w.end_array();
  w.end_object();
  return out;
}

// The closure owns both texts, so the database work does not depend on the caller's strings.
rt::Task<Result<void>> store_plan(db::PoolHandle pool, std::string project_id, std::string text) {
  auto work = [project_id = std::move(project_id), text = std::move(text)](db::Connection& c) {
    return update_course_blob(c, text, project_id);
  };
  co_return co_await pool.run(std::move(work));
}

// Expects the course write lock to be held already. Nothing is stored until both the plan check
// and the refusal test have passed.
rt::Task<Result<MaterializeOutcome>> materialize_locked(
    Registry registry, std::shared_ptr<agents::DispatcherMap> dispatcher, std::string project_id,
    std::string plan_text) {
  CO_ASSIGN_OR_RETURN(Board plan, checked_plan(plan_text));

  // Only an unreadable board text counts as empty; a failed read stops here.
  CO_ASSIGN_OR_RETURN(std::string current_text, co_await read_course_blob(registry, project_id));
  const Current current = count_current(current_text);

  auto pool = db::app_pool(*registry);
  if (!pool) co_return std::unexpected(db::app_pool_error(pool.error()));

  auto cards = planned_cards(plan);
  // Must follow the flattening directly, and come before the research gate reads the dependencies.
  mark_untyped_dependencies(plan_text, cards);
  const std::size_t total = cards.size();
  std::size_t coder_cards = 0;
  for (const auto& c : cards) coder_cards += c.role == "coder" ? 1 : 0;

  // A board with no cards and at most one phase has nothing to protect, so the plan goes through
  // without the staffing query.
  if (current.cards >= 1 || current.phases >= 2) {
    const std::size_t staffed = co_await staffed_role_count(*pool, project_id);
    // Three grounds for refusal: no cards, a plan of two or more cards all for the coder although
    // at least three roles besides the lead are staffed, or a plan caught by the research gate.
    // With 4 coder cards and 3 such roles the plan is refused; with 2 roles, or a single coder
    // card, this second ground does not hold.
    const bool refuse = total == 0 || (total >= 2 && staffed >= 3 && coder_cards == total) ||
                        agents::research_gated_plan(cards);
    if (refuse) {
      QB_WARN(kTarget,
              "materialize: REFUSED — incoming plan is empty/degraded and would clobber a "
              "populated board (no-clobber guard); preserving the existing board",
              {"project_id", project_id}, {"current_cards", current.cards},
              {"current_phases", current.phases}, {"staffed_role_count", staffed});
      co_return MaterializeOutcome::Refused;
    }
  }

  // The whole JSON text is searched, so descriptions and key names count as well as titles.
  const std::string lower = ascii_lower(plan_text);
  bool risky = false;
  for (auto w : kRiskWords) risky = risky || lower.find(w) != std::string::npos;
  // Only a plan of exactly one card, for the coder and with no risk word, skips the verify legs.
  const bool skip_verify = coder_cards == 1 && total == 1 && !risky;
  if (dispatcher) {
    // Written for both outcomes, so a larger plan clears a flag that an earlier small plan had
    // set.
    dispatcher->with_entry(project_id,
                           [&](agents::ActivePipeline& e) { e.verify_legs_skipped = skip_verify; });
    QB_DEBUG(kTarget, "materialize: verify-leg right-sizing flag set", {"project_id", project_id},
             {"coder_cards", coder_cards}, {"total_cards", total},
             {"verify_legs_skipped", skip_verify});
  } else {
    QB_WARN(kTarget,
            "materialize: AgentState unresolved; leaving the verify-leg flag at its false default "
            "(both verify legs stay ON)",
            {"project_id", project_id}, {"coder_cards", coder_cards}, {"total_cards", total});
  }

  // Captures copies, because the project id and the plan text are both needed again after the
  // store.
  auto store = [project_id, plan_text](db::PoolHandle p) {
    return store_plan(std::move(p), project_id, plan_text);
  };
  auto stored = co_await db::with_app_db_pool(*registry, std::move(store));
  // The turning point: up to here an error is returned and no card event has gone out. From here
  // on the board is stored, and the call ends in Applied.
  if (!stored) co_return std::unexpected(std::move(stored).error());

  // Every planned card starts up next, whatever status the plan wrote for it.
  for (const auto& phase : plan)
    for (const auto& card : phase.cards)
      emit_course_card_changed(
          {project_id, std::string(*card.id()), std::string(course::kStatusUpNext)});

  // run_sync waits for the database, so the lookup goes to a blocking thread instead of holding up
  // the async one.
  auto root_job = [pool = *pool, project_id] {
    return pool.run_sync(
        [&](db::Connection& c) { return worktree::root_owner_for_view(c, project_id); });
  };
  auto root = co_await rt::run_blocking(std::move(root_job));
  if (!root) {
    QB_WARN(kTarget, ".quillbark/plan.md: project root unresolved; skipping write (non-fatal)",
            {"project_id", project_id}, {"error", root.error().message()});
  } else {
    // The mirror is rendered before the job is handed over, and the job owns both root and text.
    auto write_job = [root = *root, text = render_plan_mirror(plan_text)] {
      projects::write_planning_artifact(root, "plan.md", text);
    };
    (void)co_await rt::run_blocking(std::move(write_job));
  }

  bool any_title = false;
  std::string payload = criteria_payload(plan, any_title);
  // A plan without any title would declare nothing, so it leaves no ledger row.
  if (any_title) {
    auto row = co_await ledger::planning_ledger_append(*pool, project_id, "criteria_declared",
                                                       "Lead", std::move(payload));
    if (!row)
      QB_WARN(kTarget, "criteria_declared ledger write failed (best-effort, D4)",
              {"project_id", project_id}, {"error", row.error().message()});
  }

  // Queued after the store, so the drain cannot pick up this job before the new board is in place.
  // The phase title is empty because the job concerns the whole plan.
  graduate_enqueue({project_id, "", GraduateTrigger::PlanMaterialized});
  co_return MaterializeOutcome::Applied;
}

}  // namespace

rt::Task<Result<MaterializeOutcome>> course_materialize_plan(
    Registry registry, std::shared_ptr<agents::DispatcherMap> dispatcher, std::string project_id,
    std::string plan_text, LockMode lock) {
  // Starts out holding nothing and is declared in the outer scope, so a lock taken below lasts
  // until the work has finished. In any other mode nothing is locked here, and the caller must
  // hold the lock.
  rt::AsyncMutex::Guard guard;
  if (lock == LockMode::Take) guard = co_await course_write_lock().lock();
  auto result = co_await materialize_locked(std::move(registry), std::move(dispatcher),
                                            std::move(project_id), std::move(plan_text));
  co_return result;
}

// A blank id, or text that is not a JSON array, returns the input byte for byte. Otherwise the
// plan is written anew with sorted keys, so its layout and key order can differ even where the
// values are the same.
std::string stamp_plan_milestone(std::string_view plan_text, std::string_view milestone_id,
                                 std::string_view milestone_name) {
  const auto id = trim(milestone_id);
  if (id.empty()) return std::string(plan_text);
  auto value = json::parse(plan_text);
  if (!value || !value->is_array()) return std::string(plan_text);
  for (auto& e : value->get_array()) {
    if (!e.is_object()) continue;
    // Replaces a milestone the phase already had. A blank name is stored as an empty text; phases
    // that are not objects are kept unstamped.
    e.get_object()["milestoneId"] = id;
    e.get_object()["milestoneName"] = trim(milestone_name);
  }
  return json::to_text(*value, json::KeyOrder::Sorted);
}

// Reads the raw JSON rather than the board model, so odd entries still show up with fallback text
// instead of making the rendering fail.
std::string render_plan_mirror(std::string_view plan_text) {
  std::string out = "# Plan\n\nMaterialized course board. Generated by Quillbark.\n";
  auto value = json::parse(plan_text);
  if (!value || !value->is_array()) return out + "\n(No readable plan content yet.)\n";
  const auto& phases = value->get_array();
  if (phases.empty()) return out + "\n(No phases yet.)\n";
  // Stands in for entries that are not objects. It is static so that the references below bind to
  // a lasting object; such a phase at index 1 shows as "Phase 2" with no tasks.
  static const boost::json::object kEmpty;
  for (std::size_t i = 0; i < phases.size(); ++i) {
    const auto& phase = phases[i].is_object() ? phases[i].get_object() : kEmpty;
    auto name = text_of(phase, "name");
    out += "\n## ";
    out += name ? std::string(*name) : fmt::format("Phase {}", i + 1);
    out += "\n";
    if (auto desc = text_of(phase, "desc")) out += fmt::format("\n{}\n", *desc);
    const auto* cards = phase.if_contains("cards");
    if (!cards || !cards->is_array() || cards->get_array().empty()) {
      out += "\n(No tasks in this phase.)\n";
      continue;
    }
    out += "\n";
    for (const auto& c : cards->get_array()) {
      const auto& card = c.is_object() ? c.get_object() : kEmpty;
      // The label falls back from title to id to a fixed text. A card titled Login with status
      // doing, role coder and dependencies a and b renders as "- Login [doing] (role: coder)",
      // followed by an indented "- depends on: a, b".
      auto title = text_of(card, "title");
      if (!title) title = text_of(card, "id");
      out += "- ";
      out += title ? *title : std::string_view("Untitled task");
      if (auto status = text_of(card, "status")) out += fmt::format(" [{}]", *status);
      if (auto role = text_of(card, "role")) out += fmt::format(" (role: {})", *role);
      out += "\n";
      if (const auto* deps = card.if_contains("dependsOn"); deps && deps->is_array()) {
        // Collected first, so that a list without any text entry prints no dependency line.
        std::vector<std::string_view> texts;
        for (const auto& d : deps->get_array())
          if (d.is_string()) texts.emplace_back(d.get_string().data(), d.get_string().size());
        if (!texts.empty()) {
          out += "  - depends on: ";
          for (std::size_t k = 0; k < texts.size(); ++k) {
            if (k) out += ", ";
            out += texts[k];
          }
          out += "\n";
        }
      }
      if (auto desc = text_of(card, "desc")) out += fmt::format("  - goal: {}\n", *desc);
    }
  }
  return out;
}

}  // namespace qb::course
