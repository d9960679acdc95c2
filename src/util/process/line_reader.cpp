/*
 * Turns the bytes of a pipe into lines of valid UTF-8, one per call of next(). Each call first
 * looks for a newline in what is already buffered and reads another chunk only when there is none,
 * so one read can serve many calls. Line limits apply to the raw bytes, before invalid sequences
 * are replaced, so a repaired line can be longer than its limit. The buffer, its offsets and the
 * skipping state carry over from one call to the next.
 */
#include "util/process/line_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <cstring>
#include <tuple>

namespace qb::process {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when invalid;
// `maximal` receives how many bytes form the maximal invalid subpart.
std::size_t valid_sequence(std::string_view s, std::size_t& maximal) {
  // `s` must not be empty.
  auto b0 = static_cast<std::uint8_t>(s[0]);
  maximal = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= s.size()) return 0;
    auto b = static_cast<std::uint8_t>(s[i]);
    bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    // Counts the bytes accepted so far, so a broken sequence is replaced as one unit: E2 82
    // followed by 'A' leaves `maximal` at 2, and the 'A' is examined again on its own.
    maximal = i + 1;
  }
  return need;
}

// The longest prefix of `s` no longer than `cap` that does not split a character.
std::size_t cut_point(std::string_view s, std::size_t cap) {
  // Needs s.size() > cap, because s[cap] is read. With cap 4 and "abc" followed by E2 82 AC, s[4]
  // is a continuation byte and s[3] starts the character, so the cut is 3.
  std::size_t cut = cap;
  for (std::size_t back = 0; back < 3 && cut > 0; ++back) {
    auto b = static_cast<std::uint8_t>(s[cut]);
    if ((b & 0xC0) != 0x80) break;  // s[cut] starts a character
    --cut;
  }
  return (static_cast<std::uint8_t>(s[cut]) & 0xC0) == 0x80 ? cap : cut;
}

}  // namespace

void append_repaired_utf8(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  // Bytes from here up to `i` are valid but not yet copied; they are appended in one piece at the
  // next bad sequence or at the end.
  std::size_t clean_from = 0;
  while (i < bytes.size()) {
    // Text is mostly ASCII: step over eight such bytes at a time.
    if (std::uint64_t word = 0; i + 8 <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    std::size_t maximal = 1;
    std::size_t n = valid_sequence(bytes.substr(i), maximal);
    if (n > 0) {
      i += n;
      continue;
    }
    out.append(bytes.substr(clean_from, i - clean_from));
    out.append(kReplacement);
    i += maximal;
    clean_from = i;
  }
  out.append(bytes.substr(clean_from));
}

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_repaired_utf8(out, bytes);
  return out;
}

LineReader::LineReader(boost::asio::readable_pipe pipe, std::size_t max_line)
    : pipe_(std::move(pipe)), max_line_(max_line > 0 ? max_line : 1) {}

LineReader::LineReader(boost::asio::readable_pipe pipe, Options options)
    : pipe_(std::move(pipe)),
      max_line_(options.max_line > 0 ? options.max_line : 1),
      strip_cr_(options.strip_cr) {}

boost::asio::awaitable<std::optional<std::string>> LineReader::next() {
  for (;;) {
    std::string_view pending = std::string_view(buffer_).substr(start_);
    // `scanned_` counts from `start_`, so it stays right when the consumed front is erased, and
    // bytes already searched are not searched again.
    std::size_t newline = pending.find('\n', scanned_);
    if (newline != std::string_view::npos) {
      bool was_skipping = skipping_;
      std::string_view line = pending.substr(0, newline);
      start_ += newline + 1;
      scanned_ = 0;
      skipping_ = false;
      // This newline ends a line whose head was already returned; its remainder is dropped.
      if (was_skipping) continue;
      if (strip_cr_ && line.ends_with('\r')) line.remove_suffix(1);
      // A whole overlong line can arrive within one chunk, so the limit is checked here too.
      if (line.size() > max_line_) line = line.substr(0, cut_point(line, max_line_));
      co_return repair_utf8(line);
    }
    scanned_ = pending.size();
    if (skipping_) {
      start_ = scanned_ = 0;
      buffer_.clear();
    } else if (pending.size() > max_line_) {
      // Copied before the clear below, since `pending` points into `buffer_`.
      std::string line = repair_utf8(pending.substr(0, cut_point(pending, max_line_)));
      start_ = scanned_ = 0;
      buffer_.clear();
      skipping_ = true;
      co_return line;
    }
    if (ended_) {
      // Input that ends in a newline yields no extra empty line; an unterminated last line is
      // still returned.
      if (start_ >= buffer_.size()) co_return std::nullopt;
      if (strip_cr_ && pending.ends_with('\r')) pending.remove_suffix(1);
      std::string line = repair_utf8(pending);
      start_ = scanned_ = 0;
      buffer_.clear();
      co_return line;
    }
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + kReadChunk);
    auto [ec, n] =
        co_await pipe_.async_read_some(boost::asio::buffer(buffer_.data() + old_size, kReadChunk),
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    // Trimmed before the error is examined, so the throw leaves no unfilled bytes behind.
    buffer_.resize(old_size + n);
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) ended_ = true;
  }
}

}  // namespace qb::process
