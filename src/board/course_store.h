#pragma once
// Reading and writing a project's board text, the change event, and the one
// writer discipline every board writer follows under course_write_lock:
//
//   auto written = co_await course::run_board_writer(
//       registry, project_id, {.name = "flip_role_cards", .skipping = "flip"},
//       course::board_step("flip_role_cards", [&](course::Board& b) { ... return changed_ids; }));
//
// The lock is one FIFO asynchronous mutex for all projects, held from before
// the read until the last event is sent. A writer that must hold it longer
// (several steps, or a read elsewhere first) takes it itself and passes
// LockMode::HeldByCaller; the write can also run inside a caller's
// transaction through update_course_blob.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "board/course_model.h"
#include "db/connection.h"
#include "db/pool_registry.h"
#include "util/error.h"
#include "util/rt/async_mutex.h"
#include "util/rt/runtime.h"

namespace qb::course {

inline constexpr std::string_view kCourseCardChangedEvent = "course-card-changed";
inline constexpr std::string_view kNoRowText =
    "no rows returned by a query that expected to return at least one row";

rt::AsyncMutex& course_write_lock();

using Registry = std::shared_ptr<const db::PoolRegistry>;

// The stored board text. Errors: "quillbark.db connection not initialized",
// "SELECT projects.course_phases_json: {e}" (a missing project included).
rt::Task<Result<std::string>> read_course_blob(Registry registry, std::string project_id);

// The board UPDATE on a connection the caller holds (a transaction's, too).
// `tag` names the writer's operation in the error: "UPDATE
// projects.course_phases_json ({tag}): {e}"; without it the brackets are left out.
Result<void> update_course_blob(db::Connection& conn, std::string_view text,
                                std::string_view project_id, std::string_view tag = {});

// Takes one connection (no retry) and runs the UPDATE, its error named by
// `tag` as update_course_blob names it. A project that does not exist changes
// nothing and is not an error.
rt::Task<Result<void>> write_course_blob(Registry registry, std::string project_id,
                                         std::string text, std::string tag = {});

struct CourseCardChangedPayload {
  std::string project_id;
  std::string card_id;
  std::string status;
};

// Sends "quillbark://course-card-changed" {projectId, cardId, status}; a
// failure is logged, never returned.
void emit_course_card_changed(CourseCardChangedPayload payload);

// The milestone (id, name) of the board's first open phase; nothing for an
// unreadable or empty board, no open phase, or a single run with a blank name.
std::optional<std::pair<std::string, std::string>> board_active_phase(std::string_view text);

// A board change: the new text and the ids of the cards it changed.
struct BoardEdit {
  std::string text;
  std::vector<std::string> changed_card_ids;
};

// A pure step: the current text in, the edit out, or nullopt when there is
// nothing to do. It takes no lock; its caller holds course_write_lock.
using BoardStep = std::function<Result<std::optional<BoardEdit>>(std::string_view current)>;

// The usual step: parse, change the records, serialise. `change` returns the
// ids of the cards it changed (none: nothing to do). Errors:
// "{name}: phases_json parse failed: {e}", "{name}: phases_json serialize failed: {e}".
BoardStep board_step(std::string name,
                     std::function<Result<std::vector<std::string>>(Board&)> change);

struct BoardWriter {
  std::string name{};                    // "flip_role_cards"
  std::string skipping{};                // "flip": what the warnings say is skipped
  std::string tag{};                     // the UPDATE error's bracketed operation; empty for none
  std::optional<std::string> card_id{};  // logged with the warnings
};

enum class LockMode { Take, HeldByCaller };

struct BoardWriteResult {
  bool written = false;
  std::string text;  // the text as stored (or as read, when nothing was written)
  std::vector<CourseCardChangedPayload> announced;
};

// The writer discipline: lock, read, step, write the whole text, one event
// per changed card with the status that was stored (a removed card: its status
// before), unlock. Every failure is logged as the writer's warning and
// returned; the board stays as it was.
rt::Task<Result<BoardWriteResult>> run_board_writer(Registry registry, std::string project_id,
                                                    BoardWriter writer, BoardStep step,
                                                    LockMode lock = LockMode::Take);

}  // namespace qb::course
