/*
 * Keeps a table of admitted files, reopens one on request, and works out and reads the bytes a
 * Range header asks for. The media checks fill the table through allow; open_granted later walks
 * the path afresh and compares what it opened with the stored device and inode. The range part
 * shares no state with the table: answer_range turns header and size into a RangeAnswer, which
 * content_range_of prints and read_range reads from a descriptor. The size given to answer_range
 * must belong to the same open file, since offsets are derived from it.
 */
#include "workspace/media/media_grants.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <limits>
#include <fmt/format.h>
#include <vector>

namespace qb::workspace {

void MediaGrants::allow(const OpenedFile& file) {
  std::lock_guard lock(mutex_);
  // Keyed by the final path exactly as stored. Lookups compare the whole string with no
  // normalising, so another spelling of the same path finds nothing.
  entries_[file.final_path] = Identity{file.device, file.inode};
}

bool MediaGrants::has(std::string_view path) const {
  std::lock_guard lock(mutex_);
  return entries_.find(path) != entries_.end();
}

// Looks up the identity first, then opens the path one component at a time and checks the
// resulting descriptor, not the name. Once open, a later change of the name cannot alter what the
// caller reads.
std::expected<UniqueFd, std::string> MediaGrants::open_granted(std::string_view path) const {
  Identity want;
  {
    // The lock covers only the copy of the identity, so slow file system calls below never hold up
    // other threads.
    std::lock_guard lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return std::unexpected("the file was not allowed");
    want = it->second;
  }
  const std::filesystem::path target{std::string(path)};
  std::vector<std::string> parts;
  for (const auto& part : target.relative_path()) parts.push_back(part.string());
  if (!target.is_absolute() || parts.empty()) return std::unexpected("the path is not absolute");
  // One component at a time from the root, never through a link.
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(std::strerror(errno));
  // Stops before the last part: for "/a/b/c.ogg" the loop opens "a" and "b", and "c.ogg" is opened
  // separately for reading.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "." || parts[i] == "..") return std::unexpected("the path is not plain");
    UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(fmt::format("{}: {}", parts[i], std::strerror(errno)));
    dir = std::move(next);
  }
  // O_NONBLOCK: a FIFO planted at the name must not hold the window's thread.
  UniqueFd file(::openat(dir.get(), parts.back().c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file) return std::unexpected(std::strerror(errno));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected("the path is not a regular file");
  // Both numbers are needed, as an inode number is unique only within one device.
  if (st.st_dev != want.device || st.st_ino != want.inode)
    return std::unexpected("the file is not the one that was allowed");
  if (st.st_nlink != 1) return std::unexpected("the file has more than one hard link");
  const int flags = ::fcntl(file.get(), F_GETFL);
  // O_NONBLOCK was wanted only for the open itself; the caller gets a descriptor with ordinary
  // blocking reads.
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

MediaGrants& media_grants() {
  static MediaGrants grants;
  return grants;
}

namespace {

// Digits only. A value past 2^64 - 1 saturates: it lies past any file's end.
std::optional<std::uint64_t> number_of(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // On overflow from_chars still moves end past all the digits, so this test rejects stray
  // characters without rejecting huge numbers. A sign fails here too.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

namespace {

// One range of a Range header: none when it is malformed; `satisfiable`
// false when it asks only for bytes past the end.
struct OneRange {
  bool satisfiable = false;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// With a size of 1000, "200-299" gives 200 to 299, "200-" gives 200 to 999, and "1000-" is well
// formed but not satisfiable.
std::optional<OneRange> one_range(std::string_view spec, std::uint64_t size) {
  spec = trimmed(spec);
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first_text = trimmed(spec.substr(0, dash));
  const auto last_text = trimmed(spec.substr(dash + 1));
  if (first_text.empty()) {
    auto suffix = number_of(last_text);
    if (!suffix) return std::nullopt;
    // Returning here for an empty file also keeps size - 1 below from wrapping around.
    if (*suffix == 0 || size == 0) return OneRange{};
    // A suffix counts from the end: with size 1000, "-300" gives 700 to 999, and "-5000" is cut to
    // the whole file.
    return OneRange{true, *suffix >= size ? 0 : size - *suffix, size - 1};
  }
  auto first = number_of(first_text);
  if (!first) return std::nullopt;
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  if (!last_text.empty()) {
    auto b = number_of(last_text);
    if (!b || *b < *first) return std::nullopt;
    last = *b;
  }
  if (*first >= size) return OneRange{};
  return OneRange{true, *first, std::min(last, size - 1)};
}

}  // namespace

RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size) {
  const RangeAnswer whole{200, 0, size, size};
  if (!header) return whole;
  std::string_view h = trimmed(*header);
  if (!h.starts_with("bytes=")) return whole;
  h.remove_prefix(6);
  // Several ranges would need a multipart answer: the first one that can be
  // served is. A malformed one makes the whole header ignored.
  std::optional<OneRange> served;
  // The loop runs on after a range was chosen, because a malformed later one still turns the
  // answer into the whole file. With size 100, "bytes=500-,0-9" serves 0 to 9, while "bytes=0-9,x"
  // answers 200.
  while (true) {
    const auto comma = h.find(',');
    auto range = one_range(h.substr(0, comma), size);
    if (!range) return whole;
    if (range->satisfiable && !served) served = range;
    if (comma == std::string_view::npos) break;
    h.remove_prefix(comma + 1);
  }
  if (!served) return RangeAnswer{416, 0, 0, size};
  // The cap shortens only the length. "bytes=0-" on a 10000000 byte file gives 8388608 bytes,
  // reported as "bytes 0-8388607/10000000".
  const std::uint64_t length = std::min(served->last - served->first + 1, kRangeSliceCap);
  return RangeAnswer{206, served->first, length, size};
}

std::string content_range_of(const RangeAnswer& a) {
  if (a.status == 416) return fmt::format("bytes */{}", a.total);
  // A 206 from answer_range covers at least one byte, so the subtraction stays in range.
  return fmt::format("bytes {}-{}/{}", a.first, a.first + a.length - 1, a.total);
}

std::expected<std::string, int> read_range(int fd, const RangeAnswer& answer) {
  std::string out(static_cast<std::size_t>(answer.length), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    // pread takes its own offset and leaves the descriptor's position alone; a short read
    // continues from done.
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done,
                              static_cast<off_t>(answer.first + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // The file ended sooner than its size promised; the result is then shorter than answer.length,
    // not an error.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace qb::workspace
