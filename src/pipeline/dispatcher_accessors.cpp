/*
 * Reads and changes single fields of a project's live pipeline entry, and looks cards up in board
 * JSON. The map accessors each do their work in one callback run by DispatcherMap. Reads go
 * through read_or, which answers with a default when the project has no entry; changes that must
 * be remembered use with_entry, while clearing uses with_existing, since a missing entry has
 * nothing to clear. Two accessor calls in a row are two separate visits, so a decision that must
 * be atomic belongs in one callback. The card functions at the end work on text alone and never
 * touch the map.
 */
#include "pipeline/dispatcher_accessors.h"

#include <boost/json/value.hpp>

#include <algorithm>

#include "core/pipeline/handoff_rules.h"
#include "util/json/parse.h"

namespace qb::pipeline {

namespace {

// T must be named through the fallback's type. When T is itself an optional, with_existing yields
// an optional of an optional and value_or strips just the outer layer, so "no entry" and "field
// not set" both reach the caller as nullopt.
template <class T, class F>
T read_or(agents::DispatcherMap& live, const std::string& project_id, T fallback, F&& read) {
  return live.with_existing(project_id, std::forward<F>(read)).value_or(std::move(fallback));
}

// A missing key and a value that is not a string both give nullopt, while an empty string is
// returned as text; callers rely on that difference.
std::optional<std::string> text_of(const boost::json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

std::optional<std::string> read_active_run_id(agents::DispatcherMap& live,
                                              const std::string& project_id) {
  return read_or(live, project_id, std::optional<std::string>{},
                 [](agents::ActivePipeline& e) { return e.active_run_id; });
}

std::uint32_t read_request_rounds(agents::DispatcherMap& live, const std::string& project_id) {
  return read_or(live, project_id, 0u, [](agents::ActivePipeline& e) { return e.request_rounds; });
}
std::uint32_t read_rev_rounds(agents::DispatcherMap& live, const std::string& project_id) {
  return read_or(live, project_id, 0u, [](agents::ActivePipeline& e) { return e.rev_rounds; });
}
std::uint32_t read_test_rounds(agents::DispatcherMap& live, const std::string& project_id) {
  return read_or(live, project_id, 0u, [](agents::ActivePipeline& e) { return e.test_rounds; });
}
std::uint32_t read_ui_rounds(agents::DispatcherMap& live, const std::string& project_id) {
  return read_or(live, project_id, 0u, [](agents::ActivePipeline& e) { return e.ui_rounds; });
}

// Looks the key up with find rather than operator[], so asking about a key that was never retried
// answers 0 without adding a counter to the map.
std::uint32_t read_refusal_retry_count(agents::DispatcherMap& live, const std::string& project_id,
                                       const std::string& key) {
  return read_or(live, project_id, 0u, [&](agents::ActivePipeline& e) {
    auto it = e.refusal_retry_counts.find(key);
    return it == e.refusal_retry_counts.end() ? 0u : it->second;
  });
}

// Answers with the turn's own role field, not its role set, for the first turn that carries the
// session id. No entry and no matching turn look the same to the caller.
std::optional<RoleId> running_turn_role(agents::DispatcherMap& live, const std::string& project_id,
                                        const std::string& session_id) {
  return read_or(live, project_id, std::optional<RoleId>{},
                 [&](agents::ActivePipeline& e) -> std::optional<RoleId> {
                   for (const auto& turn : e.turns)
                     if (turn.session_id == session_id) return turn.role;
                   return std::nullopt;
                 });
}

void mark_session(agents::DispatcherMap& live, const std::string& project_id,
                  const std::string& session_id) {
  live.with_entry(project_id,
                  [&](agents::ActivePipeline& e) { e.marked_sessions.insert(session_id); });
}

bool session_marked(agents::DispatcherMap& live, const std::string& project_id,
                    const std::string& session_id) {
  return read_or(live, project_id, false, [&](agents::ActivePipeline& e) {
    return e.marked_sessions.contains(session_id);
  });
}

// The insert is both the test and the mark: the first call for a card returns true and later ones
// false, so a caller can act once per card. Splitting it into a lookup and an insert would let two
// callers both see "new".
bool mark_blocked_streak_capped(agents::DispatcherMap& live, const std::string& project_id,
                                const std::string& card_id) {
  return live.with_entry(project_id, [&](agents::ActivePipeline& e) {
    return e.blocked_streak_capped_cards.insert(card_id).second;
  });
}

// Passing nullopt clears the field, though the entry is still created if it was missing.
void set_design_originated_lead(agents::DispatcherMap& live, const std::string& project_id,
                                std::optional<RoleId> role) {
  live.with_entry(project_id,
                  [&](agents::ActivePipeline& e) { e.design_originated_lead = std::move(role); });
}

std::vector<std::pair<RoleId, std::optional<std::string>>> queued_role_cards(
    agents::DispatcherMap& live, const std::string& project_id) {
  using Pairs = std::vector<std::pair<RoleId, std::optional<std::string>>>;
  return read_or(live, project_id, Pairs{}, [](agents::ActivePipeline& e) {
    Pairs out;
    for (const auto& hop : e.queue) {
      std::pair<RoleId, std::optional<std::string>> pair{hop.target_role, hop.card_id};
      // Both halves of the pair must match to count as a repeat, and two hops without a card do
      // match each other. A queue of (lead, c1), (lead, c2), (lead, c1) gives two pairs, in queue
      // order. The scan is linear for each hop.
      if (std::find(out.begin(), out.end(), pair) == out.end()) out.push_back(std::move(pair));
    }
    return out;
  });
}

// Erasing a card that has no mark changes nothing, and the erase count is dropped, so callers
// cannot tell whether a mark was there.
void clear_repair_mark(agents::DispatcherMap& live, const std::string& project_id,
                       const std::string& card_id) {
  live.with_existing(project_id,
                     [&](agents::ActivePipeline& e) { return e.repair_cards.erase(card_id); });
}

// Takes the hop by value and moves it to the back of the list, so held hops stay in the order they
// were held.
void hold_gated_hop(agents::DispatcherMap& live, const std::string& project_id,
                    agents::QueuedHandoff hop) {
  live.with_entry(project_id,
                  [&](agents::ActivePipeline& e) { e.gated_hops.push_back(std::move(hop)); });
}

void mark_research_ready(agents::DispatcherMap& live, const std::string& project_id) {
  live.with_entry(project_id, [](agents::ActivePipeline& e) { e.research_ready = true; });
}

void clear_latched_hop_group(agents::DispatcherMap& live, const std::string& project_id,
                             agents::HandoffRuleId id) {
  live.with_existing(project_id, [id](agents::ActivePipeline& e) {
    clear_latch_group(e.latched_hops, id);
    // The value carries no information; the caller of with_existing ignores it.
    return true;
  });
}

// Tests the turn's role set rather than its single role field, so a turn that covers several roles
// counts as running for each of them. An empty list on either side gives false.
bool role_running(const std::vector<agents::RunningRoleTurn>& turns,
                  const std::vector<RoleId>& roles) {
  for (const auto& turn : turns)
    for (const RoleId& role : roles)
      if (turn.roles.contains(role)) return true;
  return false;
}

std::optional<std::pair<std::string, std::string>> card_status_and_role(
    std::string_view board_text, std::string_view card_id) {
  auto board = json::parse(board_text);
  if (!board || !board->is_array()) return std::nullopt;
  for (const auto& phase : board->get_array()) {
    const auto* cards = phase.is_object() ? phase.get_object().if_contains("cards") : nullptr;
    // A malformed phase is skipped rather than ending the search, so the cards of later phases can
    // still be found.
    if (!cards || !cards->is_array()) continue;
    for (const auto& card : cards->get_array()) {
      if (!card.is_object()) continue;
      const auto& obj = card.get_object();
      // A card whose id is missing or not a string yields nullopt, which never equals card_id, so
      // it is passed over. The first match in board order wins.
      if (text_of(obj, "id") != card_id) continue;
      // A card that is found but lacks a status or role gives empty strings, which keeps it
      // distinct from the nullopt of a card that is not on the board.
      return std::pair{text_of(obj, "status").value_or(""), text_of(obj, "role").value_or("")};
    }
  }
  return std::nullopt;
}

std::optional<std::string> card_identity(std::string_view card_json) {
  auto card = json::parse(card_json);
  if (!card || !card->is_object()) return std::nullopt;
  // The order of the keys is the order of preference, and a value that is not a string is passed
  // over: stableKey 7 with id "c1" gives "c1".
  for (std::string_view key : {"stableKey", "id", "name", "title"})
    if (auto text = text_of(card->get_object(), key)) return text;
  return std::nullopt;
}

// Compares with the one preferred identity, not with every key: a card with stableKey "a" and id
// "b" matches "a" but not "b". A card without an identity matches nothing, not even empty text.
bool card_identity_matches(std::string_view card_json, std::string_view text) {
  auto identity = card_identity(card_json);
  return identity && *identity == text;
}

}  // namespace qb::pipeline
