/*
 * Writes single columns of a project's state row, one setter per column. A setter checks, clamps
 * or converts its argument where the column needs it, wraps it as a ColumnValue and passes it with
 * a column name to set_column, which builds and runs the UPDATE on the database pool. Refused
 * values return InvalidInput before the database is touched. The UPDATE does not create rows, so
 * the row must already have been seeded; without one the call changes nothing and still succeeds.
 */
#include "projects/view_state_setters.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <variant>

#include "core/agent_ids/model_strategy.h"
#include "db/connection.h"
#include "util/json/parse.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::projects {

namespace {

// The value bound for the column: a number, a text, or NULL.
using ColumnValue = std::variant<std::int64_t, std::string, std::monostate>;

// The one statement of every setter. `column` is one of this file's own
// constant names, never outside text.
rt::Task<Result<void>> set_column(StateDb db, std::string_view column, std::string project_id,
                                  ColumnValue value) {
  // The column name is formatted into the SQL because a placeholder can stand for a value but not
  // for an identifier; the value and the id are still bound. With "mode" the text begins "UPDATE
  // project_state SET mode = ?1". A matched row gets a new updated_at even if the value is
  // unchanged.
  const std::string sql = fmt::format(
      "UPDATE project_state SET {} = ?1, updated_at = datetime('now') WHERE project_id = ?2",
      column);
  const std::string prefix = fmt::format("UPDATE project_state.{}: ", column);
  // The two callbacks own copies of their texts and the value, so they do not refer to locals of
  // this coroutine.
  auto op = [sql, prefix, project_id = std::move(project_id),
             value = std::move(value)](db::PoolHandle pool) {
    return pool.run([sql, prefix, project_id, value](db::Connection& c) -> Result<void> {
      auto run = [&]() -> Result<void> {
        ASSIGN_OR_RETURN(db::Statement s, c.prepare(sql));
        // The variant's alternative picks the bind call; the monostate left over is written as
        // NULL.
        if (const auto* n = std::get_if<std::int64_t>(&value)) {
          TRY(s.bind(1, *n));
        } else if (const auto* t = std::get_if<std::string>(&value)) {
          TRY(s.bind(1, *t));
        } else {
          TRY(s.bind_null(1));
        }
        TRY(s.bind(2, project_id));
        return s.run();
      };
      if (auto done = run(); !done) return std::unexpected(prefixed(prefix, done.error()));
      return {};
    });
  };
  co_return co_await db::with_app_db_pool(*db, std::move(op));
}

// Compares whole texts with case, so "Web" is not a member of kFrames.
template <std::size_t N>
bool member_of(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::ranges::find(set, value) != set.end();
}

// Must match kWorkspaceViews in the state reader: a view accepted here but absent there would be
// stored and then read back as "chat". The error text below spells the list out by hand and needs
// the same change.
constexpr std::array<std::string_view, 9> kViews = {
    "chat", "course", "preview", "pieces", "memory", "health", "design", "bible", "art"};
constexpr std::array<std::string_view, 4> kFrames = {"web", "phone", "tablet", "desktop"};
constexpr std::array<std::string_view, 3> kModes = {"developer", "plain", "mentor"};

std::int64_t flag(bool on) { return on ? 1 : 0; }

}  // namespace

rt::Task<Result<void>> project_state_set_workspace_view(StateDb db, std::string project_id,
                                                        std::string view) {
  if (!member_of(kViews, view))
    co_return fail(ErrorKind::InvalidInput,
                   fmt::format("invalid workspace_view '{}'; expected one of "
                               "chat/course/preview/pieces/memory/health/design/bible/art (T-13-05 "
                               "layer 1 rejection)",
                               view));
  ColumnValue value = std::move(view);
  co_return co_await set_column(std::move(db), "workspace_view", std::move(project_id),
                                std::move(value));
}

rt::Task<Result<void>> project_state_set_conversation_width(StateDb db, std::string project_id,
                                                            std::int64_t width) {
  // Out-of-range widths are pulled to the nearest bound instead of refused: 100 becomes 320, 1000
  // becomes 900, and 500 stays.
  const std::int64_t clamped = std::clamp<std::int64_t>(width, 320, 900);
  ColumnValue value = clamped;
  co_return co_await set_column(std::move(db), "conversation_width", std::move(project_id),
                                std::move(value));
}

rt::Task<Result<void>> project_state_set_device_frame(StateDb db, std::string project_id,
                                                      std::string frame) {
  // The check comes before frame is moved, since the error message still quotes it.
  if (!member_of(kFrames, frame))
    co_return fail(ErrorKind::InvalidInput,
                   fmt::format("invalid device_frame '{}'; expected one of "
                               "web/phone/tablet/desktop (T-14-02 layer 1 rejection)",
                               frame));
  ColumnValue value = std::move(frame);
  co_return co_await set_column(std::move(db), "device_frame", std::move(project_id),
                                std::move(value));
}

rt::Task<Result<void>> project_state_set_inspect_enabled(StateDb db, std::string project_id,
                                                         bool enabled) {
  // The flag is stored as the number 1 or 0, which read_row reads back with column_int64.
  ColumnValue value = flag(enabled);
  co_return co_await set_column(std::move(db), "inspect_enabled", std::move(project_id),
                                std::move(value));
}

rt::Task<Result<void>> project_state_set_auto_start_preview(StateDb db, std::string project_id,
                                                            bool enabled) {
  ColumnValue value = flag(enabled);
  co_return co_await set_column(std::move(db), "auto_start_preview", std::move(project_id),
                                std::move(value));
}

rt::Task<Result<void>> project_state_set_autonomous_confirmed(StateDb db, std::string project_id,
                                                              bool confirmed) {
  ColumnValue value = flag(confirmed);
  co_return co_await set_column(std::move(db), "autonomous_confirmed", std::move(project_id),
                                std::move(value));
}

rt::Task<Result<void>> project_state_set_model_strategy(StateDb db, std::string project_id,
                                                        std::string strategy) {
  // Converting from the wire text and back means the stored text is a spelling from to_wire and
  // not the caller's own. No error is returned for the text itself, unlike in the mode setter.
  std::string wire(to_wire(model_strategy_from_wire(strategy)));
  ColumnValue value = std::move(wire);
  co_return co_await set_column(std::move(db), "model_strategy", std::move(project_id),
                                std::move(value));
}

rt::Task<Result<void>> project_state_set_model_tier_prefs(StateDb db, std::string project_id,
                                                          std::string prefs_json) {
  auto parsed = json::parse(prefs_json);
  // Text that does not parse or is not an object, such as "[1]", is replaced by "{}" without an
  // error. An accepted object is stored exactly as the caller wrote it, since the parsed form is
  // used only for the check.
  std::string stored = parsed && parsed->is_object() ? std::move(prefs_json) : std::string("{}");
  ColumnValue value = std::move(stored);
  co_return co_await set_column(std::move(db), "model_tier_prefs_json", std::move(project_id),
                                std::move(value));
}

rt::Task<Result<void>> project_state_set_terminal_expanded(StateDb db, std::string project_id,
                                                           bool expanded) {
  ColumnValue value = flag(expanded);
  co_return co_await set_column(std::move(db), "terminal_expanded", std::move(project_id),
                                std::move(value));
}

rt::Task<Result<void>> project_state_set_time_machine_expanded(StateDb db, std::string project_id,
                                                               bool expanded) {
  ColumnValue value = flag(expanded);
  co_return co_await set_column(std::move(db), "time_machine_expanded", std::move(project_id),
                                std::move(value));
}

rt::Task<Result<void>> project_state_set_selected_piece_id(StateDb db, std::string project_id,
                                                           std::optional<std::string> piece_id) {
  // No piece id writes NULL and so clears the selection; a given id, even an empty one, is passed
  // on as text.
  ColumnValue value = std::monostate{};
  if (piece_id) value = std::move(*piece_id);
  co_return co_await set_column(std::move(db), "selected_piece_id", std::move(project_id),
                                std::move(value));
}

rt::Task<Result<void>> project_state_set_mode(StateDb db, std::string project_id,
                                              std::string mode) {
  // Accepts "developer", the mode that seeding stores, so a project can be set back to its initial
  // mode.
  if (!member_of(kModes, mode))
    co_return fail(ErrorKind::InvalidInput,
                   fmt::format("invalid conversation mode '{}'; expected one of "
                               "developer/plain/mentor (Phase 17 CHAT-02 rejection)",
                               mode));
  ColumnValue value = std::move(mode);
  co_return co_await set_column(std::move(db), "mode", std::move(project_id),
                                std::move(value));
}

}  // namespace qb::projects
