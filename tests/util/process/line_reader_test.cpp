/*
 * Checks how a byte stream becomes lines: where it is split, how an overlong line is cut, what
 * happens to a carriage return, and how invalid UTF-8 is replaced. Lines are tested through a real
 * pipe that a second thread fills while a LineReader empties it on the runtime; the repair
 * functions are called directly on strings. The last test covers the process-wide SIGPIPE setting.
 */
#include "util/process/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include <string>
#include <thread>
#include <vector>

#include "util/process/job.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::process {
namespace {

using rt::Task;

Task<std::vector<std::string>> read_all(LineReader& reader) {
  std::vector<std::string> lines;
  while (auto line = co_await reader.next()) lines.push_back(std::move(*line));
  co_return lines;
}

// Feeds `bytes` through a real pipe and reads it back line by line.
std::vector<std::string> lines_of(rt::Runtime& rt, std::string bytes, std::size_t cap,
                                  bool strip_cr = false) {
  boost::asio::readable_pipe read_end(rt.io());
  boost::asio::writable_pipe write_end(rt.io());
  boost::asio::connect_pipe(read_end, write_end);
  // Takes the descriptor away from the pipe object, so the writer thread alone uses and closes it.
  // That close is what gives the reader its end of stream.
  int fd = write_end.release();
  // A thread of its own is needed because an input of 200,000 bytes is more than a pipe usually
  // holds: writing it all before reading would block for ever.
  std::jthread writer([fd, bytes = std::move(bytes)] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  // The cap is in bytes for one line; what goes beyond it is skipped up to the next newline.
  LineReader reader(std::move(read_end), LineReader::Options{cap, strip_cr});
  return rt::test::run_within(rt, read_all(reader));
}

struct Case {
  const char* name;
  std::string input;
  std::size_t cap;
  std::vector<std::string> lines;
};

TEST(LineReader, SplitsCutsAndRepairsLines) {
  const std::string e_acute = "\xC3\xA9";
  const std::string replacement = "\xEF\xBF\xBD";
  // For the character boundary case, "ab" and one é take 4 bytes; the next é would end at 6, past
  // the cap of 5, so it is left out whole and not split. The two 200,000-byte lines need several
  // reads, once kept whole and once cut at 70000.
  const std::vector<Case> cases = {
      {"plain", "a\nb\n", 100, {"a", "b"}},
      {"unterminated last line", "a\nlast", 100, {"a", "last"}},
      {"empty stream", "", 100, {}},
      {"empty lines", "\n\n", 100, {"", ""}},
      {"long line cut, rest skipped", "abcdefgh\nxy\n", 4, {"abcd", "xy"}},
      {"long unterminated line cut", "abcdefgh", 4, {"abcd"}},
      {"cut on a character boundary", "ab" + e_acute + e_acute + "\nz", 5, {"ab" + e_acute, "z"}},
      {"invalid byte replaced",
       "a\xFF"
       "b\n",
       100,
       {"a" + replacement + "b"}},
      {"truncated sequence is one replacement", "\xE2\x82\n", 100, {replacement}},
      {"line longer than a read chunk",
       std::string(200000, 'x') + "\ny",
       1 << 20,
       {std::string(200000, 'x'), "y"}},
      {"long line cut across chunks",
       std::string(200000, 'x') + "\ny",
       70000,
       {std::string(70000, 'x'), "y"}},
  };
  rt::Runtime rt(2);
  for (const auto& c : cases) EXPECT_EQ(lines_of(rt, c.input, c.cap), c.lines) << c.name;
}

TEST(LineReader, DropsTheCarriageReturnOfALineEndOnlyWhenAsked) {
  rt::Runtime rt(2);
  // Only a carriage return right at a line's end goes, so the one inside "b\rc" stays. The
  // unterminated "last\r" loses its own as well.
  const std::string input = "a\r\nb\rc\r\n\r\nlast\r";
  EXPECT_EQ(lines_of(rt, input, 100, true), (std::vector<std::string>{"a", "b\rc", "", "last"}));
  EXPECT_EQ(lines_of(rt, input, 100, false),
            (std::vector<std::string>{"a\r", "b\rc\r", "\r", "last\r"}));
  // The cap counts the line without its carriage return.
  EXPECT_EQ(lines_of(rt, "abcd\r\n", 4, true), (std::vector<std::string>{"abcd"}));
}

TEST(RepairUtf8, KeepsValidTextAndReplacesEachInvalidPart) {
  EXPECT_EQ(repair_utf8("h\xC3\xA9llo \xF0\x9F\x99\x82"), "h\xC3\xA9llo \xF0\x9F\x99\x82");
  // A replacement stands for the longest piece that could still have begun a character, or else
  // for one byte. ED can never be followed by A0, so ED, A0 and 80 are each replaced on their own.
  EXPECT_EQ(repair_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(repair_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong
  // F4 90 would lie above U+10FFFF, the last code point, so each of the four bytes is replaced.
  EXPECT_EQ(repair_utf8("x\xF4\x90\x80\x80"), "x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Every sequence is judged the same wherever it falls among plain ASCII:
// at each offset from the eight-byte steps, cut by the end of the text, and
// when appended after text already held.
TEST(RepairUtf8, EachSequenceIsJudgedTheSameWhereverItFalls) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string_view bytes;
    std::string repaired;
  } cases[] = {
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x99\x82", "\xF0\x9F\x99\x82"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"\x80", r},
      {"\xBF\xBF", r + r},
      {"\xC0\xAF", r + r},
      {"\xC1\xBF", r + r},
      {"\xE0\x80\x80", r + r + r},
      {"\xF0\x80\x80\x80", r + r + r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\xED\xBF\xBF", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xF5\x80", r + r},
      {"\xFF", r},
      {"\xE2\x82", r},
      {"\xF0\x9F\x99", r},
      {"\xE2\x82z", r + "z"},
      {"\xC3", r},
  };
  for (const auto& c : cases) {
    // Leads of 0 to 17 put the sequence at each offset of two eight-byte steps and just past them.
    // The trail ends the text right after it, or adds one byte, or more than a full step.
    for (std::size_t lead = 0; lead <= 17; ++lead) {
      for (std::size_t trail : {0u, 1u, 9u}) {
        const std::string text =
            std::string(lead, 'a') + std::string(c.bytes) + std::string(trail, 'b');
        const std::string want = std::string(lead, 'a') + c.repaired + std::string(trail, 'b');
        SCOPED_TRACE(testing::Message() << "lead " << lead << " trail " << trail);
        EXPECT_EQ(repair_utf8(text), want);
        // The held text ends in a lone lead byte. With no lead, appending 80 would complete a
        // character if the two were judged together; instead the held bytes stay as they are and
        // the 80 is replaced.
        std::string held = "held\xC3";
        append_repaired_utf8(held, text);
        EXPECT_EQ(held, "held\xC3" + want);
      }
    }
  }
}

TEST(ProcessWide, IgnoringSigpipeTurnsAWriteToAClosedPipeIntoAnError) {
  ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Cleared so that the EPIPE checked below comes from this write. Without the call above, the
  // write would raise SIGPIPE, which by default ends the program.
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace qb::process
