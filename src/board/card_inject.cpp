/*
 * Adds request cards to a project's stored board, or finds that the same cards are already there
 * and returns their ids instead. course_inject_card holds the write lock while plan_inject works
 * on the text it read: place picks or appends a phase, request_quartet_match looks for existing
 * cards, and failing a match the new cards are built, checked for dependency cycles and
 * serialized. Events and traces follow a successful write. The rest serves running turns: a
 * process-wide stash of one pause context per project, a lookup of the card a turn works on, and a
 * test of whether its events claim completion.
 */
#include "board/card_inject.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include <array>
#include <map>
#include <mutex>
#include <unordered_map>

#include "board/board_phases.h"
#include "board/board_serializer.h"
#include "board/card_utils.h"
#include "board/course_card_roles.h"
#include "board/course_store.h"
#include "core/decision_trace/decision_trace.h"
#include "log/log.h"
#include "util/text.h"
#include "util/uuid.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::course {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::course";
constexpr std::string_view kRequest = "request";
constexpr std::size_t kClaimWindow = 20;

std::string phase_milestone_key(const CoursePhase& phase) {
  auto id = text_member(phase.other, "milestoneId");
  return id ? std::string(trim_white_space(*id)) : std::string();
}

CoursePhase request_phase(std::string_view id) {
  CoursePhase phase;
  for (const auto& [key, value] : request_phase_object(id))
    phase.other.insert_or_assign(std::string(key), value);
  return phase;
}

// Members the request left out stay absent: an empty depends_on or a missing body adds nothing to
// the card.
CourseCard card_of(const NewCard& n) {
  CourseCard card;
  card.status = new_card_status(n);
  card.role = n.role;
  card.origin = n.origin.value_or(std::string(kRequest));
  card.created_by = n.created_by;
  if (!n.depends_on.empty()) card.depends_on = n.depends_on;
  card.other.insert_or_assign("id", boost::json::value(boost::json::string(n.id)));
  card.other.insert_or_assign("title", boost::json::value(boost::json::string(n.title)));
  if (n.body) card.other.insert_or_assign("body", boost::json::value(boost::json::string(*n.body)));
  return card;
}

struct Placed {
  Board board;
  std::size_t target = 0;
  std::string milestone;  // the trimmed target milestone id, or empty
};

// Step 5: the target phase, appended when the board offers none. Archived
// phases are never chosen: a card placed there would never be read.
Placed place(Board board, const NewCard& first) {
  // The first card's milestone decides the phase for the whole batch. A milestone id of white
  // space only counts as none.
  Placed out;
  std::optional<std::string> milestone;
  if (first.milestone_id && !trim_white_space(*first.milestone_id).empty())
    milestone = std::string(trim_white_space(*first.milestone_id));
  const auto append = [&](std::string id) {
    CoursePhase phase = request_phase(id);
    if (milestone) {
      // Without the id on the new phase, the next inject for the same milestone would not find it
      // and would append another.
      phase.other.insert_or_assign("milestoneId",
                                   boost::json::value(boost::json::string(*milestone)));
      phase.other.insert_or_assign(
          "milestoneName",
          boost::json::value(boost::json::string(first.milestone_name.value_or(""))));
    }
    board.push_back(std::move(phase));
    return board.size() - 1;
  };
  std::optional<std::size_t> target;
  if (!milestone) {
    if (board.empty()) {
      target = append("ph-request");
    } else {
      // The first open phase is preferred, then the last one that is not archived. With three
      // phases, none open and the third archived, i goes from 3 to 2, skips that phase, goes to 1
      // and settles on the second.
      target = agents::first_open_phase_index(board);
      for (std::size_t i = board.size(); !target && i-- > 0;)
        if (!agents::phase_is_archived(board[i].other)) target = i;
    }
  } else {
    // With a milestone, the first phase carrying it is taken whether or not it is still open.
    for (std::size_t i = 0; !target && i < board.size(); ++i)
      if (!agents::phase_is_archived(board[i].other) && phase_milestone_key(board[i]) == *milestone)
        target = i;
  }
  // Reached when all phases are archived or none carries the milestone. The random part keeps the
  // id distinct from request phases appended before.
  if (!target) target = append("ph-request-" + new_uuid_v4());
  out.board = std::move(board);
  out.target = *target;
  out.milestone = milestone.value_or("");
  return out;
}

// When matched is set, text and injected stay empty and there is nothing to write.
struct InjectPlan {
  std::optional<std::vector<std::string>> matched;
  std::string text;
  std::vector<std::string> injected;
};

// Needs at least one card, since the first one chooses the phase. All edits are made on a parsed
// copy, so an error partway through the batch leaves the stored board as it was.
Result<InjectPlan> plan_inject(std::string_view text, const std::vector<NewCard>& cards) {
  auto parsed = parse_course_cards(text);
  if (!parsed)
    return fail(ErrorKind::InvalidInput,
                "inject_cards: phases_json parse failed: " + parsed.error().message());
  Placed placed = place(std::move(*parsed), cards.front());
  auto& phase = placed.board[placed.target];
  InjectPlan plan;
  if (auto matched = request_quartet_match(cards, phase.cards, placed.milestone)) {
    plan.matched = std::move(matched);
    return plan;
  }
  for (const auto& n : cards) {
    if (trim_white_space(n.id).empty())
      return fail(ErrorKind::InvalidInput, "inject_cards: a NewCard has an empty id");
    phase.cards.push_back(card_of(n));
    plan.injected.push_back(n.id);
  }
  // Old and new cards of the target phase are checked together, because a new card can close a
  // loop through one already there.
  if (depends_on_graph_is_cyclic(card_dependency_items(phase.cards)))
    return fail(ErrorKind::InvalidInput,
                "inject_cards: dependsOn graph would be cyclic; refusing to write");
  auto serialized = agents::serialize_course_cards(placed.board);
  if (!serialized)
    return fail(ErrorKind::Internal,
                "inject_cards: phases_json serialize failed: " + serialized.error().message());
  plan.text = std::move(*serialized);
  return plan;
}

struct PauseStore {
  std::mutex mutex;
  std::unordered_map<std::string, std::any> contexts;
};

// One store for the whole process, created on first use; its contexts are reached only with the
// mutex held.
PauseStore& pause_store() {
  static PauseStore store;
  return store;
}

// A case-sensitive search anywhere in the text: "All set. Next step" matches, "all set." does not.
bool contains_finish_phrase(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kPhrases = {
      "I'm done.", "All set.", "Tests pass.", "Implementation complete.", "Done."};
  for (auto phrase : kPhrases)
    if (text.find(phrase) != std::string_view::npos) return true;
  return false;
}

}  // namespace

// Used both for the stored card and for the event sent after the write, so the two agree on the
// default.
std::string new_card_status(const NewCard& card) {
  return card.status.value_or(std::string(kStatusUpNext));
}

// All or nothing: every new card needs an existing card of its own, or the whole batch is
// inserted. Two new cards with the same key and a single candidate c7 show why uses are counted:
// the first takes c7, the second finds one used of one and the match fails.
std::optional<std::vector<std::string>> request_quartet_match(
    const std::vector<NewCard>& cards, const std::vector<CourseCard>& phase_cards,
    std::string_view milestone_id) {
  for (const auto& n : cards)
    if (n.origin != kRequest) return std::nullopt;
  // Candidates by key, in board order.
  std::map<std::string, std::vector<std::string>> candidates;
  for (const auto& card : phase_cards) {
    auto id = card.id();
    // Finished cards are no candidates, so repeating a request whose cards are done creates new
    // ones.
    if (card.origin != kRequest || card.status == kStatusDone || !id ||
        trim_white_space(*id).empty())
      continue;
    auto title = card.title().value_or("");
    auto body = text_member(card.other, "body").value_or("");
    candidates[request_match_key(title, body, milestone_id)].emplace_back(*id);
  }
  std::map<std::string, std::size_t> taken;
  std::vector<std::string> matched;
  for (const auto& n : cards) {
    const std::string key = request_match_key(
        n.title, n.body ? std::optional<std::string_view>(*n.body) : std::nullopt, milestone_id);
    auto it = candidates.find(key);
    std::size_t& used = taken[key];
    if (it == candidates.end() || used >= it->second.size()) return std::nullopt;
    matched.push_back(it->second[used++]);
  }
  return matched;
}

rt::Task<std::optional<std::vector<std::string>>> course_inject_card(
    std::shared_ptr<const db::PoolRegistry> registry, std::string project_id,
    std::vector<NewCard> cards) {
  if (cards.empty()) co_return std::vector<std::string>{};
  auto guard = co_await course_write_lock().lock();
  auto read = co_await read_course_blob(registry, project_id);
  if (!read) {
    QB_WARN(kTarget, "course_inject_card: read failed; skipping inject", {"project_id", project_id},
            {"error", read.error().message()});
    co_return std::nullopt;
  }
  auto plan = plan_inject(*read, cards);
  if (!plan) {
    QB_WARN(kTarget, "course_inject_card: insert/validate failed; skipping inject",
            {"project_id", project_id}, {"error", plan.error().message()});
    co_return std::nullopt;
  }
  // The ids returned are those of the existing cards, in the order of the new ones, so the caller
  // must not assume its own ids are on the board.
  if (plan->matched) {
    std::string joined;
    boost::json::array ids;
    for (const auto& id : *plan->matched) {
      if (!joined.empty()) joined += ",";
      joined += id;
      ids.emplace_back(boost::json::string(id));
    }
    QB_INFO(kTarget,
            "course_inject_card: request quartet already present; matched instead of inserting",
            {"project_id", project_id}, {"matched_card_ids", joined});
    decision_trace::record_decision_trace("card_inject_deduped",
                                          boost::json::object{{"project_id", project_id},
                                                              {"matched_card_ids", std::move(ids)},
                                                              {"origin", "request"},
                                                              {"source", "request_hop"}});
    co_return std::move(*plan->matched);
  }
  auto written = co_await write_course_blob(registry, project_id, plan->text, "inject");
  if (!written) {
    QB_WARN(kTarget, "course_inject_card: write failed; skipping emit", {"project_id", project_id},
            {"error", written.error().message()});
    co_return std::nullopt;
  }
  for (const auto& card : cards) {
    emit_course_card_changed({project_id, card.id, new_card_status(card)});
    decision_trace::record_decision_trace("card_inject",
                                          boost::json::object{{"project_id", project_id},
                                                              {"card_id", card.id},
                                                              {"origin", "request"},
                                                              {"source", "request_hop"}});
  }
  co_return std::move(plan->injected);
}

void stash_phase_gate_pause_context(const std::string& project_id, std::any context) {
  auto& store = pause_store();
  std::lock_guard lock(store.mutex);
  auto [it, fresh] = store.contexts.insert_or_assign(project_id, std::move(context));
  if (!fresh)
    QB_WARN(kTarget, "phase gate: replaced an earlier pause context; the latest wins",
            {"project_id", project_id});
}

// Taking removes the entry under the same lock, so of two callers only one gets a given context.
std::optional<std::any> take_phase_gate_pause_context(const std::string& project_id) {
  auto& store = pause_store();
  std::lock_guard lock(store.mutex);
  auto it = store.contexts.find(project_id);
  if (it == store.contexts.end()) return std::nullopt;
  std::any context = std::move(it->second);
  store.contexts.erase(it);
  return context;
}

std::optional<std::string> resolve_turn_card_id(std::string_view board_text,
                                                std::optional<std::string_view> card_id,
                                                std::optional<std::string_view> role) {
  // An empty card id counts as none and falls back to the lookup by role.
  if (card_id && !card_id->empty()) return std::string(*card_id);
  if (role) return course_card_lookup(board_text, *role);
  return std::nullopt;
}

bool turn_claims_completion(const std::vector<events::AgentEvent>& all) {
  // The comparison comes first because the sizes are unsigned: 50 events start at 30, while 12
  // start at 0 instead of wrapping round.
  const std::size_t from = all.size() > kClaimWindow ? all.size() - kClaimWindow : 0;
  const events::Plan* plan = nullptr;
  const events::ResultEvent* result = nullptr;
  bool edited = false;
  for (std::size_t i = from; i < all.size(); ++i) {
    // Later events overwrite earlier ones, so only the newest plan and result in the window are
    // judged.
    if (const auto* p = std::get_if<events::Plan>(&all[i])) plan = p;
    if (const auto* r = std::get_if<events::ResultEvent>(&all[i])) result = r;
    if (std::holds_alternative<events::FileEdit>(all[i])) edited = true;
  }
  if (plan) {
    bool all_done = true;
    for (const auto& item : plan->items)
      if (item.status != events::PlanItemStatus::Done) all_done = false;
    if (all_done) return true;
  }
  // An unfinished plan does not settle the matter; an edit together with a successful last result
  // is still enough.
  if (edited && result && result->subtype.kind == events::ResultSubtype::Kind::Success) return true;
  // Walks back over system, stream and unknown events to the first event of another kind, which
  // decides alone: assistant text with a finish phrase gives true, anything else false. Testing i
  // before lowering it lets the loop reach index 0 without wrapping.
  for (std::size_t i = all.size(); i-- > from;) {
    const auto& e = all[i];
    if (std::holds_alternative<events::SystemEvent>(e) ||
        std::holds_alternative<events::StreamEvent>(e) ||
        std::holds_alternative<events::Unknown>(e))
      continue;
    const auto* text = std::get_if<events::AssistantDelta>(&e);
    return text && contains_finish_phrase(text->text);
  }
  return false;
}

}  // namespace qb::course
