/*
 * Reads a git index file directly, without running git, into a summary of its paths, the object
 * ids of its .gitignore entries and whether its entries suit a kept index. The file is loaded
 * whole, then walked entry by entry; a layout the walk cannot follow yields no summary. Paths come
 * out ascending and without repeats, which both the lookup and the list difference need.
 */
#include "history/checkpoint/index_summary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>

namespace qb::time_machine {

namespace {

std::uint32_t big_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  // The cast stops bytes from 0x80 up sign-extending over the bits already gathered; bytes 01 02
  // give 258.
  for (std::size_t i = 0; i < width; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> bytes;
  if (::fstat(fd, &st) == 0 && st.st_size >= 0) {
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    // If the file shrinks after fstat, read returns 0 early and the caller gets nothing instead of
    // a partial index.
    while (done < text.size()) {
      const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done == text.size()) bytes = std::move(text);
  }
  ::close(fd);
  return bytes;
}

bool names_ignore_file(std::string_view path) {
  return path == ".gitignore" || path.ends_with("/.gitignore");
}

}  // namespace

bool IndexSummary::holds(std::string_view path) const {
  return std::ranges::binary_search(paths, path);
}

std::optional<IndexSummary> read_index_summary(const std::filesystem::path& index) {
  constexpr std::size_t kHeader = 12, kIdAt = 40, kIdSize = 20, kFlagsAt = 60, kFixed = 62;
  constexpr std::uint32_t kAssumeValid = 0x8000, kExtended = 0x4000, kNameMask = 0xFFF;
  constexpr std::uint32_t kModeType = 0170000, kGitlink = 0160000;
  IndexSummary summary;
  {
    auto bytes = read_whole_file(index);
    if (!bytes) return std::nullopt;
    // Slices taken below point into this buffer, and shared ownership keeps it in place when the
    // summary moves.
    summary.bytes = std::make_shared<const std::string>(std::move(*bytes));
  }
  const std::string_view bytes = *summary.bytes;
  if (bytes.size() < kHeader || !bytes.starts_with("DIRC") || big_endian(bytes, 4, 4) != 2)
    return std::nullopt;
  const std::uint32_t count = big_endian(bytes, 8, 4);
  summary.paths.reserve(count);
  bool fits = true;
  std::size_t at = kHeader;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + kFixed > bytes.size()) return std::nullopt;
    const std::uint32_t flags = big_endian(bytes, at + kFlagsAt, 2);
    if (flags & kExtended) return std::nullopt;  // not format 2 after all
    // Assume-valid entries and submodules leave the summary readable but rule out the kept index.
    if (flags & kAssumeValid) fits = false;
    if ((big_endian(bytes, at + 24, 4) & kModeType) == kGitlink) fits = false;
    std::size_t length = flags & kNameMask;
    // The length field saturates at 4095, so a longer name is measured up to its NUL.
    if (length == kNameMask) {
      const auto nul = bytes.find('\0', at + kFixed);
      if (nul == std::string_view::npos) return std::nullopt;
      length = nul - (at + kFixed);
    }
    if (at + kFixed + length > bytes.size()) return std::nullopt;
    const std::string_view path = bytes.substr(at + kFixed, length);
    if (!summary.paths.empty()) {
      if (path < summary.paths.back()) return std::nullopt;
      // An unmerged path has one entry per conflict stage; only the first is recorded.
      if (path == summary.paths.back()) {
        // A 9-byte name ends at 71 and advances 72; a 10-byte name ends at 72 and advances 80.
        at += (kFixed + length + 8) & ~std::size_t{7};
        continue;
      }
    }
    summary.paths.push_back(path);
    if (names_ignore_file(path))
      summary.ignore_files.emplace_back(path, bytes.substr(at + kIdAt, kIdSize));
    // Entries are padded with 1 to 8 NULs to a multiple of eight bytes.
    at += (kFixed + length + 8) & ~std::size_t{7};
  }
  // The last entry's padding may run past the end, which the loop has not checked.
  if (at > bytes.size()) return std::nullopt;
  summary.fits_kept_index = fits;
  return summary;
}

// Linear merge; both lists must be sorted, and the results view the same bytes as `from`.
std::vector<std::string_view> paths_missing_from(const std::vector<std::string_view>& from,
                                                 const std::vector<std::string_view>& to) {
  std::vector<std::string_view> missing;
  std::ranges::set_difference(from, to, std::back_inserter(missing));
  return missing;
}

}  // namespace qb::time_machine
