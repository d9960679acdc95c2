/*
 * Reads and changes one project's board for the commands. Each removal builds a step that edits
 * the parsed board and gives it to run_removal, which loads the board, runs the step, stores the
 * result and sends the events. A step refuses by returning an error, and then nothing is stored.
 * The two setters share update_project_column instead. Replacing the phases takes the same write
 * lock as the removals, while the collapsed flag, a column of its own, is written without it.
 */
#include "board/board_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "board/board_serializer.h"
#include "board/ledger/ledger_commands.h"
#include "db/pool_registry.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::course {

namespace {

// Keeps the kind of the inner error, so callers can still tell kinds apart; only the text gains
// the command and the stage that failed.
Error named_error(std::string_view command, std::string_view what, const Error& e) {
  return Error(e.kind(), fmt::format("{}: {}: {}", command, what, e.message()));
}

Error refusal(std::string text) {
  return Error(ErrorKind::InvalidInput, std::move(text));
}

// Copied from a card before it is erased, so that its event can still name the id and the last
// status.
struct Removed {
  std::string id;
  std::string status;
};

// A removal's change of the parsed board: the removed cards with a text id
// in board order, whether to write even when none was removed, or a refusal.
struct Removal {
  std::vector<Removed> removed;
  bool write_anyway = false;
};
using RemovalStep = std::function<Result<Removal>(Board&)>;

// A card without a text id is left out: it gets no event and is not part of the count a command
// returns.
void collect(const CourseCard& card, std::vector<Removed>& out) {
  if (auto id = card.id()) out.push_back({std::string(*id), card.status});
}

// depends_on is optional and has to be tested before the search reads it; a card without it
// depends on nothing.
bool lists(const CourseCard& card, std::string_view id) {
  return card.depends_on && std::ranges::find(*card.depends_on, id) != card.depends_on->end();
}

// The frame every removal shares: lock, read, parse, change, serialise,
// write, one event per removed card, unlock.
rt::Task<Result<std::vector<Removed>>> run_removal(Registry registry, std::string project_id,
                                                   std::string command, RemovalStep step) {
  // Held from before the read until the return. If it were taken only for the write, two removals
  // could start from the same text, and the second write would bring back what the first had
  // removed.
  auto guard = co_await course_write_lock().lock();
  auto text = co_await read_course_blob(registry, project_id);
  if (!text)
    co_return std::unexpected(named_error(command, "read course blob failed", text.error()));
  auto board = parse_course_cards(*text);
  if (!board)
    co_return std::unexpected(named_error(command, "phases_json parse failed", board.error()));
  // The step edits the board in place. A refusal returns from here, and the board, changed or not,
  // is dropped without being stored.
  CO_ASSIGN_OR_RETURN(Removal removal, step(*board));
  auto out = agents::serialize_course_cards(*board);
  if (!out)
    co_return std::unexpected(named_error(command, "phases_json serialize failed", out.error()));
  // On a board where every card is done, course_clear_unexecuted ends here with no write and
  // answers 0.
  if (removal.removed.empty() && !removal.write_anyway) co_return std::vector<Removed>{};
  auto written = co_await write_course_blob(registry, project_id, std::move(*out));
  if (!written)
    co_return std::unexpected(named_error(command, "write course blob failed", written.error()));
  // Sent after the write has succeeded, so no listener hears of a removal that was not stored. The
  // status is the one the card had before it was removed.
  for (const auto& r : removal.removed) emit_course_card_changed({project_id, r.id, r.status});
  co_return std::move(removal.removed);
}

Result<CourseSnapshot> select_snapshot(db::Connection& c, const std::string& project_id) {
  ASSIGN_OR_RETURN(db::Statement s,
                   c.prepare("SELECT course_phases_json, course_collapsed_done FROM projects "
                             "WHERE id = ?1"));
  TRY(s.bind(1, project_id));
  ASSIGN_OR_RETURN(bool row, s.step());
  // An unknown project is no error: it reads as an empty board with the collapsed flag at 1.
  if (!row) return CourseSnapshot{"[]", 1};
  return CourseSnapshot{s.column_text(0), s.column_int64(1)};
}

// Runs one UPDATE through the pool, with a text value for the phases and an integer for the
// collapsed flag. The binds are fixed, so the statement must take the value as ?1 and the project
// id as ?2. Errors come back with error_prefix in front, put there once.
template <class Value>
rt::Task<Result<void>> update_project_column(Registry registry, std::string sql,
                                             std::string error_prefix, Value value,
                                             std::string project_id) {
  auto op = [sql = std::move(sql), error_prefix, value,
             project_id = std::move(project_id)](db::PoolHandle pool) {
    // The work holds copies of its own and does not refer to the captures of op, so it does not
    // depend on how long op lives.
    auto work = [sql, error_prefix, value, project_id](db::Connection& c) -> Result<void> {
      // An inner function, so that the early returns of prepare, bind and run all pass the one
      // place below that adds the prefix.
      auto run = [&]() -> Result<void> {
        ASSIGN_OR_RETURN(db::Statement s, c.prepare(sql));
        TRY(s.bind(1, value));
        TRY(s.bind(2, project_id));
        return s.run();
      };
      auto done = run();
      if (!done) return std::unexpected(prefixed(error_prefix, done.error()));
      return done;
    };
    return pool.run(std::move(work));
  };
  // Errors from inside the work already start with error_prefix and go through unchanged, as does
  // the text for a database that is not initialised. What remains gets the prefix here.
  auto done = co_await db::with_app_db_pool(*registry, std::move(op));
  // A connection that could not be taken carries the statement's name too.
  if (!done && done.error().message() != db::kAppDbNotInitializedText &&
      !done.error().message().starts_with(error_prefix))
    co_return std::unexpected(prefixed(error_prefix, done.error()));
  co_return done;
}

}  // namespace

rt::Task<Result<CourseSnapshot>> project_get_course(Registry registry, std::string project_id) {
  ledger::ReadCommandDiag diag("project_get_course", project_id);
  auto op = [project_id](db::PoolHandle pool) {
    auto work = [project_id](db::Connection& c) -> Result<CourseSnapshot> {
      auto snap = select_snapshot(c, project_id);
      if (!snap) return std::unexpected(prefixed("SELECT projects.course: ", snap.error()));
      return snap;
    };
    return pool.run(std::move(work));
  };
  auto snap = co_await db::with_app_db_pool(*registry, std::move(op));
  // A snapshot, the not-initialised text and an error already prefixed by the work are returned as
  // they are. Either way out calls diag.finish once.
  if (snap || snap.error().message() == db::kAppDbNotInitializedText ||
      snap.error().message().starts_with("SELECT projects.course: ")) {
    diag.finish(snap.has_value());
    co_return snap;
  }
  // A failed take of a connection.
  diag.finish(false);
  co_return std::unexpected(prefixed("SELECT projects.course: ", snap.error()));
}

rt::Task<Result<void>> project_set_course_phases(Registry registry, std::string project_id,
                                                 std::string phases_json) {
  // Keeps this write from landing between the read and the write of a removal, which would then
  // overwrite the new phases.
  auto guard = co_await course_write_lock().lock();
  // The text is parsed only as a check. What gets stored is the caller's own text, not a board
  // serialised again.
  if (auto board = parse_course_cards(phases_json); !board)
    co_return fail(ErrorKind::InvalidInput,
                   fmt::format("project_set_course_phases: phases_json parse failed: {}",
                               board.error().message()));
  co_return co_await update_project_column(
      std::move(registry), "UPDATE projects SET course_phases_json = ?1 WHERE id = ?2",
      "UPDATE projects.course_phases_json: ", std::move(phases_json), std::move(project_id));
}

rt::Task<Result<void>> project_set_course_collapsed_done(Registry registry, std::string project_id,
                                                         std::int64_t collapsed) {
  co_return co_await update_project_column(
      std::move(registry), "UPDATE projects SET course_collapsed_done = ?1 WHERE id = ?2",
      "UPDATE projects.course_collapsed_done: ", collapsed, std::move(project_id));
}

// Deletes one card if it exists, is not "doing" and no unfinished card with an id depends on it.
// The checks run inside the step, under the lock and on the board just read, so they hold for the
// board that is written.
rt::Task<Result<void>> course_delete_card(Registry registry, std::string project_id,
                                          std::string card_id) {
  RemovalStep step = [card_id](Board& board) -> Result<Removal> {
    const std::string_view command = "course_delete_card";
    std::optional<std::size_t> phase;
    std::string status;
    // phase is also the sign that the card was found: it stops the outer loop as the break stops
    // the inner one, so the first match in board order counts.
    for (std::size_t p = 0; p < board.size() && !phase; ++p)
      for (const auto& c : board[p].cards)
        if (c.id() == std::optional<std::string_view>(card_id)) {
          phase = p;
          status = c.status;
          break;
        }
    if (!phase)
      return std::unexpected(refusal(fmt::format("{}: card {} not found", command, card_id)));
    if (status == kStatusDoing)
      return std::unexpected(refusal(
          fmt::format("{}: card {} is in flight (doing); stop the turn first", command, card_id)));
    for (const auto& p : board)
      for (const auto& c : p.cards) {
        auto id = c.id();
        // Done cards do not hold a prerequisite back. If B (done) and C (not done) both depend on
        // the card, only C leads to the refusal. The card itself is passed over too.
        if (!id || *id == card_id || c.status == kStatusDone || !lists(c, card_id)) continue;
        return std::unexpected(refusal(fmt::format(
            "{}: card {} depends on {}; remove that dependency first", command, *id, card_id)));
      }
    auto& cards = board[*phase].cards;
    const auto before = cards.size();
    std::erase_if(cards, [&](const CourseCard& c) {
      return c.id() == std::optional<std::string_view>(card_id);
    });
    if (cards.size() == before)
      return std::unexpected(
          refusal(fmt::format("{}: card {} not found during removal", command, card_id)));
    // A phase goes with its last card. The reference cards points into that phase and must not be
    // used after this line.
    if (cards.empty()) board.erase(board.begin() + static_cast<std::ptrdiff_t>(*phase));
    Removal r;
    r.removed.push_back({card_id, status});
    return r;
  };
  auto removed = co_await run_removal(std::move(registry), std::move(project_id),
                                      "course_delete_card", std::move(step));
  if (!removed) co_return std::unexpected(std::move(removed).error());
  co_return Result<void>{};
}

// Removes every card that is neither "done" nor "doing". Dependencies are not checked and the step
// never refuses. Phases left without cards stay on the board, unlike in course_clear_board.
rt::Task<Result<std::uint32_t>> course_clear_unexecuted(Registry registry, std::string project_id) {
  RemovalStep step = [](Board& board) -> Result<Removal> {
    Removal r;
    for (auto& p : board)
      std::erase_if(p.cards, [&](const CourseCard& c) {
        if (c.status == kStatusDone || c.status == kStatusDoing) return false;
        collect(c, r.removed);
        return true;
      });
    return r;
  };
  auto removed = co_await run_removal(std::move(registry), std::move(project_id),
                                      "course_clear_unexecuted", std::move(step));
  if (!removed) co_return std::unexpected(std::move(removed).error());
  co_return static_cast<std::uint32_t>(removed->size());
}

// Deletes a phase with all its cards, done ones included. It refuses if one of them is "doing" or
// if an unfinished card of another phase depends on one of them.
rt::Task<Result<std::uint32_t>> course_delete_phase(Registry registry, std::string project_id,
                                                    std::string phase_id) {
  RemovalStep step = [phase_id](Board& board) -> Result<Removal> {
    const std::string_view command = "course_delete_phase";
    auto it = std::ranges::find_if(board, [&](const CoursePhase& p) {
      return p.id() == std::optional<std::string_view>(phase_id);
    });
    if (it == board.end())
      return std::unexpected(refusal(fmt::format("{}: phase {} not found", command, phase_id)));
    if (std::ranges::any_of(it->cards,
                            [](const CourseCard& c) { return c.status == kStatusDoing; }))
      return std::unexpected(refusal(fmt::format(
          "{}: phase {} holds a card in flight (doing); stop the turn first", command, phase_id)));
    std::vector<std::string> ids;
    for (const auto& c : it->cards)
      if (auto id = c.id()) ids.emplace_back(*id);
    for (auto p = board.begin(); p != board.end(); ++p) {
      // Dependencies inside the phase do not matter, since both cards go together.
      if (p == it) continue;
      for (const auto& c : p->cards) {
        auto id = c.id();
        if (!id || c.status == kStatusDone || !c.depends_on) continue;
        if (std::ranges::any_of(ids, [&](const std::string& x) { return lists(c, x); }))
          return std::unexpected(refusal(
              fmt::format("{}: card {} depends on a card in phase {}; remove that dependency first",
                          command, *id, phase_id)));
      }
    }
    Removal r;
    // A phase without cards collects nothing, yet its removal has to be stored. Without this,
    // run_removal would skip the write and the phase would still be there on the next read.
    r.write_anyway = true;
    // Has to come before the erase, which destroys the phase and the cards that it points to.
    for (const auto& c : it->cards) collect(c, r.removed);
    board.erase(it);
    return r;
  };
  auto removed = co_await run_removal(std::move(registry), std::move(project_id),
                                      "course_delete_phase", std::move(step));
  if (!removed) co_return std::unexpected(std::move(removed).error());
  co_return static_cast<std::uint32_t>(removed->size());
}

// Removes every card that is not "doing", done ones included, and then the phases left empty. With
// cards that all have ids, the phases [done, doing] and [done] become one phase holding the
// "doing" card, and the answer is 2.
rt::Task<Result<std::uint32_t>> course_clear_board(Registry registry, std::string project_id) {
  RemovalStep step = [](Board& board) -> Result<Removal> {
    Removal r;
    for (auto& p : board)
      std::erase_if(p.cards, [&](const CourseCard& c) {
        if (c.status == kStatusDoing) return false;
        collect(c, r.removed);
        return true;
      });
    std::erase_if(board, [](const CoursePhase& p) { return p.cards.empty(); });
    return r;
  };
  auto removed = co_await run_removal(std::move(registry), std::move(project_id),
                                      "course_clear_board", std::move(step));
  if (!removed) co_return std::unexpected(std::move(removed).error());
  co_return static_cast<std::uint32_t>(removed->size());
}

}  // namespace qb::course
