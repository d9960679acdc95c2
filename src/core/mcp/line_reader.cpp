/*
 * Cuts incoming bytes at line feeds and hands each line to a sink. A line that arrived whole is
 * passed straight from the input; one that came in pieces is joined in pending_. Past the cap,
 * skipping_ drops bytes until the next line feed.
 */
#include "core/mcp/line_reader.h"

namespace qb::mcp {

void LineReader::feed(std::string_view bytes, const Sink& sink) {
  feed_until(bytes, [&](Line line) {
    sink(line);
    return true;
  });
}

std::size_t LineReader::feed_until(std::string_view bytes, const std::function<bool(Line)>& sink) {
  const std::size_t total = bytes.size();
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    const std::string_view piece = end == std::string_view::npos ? bytes : bytes.substr(0, end + 1);
    bytes.remove_prefix(piece.size());
    const bool whole = end != std::string_view::npos;
    if (skipping_) {
      if (whole) skipping_ = false;
      continue;
    }
    // Each byte is looked at once: a line is searched only in the bytes that
    // arrived, never again in what is held.
    if (pending_.size() + piece.size() > max_line_ + (whole ? 1 : 0)) {
      // The line feed is not counted: with a cap of 4, "abcd\n" passes and "abcde" is refused
      // before it is stored.
      pending_.clear();
      pending_.shrink_to_fit();
      skipping_ = !whole;
      if (!sink({{}, true})) return total - bytes.size();
      continue;
    }
    if (!whole) {
      pending_.append(piece);
      continue;
    }
    bool more = true;
    if (pending_.empty()) {
      more = sink({piece, false});
    } else {
      pending_.append(piece);
      more = sink({pending_, false});
      // Cleared only after the sink returns, as the line it got is a view of this buffer.
      pending_.clear();
    }
    if (!more) return total - bytes.size();
  }
  return total;
}

void LineReader::finish(const Sink& sink) {
  if (!pending_.empty()) sink({pending_, false});
  pending_.clear();
  skipping_ = false;
}

}  // namespace qb::mcp
