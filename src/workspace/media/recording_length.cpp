/*
 * Reads a recording's length from its container headers without decoding media. recording_length
 * picks the MP4 or WebM walker by extension, then rounds and range-checks the result. Both walkers
 * hop from header to header with positioned reads, keep each child inside its parent's range and
 * give up with no value on malformed input. A shared limit on examined headers bounds the work on
 * a file made of tiny pieces.
 */
#include "workspace/media/recording_length.h"

#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace qb::workspace {

namespace {

constexpr int kScanLimit = 4096;

// Exactly n bytes at an absolute offset; a short read counts as not found.
bool read_at(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    // An offset that off_t cannot hold would turn negative in the cast.
    if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
    // pread leaves the descriptor's own position alone, so the walkers can jump about freely.
    const ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Most significant byte first: 00 00 01 00 gives 256. More than 8 bytes would push the first ones
// out.
std::uint64_t big_endian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Half-open byte range: end is the first offset past the content.
struct Range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The content of the first box of `type` in [start, end).
std::optional<Range> find_box(int fd, Range in, std::string_view type, int& examined) {
  std::uint64_t at = in.start;
  // Testing at first keeps the unsigned subtraction from wrapping; 8 bytes is the smallest box
  // header.
  while (at <= in.end && in.end - at >= 8) {
    if (++examined > kScanLimit) return std::nullopt;
    std::array<std::uint8_t, 16> h{};
    if (!read_at(fd, at, h.data(), 8)) return std::nullopt;
    std::uint64_t size = big_endian(h.data(), 4);
    std::uint64_t header = 8;
    const std::uint64_t remaining = in.end - at;
    // A size of 1 means the real size follows as 64 bits, making the header 16 bytes; a size of 0
    // means the box runs to the end of its range.
    if (size == 1) {
      if (remaining < 16 || !read_at(fd, at + 8, h.data() + 8, 8)) return std::nullopt;
      size = big_endian(h.data() + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = remaining;
    }
    // A size below the header length, such as 4, could not hold its own header and is malformed;
    // one beyond the range would leave the parent.
    if (size > remaining || size < header) return std::nullopt;
    if (std::memcmp(h.data() + 4, type.data(), 4) == 0) return Range{at + header, at + size};
    at += size;
  }
  return std::nullopt;
}

std::optional<double> mp4_seconds(int fd, std::uint64_t size) {
  // Carried through both searches, so they share one limit.
  int examined = 0;
  auto moov = find_box(fd, {0, size}, "moov", examined);
  if (!moov) return std::nullopt;
  auto mvhd = find_box(fd, *moov, "mvhd", examined);
  if (!mvhd) return std::nullopt;
  const std::uint64_t length = mvhd->end - mvhd->start;
  std::array<std::uint8_t, 32> c{};
  if (length < 1 || !read_at(fd, mvhd->start, c.data(), 1)) return std::nullopt;
  std::uint64_t scale = 0;
  std::uint64_t duration = 0;
  // The first byte is the version, which sets the field widths. Version 0 has 32-bit times,
  // putting the scale at 12 and the duration at 16; version 1 has 64-bit times, putting them at 20
  // and 24. A scale of 1000 and a duration of 65500 give 65.5 seconds.
  if (c[0] == 0) {
    if (length < 20 || !read_at(fd, mvhd->start, c.data(), 20)) return std::nullopt;
    scale = big_endian(c.data() + 12, 4);
    duration = big_endian(c.data() + 16, 4);
    // All bits set means the duration is unknown.
    if (duration == 0xFFFFFFFFu) return std::nullopt;
  } else if (c[0] == 1) {
    if (length < 32 || !read_at(fd, mvhd->start, c.data(), 32)) return std::nullopt;
    scale = big_endian(c.data() + 20, 4);
    duration = big_endian(c.data() + 24, 8);
    if (duration == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (scale == 0) return std::nullopt;
  return static_cast<double>(duration) / static_cast<double>(scale);
}

struct Element {
  std::uint32_t id = 0;
  std::uint64_t data = 0;  // where its data starts
  std::optional<std::uint64_t> size;  // none: unknown
};

int leading_zeros(std::uint8_t b) {
  return std::countl_zero(b);
}

// Reads one EBML header at p, bounded by e. Leading zero bits in the first byte give the field
// length: 0x1A has three, so that id takes 4 bytes. The id keeps its marker bit, which is why it
// compares directly with the constants in webm_seconds.
std::optional<Element> element_at(int fd, std::uint64_t p, std::uint64_t e) {
  std::array<std::uint8_t, 8> b{};
  if (p >= e || !read_at(fd, p, b.data(), 1) || b[0] < 0x10) return std::nullopt;
  const std::size_t id_len = static_cast<std::size_t>(leading_zeros(b[0])) + 1;
  if (id_len > 4 || e - p < id_len || !read_at(fd, p, b.data(), id_len)) return std::nullopt;
  Element el;
  el.id = static_cast<std::uint32_t>(big_endian(b.data(), id_len));
  const std::uint64_t sp = p + id_len;
  if (sp >= e || !read_at(fd, sp, b.data(), 1) || b[0] == 0) return std::nullopt;
  const std::size_t size_len = static_cast<std::size_t>(leading_zeros(b[0])) + 1;
  if (e - sp < size_len || !read_at(fd, sp, b.data(), size_len)) return std::nullopt;
  // Clears the length marker: bytes 40 02 have one leading zero, so two bytes, and the mask 0x3F
  // leaves the value 2.
  b[0] = static_cast<std::uint8_t>(b[0] & (0xFFu >> size_len));
  const std::uint64_t value = big_endian(b.data(), size_len);
  // A value of all ones is reserved for an unknown size: the single byte FF becomes 127, which
  // equals 2^7 - 1, so size stays empty.
  const std::uint64_t all_ones = (size_len == 8) ? (std::uint64_t{1} << 56) - 1
                                                 : (std::uint64_t{1} << (7 * size_len)) - 1;
  if (value != all_ones) el.size = value;
  el.data = sp + size_len;
  return el;
}

// The element's end when it has a known size that stays within `limit`.
std::optional<std::uint64_t> end_within(const Element& el, std::uint64_t limit) {
  // Compares against the space left instead of adding first, so a huge size cannot overflow.
  if (!el.size || el.data > limit || *el.size > limit - el.data) return std::nullopt;
  return el.data + *el.size;
}

std::optional<double> webm_seconds(int fd, std::uint64_t size) {
  constexpr std::uint32_t kEbml = 0x1A45DFA3;
  constexpr std::uint32_t kSegment = 0x18538067;
  constexpr std::uint32_t kInfo = 0x1549A966;
  constexpr std::uint32_t kScale = 0x2AD7B1;
  constexpr std::uint32_t kDuration = 0x4489;
  auto ebml = element_at(fd, 0, size);
  if (!ebml || ebml->id != kEbml || !ebml->size) return std::nullopt;
  auto at = end_within(*ebml, size);
  if (!at) return std::nullopt;
  int examined = 0;
  std::uint64_t p = *at;
  std::uint64_t segment_end = 0;
  // Top level: find the Segment.
  for (;;) {
    if (++examined >= kScanLimit) return std::nullopt;
    auto el = element_at(fd, p, size);
    if (!el) return std::nullopt;
    if (el->id == kSegment) {
      if (el->size) {
        auto end = end_within(*el, size);
        if (!end) return std::nullopt;
        segment_end = *end;
      } else {
        // A Segment of unknown size, as live recorders write it, is taken to reach the end of the
        // file.
        segment_end = size;
      }
      p = el->data;
      break;
    }
    auto end = end_within(*el, size);
    if (!end) return std::nullopt;
    p = *end;
  }
  // Inside the Segment: find Info.
  std::uint64_t info_end = 0;
  for (;;) {
    if (p >= segment_end) return std::nullopt;
    if (++examined >= kScanLimit) return std::nullopt;
    auto el = element_at(fd, p, segment_end);
    if (!el) return std::nullopt;
    // An element of unknown size before Info cannot be stepped over, so the search ends without a
    // length.
    auto end = end_within(*el, segment_end);
    if (!end) return std::nullopt;
    if (el->id == kInfo) {
      p = el->data;
      info_end = *end;
      break;
    }
    p = *end;
  }
  // Nanoseconds per tick, used when the file states no scale of its own.
  std::uint64_t scale = 1000000;
  std::optional<double> duration;
  while (p < info_end) {
    if (++examined >= kScanLimit) return std::nullopt;
    auto el = element_at(fd, p, info_end);
    if (!el) return std::nullopt;
    auto end = end_within(*el, info_end);
    if (!end) return std::nullopt;
    std::array<std::uint8_t, 8> v{};
    if (el->id == kScale) {
      // The size is known to be present here, because end_within returned a value. The limit of 8
      // matches the buffer.
      if (*el->size < 1 || *el->size > 8 || !read_at(fd, el->data, v.data(), *el->size)) return std::nullopt;
      scale = big_endian(v.data(), *el->size);
    } else if (el->id == kDuration) {
      // The duration is a big-endian float of 4 or 8 bytes; other widths are rejected.
      if (*el->size == 4) {
        if (!read_at(fd, el->data, v.data(), 4)) return std::nullopt;
        duration = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(big_endian(v.data(), 4))));
      } else if (*el->size == 8) {
        if (!read_at(fd, el->data, v.data(), 8)) return std::nullopt;
        duration = std::bit_cast<double>(big_endian(v.data(), 8));
      } else {
        return std::nullopt;
      }
    }
    p = *end;
  }
  if (!duration || scale == 0) return std::nullopt;
  // Multiplied only after the loop, so scale and duration may come in either order: 65500 ticks of
  // 1000000 ns are 65.5 seconds.
  return *duration * static_cast<double>(scale) / 1e9;
}

}  // namespace

std::optional<double> recording_length(int fd, std::uint64_t size, std::string_view extension) {
  std::optional<double> seconds;
  if (extension == "mp4") seconds = mp4_seconds(fd, size);
  else if (extension == "webm") seconds = webm_seconds(fd, size);
  if (!seconds) return std::nullopt;
  // Rounds to whole milliseconds, still in seconds: 12.34567 becomes 12.346.
  const double ms = std::round(*seconds * 1000.0) / 1000.0;
  // WebM durations are raw floats, so NaN, infinity and negative values can get here. Lengths
  // above 86400 seconds, one day, are dropped too.
  if (!std::isfinite(ms) || ms < 0.0 || ms > 86400.0) return std::nullopt;
  return ms;
}

}  // namespace qb::workspace
