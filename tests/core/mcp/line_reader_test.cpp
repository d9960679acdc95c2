#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/mcp/line_reader.h"

namespace qb::mcp {
namespace {

// Feeds the pieces in turn, then ends the input; "<long>" marks a line over the cap.
std::vector<std::string> lines_of(const std::vector<std::string>& pieces, std::size_t cap) {
  LineReader reader(cap);
  std::vector<std::string> out;
  const LineReader::Sink sink = [&out](LineReader::Line line) {
    out.push_back(line.too_long ? "<long>" : std::string(line.text));
  };
  for (const auto& piece : pieces) reader.feed(piece, sink);
  reader.finish(sink);
  return out;
}

TEST(LineReader, SplitsLinesAcrossPiecesAndSkipsOnlyTheLinesOverTheCap) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{"a\nb\n"}, {"a\n", "b\n"}},
      {{"ab", "c\n", "d"}, {"abc\n", "d"}},
      {{"\r\n\n"}, {"\r\n", "\n"}},
      // Exactly the cap, its line feed not counted.
      {{"12345678\n"}, {"12345678\n"}},
      {{"1234", "5678", "\nx\n"}, {"12345678\n", "x\n"}},
      // One byte over, whole or in pieces: reported once, then reading goes on.
      {{"123456789\nx\n"}, {"<long>", "x\n"}},
      {{"12345", "6789", "0123", "45\nx\n"}, {"<long>", "x\n"}},
      {{"123456789"}, {"<long>"}},
      {{"123456789", "\n", "y"}, {"<long>", "y"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.pieces, 8), c.lines) << c.pieces.front();
}

}  // namespace
}  // namespace qb::mcp
