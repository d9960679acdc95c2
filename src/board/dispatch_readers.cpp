/*
 * Answers the dispatcher's questions from two sources. The board functions that take text parse it
 * afresh on each call, pick the first open phase, and judge a card's dependencies against statuses
 * gathered from the whole board. The settings functions send one small query through the app pool:
 * a failed read, a missing row and NULL all end as the reader's default. Nothing is cached here,
 * and the one write, apply_lane_settings, goes to the in-memory dispatcher entry.
 */
#include "board/dispatch_readers.h"

#include <fmt/format.h>

#include "log/log.h"

namespace qb::course {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::course::dispatch";

// The result is a view into `s`, so it must not outlive that text. For "  a b " the first kept
// index is 2 and the last is 4, giving length 3; text of only whitespace gives an empty view.
std::string_view trim(std::string_view s) {
  const auto* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// One column of one row as an integer; none for no row, NULL or a failure
// (whose text gets the reader's prefix, so a pool time-out is reported).
rt::Task<Result<std::optional<std::int64_t>>> int_on(db::PoolHandle pool, std::string sql,
                                                     std::string prefix, std::string project_id) {
  auto work = [sql = std::move(sql), project_id = std::move(project_id)](
                  db::Connection& c) -> Result<std::optional<std::int64_t>> {
    ASSIGN_OR_RETURN(db::Statement s, c.prepare(sql));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool row, s.step());
    // NULL has to be ruled out before the integer is read, since SQLite converts NULL to 0 and
    // that would pass for a stored value.
    if (!row || s.column_is_null(0)) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(s.column_int64(0));
  };
  auto value = co_await pool.run(std::move(work));
  if (!value) co_return std::unexpected(prefixed(prefix, value.error()));
  co_return value;
}

// Folds a failed read into none, so callers need a single default for failure, no row and NULL.
// The registry is held by value, which keeps it alive across the wait.
rt::Task<std::optional<std::int64_t>> read_int(Registry registry, std::string project_id,
                                               std::string column, std::string prefix) {
  // A column name cannot be a bound parameter, so it is formatted into the statement; the callers
  // here pass fixed literals. The project id is data and is bound as ?1.
  auto op = [sql = fmt::format("SELECT {} FROM projects WHERE id = ?1", column), prefix,
             project_id](db::PoolHandle pool) {
    return int_on(std::move(pool), sql, prefix, project_id);
  };
  auto value = co_await db::with_app_db_pool(*registry, std::move(op));
  co_return value ? *value : std::nullopt;
}

rt::Task<Result<std::optional<std::string>>> strategy_on(db::PoolHandle pool,
                                                         std::string project_id) {
  auto work = [project_id =
                   std::move(project_id)](db::Connection& c) -> Result<std::optional<std::string>> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT model_strategy FROM project_state WHERE project_id = ?1"));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row || s.column_is_null(0)) return std::optional<std::string>();
    return std::optional<std::string>(s.column_text(0));
  };
  auto value = co_await pool.run(std::move(work));
  if (!value)
    co_return std::unexpected(prefixed("SELECT project_state.model_strategy: ", value.error()));
  co_return value;
}

}  // namespace

// Covers every phase, not just the open one, so that a dependency on a card in an earlier or
// archived phase still finds its status.
db::CardStatusMap card_status_by_id(const Board& board) {
  db::CardStatusMap map;
  for (const auto& phase : board)
    for (const auto& card : phase.cards)
      if (auto id = card.id()) map.try_emplace(std::string(*id), card.status);
  return map;
}

std::vector<std::string> card_dependency_ids(const CourseCard& card) {
  return card.depends_on.value_or(std::vector<std::string>{});
}

std::vector<std::string> unmet_dependencies(const std::vector<std::string>& ids,
                                            const db::CardStatusMap& statuses) {
  return db::blocking_dependencies(ids, statuses);
}

std::vector<ReadyCard> next_ready_cards(std::string_view board_text) {
  std::vector<ReadyCard> out;
  auto board = parse_course_cards(board_text);
  if (!board) return out;
  const auto statuses = card_status_by_id(*board);
  auto open = agents::first_open_phase_index(*board);
  if (!open) return out;
  for (std::size_t p = 0; p <= *open; ++p) {
    const auto& phase = (*board)[p];
    if (agents::phase_is_archived(phase.other)) continue;
    for (const auto& card : phase.cards) {
      auto id = card.id();
      if (card.status != kStatusUpNext || !id) continue;
      bool ready = true;
      // One known dependency that is not met rules the card out. With dependencies "a" (met) and
      // "x" (on no card), the card is still ready, because "x" is only logged and passed over.
      for (const auto& dep : card_dependency_ids(card)) {
        auto it = statuses.find(dep);
        if (it == statuses.end()) {
          QB_WARN(kTarget, "next_ready_cards: unknown dep id, counting satisfied (lenient)",
                  {"dep", dep}, {"card", *id});
          continue;
        }
        if (!db::dependency_is_met(it->second)) {
          ready = false;
          break;
        }
      }
      if (ready)
        out.push_back({std::string(*id), card.role ? parse_role_id(*card.role) : RoleId::coder()});
    }
  }
  return out;
}

// An unreadable board, no open phase and no live card for the role all return the default: ready,
// with no card id and nothing unmet. A caller that needs to know whether a card was found must
// look at card_id.
RoleReadiness role_dispatch_ready(std::string_view board_text, std::string_view role) {
  auto board = parse_course_cards(board_text);
  if (!board) return {};
  const auto statuses = card_status_by_id(*board);
  auto open = agents::first_open_phase_index(*board);
  if (!open) return {};
  for (const auto& card : (*board)[*open].cards) {
    // A card without a role compares unequal to any role and is passed over. Cards in review are
    // skipped too, unlike in active_card_for_role, which passes over only done ones.
    if (card.role != role || card.status == kStatusDone || card.status == kStatusReview) continue;
    RoleReadiness r;
    if (auto id = card.id()) r.card_id = std::string(*id);
    const auto ids = card_dependency_ids(card);
    // This loop only logs; the verdict comes from unmet_dependencies below.
    for (const auto& dep : ids)
      if (!statuses.contains(dep))
        QB_WARN(kTarget, "role_dispatch_ready: unknown dep id, counting satisfied (lenient)",
                {"dep", dep}, {"role", role});
    r.unmet = unmet_dependencies(ids, statuses);
    r.ready = r.unmet.empty();
    return r;
  }
  return {};
}

// The indexes refer to the `phases` passed in and hold only while that vector is unchanged.
std::optional<std::pair<std::size_t, std::size_t>> active_card_for_role(
    const std::vector<worktree::ColdBriefPhase>& phases, std::string_view role) {
  auto open = agents::first_open_phase_index(phases);
  if (!open) return std::nullopt;
  const auto& cards = phases[*open].cards;
  for (std::size_t c = 0; c < cards.size(); ++c)
    if (cards[c].status != kStatusDone && cards[c].role == role) return std::make_pair(*open, c);
  return std::nullopt;
}

std::optional<std::string> resolve_unbound_card(std::string_view board_text,
                                                std::string_view role) {
  auto phases = worktree::parse_course_card_roles(board_text);
  if (!phases) return std::nullopt;
  auto active = active_card_for_role(*phases, role);
  if (!active) return std::nullopt;
  const auto& phase = (*phases)[active->first];
  const auto& card = phase.cards[active->second];
  std::optional<std::string> chosen;
  // Order matters: a usable stableKey wins over id. A stableKey of "  " counts as absent, so with
  // id " c7 " the answer is "c7". When neither is usable the result is none, and no later card is
  // tried.
  for (std::string_view key : {"stableKey", "id"}) {
    auto text = text_member(card.other, key);
    if (text && !trim(*text).empty()) {
      chosen = std::string(trim(*text));
      break;
    }
  }
  if (!chosen) return std::nullopt;
  std::size_t candidates = 0;
  // Counts with the same test as active_card_for_role, so the chosen card is included and only a
  // count above 1 means there was a choice. It affects the log, not the answer.
  for (const auto& c : phase.cards) candidates += c.status != kStatusDone && c.role == role ? 1 : 0;
  if (candidates > 1)
    QB_DEBUG(kTarget,
             "unbound card resolution: this role has more than one live card in the active phase; "
             "picking the first in board order",
             {"role", role}, {"candidates", candidates}, {"chosen", *chosen});
  return chosen;
}

rt::Task<bool> read_parallel_enabled(Registry registry, std::string project_id) {
  auto v = co_await read_int(std::move(registry), std::move(project_id), "parallel_enabled",
                             "SELECT projects.parallel_enabled: ");
  // An empty optional never equals 1, so a missing or failed value reads as false, as does any
  // other number.
  co_return v == 1;
}

rt::Task<unsigned> read_max_lanes(Registry registry, std::string project_id) {
  auto v = co_await read_int(std::move(registry), std::move(project_id), "max_lanes",
                             "SELECT projects.max_lanes: ");
  // Out-of-range values fall back to the default and are not clamped: a stored 3 gives 3, but a
  // stored 4 gives 2. The range test also comes before the cast, so a negative number never
  // becomes a huge unsigned one.
  co_return v&&* v >= 1 && *v <= 3 ? static_cast<unsigned>(*v) : kDefaultMaxLanes;
}

rt::Task<std::uint64_t> read_spend_ceiling_tokens(Registry registry, std::string project_id) {
  auto v = co_await read_int(std::move(registry), std::move(project_id), "spend_ceiling_tokens",
                             "SELECT projects.spend_ceiling_tokens: ");
  // Zero, negative and absent values all come back as 0.
  co_return v&&* v > 0 ? static_cast<std::uint64_t>(*v) : 0;
}

rt::Task<bool> read_milestone_boundary_autocontinue(Registry registry, std::string project_id) {
  auto v = co_await read_int(std::move(registry), std::move(project_id),
                             "milestone_boundary_autocontinue",
                             "SELECT projects.milestone_boundary_autocontinue: ");
  co_return v == 1;
}

rt::Task<ModelStrategy> fetch_model_strategy(Registry registry, std::string project_id) {
  auto op = [project_id](db::PoolHandle pool) { return strategy_on(std::move(pool), project_id); };
  auto text = co_await db::with_app_db_pool(*registry, std::move(op));
  // Only a failed read is logged; a missing row or NULL is an ordinary state and gives Max
  // silently at the end.
  if (!text) {
    QB_WARN(kTarget, "fetch_model_strategy: read failed — defaulting to Max (no behavior change)",
            {"project_id", project_id}, {"error", text.error().message()});
    co_return ModelStrategy::Max;
  }
  co_return *text ? model_strategy_from_wire(**text) : ModelStrategy::Max;
}

void apply_lane_settings(agents::DispatcherMap& dispatcher, const std::string& project_id,
                         bool parallel, unsigned max_lanes) {
  // Here a large value is clamped, so 5 becomes 3, while 0 takes the default of 2.
  const unsigned cap = max_lanes == 0 ? kDefaultMaxLanes : std::min(max_lanes, 3u);
  // Both fields are set under one hold of the map's lock, so no reader sees the new flag with the
  // old cap. A project without an entry gets one.
  dispatcher.with_entry(project_id, [&](agents::ActivePipeline& e) {
    e.parallel_enabled = parallel;
    e.max_lanes = cap;
  });
}

}  // namespace qb::course
