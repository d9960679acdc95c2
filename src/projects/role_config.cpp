/*
 * Reads, replaces and reconciles the crew a project row stores as two JSON texts, the seat order
 * and the seat configuration, and keeps the board's blocked cards in step with it. A replacement
 * reads the saved texts, checks the new ones against them, takes the turn-start locks of the
 * affected roles and then updates the row on condition that both texts are still the ones read.
 * Reconciling leaves the crew as it is: it parks cards for refused seats in the order, then
 * releases cards through the same routine that ends a replacement. Locks are taken in the order
 * crew, turn start, board.
 */
#include "projects/role_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "board/board_serializer.h"
#include "board/course_model.h"
#include "board/course_store.h"
#include "board/dispatcher_map.h"
#include "board/seat_refusal_park.h"
#include "core/agent_ids/agent_flags.h"
#include "core/agent_ids/seat_agent.h"
#include "core/decision_trace/decision_trace.h"
#include "core/engine/engine_gate.h"
#include "core/managed_state.h"
#include "core/role_id/seat_fit.h"
#include "core/role_id/seat_key.h"
#include "log/log.h"
#include "projects/seat_admission.h"
#include "util/json/parse.h"
#include "util/rt/keyed_locks.h"

namespace qb::projects {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::role_config";
// Matched against a card's blockedSource before a release, so cards blocked for another cause stay
// blocked. The decision record of a release carries the same word as its source.
constexpr std::string_view kSeatRefusedSource = "seat-refused";
// Both reads of the project row report a missing project with this text as NotFound, each behind
// its own SELECT prefix.
constexpr std::string_view kNoRowText =
    "no rows returned by a query that expected to return at least one row";

// A text that does not parse and a valid document of another shape, such as `[]`, both give
// nullopt, so callers have a single unusable case to handle.
std::optional<boost::json::object> object_of(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(doc->as_object());
}

// A JSON array of texts; anything else reads as an empty order.
std::vector<std::string> order_of(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_array()) return {};
  std::vector<std::string> keys;
  for (const auto& v : doc->as_array()) {
    // One element that is not a text discards the whole list, with the keys gathered so far:
    // `["a", 3]` gives no keys rather than just `a`.
    if (!v.is_string()) return {};
    keys.emplace_back(v.as_string());
  }
  return keys;
}

bool contains(const std::vector<std::string>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Sorting makes the seat named in a refusal independent of the order in which the JSON lists the
// seats.
std::vector<std::string> sorted_keys(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& member : o) keys.emplace_back(member.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Only an explicit `"active": false` benches a seat. A missing seat, a seat that is not an object,
// a missing flag and a flag of another type all count as not benched.
bool benched(const boost::json::object& config, std::string_view key) {
  const auto* entry = config.if_contains(key);
  if (!entry || !entry->is_object()) return false;
  const auto* active = entry->as_object().if_contains("active");
  return active && active->is_bool() && !active->as_bool();
}

// Saved and new assignments are compared through this function, so two spellings that normalize to
// the same id count as no change of agent.
std::string seat_agent(std::string_view config, std::string_view key) {
  return agents::normalize_agent_id(agents::role_seat_agent_id(config, key));
}

// The two texts exactly as the row held them. The guarded update compares them as text, so they
// must not be parsed and written out again between the read and the write.
struct SavedCrew {
  std::string role_order_json;
  std::string role_config_json;
};

// A missing row is a success with an empty optional, kept apart from a database error. Reconciling
// turns it into NotFound, while a replacement goes on without an update.
Result<std::optional<SavedCrew>> read_saved_crew(db::Connection& conn,
                                                 const std::string& project_id) {
  ASSIGN_OR_RETURN(db::Statement s, conn.prepare("SELECT role_order_json, role_config_json FROM "
                                                 "projects WHERE id = ?1"));
  TRY(s.bind(1, project_id));
  ASSIGN_OR_RETURN(bool row, s.step());
  if (!row) return std::optional<SavedCrew>{};
  return std::optional<SavedCrew>{SavedCrew{s.column_text(0), s.column_text(1)}};
}

// The first refused read-only seat of the new configuration (lowest key), as
// its sentence. A seat that keeps the agent it was saved with passes, and so
// does a new benched seat outside the order.
std::optional<std::string> first_seat_refusal(const SavedCrew& saved, std::string_view new_order,
                                              std::string_view new_config) {
  auto fresh = object_of(new_config);
  // A new text that is not an object names no seats, so this check has nothing to refuse.
  if (!fresh) return std::nullopt;
  // When the saved configuration is unreadable, `old` stays empty and none of the three exemptions
  // below applies: the first refused read-only seat then stops the write.
  auto old = object_of(saved.role_config_json);
  const auto saved_keys = order_of(saved.role_order_json);
  const auto new_keys = order_of(new_order);
  for (const std::string& key : sorted_keys(*fresh)) {
    RoleId role = agents::role_id_from_seat_key(key);
    if (!agents::is_read_only_role(role)) continue;
    const std::string agent = seat_agent(new_config, key);
    auto refusal = agents::read_only_seat_refusal(agent, role);
    if (!refusal) continue;
    if (old) {
      const std::string old_agent = seat_agent(saved.role_config_json, key);
      const bool ordered = contains(new_keys, key);
      const bool was_saved = old->contains(key);
      // An ordered seat is exempt only if it was already in the saved order with the same agent. A
      // seat moved from outside the order into it is refused even though its agent did not change.
      if (ordered && contains(saved_keys, key) && old_agent == agent) continue;
      // Outside the new order it is enough that the saved configuration had the seat with this
      // agent, so taking a refused seat out of the order can be saved.
      if (!ordered && was_saved && old_agent == agent) continue;
      if (!ordered && !was_saved && benched(*fresh, key)) continue;
    }
    return refusal->message;
  }
  return std::nullopt;
}

// Read-only roles whose seat moves away from a refused agent (every read-only
// role of the new crew when the saved one is unreadable): their turns may be
// being admitted right now.
std::vector<RoleId> roles_to_hold(const SavedCrew& saved, std::string_view new_config) {
  auto fresh = object_of(new_config);
  auto old = object_of(saved.role_config_json);
  // The union of both crews' keys, so that a seat the new configuration drops is examined too. The
  // set also fixes the order in which the caller tries the locks.
  std::set<std::string> keys;
  if (fresh)
    for (auto& k : sorted_keys(*fresh)) keys.insert(k);
  if (old)
    for (auto& k : sorted_keys(*old)) keys.insert(k);
  std::vector<RoleId> roles;
  for (const std::string& key : keys) {
    RoleId role = agents::role_id_from_seat_key(key);
    if (!agents::is_read_only_role(role)) continue;
    bool hold = false;
    if (!old) {
      hold = fresh && fresh->contains(key);
    } else {
      const std::string old_agent = seat_agent(saved.role_config_json, key);
      // Both halves are needed. A seat going from a refused agent to another one is held; a seat
      // that leaves an accepted agent is not, and neither is one that keeps its agent.
      hold = old_agent != seat_agent(new_config, key) &&
             agents::read_only_seat_refusal(old_agent, role).has_value();
    }
    // Several seats can map to one role. The caller keeps each exclusive guard while it tries the
    // next lock, so a role listed twice would collide with itself.
    if (hold && std::find(roles.begin(), roles.end(), role) == roles.end()) roles.push_back(role);
  }
  return roles;
}

// Gives the name used in the conflict sentence shown when a turn is starting; kinds without a
// title here fall back to their text form.
std::string role_title(const RoleId& role) {
  switch (role.kind()) {
    case RoleId::Kind::Lead:
      return "Lead";
    case RoleId::Kind::Reviewer:
      return "Reviewer";
    case RoleId::Kind::Researcher:
      return "Researcher";
    default:
      return to_string(role);
  }
}

// Collected while the board text is edited and used only after the board write has succeeded, so
// events and decision records describe releases that reached the database.
struct ReleasedCard {
  std::string card_id;
  std::string role;
};

// Releases the role's cards in `board`; the ids of the released cards that have one.
std::vector<std::string> release_in(course::Board& board, const RoleId& target) {
  std::vector<std::string> ids;
  for (auto& phase : board) {
    for (auto& card : phase.cards) {
      if (card.status != course::kStatusBlocked) continue;
      if (course::text_member(card.other, "blockedSource") != kSeatRefusedSource) continue;
      // Role ids are compared, not texts, so a card whose role is written as a different seat key
      // of the same role still matches. A card without a role is left alone.
      if (!card.role || agents::role_id_from_seat_key(*card.role) != target) continue;
      card.status = std::string(course::kStatusUpNext);
      // The source and the reason go together with the blocked status; otherwise an up-next card
      // would still carry the cause of a block that is over.
      card.other.erase("blockedSource");
      card.other.erase("blockedReason");
      if (auto id = card.id()) ids.emplace_back(*id);
    }
  }
  return ids;
}

void warn_skipped_role(const std::string& project_id, const std::string& role,
                       const std::string& error) {
  QB_WARN(kTarget, "seat release: parse/serialize failed; skipping this role",
          {"project_id", project_id}, {"role", role}, {"error", error});
}

}  // namespace

// The static table is shared by the whole process, so writers of one project queue up while other
// projects proceed. A writer that does not take this lock is still caught by the text comparison
// in write_crew_guarded.
std::shared_ptr<rt::AsyncMutex> crew_write_lock(const std::string& project_id) {
  static rt::KeyedLocks<std::string> locks;
  return locks.get(project_id);
}

// Keys come in document order, not sorted; the role grouping below does not depend on their order.
std::vector<std::string> seat_keys_of(std::string_view role_config) {
  auto o = object_of(role_config);
  if (!o) return {};
  std::vector<std::string> keys;
  for (const auto& member : *o) keys.emplace_back(member.key());
  return keys;
}

// Folds the seats into two flags per role. A role with one admissible and one refused seat ends
// with both flags set and is left out, since a single refused seat is enough to keep its cards
// parked.
std::vector<std::string> releasable_read_only_roles(std::string_view role_config) {
  struct Seats {
    bool admissible = false;
    bool refused = false;
  };
  std::map<std::string, Seats> roles;
  for (const std::string& key : seat_keys_of(role_config)) {
    RoleId role = agents::role_id_from_seat_key(key);
    if (!agents::is_read_only_role(role)) continue;
    // The first access creates the role with both flags false, and the conditional picks the flag
    // this seat raises. Flags are never lowered, so the order of the seats does not matter.
    Seats& seats = roles[to_string(role)];
    (agents::seat_is_refused(role_config, key, role) ? seats.refused : seats.admissible) = true;
  }
  std::vector<std::string> out;
  for (const auto& [name, seats] : roles)
    if (seats.admissible && !seats.refused) out.push_back(name);
  return out;
}

// Edits the board as a text, one role at a time, and writes it once at the end, so the roles that
// succeed share a single update.
rt::Task<std::size_t> release_seat_refused_cards(std::shared_ptr<const db::PoolRegistry> registry,
                                                 std::string project_id,
                                                 std::vector<std::string> roles) {
  if (roles.empty()) co_return 0;
  // Held until the coroutine returns, so no other holder can change the board between this read
  // and the write. The events below are also emitted under it.
  auto board_lock = co_await course::course_write_lock().lock();

  auto blob = co_await course::read_course_blob(registry, project_id);
  if (!blob) {
    QB_WARN(kTarget, "seat release: board read failed; releasing nothing",
            {"project_id", project_id}, {"error", blob.error().message()});
    co_return 0;
  }
  std::string working = std::move(*blob);
  std::vector<ReleasedCard> released;
  for (const std::string& name : roles) {
    // Parsed afresh from the last good text for each role: if serializing one role's changes
    // fails, its edited board is dropped and the next role starts without them.
    auto board = course::parse_course_cards(working);
    if (!board) {
      warn_skipped_role(
          project_id, name,
          "release_seat_refused_cards: phases_json parse failed: " + board.error().message());
      continue;
    }
    auto ids = release_in(*board, agents::role_id_from_seat_key(name));
    // Nothing to report for this role, so its parsed board is dropped and `working` stays as it
    // was.
    if (ids.empty()) continue;
    auto text = agents::serialize_course_cards(*board);
    if (!text) {
      warn_skipped_role(
          project_id, name,
          "release_seat_refused_cards: phases_json serialize failed: " + text.error().message());
      continue;
    }
    // From here the role's changes count. The text and the list of released cards advance
    // together, so the list never names a card whose change is not in the text.
    working = std::move(*text);
    for (auto& id : ids) released.push_back({std::move(id), name});
  }
  if (released.empty()) co_return 0;

  // The outer closure borrows locals that stay alive across the await below, while the closure
  // handed to the pool owns copies of the id and the text.
  auto op = [&project_id, &working](db::PoolHandle pool) {
    return pool.run([project_id, working](db::Connection& c) {
      return course::update_course_blob(c, working, project_id, "seat release");
    });
  };
  auto written = co_await db::with_app_db_pool(*registry, std::move(op));
  // A failed write gives up the release for all roles at once: the count is zero and no event or
  // record goes out, because the stored board was not updated.
  if (!written) {
    QB_WARN(kTarget, "seat release: write failed; skipping emit", {"project_id", project_id},
            {"error", written.error().message()});
    co_return 0;
  }
  for (const ReleasedCard& card : released) {
    course::emit_course_card_changed(
        {project_id, card.card_id, std::string(course::kStatusUpNext)});
    decision_trace::record_decision_trace("card_seat_released",
                                          boost::json::object{{"project_id", project_id},
                                                              {"card_id", card.card_id},
                                                              {"role", card.role},
                                                              {"source", kSeatRefusedSource}});
  }
  co_return released.size();
}

// An optimistic check made by the statement itself: the WHERE clause matches only if both stored
// texts equal the ones read, so comparing and writing are one step. The preset is written but
// takes no part in the comparison.
Result<void> write_crew_guarded(db::Connection& conn, std::string_view project_id,
                                std::string_view preset, std::string_view role_order_json,
                                std::string_view role_config_json, std::string_view read_order,
                                std::string_view read_config) {
  // Wrapping the statement in a closure lets prepare, bind and run errors all leave through the
  // one place that adds the prefix.
  auto update = [&]() -> Result<int> {
    ASSIGN_OR_RETURN(db::Statement s,
                     conn.prepare("UPDATE projects SET preset = ?1, role_order_json = ?2, "
                                  "role_config_json = ?3 WHERE id = ?4 AND role_order_json = ?5 "
                                  "AND role_config_json = ?6"));
    TRY(s.bind(1, preset));
    TRY(s.bind(2, role_order_json));
    TRY(s.bind(3, role_config_json));
    TRY(s.bind(4, project_id));
    TRY(s.bind(5, read_order));
    TRY(s.bind(6, read_config));
    TRY(s.run());
    return conn.changes();
  };
  auto changed = update();
  if (!changed) return std::unexpected(prefixed("UPDATE projects.role_config: ", changed.error()));
  // Zero changed rows means that the id or one of the two texts no longer matches, so a project
  // deleted since the read ends here as well.
  if (*changed == 0) return fail(ErrorKind::Conflict, std::string(kCrewChangedText));
  return {};
}

// Takes no crew lock. All four columns come from one SELECT, so the snapshot shows a single state
// of the row and never a mix of two writes.
rt::Task<Result<RoleConfigSnapshot>> project_get_role_config(cmd::State<db::PoolRegistry> db,
                                                             std::string project_id) {
  auto op = [project_id = std::move(project_id)](db::PoolHandle pool) {
    return pool.run([project_id](db::Connection& c) -> Result<RoleConfigSnapshot> {
      auto read = [&]() -> Result<RoleConfigSnapshot> {
        ASSIGN_OR_RETURN(db::Statement s,
                         c.prepare("SELECT preset, role_order_json, role_config_json, "
                                   "handoff_rules_json FROM projects WHERE id = ?1"));
        TRY(s.bind(1, project_id));
        ASSIGN_OR_RETURN(bool row, s.step());
        if (!row) return fail(ErrorKind::NotFound, std::string(kNoRowText));
        return RoleConfigSnapshot{s.column_text(0), s.column_text(1), s.column_text(2),
                                  s.column_text(3)};
      };
      auto snapshot = read();
      if (!snapshot)
        return std::unexpected(prefixed("SELECT projects.role_config: ", snapshot.error()));
      return snapshot;
    });
  };
  co_return co_await db::with_app_db_pool(*db, std::move(op));
}

rt::Task<Result<SeatReconcileOutcome>> project_reconcile_seat_refusals(cmd::AppHandle app,
                                                                       std::string project_id) {
  auto gate = app.state().get<agents::EngineGate>();
  if (!gate) co_return fail(ErrorKind::Unavailable, "no agent state registered");
  auto ticket = co_await agents::engine_gate_lock(gate);
  // Asked after the ticket is granted, because the engine's state may have changed while this call
  // waited for the gate.
  if (auto off = agents::engine_off_reason(*gate)) co_return std::unexpected(std::move(*off));

  CO_ASSIGN_OR_RETURN(auto registry, db::pool_registry(app.state()));
  auto read_op = [&project_id](db::PoolHandle pool) {
    return pool.run([project_id](db::Connection& c) -> Result<SavedCrew> {
      auto crew = read_saved_crew(c, project_id);
      // Folds the missing row into the error case, so that both leave with the same prefix and the
      // double dereference below is valid.
      if (crew && !*crew) crew = fail(ErrorKind::NotFound, std::string(kNoRowText));
      if (!crew)
        return std::unexpected(
            prefixed("SELECT projects.role_order_json, role_config_json: ", crew.error()));
      return std::move(**crew);
    });
  };
  auto crew = co_await db::with_app_db_pool(*registry, std::move(read_op));
  if (!crew) co_return std::unexpected(std::move(crew).error());

  // Judged over the whole configuration, while the loop below walks only the order. A refused seat
  // outside the order therefore parks nothing, yet still keeps its role's cards from being
  // released.
  std::vector<std::string> releasable = releasable_read_only_roles(crew->role_config_json);
  SeatReconcileOutcome outcome;
  for (const std::string& key : order_of(crew->role_order_json)) {
    RoleId role = agents::role_id_from_seat_key(key);
    if (!agents::is_read_only_role(role) ||
        !agents::seat_is_refused(crew->role_config_json, key, role))
      continue;
    // The test above only answers yes or no; this second lookup fetches the sentence that becomes
    // the card's reason. A seat without one is passed over.
    auto refusal = agents::read_only_seat_refusal(
        agents::role_seat_agent_id(crew->role_config_json, key), role);
    if (!refusal) continue;
    // Built before the await: g++ 12 mishandles an aggregate temporary there.
    course::ParkRequest request{.project_id = project_id,
                                .role = to_string(role),
                                .seat_key = key,
                                .card_id = std::nullopt,
                                .reason = refusal->message};
    auto parked = co_await course::park_card_seat_refused(registry, std::move(request));
    // Other outcomes are simply not counted, so one seat that parks nothing stops neither the
    // remaining seats nor the release.
    if (parked == course::ParkOutcome::Parked) ++outcome.parked;
  }
  // A role with a refused seat in the configuration is not in `releasable`, so a card just parked
  // for such a seat is not handed back here.
  outcome.released = static_cast<std::int64_t>(
      co_await release_seat_refused_cards(registry, project_id, std::move(releasable)));
  co_return outcome;
}

rt::Task<Result<void>> project_set_role_config(cmd::AppHandle app, std::string project_id,
                                               std::string preset, std::string role_order_json,
                                               std::string role_config_json) {
  // Taken before the saved crew is read, so that the checks and the write see the same crew among
  // writers using this lock. The pointer is declared before the guard and so outlives it.
  auto crew_lock = crew_write_lock(project_id);
  auto crew_guard = co_await crew_lock->lock();

  CO_ASSIGN_OR_RETURN(auto registry, db::pool_registry(app.state()));

  auto read_op = [&project_id](db::PoolHandle pool) {
    return pool.run([project_id](db::Connection& c) { return read_saved_crew(c, project_id); });
  };
  auto saved = co_await db::with_app_db_pool(*registry, std::move(read_op));
  // An uninitialized database is reported unchanged. Any other read error goes to the log, and the
  // caller gets the fixed text saying that nothing was saved.
  if (!saved && saved.error().message() == db::kAppDbNotInitializedText)
    co_return std::unexpected(std::move(saved).error());
  if (!saved) {
    QB_WARN(kTarget, "role config snapshot unreadable; refusing the write",
            {"project_id", project_id}, {"error", saved.error().message()});
    co_return fail(ErrorKind::Unavailable, std::string(kCrewUnreadableText));
  }

  // Declared outside the block below so that the guards last beyond the write and still cover the
  // release and the refresh.
  std::vector<rt::SharedAsyncLock::ExclusiveGuard> seat_guards;
  if (*saved) {
    const SavedCrew& crew = **saved;
    // Checked before any turn-start lock is tried, so a crew that will be refused does not get in
    // the way of a starting turn.
    if (auto refusal = first_seat_refusal(crew, role_order_json, role_config_json))
      co_return fail(ErrorKind::InvalidInput, std::move(*refusal));

    for (const RoleId& role : roles_to_hold(crew, role_config_json)) {
      // Tried, not awaited: a busy role ends the call with a conflict, and returning drops the
      // guards already gathered, so no role stays held.
      auto guard = agents::turn_start_lock(project_id, role)->try_lock();
      if (!guard)
        co_return fail(ErrorKind::Conflict,
                       fmt::format("The {} has a turn starting right now. Reseat it when that "
                                   "turn ends.",
                                   role_title(role)));
      seat_guards.push_back(std::move(*guard));
    }

    // The closure given to the pool owns copies of every text. write_crew_guarded takes views, and
    // these point into those copies for as long as the statement runs.
    auto write_op = [&](db::PoolHandle pool) {
      return pool.run(
          [project_id, preset, role_order_json, role_config_json, crew](db::Connection& c) {
            return write_crew_guarded(c, project_id, preset, role_order_json, role_config_json,
                                      crew.role_order_json, crew.role_config_json);
          });
    };
    auto written = co_await db::with_app_db_pool(*registry, std::move(write_op));
    if (!written) co_return std::unexpected(std::move(written).error());
  }

  // The release and the configuration refresh cannot fail the write.
  std::vector<std::string> releasable = releasable_read_only_roles(role_config_json);
  // Follows the write, so cards return to up-next only once the crew that can take them is stored.
  // Releasable roles are judged by the new configuration, not the saved one.
  co_await release_seat_refused_cards(registry, project_id, std::move(releasable));
  // Invalidated after the write; doing so earlier could let the old crew be read and kept again.
  // Without a registered map there is nothing to refresh.
  if (auto dispatch = app.state().get<agents::DispatcherMap>())
    dispatch->invalidate_project_config(project_id);
  // Seat locks go before the crew lock.
  seat_guards.clear();
  co_return Result<void>{};
}

}  // namespace qb::projects
