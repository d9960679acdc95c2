/*
 * Finds the log written last in a folder, reads only its end and turns that into a short list of
 * redacted lines. The data narrows in stages: newest file, last bytes, split lines, line limit,
 * redaction, byte limit. The limits drop lines from the front, so the newest text survives.
 */
#include "log/log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <optional>

#include "util/redact/redact.h"
#include "util/text.h"

namespace qb::log {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogPrefix = "quillbark.log";

std::optional<fs::path> newest_log(const fs::path& folder) {
  std::error_code ec;
  std::optional<fs::path> chosen;
  fs::file_time_type chosen_time{};
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    // symlink_status: a link of that name is never followed.
    if (!fs::is_regular_file(it->symlink_status(entry_ec)) || entry_ec) continue;
    if (!valid_utf8(it->path().filename().string()).starts_with(kLogPrefix)) continue;
    const auto written = it->last_write_time(entry_ec);
    if (entry_ec) continue;
    // Only a strictly later time wins, so among equal times the entry listed first stays.
    if (!chosen || written > chosen_time) {
      chosen = it->path();
      chosen_time = written;
    }
  }
  return chosen;
}

// The last `n` bytes of the file; none on any failure.
std::optional<std::string> read_end(const fs::path& file, std::size_t& size_out) {
  // The entry may have been swapped since it was listed: O_NOFOLLOW refuses a link, O_NONBLOCK
  // keeps a FIFO from blocking the open, and the fstat below accepts only a regular file.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> bytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::size_t n = std::min(size, kLogTailReadBytes);
    std::string buffer(n, '\0');
    std::size_t got = 0;
    bool failed = false;
    while (got < n) {
      // A read may return less than asked, so the next one resumes where it stopped. For a
      // 300,000-byte file n is 262,144 and reading starts at offset 37,856.
      const ssize_t r = ::pread(fd, buffer.data() + got, n - got,
                                static_cast<off_t>(size - n + got));
      if (r < 0) {
        failed = true;
        break;
      }
      // The file shrank after fstat; the bytes read so far are still used.
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (!failed) {
      buffer.resize(got);
      size_out = size;
      bytes = std::move(buffer);
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::vector<std::string> read_log_tail(const fs::path& logs_folder) {
  const auto file = newest_log(logs_folder);
  if (!file) return {};
  std::size_t size = 0;
  const auto bytes = read_end(*file, size);
  if (!bytes) return {};
  const std::string text = valid_utf8(*bytes);

  std::deque<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    std::string_view line(text.data() + start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    start = nl + 1;
  }
  // The slice of a longer file most likely starts inside a line.
  if (size > kLogTailReadBytes && !lines.empty()) lines.pop_front();
  while (lines.size() > kLogTailLines) lines.pop_front();

  std::size_t total = 0;
  // Redacting before summing makes the byte limit count the text as returned.
  for (std::string& line : lines) {
    line = redact::redact_secrets(line);
    total += line.size() + 1;
  }
  // Whole lines go, oldest first. A lone line of 12,287 bytes just fits with its line end; one of
  // 12,288 leaves an empty result.
  while (total > kLogTailBytes && !lines.empty()) {
    total -= lines.front().size() + 1;
    lines.pop_front();
  }
  return {std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end())};
}

}  // namespace qb::log
