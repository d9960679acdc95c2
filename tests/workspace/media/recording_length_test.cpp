/*
 * Builds small MP4 and WebM recordings byte by byte and checks the length in seconds that
 * recording_length reads from them. One set of helpers wraps content in size-prefixed boxes, the
 * other in EBML elements, and the tests join the results into whole files. length_of writes those
 * bytes to a temporary file and hands the reader an open descriptor, the byte count and the
 * extension. An empty optional is the expected answer when the header gives no usable length.
 */
#include "workspace/media/recording_length.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <fstream>

#include "support/temp_dir.h"

namespace qb::workspace {
namespace {

namespace fs = std::filesystem;

// Writes the low n bytes of v, highest byte first, as both formats store their numbers: be(600, 4)
// gives 00 00 02 58. Higher bits that do not fit are dropped, and n may be at most 8, since a
// wider shift would be undefined.
std::string be(std::uint64_t v, int n) {
  std::string out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// The size counts its own four bytes and the four of the type, so an empty box says 8.
std::string box(std::string_view type, std::string_view content) {
  return be(content.size() + 8, 4) + std::string(type) + std::string(content);
}

// The duration ends at byte 20 of the content, after the version and flags, two 4-byte times and
// the scale. A version 0 header cut to 19 bytes therefore lacks part of it.
std::string mvhd0(std::uint32_t scale, std::uint32_t duration) {
  return box("mvhd", std::string(4, '\0') + be(0, 4) + be(0, 4) + be(scale, 4) + be(duration, 4) +
                         std::string(80, '\0'));
}

// Version 1 widens the two times and the duration to eight bytes, but the scale stays at four. The
// explicit length keeps the zero bytes of the literal, which would otherwise end the string.
std::string mvhd1(std::uint32_t scale, std::uint64_t duration) {
  return box("mvhd", std::string("\x01\0\0\0", 4) + be(0, 8) + be(0, 8) + be(scale, 4) +
                         be(duration, 8) + std::string(80, '\0'));
}

// An EBML element: its ID bytes, a size of `size_len` bytes (or unknown), the data.
std::string el(std::string_view id, std::string_view data, int size_len = 8, bool unknown = false) {
  // An unknown size has all its value bits set: FF in one byte, or 01 and seven FF bytes in eight.
  std::uint64_t v = unknown ? (size_len == 8 ? (std::uint64_t{1} << 56) - 1 : (std::uint64_t{1} << (7 * size_len)) - 1)
                            : data.size();
  // The marker bit above the value bits tells the reader how wide the size is, so four bytes of
  // data give 84 when size_len is 1. One size byte can describe at most 126 bytes of data, because
  // 127 means unknown.
  v |= std::uint64_t{1} << (7 * size_len);
  return std::string(id) + be(v, size_len) + std::string(data);
}

// These IDs already contain their own length marker bits, so el copies them unchanged.
const std::string kEbmlId("\x1A\x45\xDF\xA3", 4);
const std::string kSegmentId("\x18\x53\x80\x67", 4);
const std::string kInfoId("\x15\x49\xA9\x66", 4);
const std::string kScaleId("\x2A\xD7\xB1", 3);
const std::string kDurationId("\x44\x89", 2);
const std::string kClusterId("\x1F\x43\xB6\x75", 4);

// With live set, the Segment has an unknown size, as in a stream whose end was not known when its
// header was written. before_info goes inside the Segment, ahead of Info.
std::string webm(std::string_view info_children, bool live = false, std::string_view before_info = "") {
  const std::string info = el(kInfoId, info_children);
  const std::string segment_data = std::string(before_info) + info + el(kClusterId, std::string(500, 'c'));
  return el(kEbmlId, el(std::string("\x42\x82", 2), "webm")) + el(kSegmentId, segment_data, 8, live);
}

// Copies the bits of the double, so a negative or infinite value reaches the reader intact.
std::string duration8(double d) {
  return el(kDurationId, be(std::bit_cast<std::uint64_t>(d), 8), 1);
}

std::optional<double> length_of(const std::string& bytes, std::string_view ext) {
  test::TempDir dir;
  const fs::path p = dir / "take";
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the file is opened for reading.
  std::ofstream(p, std::ios::binary) << bytes;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  auto got = recording_length(fd, bytes.size(), ext);
  ::close(fd);
  return got;
}

TEST(RecordingLength, Mp4LengthComesFromTheMovieHeader) {
  const std::string ftyp = box("ftyp", "isom\0\0\0\0isom");
  const std::string mdat = box("mdat", std::string(100000, 'v'));
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<double> want;
  };
  std::string many;
  for (int i = 0; i < 4097; ++i) many += box("free", "");
  std::string fewer;
  for (int i = 0; i < 4000; ++i) fewer += box("free", "");
  // Seconds are duration divided by time scale: 1800 / 600 is 3. A box size of 1 means a 64-bit
  // size follows, counting its 16-byte header, and 0 means the box runs to the end of the file.
  const std::vector<Case> cases = {
      {"moov after mdat", ftyp + mdat + box("moov", mvhd0(1000, 65432)), 65.432},
      {"faststart", ftyp + box("moov", box("trak", "") + mvhd0(600, 1800)) + mdat, 3.0},
      {"64-bit mdat size", ftyp + be(1, 4) + "mdat" + be(16 + 10, 8) + std::string(10, 'v') +
                               box("moov", mvhd0(1000, 1500)), 1.5},
      {"box to the end", ftyp + be(0, 4) + "moov" + mvhd0(1000, 2000), 2.0},
      {"version 1", ftyp + box("moov", mvhd1(90000, 90000ull * 30)), 30.0},
      {"unknown duration", ftyp + box("moov", mvhd0(1000, 0xFFFFFFFFu)), std::nullopt},
      {"unknown 64-bit duration", ftyp + box("moov", mvhd1(1000, ~0ull)), std::nullopt},
      {"zero time scale", ftyp + box("moov", mvhd0(0, 1000)), std::nullopt},
      {"over 24 hours", ftyp + box("moov", mvhd0(1, 86401)), std::nullopt},
      {"exactly 24 hours", ftyp + box("moov", mvhd0(1, 86400)), 86400.0},
      {"4097 boxes before", many + box("moov", mvhd0(1000, 1000)), std::nullopt},
      {"4000 boxes before", fewer + box("moov", mvhd0(1000, 1000)), 1.0},
      {"a size past the end", ftyp + be(500, 4) + "moov" + mvhd0(1000, 1000), std::nullopt},
      {"a version 2 header", ftyp + box("moov", box("mvhd", std::string("\x02", 1) + std::string(40, '\0'))), std::nullopt},
      {"a short version 0 header", ftyp + box("moov", box("mvhd", std::string(19, '\0'))), std::nullopt},
      {"no moov", ftyp + mdat, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(length_of(c.bytes, "mp4"), c.want) << c.name;
  EXPECT_EQ(length_of(ftyp + box("moov", mvhd0(1000, 1000)), "webm"), std::nullopt);
}

TEST(RecordingLength, WebmLengthComesFromTheSegmentInfo) {
  std::string many;
  for (int i = 0; i < 4100; ++i) many += el(std::string("\xEC", 1), "", 1);
  // Without a scale, a tick is 1,000,000 ns, so 5000 ticks are 5 s; a scale of 500,000 halves
  // that. 1234.5 ticks are 1.2345 s, which comes back rounded to the millisecond as 1.235.
  const std::vector<std::pair<std::string, std::pair<std::string, std::optional<double>>>> cases = {
      {"duration without scale", {webm(duration8(5000.0)), 5.0}},
      {"with a scale", {webm(el(kScaleId, be(500000, 3), 1) + duration8(5000.0)), 2.5}},
      {"a 4-byte duration", {webm(el(kDurationId, be(std::bit_cast<std::uint32_t>(1234.5f), 4), 1)), 1.235}},
      {"live segment", {webm(duration8(7000.0), true), 7.0}},
      {"a later duration wins", {webm(duration8(1000.0) + duration8(3000.0)), 3.0}},
      {"an element before Info", {webm(duration8(4000.0), false, el(std::string("\x11\x4D\x9B\x74", 4), "seek")), 4.0}},
      {"no duration", {webm(el(kScaleId, be(1000000, 3), 1)), std::nullopt}},
      {"zero scale", {webm(el(kScaleId, be(0, 1), 1) + duration8(5000.0)), std::nullopt}},
      {"a 2-byte duration", {webm(el(kDurationId, "ab", 1)), std::nullopt}},
      {"negative", {webm(duration8(-5000.0)), std::nullopt}},
      {"infinite", {webm(duration8(std::numeric_limits<double>::infinity())), std::nullopt}},
      {"more than 24 hours", {webm(duration8(86400001.0)), std::nullopt}},
      {"too many elements", {webm(duration8(5000.0), false, many), std::nullopt}},
      {"not EBML first", {el(kSegmentId, el(kInfoId, duration8(1.0))), std::nullopt}},
  };
  for (const auto& [name, c] : cases) EXPECT_EQ(length_of(c.first, "webm"), c.second) << name;
}

}  // namespace
}  // namespace qb::workspace
