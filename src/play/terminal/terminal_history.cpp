/*
 * Records one typed line in a project's log if the stored preference allows it. The task takes the
 * time, gets a pool, then does the rest in one blocking job: preference, data folder, record,
 * file. The preference comes first, so a history that is off makes neither folder nor file, and
 * the call still succeeds.
 */
#include "play/terminal/terminal_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <ctime>

#include "db/connection.h"
#include "platform/data_dirs.h"
#include "util/redact/redact.h"
#include "util/text.h"

// g++ 12 reports the coroutine frame allocator of Asio (aligned_alloc behind a
// class operator new) as a mismatched delete here; the pair is Asio's own.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qb::play {

namespace fs = std::filesystem;

namespace {

// The name becomes part of a path, so separators, the colon and the two dot names are refused, and
// a NUL would cut the path short at `open`. "a.b" passes; "a/b" and ".." do not.
bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// No preferences row counts as off. A failed query is an error instead, and the caller then stops
// before it writes.
Result<bool> history_enabled(const db::PoolHandle& pool) {
  auto value = pool.run_sync([](db::Connection& c) -> Result<bool> {
    ASSIGN_OR_RETURN(db::Statement s,
                     c.prepare("SELECT terminal_history_enabled FROM user_preferences LIMIT 1"));
    ASSIGN_OR_RETURN(bool row, s.step());
    return row && s.column_int64(0) != 0;
  });
  if (!value) return std::unexpected(prefixed("read terminal_history_enabled: ", value.error()));
  return value;
}

}  // namespace

std::string history_time_text(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // `floor` rounds down before 1970 too, which keeps the fraction positive: -0.25 s becomes second
  // -1 plus 750 ms.
  const auto secs = floor<seconds>(at);
  const auto nanos = duration_cast<nanoseconds>(at - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The shortest width that loses nothing wins: 120,000,000 ns gives ".120", 120,500,000 gives
  // ".120500" and 1 gives ".000000001".
  if (nanos % 1'000'000 == 0 && nanos != 0)
    out += fmt::format(".{:03}", nanos / 1'000'000);
  else if (nanos % 1000 == 0 && nanos != 0)
    out += fmt::format(".{:06}", nanos / 1000);
  else if (nanos != 0)
    out += fmt::format(".{:09}", nanos);
  out += "+00:00";
  return out;
}

std::string history_record(std::chrono::system_clock::time_point at, std::string_view line) {
  return history_time_text(at) + "\t" + redact::redact_secrets(line) + "\n";
}

Result<void> append_history_record(const fs::path& folder, std::string_view project_id,
                                   std::string_view record) {
  if (!plain_file_name(project_id))
    return fail(ErrorKind::InvalidInput, "the project id is not a plain file name");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(ErrorKind::Io, "create history dir: " + os_error_text(ec.value()));
  ::chmod(folder.c_str(), 0700);
  const fs::path file = folder / (std::string(project_id) + ".log");
  // The mode counts only when the file is created. O_NOFOLLOW makes the open fail if the log's own
  // name is a symbolic link.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(ErrorKind::Io, "open history file: " + os_error_text(errno));
  // One write: records of concurrent calls land whole, one after the other.
  std::size_t done = 0;
  // Kept apart from `errno`, which `close` may overwrite before the message is built.
  int error = 0;
  while (done < record.size()) {
    const ssize_t wrote = ::write(fd, record.data() + done, record.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    // After a short write the loop goes on with the remaining bytes; an interrupted one is tried
    // again from the same place.
    done += static_cast<std::size_t>(wrote);
  }
  ::close(fd);
  if (error != 0) return fail(ErrorKind::Io, "write history: " + os_error_text(error));
  return {};
}

rt::Task<Result<void>> terminal_history_append(cmd::State<db::PoolRegistry> db,
                                               std::string project_id, std::string line) {
  // Taken before the waits for the pool and the blocking job, so a slow database does not shift
  // the recorded time.
  const auto at = std::chrono::system_clock::now();
  auto op = [project_id, line, at](db::PoolHandle pool) {
    auto job = [pool, project_id, line, at]() -> Result<void> {
      ASSIGN_OR_RETURN(bool enabled, history_enabled(pool));
      if (!enabled) return {};
      auto data = platform::local_data_dir();
      if (!data) return fail(ErrorKind::NotFound, "LOCALAPPDATA unavailable");
      return append_history_record(*data / "terminal-history", project_id,
                                   history_record(at, line));
    };
    return rt::run_blocking(std::move(job));
  };
  co_return co_await db::with_app_db_pool(*db, std::move(op));
}

}  // namespace qb::play
