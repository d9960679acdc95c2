/*
 * Moves one phase to another position on a project's stored board, or refuses with a kind and a
 * sentence. Under course_write_lock the board text is read, parsed and checked by the guards; a
 * move that passes rewrites the whole board text and adds a decision row in one transaction. A
 * refusal is a normal outcome, while an error means that a step failed. The optional ask-repeat
 * reset rides along and cannot make a move fail once the move is accepted. Events go out after the
 * lock is released, for a refusal or a real change but not for a move to the same place.
 */
#include "board/board_move.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "board/board_serializer.h"
#include "board/ledger/planning_ledger.h"
#include "core/events/emit.h"
#include "db/pool_registry.h"
#include "log/log.h"
#include "util/json/write.h"
#include "util/text.h"
#include "util/uuid.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::course {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::board_move";

std::string in_quotes(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// A blank name counts as missing, but a usable one is returned untrimmed.
std::string phase_name(const CoursePhase& phase) {
  auto name = text_member(phase.other, "name");
  if (name && !trim_white_space(*name).empty()) return std::string(*name);
  return "this phase";
}

// An empty milestoneId counts as absent. Two phases without a milestone therefore compare equal in
// same_milestone, and neighbours of that sort form a run of their own.
std::optional<std::string_view> milestone_key(const CoursePhase& phase) {
  auto id = text_member(phase.other, "milestoneId");
  if (!id || id->empty()) return std::nullopt;
  return id;
}

bool same_milestone(const CoursePhase& a, const CoursePhase& b) {
  return milestone_key(a) == milestone_key(b);
}

struct Refusal {
  MoveRefusalKind kind;
  std::string text;
};

// The guards of a move from `from` to `target` (different positions).
std::optional<Refusal> move_guard(const Board& board, std::size_t from, std::size_t target) {
  // The guards run in a fixed order and the first that fails gives the answer: started cards in
  // the moved phase, running work on the way, the milestone border, then dependencies.
  const CoursePhase& moved = board[from];
  const std::string moved_name = phase_name(moved);
  for (const auto& c : moved.cards)
    if (c.status == kStatusDoing || c.status == kStatusDone)
      return Refusal{MoveRefusalKind::NotPending, ledger::move_refusal_started(moved_name).text};

  // Looks at each phase the move passes, the one at the target included, since that one shifts by
  // a place too. Moving from 1 to 3 checks 2 and 3. Done cards there do not block, only a card in
  // progress does.
  for (std::size_t p = std::min(from, target); p <= std::max(from, target); ++p) {
    if (p == from) continue;
    if (std::ranges::any_of(board[p].cards,
                            [](const CourseCard& c) { return c.status == kStatusDoing; }))
      return Refusal{MoveRefusalKind::InFlight,
                     fmt::format("Cannot move {} past {}. That work is already running.",
                                 in_quotes(moved_name), in_quotes(phase_name(board[p])))};
  }

  // Widens from the moved phase over its direct neighbours of the same milestone. With milestones
  // A A B B and from = 2, the run is 2 to 3, so target 1 is refused. Phases of the same milestone
  // that stand beyond another one are outside the run.
  std::size_t first = from, last = from;
  while (first > 0 && same_milestone(board[first - 1], moved)) --first;
  while (last + 1 < board.size() && same_milestone(board[last + 1], moved)) ++last;
  if (target < first || target > last) {
    auto name = text_member(moved.other, "milestoneName");
    std::string milestone = name && !trim_white_space(*name).empty()
                                ? std::string(*name)
                                : std::string("this milestone");
    return Refusal{MoveRefusalKind::MilestoneBoundary,
                   fmt::format("Cannot move {} outside {}. Move the milestone instead to change "
                               "what runs first.",
                               in_quotes(moved_name), in_quotes(milestone))};
  }

  // Gives the index a phase will have after the move, without touching the board: taking the phase
  // out shifts later ones down, and putting it in at the target shifts those from there on up. For
  // from = 1 and target = 3, index 2 becomes 1, 3 becomes 2, and 4 stays 4.
  auto new_position = [&](std::size_t p) {
    if (p == from) return target;
    std::size_t rest = p > from ? p - 1 : p;
    return rest >= target ? rest + 1 : rest;
  };
  // The keys are views, so the card ids they point into must stay in place while the map is used.
  // An id carried by several cards maps to the last phase that holds it.
  std::map<std::string_view, std::size_t> phase_of;
  for (std::size_t p = 0; p < board.size(); ++p)
    for (const auto& c : board[p].cards)
      if (auto id = c.id()) phase_of[*id] = p;
  for (std::size_t p = 0; p < board.size(); ++p) {
    for (const auto& c : board[p].cards) {
      // A done card no longer waits for anything, so its dependencies do not restrict the order.
      if (c.status == kStatusDone || !c.depends_on) continue;
      for (const auto& dep : *c.depends_on) {
        auto it = phase_of.find(dep);
        // A dependency on an id that no card on the board carries does not block the move.
        if (it == phase_of.end()) continue;
        const std::size_t d = it->second;
        // Only an edge that holds now, with the dependency in an earlier phase, can be broken by
        // this move. Edges inside one phase, or pointing to a later one, are passed over.
        if (d >= p) continue;
        if (new_position(d) < new_position(p)) continue;
        // Phases other than the moved one keep their order among themselves, so a broken edge has
        // the moved phase at one end. Here it is the one needed by others; below it is the one
        // that depends, and the sentence names the phase it needs.
        if (d == from)
          return Refusal{MoveRefusalKind::Dependency,
                         fmt::format("Cannot move {} behind {}. That work depends on this "
                                     "finishing first.",
                                     in_quotes(moved_name), in_quotes(phase_name(board[p])))};
        return Refusal{MoveRefusalKind::Dependency,
                       ledger::move_refusal_depends(moved_name, phase_name(board[d])).text};
      }
    }
  }
  return std::nullopt;
}

// The reset must have been earned by the very phase being moved. The check for empty texts comes
// first, so an empty earned_by does not match an empty phase_id.
bool reset_applies(const ledger::AskRepeatResetRequest& r, std::string_view phase_id) {
  return !r.phase_id.empty() && !r.earned_by.empty() && r.earned_by == phase_id;
}

}  // namespace

std::string_view move_refusal_kind_text(MoveRefusalKind kind) {
  switch (kind) {
    case MoveRefusalKind::Dependency:
      return "dependency";
    case MoveRefusalKind::SerialMilestone:
      return "serial-milestone";
    case MoveRefusalKind::NotPending:
      return "not-pending";
    case MoveRefusalKind::InFlight:
      return "in-flight";
    case MoveRefusalKind::MilestoneBoundary:
      // Leaves the switch for the shared return below, so a value outside the enum also yields a
      // text.
      break;
  }
  return "milestone-boundary";
}

MoveOutcome refused_move_outcome(MoveRefusalKind kind, std::string text) {
  // A refusal carries no positions, and an accepted move carries no refusal fields.
  return MoveOutcome{false,           false,        std::string(move_refusal_kind_text(kind)),
                     std::move(text), std::nullopt, std::nullopt};
}

MoveOutcome accepted_move_outcome(std::int64_t from, std::int64_t to, bool changed) {
  return MoveOutcome{true, changed, std::nullopt, std::nullopt, from, to};
}

void emit_move_refused(std::string_view project_id, MoveRefusalKind kind, std::string_view text) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("projectId");
  w.string(project_id);
  w.key("text");
  w.string(text);
  w.key("kind");
  w.string(move_refusal_kind_text(kind));
  w.key("operationId");
  // Each event gets a fresh id, so two refusals with the same kind and sentence can still be told
  // apart.
  w.string(new_uuid_v4());
  w.end_object();
  (void)events::emit(kMoveRefusedEvent, std::move(body));
}

void emit_board_order_changed(std::string_view project_id, std::string_view moved_item_id,
                              std::string_view moved_item_kind) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("projectId");
  w.string(project_id);
  w.key("movedItemId");
  w.string(moved_item_id);
  w.key("movedItemKind");
  w.string(moved_item_kind);
  w.end_object();
  (void)events::emit(kBoardOrderChangedEvent, std::move(body));
}

std::string move_decision_record(std::string_view moved_item_kind, std::string_view moved_item_id,
                                 std::string_view display_name, std::uint64_t from_position,
                                 std::uint64_t to_position, std::string_view moved_by,
                                 const std::vector<std::string>& refs) {
  // Any value other than "user" is worded as an agent role: "planner" becomes "the planner agent".
  const std::string requester =
      moved_by == "user" ? std::string("the user") : fmt::format("the {} agent", moved_by);
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("summary");
  w.string(fmt::format("Moved {} from position {} to position {}.", in_quotes(display_name),
                       from_position, to_position));
  w.key("detail");
  w.string(
      fmt::format("Requested by {}. Dependency edges and the serial-milestone invariant "
                  "were checked and held.",
                  requester));
  w.key("impact");
  w.string("Next dispatch takes the new order.");
  w.key("refs");
  w.begin_array();
  for (const auto& r : refs) w.string(r);
  w.end_array();
  w.key("movedItemId");
  w.string(moved_item_id);
  w.key("movedItemKind");
  w.string(moved_item_kind);
  w.key("movedBy");
  w.string(moved_by);
  w.end_object();
  return out;
}

// Opens no transaction of its own, so the row commits with whatever the caller has open on this
// connection.
Result<std::string> insert_move_decision(db::Connection& conn, std::string_view project_id,
                                         std::string_view moved_by, std::string_view record) {
  return ledger::planning_ledger_insert(conn, project_id, "decision", moved_by, record);
}

namespace {

// Everything the transaction writes, worked out beforehand. The text is the complete new board,
// not a difference, so it must come from the board read under the same lock.
struct MovePlan {
  std::string text;
  std::string record;
  std::optional<ledger::AskRepeatResetRequest> reset;
};

Result<void> write_move(db::Connection& c, const std::string& project_id,
                        const std::string& phase_id, const std::string& moved_by,
                        const MovePlan& plan) {
  auto tx = db::Transaction::begin(c);
  if (!tx)
    return std::unexpected(prefixed("course_move_phase: begin transaction failed: ", tx.error()));
  // Each failure here returns before the commit, so the new order is not committed without its
  // decision row.
  TRY(update_course_blob(c, plan.text, project_id));
  TRY(insert_move_decision(c, project_id, moved_by, plan.record));
  if (plan.reset) {
    // Not wrapped in TRY: passing this error on would leave before the commit and lose the move
    // for the sake of the reset.
    if (auto r = ledger::record_ask_repeat_reset(c, project_id, *plan.reset); !r)
      QB_WARN(kTarget,
              "ask repeat reset failed inside the move transaction — ignored, the move still "
              "commits (fail-open F3d, 173-REVIEW WR-03)",
              {"project_id", project_id}, {"phase_id", phase_id}, {"error", r.error().message()});
  }
  if (auto done = tx->commit(); !done)
    return std::unexpected(prefixed("course_move_phase: commit failed: ", done.error()));
  return {};
}

// For a phase that already stands at its target, where there is no move transaction to join. The
// lambda gathers the failures of begin, write and commit into one result, which is logged and goes
// no further.
void write_reset_alone(db::Connection& c, const std::string& project_id,
                       const std::string& phase_id, const ledger::AskRepeatResetRequest& reset) {
  auto run = [&]() -> Result<void> {
    auto tx = db::Transaction::begin(c);
    if (!tx)
      return std::unexpected(prefixed("ask repeat reset: begin transaction failed: ", tx.error()));
    TRY(ledger::record_ask_repeat_reset(c, project_id, reset));
    if (auto done = tx->commit(); !done)
      return std::unexpected(prefixed("ask repeat reset: commit failed: ", done.error()));
    return {};
  };
  if (auto r = run(); !r)
    QB_WARN(kTarget,
            "ask repeat reset failed on an ACCEPTED no-op — ignored, the move stands (fail-open "
            "F3d, 173-REVIEW WR-02)",
            {"project_id", project_id}, {"phase_id", phase_id}, {"error", r.error().message()});
}

}  // namespace

namespace {

// Keeps the refusal beside the outcome so that course_move_phase still has the typed kind for the
// event once the lock is gone. It is empty for accepted moves.
struct Decided {
  MoveOutcome outcome;
  std::optional<Refusal> refusal;
};

// Steps 1 to 14: everything under course_write_lock.
rt::Task<Result<Decided>> decide_move(Registry registry, std::string project_id,
                                      std::string phase_id, std::uint64_t to_index,
                                      std::string moved_by,
                                      std::optional<ledger::AskRepeatResetRequest> reset) {
  // Held from the read to the commit. Without it another writer could change the board in between,
  // and this move would judge an old order and then overwrite the newer text.
  auto guard = co_await course_write_lock().lock();
  auto pool = db::app_pool(*registry);
  if (!pool) co_return fail(ErrorKind::Unavailable, std::string(db::kAppDbNotInitializedText));
  auto text = co_await read_course_blob(registry, project_id);
  if (!text)
    co_return std::unexpected(
        prefixed("course_move_phase: read course blob failed: ", text.error()));
  // Must come before both places that use the reset, the unchanged position and the move plan.
  // Only the reset is dropped; the move goes on.
  if (reset && !reset_applies(*reset, phase_id)) {
    QB_WARN(kTarget,
            "ask repeat reset dropped: the request does not name the phase this move acted on "
            "(T-173-30)",
            {"project_id", project_id}, {"phase_id", phase_id}, {"requested", reset->phase_id},
            {"earned_by", reset->earned_by});
    reset.reset();
  }
  auto board = parse_course_cards(*text);
  if (!board)
    co_return std::unexpected(
        prefixed("course_move_phase: phases_json parse failed: ", board.error()));
  const std::size_t n = board->size();
  if (n == 0) co_return fail(ErrorKind::InvalidInput, "course_move_phase: board holds no phases");
  // Compares optionals, so a phase without an id does not match even an empty phase_id. With
  // duplicate ids the first phase is taken.
  auto it = std::ranges::find_if(*board, [&](const CoursePhase& p) {
    return p.id() == std::optional<std::string_view>(phase_id);
  });
  if (it == board->end())
    co_return fail(ErrorKind::NotFound,
                   fmt::format("course_move_phase: phase {} not found", phase_id));
  const auto from = static_cast<std::size_t>(it - board->begin());
  // The clamp is done in 64 bits before the cast, so a huge to_index cannot wrap: 99 on a board of
  // 4 phases gives 3. The subtraction relies on the empty board having returned above.
  const std::size_t target = static_cast<std::size_t>(std::min<std::uint64_t>(to_index, n - 1));

  // Tested before the guards, so asking for the current position is accepted even when the phase
  // has started cards. Neither the board text nor a decision row is written.
  if (target == from) {
    if (reset) {
      // Answers true whatever happened, because write_reset_alone has already logged its own
      // failure. The pool's result is ignored too, so the answer stays an accepted move.
      auto job = [project_id, phase_id, r = *reset](db::Connection& c) {
        write_reset_alone(c, project_id, phase_id, r);
        return true;
      };
      (void)co_await pool->run(std::move(job));
    }
    co_return Decided{accepted_move_outcome(static_cast<std::int64_t>(from),
                                            static_cast<std::int64_t>(target), false),
                      std::nullopt};
  }
  if (auto refused = move_guard(*board, from, target))
    co_return Decided{refused_move_outcome(refused->kind, refused->text), refused};

  MovePlan plan;
  // Built while the phase is still in place, because its name is read through the iterator.
  // Positions become 1-based: index 0 to 2 reads "from position 1 to position 3".
  plan.record = move_decision_record("phase", phase_id, phase_name(*it), from + 1, target + 1,
                                     moved_by, {phase_id});
  // Taking the phase out first makes target its final index: moving A in A B C to 2 leaves B C,
  // then gives B C A. The board then holds n - 1 phases, so the largest target inserts at the end.
  // The iterator must not be used after the erase.
  CoursePhase moved = std::move(*it);
  board->erase(it);
  board->insert(board->begin() + static_cast<std::ptrdiff_t>(target), std::move(moved));
  auto out = agents::serialize_course_cards(*board);
  if (!out)
    co_return std::unexpected(
        prefixed("course_move_phase: phases_json serialize failed: ", out.error()));
  plan.text = std::move(*out);
  plan.reset = reset;
  // Each call copies the plan into a new job instead of moving it out, so the operation stays
  // usable if it is called more than once.
  auto op = [project_id, phase_id, moved_by, plan = std::move(plan)](db::PoolHandle p) {
    auto job = [project_id, phase_id, moved_by, plan](db::Connection& c) {
      return write_move(c, project_id, phase_id, moved_by, plan);
    };
    return p.run(std::move(job));
  };
  auto written = co_await db::with_app_db_pool(std::move(pool), std::move(op));
  if (!written) co_return std::unexpected(std::move(written).error());
  co_return Decided{accepted_move_outcome(static_cast<std::int64_t>(from),
                                          static_cast<std::int64_t>(target), true),
                    std::nullopt};
}

}  // namespace

rt::Task<Result<MoveOutcome>> course_move_phase(
    Registry registry, std::string project_id, std::string phase_id, std::uint64_t to_index,
    std::string moved_by, std::optional<ledger::AskRepeatResetRequest> reset) {
  // The lock is released when decide_move returns; the events go out after it.
  auto decided = co_await decide_move(registry, project_id, phase_id, to_index, std::move(moved_by),
                                      std::move(reset));
  // An error sends no event. A refusal does not come this way: it is returned as an outcome with
  // ok false.
  if (!decided) co_return std::unexpected(std::move(decided).error());
  if (decided->refusal)
    emit_move_refused(project_id, decided->refusal->kind, decided->refusal->text);
  else if (decided->outcome.changed)
    emit_board_order_changed(project_id, phase_id, "phase");
  co_return std::move(decided->outcome);
}

}  // namespace qb::course
