#include "log/log_trim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qb::log {

namespace fs = std::filesystem;

namespace {

// Modification times are compared at a resolution of 100 nanoseconds.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

constexpr std::size_t kReadChunk = 65'536;
constexpr std::size_t kWriteBuffer = 8'192;

// The file clock's epoch is not the Unix one that lstat reports against.
Ticks ticks(fs::file_time_type time) {
  return std::chrono::floor<Ticks>(std::chrono::file_clock::to_sys(time).time_since_epoch());
}

Ticks ticks(const struct timespec& ts) {
  return std::chrono::floor<Ticks>(std::chrono::seconds(ts.tv_sec) +
                                   std::chrono::nanoseconds(ts.tv_nsec));
}

// The entry itself, never what a link points to.
std::optional<struct stat> lstat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The age of a modification time, or nullopt when it lies in the future.
std::optional<Ticks> age_of(const struct stat& st, Ticks now) {
  const Ticks modified = ticks(st.st_mtim);
  if (modified > now) return std::nullopt;
  return now - modified;
}

std::vector<fs::directory_entry> list(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  return entries;
}

// Reads from `in` (positioned at the cut) to its end and writes through an
// 8 KiB buffer into `tmp`; false when a read, write, flush or sync fails.
bool copy_rest(int in, const fs::path& tmp) {
  std::FILE* out = std::fopen(tmp.c_str(), "wbe");
  if (out == nullptr) return false;
  std::vector<char> out_buffer(kWriteBuffer);
  std::setvbuf(out, out_buffer.data(), _IOFBF, out_buffer.size());
  std::vector<char> chunk(kReadChunk);
  bool ok = true;
  while (ok) {
    const ssize_t n = ::read(in, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
    } else if (n == 0) {
      break;
    } else if (std::fwrite(chunk.data(), 1, static_cast<std::size_t>(n), out) !=
               static_cast<std::size_t>(n)) {
      ok = false;
    }
  }
  // The copy must be on disk before it replaces the log.
  ok = ok && std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
  ok = (std::fclose(out) == 0) && ok;
  return ok;
}

// Moves `fd` past the first line feed at or after its position; reaching the
// end without one is not a failure (the copy is then empty).
bool skip_partial_line(int fd) {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    const void* lf = std::memchr(buffer, '\n', static_cast<std::size_t>(n));
    if (lf != nullptr) {
      const auto consumed = static_cast<const char*>(lf) - buffer + 1;
      return ::lseek(fd, consumed - n, SEEK_CUR) >= 0;
    }
  }
}

void trim_one(const fs::path& path, const struct stat& st) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return;
  const auto cut =
      static_cast<off_t>(static_cast<std::uintmax_t>(st.st_size) - kSessionLogTrimAbove);
  if (::lseek(in, cut, SEEK_SET) != cut || !skip_partial_line(in)) {
    ::close(in);
    return;
  }
  fs::path tmp = path;
  tmp.replace_extension("log.trim.tmp");
  const bool copied = copy_rest(in, tmp);
  ::close(in);
  if (!copied) return;  // the temporary file stays; the next trim overwrites it
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) fs::remove(tmp, ec);
}

}  // namespace

void prune_daily_logs(const fs::path& logs_dir, fs::file_time_type now) {
  const Ticks now_ticks = ticks(now);
  for (const fs::directory_entry& entry : list(logs_dir)) {
    const fs::path& path = entry.path();
    const auto st = lstat_of(path);
    if (!st || S_ISDIR(st->st_mode)) continue;
    const auto age = age_of(*st, now_ticks);
    if (!age || *age <= kDailyLogMaxAge) continue;
    if (!path.filename().string().starts_with("quillbark.log")) continue;
    std::error_code ec;
    fs::remove(path, ec);
  }
}

void trim_session_logs(const fs::path& logs_dir, fs::file_time_type now) {
  const Ticks now_ticks = ticks(now);
  for (const fs::directory_entry& entry : list(logs_dir / "sessions")) {
    const auto st = lstat_of(entry.path());
    if (!st || !S_ISREG(st->st_mode)) continue;
    if (static_cast<std::uintmax_t>(st->st_size) <= kSessionLogTrimAbove) continue;
    const auto age = age_of(*st, now_ticks);
    if (!age || *age < kSessionLogQuietTime) continue;
    trim_one(entry.path(), *st);
  }
}

void cap_session_logs(const fs::path& logs_dir) {
  struct SessionLog {
    fs::path path;
    Ticks modified;
    std::uintmax_t size;
  };
  std::vector<SessionLog> logs;
  for (const fs::directory_entry& entry : list(logs_dir / "sessions")) {
    const auto st = lstat_of(entry.path());
    if (!st || !S_ISREG(st->st_mode)) continue;
    logs.push_back({entry.path(), ticks(st->st_mtim), static_cast<std::uintmax_t>(st->st_size)});
  }
  std::stable_sort(logs.begin(), logs.end(), [](const SessionLog& a, const SessionLog& b) {
    return a.modified > b.modified;
  });
  std::uintmax_t total = 0;
  for (std::size_t position = 0; position < logs.size(); ++position) {
    const SessionLog& log = logs[position];
    const std::uintmax_t sum = log.size > std::numeric_limits<std::uintmax_t>::max() - total
                                   ? std::numeric_limits<std::uintmax_t>::max()
                                   : total + log.size;
    if (position < kSessionLogsKept && sum <= kSessionLogsTotal) {
      total = sum;
    } else {
      std::error_code ec;
      fs::remove(log.path, ec);
    }
  }
}

}  // namespace qb::log
