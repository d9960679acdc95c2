/*
 * Reads, changes and stores a project's board text and announces the cards that changed.
 * run_board_writer settles who holds the lock, then write_locked reads the text, hands it to the
 * BoardStep, checks that the new text parses, stores it and sends the events. board_step builds
 * such a step from a function that edits the parsed records. The plain read and write functions do
 * not take course_write_lock themselves, so code that reads, decides and then writes has to hold
 * it across all three.
 */
#include "board/course_store.h"

#include <fmt/format.h>

#include "board/board_phases.h"
#include "board/board_serializer.h"
#include "board/course_card_roles.h"
#include "core/events/emit.h"
#include "log/log.h"
#include "util/json/write.h"

namespace qb::course {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::commands::projects::course";
constexpr std::string_view kSelectPrefix = "SELECT projects.course_phases_json: ";
constexpr std::string_view kAcquirePrefix = "acquire connection for course_phases_json write: ";

Result<std::string> select_board(db::Connection& conn, const std::string& project_id) {
  ASSIGN_OR_RETURN(db::Statement s,
                   conn.prepare("SELECT course_phases_json, course_collapsed_done FROM projects "
                                "WHERE id = ?1"));
  TRY(s.bind(1, project_id));
  ASSIGN_OR_RETURN(bool row, s.step());
  // A missing project is an error on reading, whereas the UPDATE below does not treat zero changed
  // rows as one.
  if (!row) return fail(ErrorKind::NotFound, std::string(kNoRowText));
  return s.column_text(0);
}

rt::Task<Result<std::string>> read_on(db::PoolHandle pool, std::string project_id) {
  // The closure owns the id, so the work does not depend on this coroutine's parameter while the
  // pool runs it.
  auto work = [project_id = std::move(project_id)](db::Connection& c) -> Result<std::string> {
    return select_board(c, project_id);
  };
  auto text = co_await pool.run(std::move(work));
  if (!text) co_return std::unexpected(prefixed(kSelectPrefix, text.error()));
  co_return text;
}

rt::Task<Result<void>> write_on(db::PoolHandle pool, std::string project_id, std::string text,
                                std::string tag) {
  // The connection is acquired as a step of its own so that failing to get one carries the acquire
  // prefix and is not mistaken for a failed UPDATE.
  auto lease = co_await pool.acquire();
  if (!lease) co_return std::unexpected(prefixed(kAcquirePrefix, lease.error()));
  // The lease moves into the job, which keeps the connection held for as long as the blocking work
  // needs it.
  auto job = [held = std::move(*lease), project_id = std::move(project_id), text = std::move(text),
              tag = std::move(tag)]() mutable -> Result<void> {
    auto conn = held.connection();
    if (!conn) return std::unexpected(prefixed(kAcquirePrefix, conn.error()));
    return update_course_blob(**conn, text, project_id, tag);
  };
  co_return co_await rt::run_blocking(std::move(job));
}

std::string trim_copy(std::string_view s) {
  // Text of nothing but whitespace gives an empty string. For "  a b " the first kept index is 2
  // and the last is 4, so 4 - 2 + 1 = 3 characters remain: "a b".
  const auto* ws = " \t\n\r\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

rt::AsyncMutex& course_write_lock() {
  // A function-local static gives the whole process one mutex, built on first use.
  static rt::AsyncMutex lock;
  return lock;
}

rt::Task<Result<std::string>> read_course_blob(Registry registry, std::string project_id) {
  // The lambda is not mutable, so each call copies the id and leaves the captured one intact for
  // another call.
  auto op = [project_id = std::move(project_id)](db::PoolHandle pool) {
    return read_on(std::move(pool), project_id);
  };
  co_return co_await db::with_app_db_pool(*registry, std::move(op));
}

Result<void> update_course_blob(db::Connection& conn, std::string_view text,
                                std::string_view project_id, std::string_view tag) {
  // Preparing, binding and running share one lambda so that an error from any of them gets its
  // prefix in a single place.
  auto run = [&]() -> Result<void> {
    ASSIGN_OR_RETURN(db::Statement s,
                     conn.prepare("UPDATE projects SET course_phases_json = ?1 WHERE id = ?2"));
    TRY(s.bind(1, text));
    TRY(s.bind(2, project_id));
    return s.run();
  };
  auto done = run();
  if (!done) {
    std::string prefix = tag.empty()
                             ? std::string("UPDATE projects.course_phases_json: ")
                             : fmt::format("UPDATE projects.course_phases_json ({}): ", tag);
    return std::unexpected(prefixed(prefix, done.error()));
  }
  return {};
}

rt::Task<Result<void>> write_course_blob(Registry registry, std::string project_id,
                                         std::string text, std::string tag) {
  auto op = [project_id = std::move(project_id), text = std::move(text), tag = std::move(tag)](
                db::PoolHandle pool) { return write_on(std::move(pool), project_id, text, tag); };
  co_return co_await db::with_app_db_pool(*registry, std::move(op));
}

void emit_course_card_changed(CourseCardChangedPayload payload) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("projectId");
  w.string(payload.project_id);
  w.key("cardId");
  w.string(payload.card_id);
  w.key("status");
  w.string(payload.status);
  w.end_object();
  if (auto sent = events::emit(kCourseCardChangedEvent, std::move(body)); !sent)
    QB_WARN(kTarget, "failed to emit quillbark://course-card-changed",
            {"error", sent.error().message()});
}

std::optional<std::pair<std::string, std::string>> board_active_phase(std::string_view text) {
  auto phases = worktree::parse_course_card_roles(text);
  if (!phases || phases->empty()) return std::nullopt;
  auto open = agents::first_open_phase_index(*phases);
  if (!open) return std::nullopt;
  auto runs = agents::milestone_runs(*phases);
  if (runs.size() == 1 && trim_copy(runs[0].name).empty()) return std::nullopt;
  // Both ends of a run are inclusive phase indexes. With runs 0 to 1 and 2 to 4 and the first open
  // phase at 2, the second run is returned.
  for (const auto& run : runs)
    if (*open >= run.first && *open <= run.last) return std::make_pair(run.id, run.name);
  return std::nullopt;
}

BoardStep board_step(std::string name,
                     std::function<Result<std::vector<std::string>>(Board&)> change) {
  // The step owns its name and change function, so it can outlive this call. Each invocation
  // parses the given text afresh and keeps no board between calls.
  return [name = std::move(name), change = std::move(change)](
             std::string_view current) -> Result<std::optional<BoardEdit>> {
    auto board = parse_course_cards(current);
    if (!board)
      return fail(ErrorKind::InvalidInput,
                  fmt::format("{}: phases_json parse failed: {}", name, board.error().message()));
    // An error from `change` is passed on as it is, without the name prefix that parse and
    // serialise errors get.
    ASSIGN_OR_RETURN(auto changed, change(*board));
    // The returned ids alone decide whether anything is stored. If `change` edits the records but
    // returns no ids, its edits are dropped with the board.
    if (changed.empty()) return std::optional<BoardEdit>();
    auto text = agents::serialize_course_cards(*board);
    if (!text)
      return fail(ErrorKind::Internal, fmt::format("{}: phases_json serialize failed: {}", name,
                                                   text.error().message()));
    return std::optional<BoardEdit>(BoardEdit{std::move(*text), std::move(changed)});
  };
}

namespace {

// Steps 2 to 6 of the discipline; the caller holds the lock.
rt::Task<Result<BoardWriteResult>> write_locked(Registry registry, std::string project_id,
                                                BoardWriter writer, BoardStep step) {
  const std::string card = writer.card_id.value_or("");

  // The read has to happen under the lock: the whole text is written back later, so a write by
  // another writer in between would be lost.
  auto current = co_await read_course_blob(registry, project_id);
  if (!current) {
    QB_WARN(kTarget, fmt::format("{}: read failed; skipping {}", writer.name, writer.skipping),
            {"project_id", project_id}, {"card_id", card}, {"error", current.error().message()});
    co_return std::unexpected(std::move(current).error());
  }

  auto edit = step(*current);
  // A step's text is stored only when the board model can read it back, so
  // no writer can leave a board that every later writer would skip.
  Result<Board> stored = Board{};
  // The parsed copy is kept as well, because the events below take their statuses from it. A text
  // that does not parse replaces `edit` with an error and so leaves through the same warning as a
  // failed step.
  if (edit && *edit) {
    stored = parse_course_cards((*edit)->text);
    if (!stored)
      edit = fail(ErrorKind::Internal, fmt::format("{}: phases_json serialize failed: {}",
                                                   writer.name, stored.error().message()));
  }
  if (!edit) {
    QB_WARN(kTarget,
            fmt::format("{}: parse/serialize failed; skipping {}", writer.name, writer.skipping),
            {"project_id", project_id}, {"card_id", card}, {"error", edit.error().message()});
    co_return std::unexpected(std::move(edit).error());
  }
  // Nothing to do is a success: the text just read is handed back, with no write and no events.
  if (!*edit) co_return BoardWriteResult{false, std::move(*current), {}};

  BoardEdit change = std::move(**edit);
  // The text is copied, not moved, because the result returns it after the write.
  auto op = [project_id, text = change.text, tag = writer.tag](db::PoolHandle pool) {
    return write_on(std::move(pool), project_id, text, tag);
  };
  auto written = co_await db::with_app_db_pool(*registry, std::move(op));
  if (!written) {
    QB_WARN(kTarget, fmt::format("{}: write failed; skipping emit", writer.name),
            {"project_id", project_id}, {"card_id", card}, {"error", written.error().message()});
    co_return std::unexpected(std::move(written).error());
  }

  BoardWriteResult result{true, std::move(change.text), {}};
  // A card the change removed is announced with its status before the removal.
  std::optional<Result<Board>> before;
  // Events go out only after the write has succeeded, in the order of the returned ids; an id
  // listed twice is announced twice.
  for (const auto& id : change.changed_card_ids) {
    const CourseCard* c = find_card(*stored, id);
    if (!c) {
      // The old text is parsed at most once, at the first id missing from the stored board. If a
      // removed card stood at "doing", its event says "doing". An id found in neither board, or an
      // old text that does not parse, gives no event.
      if (!before) before = parse_course_cards(*current);
      if (*before) c = find_card(**before, id);
    }
    if (!c) continue;
    CourseCardChangedPayload payload{project_id, id, c->status};
    result.announced.push_back(payload);
    emit_course_card_changed(std::move(payload));
  }
  co_return result;
}

}  // namespace

rt::Task<Result<BoardWriteResult>> run_board_writer(Registry registry, std::string project_id,
                                                    BoardWriter writer, BoardStep step,
                                                    LockMode lock) {
  // Declared outside the `if` so that a lock taken here lasts until the coroutine ends, after the
  // last event. With HeldByCaller the guard stays empty and the caller's lock is left alone.
  rt::AsyncMutex::Guard guard;
  if (lock == LockMode::Take) guard = co_await course_write_lock().lock();
  auto result = co_await write_locked(std::move(registry), std::move(project_id), std::move(writer),
                                      std::move(step));
  co_return result;
}

}  // namespace qb::course
