/*
 * Brings onto the board the phases and tasks that the plan mirror lists and the board lacks, then
 * reports how that went. reconcile_plan_mirror reads the role order, the board and the mirror,
 * takes their delta and merges it into the board text; write_locked compares that text with a
 * fresh read, writes, and reads back before claiming success. New cards get a role fitted to the
 * seated ones, and new verification cards may get a dependency on the card they check. Two locks
 * are taken in a fixed order: the project's own mutex, then course_write_lock. Failures end as an
 * outcome kind, which plan_mirror_divergence_notice can turn into an event and a trace.
 */
#include "board/plan_mirror_reconcile.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <map>

#include "board/card_title_text.h"
#include "board/course_store.h"
#include "board/materialize.h"
#include "board/plan_card_line.h"
#include "core/decision_trace/decision_trace.h"
#include "core/events/emit.h"
#include "core/role_id/role_order.h"
#include "core/role_id/seat_key.h"
#include "log/log.h"
#include "util/json/parse.h"
#include "util/json/write.h"
#include "util/rt/keyed_locks.h"
#include "util/text.h"
#include "util/uuid.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::course {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::plan_mirror";
// Roles a plan task may carry as written; resolve_card_role turns other names into "coder".
constexpr std::array<std::string_view, 5> kPlanRoles = {"coder", "reviewer", "researcher",
                                                        "designer", "tester"};
// Statuses a mirror task may bring to a new card; card_status turns other values into "up-next".
constexpr std::array<std::string_view, 6> kStatuses = {"up-next", "doing", "awaiting",
                                                       "review",  "done",  "blocked"};
// Words that say a card is about running tests but not what is tested. The declared size has to
// follow the list: a larger number compiles and leaves empty entries at the end.
constexpr std::array<std::string_view, 17> kStopWords = {
    "run", "runs", "running", "rerun", "test", "tests", "suite",  "the",    "a",
    "an",  "and",  "for",     "of",    "on",   "in",    "report", "results"};

// The lock table is a function-local static, so passes for the same project in this process meet
// on the same mutex. The caller has to keep the returned pointer for as long as it holds the lock.
std::shared_ptr<rt::AsyncMutex> reconcile_mutex(const std::string& project_id) {
  static rt::KeyedLocks<std::string> locks;
  return locks.get(project_id);
}

// The view points into the object's own storage, so it must not be used after that value is
// changed or destroyed. A missing key and a non-string value both give an empty view; callers that
// must tell these from an empty string test the key first.
std::string_view text_or_empty(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (!v || !v->is_string()) return {};
  return {v->get_string().data(), v->get_string().size()};
}

bool tester_like(std::string_view role) {
  // Among the built-in roles only the tester verifies; custom roles never do.
  return agents::role_id_from_seat_key(role).kind() == RoleId::Kind::Tester;
}

// What a verification title is about: its match words minus the stop words. The words run, the,
// login, tests leave just login, while run, the, tests leave nothing, which verify_card_backstop
// treats as "no subject".
std::vector<std::string> subject_words(std::string_view title) {
  std::vector<std::string> words = plan_text::match_words(title);
  std::erase_if(words, [](const std::string& w) {
    return std::ranges::find(kStopWords, w) != kStopWords.end();
  });
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::ranges::sort(words);
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

void verify_backstop_warning(std::string_view card, std::string_view reason) {
  plan_text::warn_verify_dep_unattributed(card, reason);
}

// Matching ignores ASCII case but does not trim: "Doing" gives "doing", while an absent status or
// "paused" gives "up-next".
std::string card_status(const std::optional<std::string>& status) {
  if (status) {
    const std::string lower = ascii_lower(*status);
    if (std::ranges::find(kStatuses, lower) != kStatuses.end()) return lower;
  }
  return "up-next";
}

// Builds a board card from a mirror task under a fresh id. The id also goes into `added`, by which
// merge_mirror_delta later tells its own cards from those that were on the board before.
boost::json::object mirror_card(const MirrorTask& task,
                                const std::optional<std::set<RoleId>>& seated,
                                std::vector<std::string>& added) {
  boost::json::object card;
  std::string id = new_uuid_v4();
  card["id"] = id;
  card["title"] = task.title;
  card["status"] = card_status(task.status);
  card["role"] = remap_unseated_role(task.role, seated);
  card["origin"] = "lead-plan";
  added.push_back(std::move(id));
  return card;
}

// The board carries every item of the delta, matched by trimmed lower-cased
// names; the first item it lacks otherwise.
std::optional<std::string> first_missing(std::string_view board_text, const MirrorDelta& delta) {
  // Names something from the delta when the board can't be read at all, so the result is still an
  // engaged optional and the write counts as unconfirmed.
  auto first_item = [&]() -> std::string {
    if (!delta.missing_phases.empty()) return delta.missing_phases.front().title;
    return delta.missing_cards.empty() ? std::string() : delta.missing_cards.front().second.title;
  };
  // This test also guards the next steps: it ensures that the text parses to an array, so the
  // parse result is used without a further check.
  if (!board_text_is_readable(board_text)) return first_item();
  auto board = json::parse(board_text);
  // Names are pooled over the whole board, so a task is found by its title in whichever phase it
  // sits.
  std::set<std::string> names, cards;
  for (const auto& p : board->get_array()) {
    if (!p.is_object()) continue;
    const auto& phase = p.get_object();
    if (const auto* n = phase.if_contains("name"); n && n->is_string())
      names.insert(mirror_norm(text_or_empty(phase, "name")));
    const auto* list = phase.if_contains("cards");
    if (!list || !list->is_array()) continue;
    for (const auto& c : list->get_array()) {
      if (!c.is_object()) continue;
      const auto& card = c.get_object();
      const auto* t = card.if_contains("title");
      // A card without a string title is known by its id instead, if that is a string.
      if (t && t->is_string())
        cards.insert(mirror_norm(text_or_empty(card, "title")));
      else if (const auto* id = card.if_contains("id"); id && id->is_string())
        cards.insert(mirror_norm(text_or_empty(card, "id")));
    }
  }
  // A missing phase needs its own name on the board as well as the titles of its tasks. For
  // missing_cards the phase already existed, so just the task title is looked up.
  for (const auto& p : delta.missing_phases) {
    if (!names.contains(mirror_norm(p.title))) return p.title;
    for (const auto& t : p.tasks)
      if (!cards.contains(mirror_norm(t.title))) return t.title;
  }
  for (const auto& [phase, t] : delta.missing_cards)
    if (!cards.contains(mirror_norm(t.title))) return t.title;
  return std::nullopt;
}

// The phase and card counts are filled in just for Refused and Reconciled, where there was work to
// add; other kinds keep the defaults. The board-only count is set whenever a delta is given. A
// null delta means that no comparison took place.
PlanMirrorOutcome outcome(PlanMirrorOutcomeKind kind, const MirrorDelta* delta, std::string text) {
  PlanMirrorOutcome o;
  o.kind = kind;
  o.phases_json = std::move(text);
  if (delta) {
    o.board_only = delta->board_only_phases.size();
    if (kind == PlanMirrorOutcomeKind::Refused || kind == PlanMirrorOutcomeKind::Reconciled) {
      o.phases = delta->missing_phases.size();
      o.cards = delta->missing_task_count();
    }
  }
  return o;
}

// What stays fixed during one pass. write_locked is a coroutine and takes it by value, so its
// frame owns a copy across suspensions.
struct Pass {
  ReconcileContext context;
  std::string project_id;
  std::optional<std::set<RoleId>> seated;

  // Without a hook these points do nothing. With one, the caller gets control at a named moment,
  // such as between the two board reads.
  void at(ReconcilePoint point) const {
    if (context.hook) context.hook(point);
  }
};

// Steps 6 to 10: under course_write_lock.
rt::Task<PlanMirrorOutcome> write_locked(Pass pass, std::string mirror, std::string first_text,
                                         MirrorDelta delta, std::string merged) {
  const std::string& project_id = pass.project_id;
  // The merge was computed before course_write_lock was taken, so another writer may have changed
  // the board since. This read under the lock decides whether that merge still applies.
  auto current = co_await read_course_blob(pass.context.registry, project_id);
  if (!current) {
    QB_WARN(kTarget,
            "plan-mirror reconcile: pre-write board re-read failed; refusing rather than writing a "
            "merge built on an unverified read",
            {"project_id", project_id}, {"error", current.error().message()});
    co_return outcome(PlanMirrorOutcomeKind::Refused, &delta, first_text);
  }
  // The comparison is on the raw text, so a mere change of formatting also leads to the recompute.
  // When the text is equal, the prepared merge is written as it is.
  if (*current != first_text) {
    // Gives nothing when the changed board is blank or not an array; that case falls through to
    // the failed merge below and is refused.
    auto fresh = plan_mirror_delta(mirror, *current);
    if (fresh && !fresh->lists_missing_work()) {
      QB_INFO(kTarget,
              "plan-mirror reconcile: board changed under the pass and already carries the delta; "
              "nothing to write",
              {"project_id", project_id});
      co_return outcome(PlanMirrorOutcomeKind::Converged, &*fresh, *current);
    }
    // The old merge would put back the earlier board and lose the concurrent change, so the delta
    // is merged again into the text just read.
    Result<std::string> remerged =
        fresh ? merge_mirror_delta(*current, *fresh, pass.seated)
              : Result<std::string>(fail(ErrorKind::InvalidInput, "board is not an array"));
    if (!remerged) {
      QB_WARN(kTarget, "plan-mirror reconcile: fresh board blob unparseable at recompute; refusing",
              {"project_id", project_id});
      co_return outcome(PlanMirrorOutcomeKind::Refused, &delta, *current);
    }
    pass.at(ReconcilePoint::BeforeSecondRead);
    auto again = co_await read_course_blob(pass.context.registry, project_id);
    if (!again) {
      QB_WARN(kTarget, "plan-mirror reconcile: recompute re-read failed; refusing",
              {"project_id", project_id}, {"error", again.error().message()});
      co_return outcome(PlanMirrorOutcomeKind::Refused, &*fresh, *current);
    }
    // Still under the lock, so a difference here comes from a writer that did not take it. The
    // pass gives up instead of looping: one recompute is the limit.
    if (*again != *current) {
      QB_WARN(kTarget,
              "plan-mirror reconcile: board changed twice inside one pass; refusing rather than "
              "clobbering a concurrent write (retry is bounded at one)",
              {"project_id", project_id});
      co_return outcome(PlanMirrorOutcomeKind::Refused, &*fresh, *again);
    }
    // These three describe one board reading and are replaced together. The write uses merged, the
    // confirmation uses delta, and the refusals below report first_text; a stale one among them
    // would confirm or report against the wrong board.
    delta = std::move(*fresh);
    merged = std::move(*remerged);
    first_text = std::move(*current);
  }

  // HeldByCaller tells the sink that course_write_lock is already held: reconcile_plan_mirror
  // keeps its guard until this coroutine has finished.
  auto written = co_await course_materialize_plan(pass.context.registry, pass.context.dispatcher,
                                                  project_id, merged, LockMode::HeldByCaller);
  if (!written) {
    QB_WARN(kTarget, "plan-mirror reconcile: materialize failed; board unchanged (fail-soft)",
            {"project_id", project_id}, {"error", written.error().message()});
    co_return outcome(PlanMirrorOutcomeKind::Refused, &delta, first_text);
  }
  // The call can succeed and still decline to write, so its value has to be checked apart from its
  // error.
  if (*written == MaterializeOutcome::Refused) {
    QB_WARN(kTarget, "plan-mirror reconcile: sink REFUSED (no-clobber guard); board unchanged",
            {"project_id", project_id}, {"phases", delta.missing_phases.size()},
            {"cards", delta.missing_task_count()});
    co_return outcome(PlanMirrorOutcomeKind::Refused, &delta, first_text);
  }
  // Reconciled is claimed on the strength of this read, not of the sink's answer. If the read
  // fails, the write may have happened, yet the outcome is Refused because nothing confirms it.
  auto back = co_await read_course_blob(pass.context.registry, project_id);
  if (!back) {
    QB_WARN(kTarget,
            "plan-mirror reconcile: post-write board re-read failed; cannot confirm the write, "
            "reporting Refused",
            {"project_id", project_id}, {"error", back.error().message()});
    co_return outcome(PlanMirrorOutcomeKind::Refused, &delta, first_text);
  }
  if (auto missing = first_missing(*back, delta)) {
    QB_WARN(kTarget,
            "plan-mirror reconcile: sink reported a write but the board does not carry the delta; "
            "reporting Refused rather than a false reconciled claim",
            {"project_id", project_id}, {"missing", *missing});
    co_return outcome(PlanMirrorOutcomeKind::Refused, &delta, *back);
  }
  QB_INFO(kTarget,
          "plan-mirror reconcile: materialized mirror-only work onto the board and confirmed it by "
          "re-read",
          {"project_id", project_id}, {"phases", delta.missing_phases.size()},
          {"cards", delta.missing_task_count()});
  co_return outcome(PlanMirrorOutcomeKind::Reconciled, &delta, *back);
}

}  // namespace

// Counts are passed on only for a confirmed write. A Refused outcome with 2 phases pending gives
// false, 0 and 0, but still carries the board text.
PlanMirrorReconcileResult reconcile_result_of(const PlanMirrorOutcome& o) {
  const bool reconciled = o.kind == PlanMirrorOutcomeKind::Reconciled;
  return {reconciled, reconciled ? o.phases : 0, reconciled ? o.cards : 0, o.phases_json};
}

// Nothing means that the seating is unknown, and remap_unseated_role then leaves roles as they
// are. It results from a failed fetch, no stored order, or text that isn't a JSON array.
rt::Task<std::optional<std::set<RoleId>>> seated_roles(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id) {
  auto text = co_await agents::fetch_role_order_json(std::move(registry), std::move(project_id));
  if (!text || !*text) co_return std::nullopt;
  auto value = json::parse(**text);
  if (!value || !value->is_array()) co_return std::nullopt;
  std::set<RoleId> roles;
  for (const auto& e : value->get_array()) {
    // One non-string entry discards the whole list: a partial set would make seated roles look
    // unseated and move their cards to others.
    if (!e.is_string()) co_return std::nullopt;
    roles.insert(agents::role_id_from_seat_key({e.get_string().data(), e.get_string().size()}));
  }
  co_return roles;
}

// Trims and lower-cases before the lookup: " Tester " gives "tester", while an absent role or
// "architect" gives "coder".
std::string resolve_card_role(std::optional<std::string_view> role) {
  if (!role) return "coder";
  std::string r = ascii_lower(trim_white_space(*role));
  if (std::ranges::find(kPlanRoles, r) == kPlanRoles.end()) return "coder";
  return r;
}

// Keeps the resolved role if it is seated or the seating is unknown; otherwise the first seated
// fallback takes the card. With reviewer and researcher seated, a tester card goes to reviewer. If
// none of the four fallbacks is seated, the resolved role stays, so the result is not guaranteed
// to be seated.
std::string remap_unseated_role(std::optional<std::string_view> role,
                                const std::optional<std::set<RoleId>>& seated) {
  std::string r = resolve_card_role(role);
  if (!seated || seated->contains(agents::role_id_from_seat_key(r))) return r;
  for (std::string_view fallback : {"coder", "reviewer", "tester", "researcher"})
    if (seated->contains(agents::role_id_from_seat_key(fallback))) return std::string(fallback);
  return r;
}

// Needs both a test word and a run word, in whatever order, matched as whole words. "Re-run tests"
// splits into re, run, tests and qualifies; "Testing run" does not, because testing is not in the
// list.
bool is_verification_text(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char ch : plan_text::unicode_lower(text)) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up are parts of multi-byte UTF-8 characters. Counting them as word
    // characters keeps a word with accented letters whole. The unsigned cast matters too:
    // std::isalnum is undefined for negative values other than EOF.
    if (std::isalnum(c) || c >= 0x80) {
      word.push_back(ch);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word
      // starts.
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  auto has = [&](std::initializer_list<std::string_view> any) {
    return std::ranges::any_of(
        words, [&](const std::string& w) { return std::ranges::find(any, w) != any.end(); });
  };
  return has({"test", "tests"}) && has({"run", "runs", "running", "rerun"});
}

// Pairs a verification card's id with the id of the one earlier card it seems to check. With
// "Build login form" for the coder followed by "Run login tests" for the tester, the subject is
// login and the first card is the producer. A second earlier non-tester card about login makes the
// match ambiguous, and a warning is logged instead of a pair.
std::vector<std::pair<std::string, std::string>> verify_card_backstop(
    const boost::json::array& cards) {
  struct View {
    std::string_view id, title, role;
    bool has_deps = false;
  };
  std::vector<View> views;
  for (const auto& c : cards) {
    // A non-object entry is treated as an empty card so that positions in views match those in the
    // array. kEmpty must be a const object, like the other branch: the conditional then yields a
    // reference and not a temporary copy that the views would outlive.
    static const boost::json::object kEmpty;
    const auto& o = c.is_object() ? c.get_object() : kEmpty;
    const auto* deps = o.if_contains("dependsOn");
    views.push_back({text_or_empty(o, "id"), text_or_empty(o, "title"), text_or_empty(o, "role"),
                     deps && deps->is_array() && !deps->get_array().empty()});
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < views.size(); ++i) {
    const View& v = views[i];
    // A card that already names a dependency is left alone; an empty dependsOn array counts as
    // none.
    if (v.has_deps || !tester_like(v.role) || !is_verification_text(v.title)) continue;
    // Without this check an empty subject would match every earlier non-tester card, since all_of
    // over nothing is true.
    const auto subject = subject_words(v.title);
    if (subject.empty()) {
      verify_backstop_warning(v.title, "no subject");
      continue;
    }
    std::vector<std::size_t> candidates;
    // Looking only at cards before this one makes a dependency point backwards in the list, so
    // these pairs can't form a cycle by position.
    for (std::size_t j = 0; j < i; ++j) {
      if (tester_like(views[j].role)) continue;
      const auto words = plan_text::match_words(views[j].title);
      if (std::ranges::all_of(subject, [&](const std::string& w) {
            return std::ranges::find(words, w) != words.end();
          }))
        candidates.push_back(j);
    }
    if (candidates.size() == 1)
      out.emplace_back(std::string(v.id), std::string(views[candidates[0]].id));
    else
      verify_backstop_warning(v.title,
                              candidates.empty() ? "no producer matched" : "ambiguous producer");
  }
  // The pairs own copies of the ids, which lets merge_mirror_delta change the cards while it walks
  // the result.
  return out;
}

// Appends missing phases, then files missing tasks under existing ones, then links new
// verification cards. Blank text is taken as an empty board here, although reconcile_plan_mirror
// turns it away earlier; other text that isn't an array is an error. With nothing missing, the
// input comes back unchanged, without being parsed.
Result<std::string> merge_mirror_delta(std::string_view board_text, const MirrorDelta& delta,
                                       const std::optional<std::set<RoleId>>& seated) {
  if (!delta.lists_missing_work()) return std::string(board_text);
  boost::json::array board;
  if (!trim_white_space(board_text).empty()) {
    auto value = json::parse(board_text);
    if (!value || !value->is_array())
      return fail(ErrorKind::InvalidInput, "the board text is not a JSON array");
    board = std::move(value->get_array());
  }
  std::vector<std::string> added;
  for (const auto& phase : delta.missing_phases) {
    boost::json::object p;
    p["id"] = new_uuid_v4();
    p["name"] = phase.title;
    // Tested anew for each phase as the board grows. On an empty board two missing phases become
    // "active" and "upcoming"; on a board that has phases both become "upcoming".
    p["state"] = board.empty() ? "active" : "upcoming";
    p["desc"] = phase.goal.value_or("");
    p["origin"] = "lead-plan";
    boost::json::array cards;
    for (const auto& t : phase.tasks) cards.push_back(mirror_card(t, seated, added));
    p["cards"] = std::move(cards);
    board.push_back(std::move(p));
  }
  // phase_norm is already normalised, so just the board's name goes through mirror_norm. The break
  // keeps a task from being added twice when two phases share a name.
  for (const auto& [phase_norm, task] : delta.missing_cards) {
    for (auto& p : board) {
      if (!p.is_object()) continue;
      auto& phase = p.get_object();
      const auto* name = phase.if_contains("name");
      if (!name || !name->is_string() || mirror_norm(text_or_empty(phase, "name")) != phase_norm)
        continue;
      auto* cards = phase.if_contains("cards");
      if (!cards || !cards->is_array()) {
        // Replaces a missing or non-array value. The lookup is repeated because the old pointer
        // may be null, and inserting a key can move the object's storage.
        phase["cards"] = boost::json::array();
        cards = phase.if_contains("cards");
      }
      cards->get_array().push_back(mirror_card(task, seated, added));
      break;
    }
  }
  // Runs once the new cards are in place, because a new verification card may depend on an old
  // card or on another new one.
  for (auto& p : board) {
    if (!p.is_object()) continue;
    auto* cards = p.get_object().if_contains("cards");
    if (!cards || !cards->is_array()) continue;
    for (const auto& [card_id, producer] : verify_card_backstop(cards->get_array())) {
      // The backstop looks at old cards as well, but their dependencies are not this merge's to
      // change.
      if (std::ranges::find(added, card_id) == added.end()) continue;
      for (auto& c : cards->get_array())
        if (c.is_object() && text_or_empty(c.get_object(), "id") == card_id)
          c.get_object()["dependsOn"] = boost::json::array{boost::json::string(producer)};
    }
  }
  return json::to_text(boost::json::value(std::move(board)));
}

// One full pass for a project. Steps before the write run without course_write_lock, so slow reads
// don't hold up other board writers; write_locked makes up for that by checking the board again.
// An unreadable board or mirror gives Unavailable, so that it can't pass for agreement.
rt::Task<PlanMirrorOutcome> reconcile_plan_mirror(ReconcileContext context,
                                                  std::string project_id) {
  auto seated = co_await seated_roles(context.registry, project_id);
  Pass pass{context, project_id, std::move(seated)};
  // Declared before held so that it is destroyed after it: the mutex must outlive its lock. The
  // lock lasts to the end of the pass, so two passes can't both find the same task missing and add
  // it twice.
  auto mutex = reconcile_mutex(project_id);
  auto held = co_await mutex->lock();

  auto board = co_await read_course_blob(context.registry, project_id);
  if (!board) {
    QB_WARN(kTarget, "plan-mirror reconcile: course read failed; skipping (fail-soft)",
            {"project_id", project_id}, {"error", board.error().message()});
    co_return outcome(PlanMirrorOutcomeKind::Unavailable, nullptr, "");
  }
  // Parsed once here: the readability test and the comparison share it.
  auto parsed = trim_white_space(*board).empty()
                    ? Result<json::Value>(fail(ErrorKind::InvalidInput, "blank"))
                    : json::parse(*board);
  if (!parsed || !parsed->is_array()) {
    QB_WARN(kTarget,
            "plan-mirror reconcile: board blob empty or unparseable; reporting unavailable (an "
            "empty delta against an unreadable board would resolve as agreement)",
            {"project_id", project_id});
    co_return outcome(PlanMirrorOutcomeKind::Unavailable, nullptr, *board);
  }
  auto mirror = co_await read_plan_mirror(context.registry, project_id);
  if (!mirror) co_return outcome(PlanMirrorOutcomeKind::Unavailable, nullptr, *board);
  // This overload takes a parsed array and returns a plain delta, so the optional is engaged and
  // can be dereferenced below without a check.
  std::optional<MirrorDelta> delta = plan_mirror_delta(*mirror, parsed->get_array());
  // Nothing to add to the board. Phases that only the board has are reported and not removed, so
  // this path doesn't write.
  if (!delta->lists_missing_work()) {
    if (delta->board_only_phases.empty())
      co_return outcome(PlanMirrorOutcomeKind::Converged, &*delta, *board);
    QB_INFO(kTarget,
            "plan-mirror reconcile: the board carries work the mirror does not list; reporting "
            "only (Step 4 rewrites the mirror on the next board change)",
            {"project_id", project_id}, {"board_only_phases", delta->board_only_phases.size()});
    co_return outcome(PlanMirrorOutcomeKind::ReportedOnly, &*delta, *board);
  }
  auto merged = merge_mirror_delta(*board, *delta, pass.seated);
  if (!merged) {
    QB_WARN(kTarget, "plan-mirror reconcile: board blob unparseable at apply; skipping (fail-soft)",
            {"project_id", project_id});
    co_return outcome(PlanMirrorOutcomeKind::Refused, &*delta, *board);
  }
  pass.at(ReconcilePoint::BeforeLock);
  // Taken while the project mutex is held. Code that needs both locks has to take them in this
  // order, or two passes could wait on each other. The guard lives in this frame until
  // write_locked has returned.
  auto guard = co_await course_write_lock().lock();
  co_return co_await write_locked(pass, std::move(*mirror), std::move(*board), std::move(*delta),
                                  std::move(*merged));
}

// Nothing means there is no news for the user. Refused and Reconciled take their wording from the
// counts, and ReportedOnly, whose counts stay at zero, falls through to the board-only sentence.
std::optional<std::string> divergence_notice_text(const PlanMirrorOutcome& o) {
  if (o.kind == PlanMirrorOutcomeKind::Converged || o.kind == PlanMirrorOutcomeKind::Unavailable)
    return std::nullopt;
  constexpr std::string_view kBoardOnly =
      "The board has work the plan file does not list. Quillbark updates the plan file on the "
      "next board change.";
  // Carries its own leading space, so the sentences above it need no trailing one when it is
  // empty.
  const std::string suffix = o.board_only ? " " + std::string(kBoardOnly) : std::string();
  if (o.phases || o.cards) {
    if (o.kind == PlanMirrorOutcomeKind::Reconciled) {
      // Zero counts are left out and one is singular: 1 phase and 3 tasks give "1 phase, 3 tasks
      // added."
      std::vector<std::string> parts;
      if (o.phases)
        parts.push_back(fmt::format("{} {}", o.phases, o.phases == 1 ? "phase" : "phases"));
      if (o.cards) parts.push_back(fmt::format("{} {}", o.cards, o.cards == 1 ? "task" : "tasks"));
      return fmt::format("Plan file changes reconciled onto the board: {} added.{}",
                         fmt::join(parts, ", "), suffix);
    }
    return "The plan file lists work the board does not have. Quillbark could not confirm it was "
           "added to the board." +
           suffix;
  }
  if (o.board_only) return std::string(kBoardOnly);
  return std::nullopt;
}

// Runs the pass and announces it when divergence_notice_text has something to say; otherwise
// neither event nor trace is produced. The result of the emit is discarded, so a failed event
// leaves the returned outcome as it was.
rt::Task<PlanMirrorOutcome> plan_mirror_divergence_notice(ReconcileContext context,
                                                          std::string project_id) {
  PlanMirrorOutcome o = co_await reconcile_plan_mirror(context, project_id);
  auto text = divergence_notice_text(o);
  if (!text) co_return o;
  const bool reconciled = o.kind == PlanMirrorOutcomeKind::Reconciled;
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("projectId");
  w.string(project_id);
  w.key("text");
  w.string(*text);
  w.key("reconciled");
  w.boolean(reconciled);
  w.end_object();
  (void)events::emit(kPlanDivergenceEvent, std::move(body));
  boost::json::object trace;
  trace["project_id"] = project_id;
  trace["decision"] = "PlanDivergence";
  // Names what the pass was about, not whether it worked: a refused write also gives "reconcile",
  // and the separate reconciled flag tells the two apart.
  trace["action"] = o.phases || o.cards ? "reconcile" : "report";
  trace["reconciled"] = reconciled;
  trace["phases"] = o.phases;
  trace["cards"] = o.cards;
  decision_trace::record_decision_trace("disposition", std::move(trace));
  co_return o;
}

}  // namespace qb::course
