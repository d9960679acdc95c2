/*
 * Turns parsed plan items into the JSON text of a new board, and answers questions about how good
 * a plan is and how far a board has got. The build runs in passes that must keep their order:
 * items become cards inside phases, normalised titles are mapped to card ids, references become
 * ids, the backstop adds its pairs, and the phases are written out. References wait for the title
 * map because a step may name a card that stands later in the plan. The degraded-plan test
 * normalises titles the same way, but works on entries of its own.
 */
#include "board/plan_board.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <map>

#include "board/card_title_text.h"
#include "board/course_model.h"
#include "board/course_store.h"
#include "board/plan_mirror_reconcile.h"
#include "core/decision_trace/decision_trace.h"
#include "log/log.h"
#include "util/json/write.h"
#include "util/text.h"
#include "util/uuid.h"

namespace qb::course {

namespace {

constexpr std::string_view kTarget = "quillbark::board::plan_board";

// Blank text counts as absent, so a heading of spaces opens no phase and a blank key or goal fills
// nothing.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

struct BuiltPhase {
  std::string id{};
  std::string name{};
  std::string desc{};
  std::optional<std::string> stable_key{};
  std::vector<boost::json::object> cards{};
};

// Phases are found by position, not by pointer, because the vector moves its elements as it grows.
// One index serves two kinds of key: the lowered name, and "stable:" followed by the stable key.
struct Builder {
  std::vector<BuiltPhase> phases{};
  std::map<std::string, std::size_t> index{};

  std::size_t create(const std::string& name, const std::string& goal,
                     const std::optional<std::string>& key) {
    phases.push_back(
        {.id = new_uuid_v4(), .name = name, .desc = goal, .stable_key = key, .cards = {}});
    const std::size_t at = phases.size() - 1;
    index.emplace(ascii_lower(name), at);
    if (key) index.emplace("stable:" + *key, at);
    return at;
  }
};

// Gives card ids in the order of the refs. An unmatched ref is logged, traced and left out, so the
// result can be shorter than the input or empty.
std::vector<std::string> resolve_after_refs(const std::vector<std::string>& refs,
                                            const std::map<std::string, std::string>& titles,
                                            const std::string& card_id) {
  std::vector<std::string> out;
  for (const std::string& ref : refs) {
    const auto found = titles.find(plan_text::normalize_card_title(ref));
    if (found == titles.end()) {
      QB_WARN(kTarget, kAfterRefUnresolvedWarning, {"card", card_id}, {"ref", ref});
      boost::json::object details;
      details["card"] = card_id;
      details["ref"] = ref;
      decision_trace::record_decision_trace("dep_ref_unresolved", std::move(details));
      continue;
    }
    // A step that names its own title would otherwise wait for itself and could never have its
    // dependencies met.
    if (found->second == card_id) continue;
    out.push_back(found->second);
  }
  return out;
}

}  // namespace

std::optional<std::string> remap_unseated_roles(const std::vector<events::PlanItem>& items,
                                                const std::optional<std::set<RoleId>>& seated) {
  if (items.empty()) return std::nullopt;
  Builder b;
  // Runs parallel to items. Cards are only appended while it is filled, so entry i still finds the
  // card of item i in the later pass.
  std::vector<std::pair<std::size_t, std::size_t>> placed;  // (phase, card) per item
  std::optional<std::size_t> previous;
  for (const events::PlanItem& item : items) {
    const auto name = trimmed_or_none(item.phase);
    const auto goal = trimmed_or_none(item.phase_goal);
    const auto key = trimmed_or_none(item.phase_key);
    std::size_t phase = 0;
    if (name) {
      const auto by_key = key ? b.index.find("stable:" + *key) : b.index.end();
      const auto by_name = b.index.find(ascii_lower(*name));
      // The stable key wins over the name: with key "a" first seen under "Build", a later item
      // headed "Building" with key "a" joins "Build".
      if (by_key != b.index.end()) {
        phase = by_key->second;
      } else if (by_name != b.index.end()) {
        phase = by_name->second;
      } else {
        phase = b.create(*name, goal.value_or(""), key);
      }
      BuiltPhase& p = b.phases[phase];
      // The first goal given for a phase stays; later ones fill it only while it is empty.
      if (p.desc.empty() && goal) p.desc = *goal;
      if (!p.stable_key && key) {
        p.stable_key = key;
        // An item matched by name may bring the key its phase lacks. Indexing it here lets later
        // items reach the phase by key under another heading. A phase that has a key keeps it.
        b.index.emplace("stable:" + *key, phase);
      }
    } else if (!previous) {
      // For a plan that starts without a heading. A later item headed "PHASE 1" finds this phase
      // through its lowered name and joins it.
      const auto first = b.index.find("phase 1");
      phase = first != b.index.end() ? first->second : b.create("Phase 1", "", std::nullopt);
    } else {
      // Without a heading an item stays with the item before it, and its goal and key are not
      // used.
      phase = *previous;
    }
    previous = phase;

    const std::string planned = resolve_card_role(item.role);
    const std::string seat = remap_unseated_role(item.role, seated);
    // An item that named no role is given its seat without a warning, since no planned role was
    // replaced.
    if (item.role && planned != seat)
      QB_WARN(kTarget, kUnseatedRoleRemapWarning, {"planned_role", planned}, {"seat", seat});
    boost::json::object card;
    card["id"] = new_uuid_v4();
    card["title"] = item.text;
    card["status"] = "up-next";
    card["role"] = seat;
    card["origin"] = "lead-plan";
    b.phases[phase].cards.push_back(std::move(card));
    placed.emplace_back(phase, b.phases[phase].cards.size() - 1);
  }

  // emplace keeps the first entry, so when two cards share a normalised title, references go to
  // the one that comes first in board order.
  std::map<std::string, std::string> titles;
  for (const BuiltPhase& p : b.phases)
    for (const boost::json::object& card : p.cards)
      titles.emplace(plan_text::normalize_card_title(card.at("title").as_string()),
                     std::string(card.at("id").as_string()));

  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i].depends_on || items[i].depends_on->empty()) continue;
    boost::json::object& card = b.phases[placed[i].first].cards[placed[i].second];
    const std::vector<std::string> deps =
        resolve_after_refs(*items[i].depends_on, titles, std::string(card.at("id").as_string()));
    // "dependsOn" is written only when some reference resolved, so a card never gets an empty list
    // from this pass.
    if (deps.empty()) continue;
    boost::json::array list;
    for (const std::string& d : deps) list.emplace_back(d);
    card["dependsOn"] = std::move(list);
  }

  // Runs after the references are wired, so the copied cards already show them. The backstop sees
  // one phase at a time, and the ids it returns are looked up in that phase alone.
  for (BuiltPhase& p : b.phases) {
    boost::json::array view;
    for (const boost::json::object& card : p.cards) view.push_back(card);
    for (const auto& [card_id, producer] : verify_card_backstop(view)) {
      for (boost::json::object& card : p.cards) {
        if (card.at("id").as_string() != card_id) continue;
        // Appending keeps the dependencies wired from the plan; a new array is made only when the
        // card has none.
        if (auto* deps = card.if_contains("dependsOn"); deps && deps->is_array())
          deps->as_array().emplace_back(producer);
        else
          card["dependsOn"] = boost::json::array{boost::json::string(producer)};
      }
    }
  }

  boost::json::array board;
  for (std::size_t i = 0; i < b.phases.size(); ++i) {
    BuiltPhase& p = b.phases[i];
    boost::json::object phase;
    phase["id"] = p.id;
    phase["name"] = p.name;
    // Phases stand in the order the plan first mentions them, and just the first starts active.
    phase["state"] = i == 0 ? "active" : "upcoming";
    phase["desc"] = p.desc;
    phase["origin"] = "lead-plan";
    if (p.stable_key) phase["stableKey"] = *p.stable_key;
    boost::json::array cards;
    for (boost::json::object& card : p.cards) cards.emplace_back(std::move(card));
    phase["cards"] = std::move(cards);
    board.emplace_back(std::move(phase));
  }
  return json::to_text(boost::json::value(std::move(board)));
}

// Needs at least one tester and one researcher. Each tester must have references, and all of them
// must lead to titles held by researchers alone. With "Survey" for a researcher, a tester after
// "Survey" gives true; adding a coder's "Build" to that tester's references gives false.
bool testers_only_follow_research(const std::vector<PlanEntry>& entries) {
  std::map<std::string, std::set<std::string>> roles_by_title;
  bool any_tester = false;
  bool any_researcher = false;
  for (const PlanEntry& e : entries) {
    roles_by_title[e.title].insert(e.role);
    any_tester = any_tester || e.role == "tester";
    any_researcher = any_researcher || e.role == "researcher";
  }
  if (!any_tester || !any_researcher) return false;
  for (const PlanEntry& e : entries) {
    if (e.role != "tester") continue;
    if (e.after.empty()) return false;
    for (const std::string& ref : e.after) {
      const auto found = roles_by_title.find(ref);
      // The sets are compared whole, so a title shared by a researcher and a coder does not count
      // as research.
      if (found == roles_by_title.end() || found->second != std::set<std::string>{"researcher"})
        return false;
    }
  }
  return true;
}

bool plan_output_degraded(const std::vector<events::PlanItem>& items, std::size_t seated_non_lead) {
  if (items.empty()) return false;
  const bool any_phase =
      std::any_of(items.begin(), items.end(), [](const auto& i) { return i.phase.has_value(); });
  // Four items without a phase are enough to fail here; three go on to the next tests.
  if (items.size() > 3 && !any_phase) return true;
  const bool any_role =
      std::any_of(items.begin(), items.end(), [](const auto& i) { return i.role.has_value(); });
  // Missing roles matter only when there is a real choice: two or more items and at least three
  // seats besides the Lead.
  if (items.size() > 1 && !any_role && seated_non_lead >= 3) return true;
  std::vector<PlanEntry> entries;
  for (const events::PlanItem& item : items) {
    // Titles and references must be normalised alike, or the lookup by title would miss.
    PlanEntry e{.title = plan_text::normalize_card_title(item.text), .role = {}, .after = {}};
    const std::string role = item.role ? ascii_lower(trim_white_space(*item.role)) : "";
    e.role = role.empty() ? "coder" : role;
    if (item.depends_on)
      for (const std::string& ref : *item.depends_on)
        e.after.push_back(plan_text::normalize_card_title(ref));
    entries.push_back(std::move(e));
  }
  return testers_only_follow_research(entries);
}

BoardWork board_carries_work(const std::optional<std::string>& board_text) {
  // Absent text gets its own answer, so callers can tell it from a board that is there but has no
  // started work.
  if (!board_text) return BoardWork::NoBoardText;
  auto board = parse_course_cards(*board_text);
  if (!board) return BoardWork::CarriesNoWork;
  for (const CoursePhase& phase : *board)
    for (const CourseCard& card : phase.cards)
      if (card.status == kStatusDone || card.status == kStatusDoing || card.status == kStatusReview)
        return BoardWork::CarriesWork;
  return BoardWork::CarriesNoWork;
}

std::optional<std::pair<std::string, std::string>> board_active_phase_opt(
    const std::optional<std::string>& board_text) {
  if (!board_text) return std::nullopt;
  return board_active_phase(*board_text);
}

}  // namespace qb::course
