/*
 * Answers whether a project is in Night Mode and appends rows to night_log. Reads go through
 * project_night_state, which turns a failure into a warning and false, so callers handle a plain
 * bool. Writes start in night_log_write, which hands a row to night_log_insert_now for the time
 * stamp and a pooled connection; the Connection overload of night_log_insert then checks the kind,
 * cuts the texts and inserts.
 */
#include "db/night_mode.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <utility>

#include "db/sqlite.h"

#include "log/log.h"

namespace qb::db {

namespace {

constexpr std::string_view kTarget = "quillbark_lib::night_mode";
constexpr std::array<std::string_view, 4> kKinds = {"started", "ended", "parked", "decided"};

// The first `limit` characters (code points) of UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // UTF-8 continuation bytes have the form 10xxxxxx, so every other byte starts a character.
    // With limit 1, the bytes C3 A9 61 count C3, pass over A9 and stop at 61, returning the first
    // two bytes whole.
    if ((byte & 0xC0) != 0x80) {
      if (chars == limit) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

}  // namespace

rt::Task<bool> project_night_state(PoolHandle pool, std::string project_id) {
  // Copies the id, since the warning below still needs it.
  auto job = [project_id](Connection& c) -> Result<bool> {
    ASSIGN_OR_RETURN(Statement s,
                     c.prepare("SELECT permission_level, night_mode FROM project_state "
                               "WHERE project_id = ?1"));
    TRY(s.bind(1, project_id));
    ASSIGN_OR_RETURN(bool row, s.step());
    if (!row) return false;
    // Checked first because SQLite would convert on reading: a text '1' would come back as the
    // integer 1. NULL in either column is refused here as well.
    if (s.column_type(0) != SQLITE_TEXT || s.column_type(1) != SQLITE_INTEGER)
      return fail(ErrorKind::InvalidInput, "project_state row holds an unexpected type");
    return s.column_int64(1) == 1 && s.column_text(0) == "autonomous";
  };
  auto read = co_await pool.run(std::move(job));
  if (!read) {
    QB_WARN(kTarget, "night mode read failed", {"project_id", project_id},
            {"error", read.error().message()});
    co_return false;
  }
  co_return *read;
}

Result<void> night_log_insert(Connection& conn, const NightLogRow& row) {
  bool known = false;
  for (auto kind : kKinds) known = known || kind == row.kind;
  if (!known)
    return fail(ErrorKind::InvalidInput, fmt::format("night log: unknown kind '{}'", row.kind));
  auto insert = [&]() -> Result<void> {
    ASSIGN_OR_RETURN(Statement s,
                     conn.prepare("INSERT INTO night_log (project_id, at, kind, subject, detail) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5)"));
    TRY(s.bind(1, row.project_id));
    TRY(s.bind(2, row.at));
    TRY(s.bind(3, row.kind));
    // The limit is in characters, so the stored text can take up to 800 bytes.
    TRY(s.bind(4, cut_chars(row.subject, 200)));
    if (row.detail) {
      TRY(s.bind(5, cut_chars(*row.detail, 500)));
    } else {
      TRY(s.bind_null(5));
    }
    return s.run();
  };
  // Failures from prepare, bind and run all leave as Io with the kind in the message; the original
  // error kind is not kept.
  if (auto done = insert(); !done)
    return fail(ErrorKind::Io,
                fmt::format("night log: insert {} row: {}", row.kind, done.error().message()));
  return {};
}

rt::Task<Result<void>> night_log_insert(PoolHandle pool, NightLogRow row) {
  auto job = [row = std::move(row)](Connection& c) { return night_log_insert(c, row); };
  co_return co_await pool.run(std::move(job));
}

rt::Task<bool> read_night_mode(AppPool pool, std::string project_id) {
  if (!pool) co_return false;
  co_return co_await project_night_state(std::move(*pool), std::move(project_id));
}

std::int64_t night_log_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

namespace {

// One pooled connection for the one statement, `at` read just before it.
rt::Task<Result<void>> night_log_insert_now(PoolHandle pool, NightLogRow row) {
  // Set before the connection is awaited, so time spent queuing for one doesn't move the stamp.
  row.at = night_log_now_ms();
  auto lease = co_await pool.acquire();
  if (!lease) co_return std::unexpected(prefixed("night log: acquire: ", lease.error()));
  // The lease travels into the job because its connection may still have to be opened, which must
  // happen on a blocking thread.
  auto job = [lease = std::move(*lease), row = std::move(row)]() mutable -> Result<void> {
    ASSIGN_OR_RETURN(Connection * conn, lease.connection());
    return night_log_insert(*conn, row);
  };
  co_return co_await rt::run_blocking(std::move(job));
}

}  // namespace

rt::Task<void> night_log_write(AppPool pool, std::string project_id, std::string kind,
                               std::string subject, std::optional<std::string> detail) {
  // Only a missing registry is silent; other gaps go on to with_app_db_pool and end in the
  // warning.
  if (!pool && pool.error() == AppPoolGap::NoState) co_return;
  // The id and kind are copied for that warning, while subject and detail can be moved. The 0 is
  // filled in by night_log_insert_now.
  NightLogRow row{project_id, 0, kind, std::move(subject), std::move(detail)};
  auto op = [row = std::move(row)](PoolHandle handle) {
    // Passes a copy of the row, so `op` keeps its own and can be called again.
    return night_log_insert_now(std::move(handle), row);
  };
  auto written = co_await with_app_db_pool(std::move(pool), std::move(op));
  if (!written)
    QB_WARN(kTarget, "night log write failed", {"project_id", project_id}, {"kind", kind},
            {"error", written.error().message()});
}

}  // namespace qb::db
