#pragma once
// Splits a byte stream into lines, in time linear in its length, holding at
// most one line of a capped size. A longer line is not kept: it is reported
// once as too long and its bytes are skipped up to its line feed.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qb::mcp {

// JSON-RPC messages the tool server takes: no tool call can carry more to
// the studio, whose bridge takes bodies up to 8 MiB.
inline constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;

class LineReader {
 public:
  // A whole line with its line feed (the last one may have none); or, for a
  // line over the cap, `too_long` with no text.
  struct Line {
    std::string_view text;
    bool too_long = false;
  };
  using Sink = std::function<void(Line)>;

  explicit LineReader(std::size_t max_line = kMaxLineBytes) : max_line_(max_line) {}

  void feed(std::string_view bytes, const Sink& sink);
  // The same, but stops after a line for which `sink` returns false; returns
  // how many bytes it took, the rest being for the next call.
  std::size_t feed_until(std::string_view bytes, const std::function<bool(Line)>& sink);
  // The end of input: the last line if it had no line feed.
  void finish(const Sink& sink);
  // Within a line: some of it was read (or is being skipped), not its end.
  bool mid_line() const { return skipping_ || !pending_.empty(); }

 private:
  std::size_t max_line_;
  std::string pending_;
  bool skipping_ = false;
};

}  // namespace qb::mcp
