#pragma once
// Reads a child's output (or any pipe) one line at a time, in order.
//
//   LineReader lines(child.take_stdout());
//   while (auto line = co_await lines.next()) handle(*line);   // nullopt at end of stream
//
// Lines come without their '\n'. A line longer than the cap is cut at the cap
// (on a character boundary) and the rest of it is skipped; an unterminated
// last line is still delivered. Bytes that are not valid UTF-8 are replaced
// with U+FFFD. With `strip_cr`, a carriage return that ends a line is dropped
// too, for writers that end their lines with "\r\n".

#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qb::process {

// Valid UTF-8 is returned unchanged; each maximal invalid sequence becomes U+FFFD.
std::string repair_utf8(std::string_view bytes);
// The same, appended to `out` without a copy of its own.
void append_repaired_utf8(std::string& out, std::string_view bytes);

class LineReader {
 public:
  static constexpr std::size_t kDefaultMaxLine = 1024 * 1024;

  struct Options {
    std::size_t max_line = kDefaultMaxLine;
    bool strip_cr = false;
  };

  explicit LineReader(boost::asio::readable_pipe pipe, std::size_t max_line = kDefaultMaxLine);
  LineReader(boost::asio::readable_pipe pipe, Options options);

  // Cancellable; nullopt once the stream has ended (or failed) and every line
  // was delivered.
  boost::asio::awaitable<std::optional<std::string>> next();

 private:
  boost::asio::readable_pipe pipe_;
  std::size_t max_line_;
  bool strip_cr_ = false;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte of the current line in buffer_
  std::size_t scanned_ = 0;  // bytes of buffer_ already searched for '\n'
  bool skipping_ = false;    // inside the remainder of a line that was cut
  bool ended_ = false;
};

}  // namespace qb::process
