/*
 * Pins the messages sent to the agent program's standard input, first as text and then as bytes in
 * a real pipe. The text half compares whole serialized lines and checks the ids put into fresh
 * requests. The pipe half joins a reader and a writer inside one runtime and drives them from
 * coroutines, since a write larger than the pipe can finish only while something reads. There the
 * ownership of the write end matters: the reader sees the end of the stream when the last
 * reference to it goes.
 */
#include "agents/claude_stdin.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace qb::agents {
namespace {

using namespace claude_stdin;

// The 36-character text of a random (version 4) UUID.
bool is_uuid_v4(std::string_view text) {
  if (text.size() != 36) return false;
  // Positions 8, 13, 18 and 23 must hold dashes and the other 32 must hold lower-case hex digits,
  // so upper-case text is rejected.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Position 14 is the version digit and position 19 carries the variant bits, which leave just 8,
  // 9, a or b there.
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

TEST(ClaudeStdin, EachMessageIsItsExactLine) {
  struct Case {
    const char* name;
    ClaudeStdin message;
    const char* line;
  };
  // The lines are compared as text, not as parsed JSON, so key order and the closing newline count
  // too. The interrupt line puts request_id before type, while the other control requests start
  // with type.
  const Case cases[] = {
      {"text alone", user_message("Build \"it\"\nnow"),
       R"({"type":"user","session_id":"","message":{"role":"user","content":[{"type":"text","text":"Build \"it\"\nnow"}]},"parent_tool_use_id":null})"
       "\n"},
      {"text and two images", user_message("Look", {{"image/png", "iVBO"}, {"image/jpeg", "/9j/"}}),
       R"({"type":"user","session_id":"","message":{"role":"user","content":[{"type":"text","text":"Look"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}},{"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/"}}]},"parent_tool_use_id":null})"
       "\n"},
      {"allow", ControlResponseAllow{"r1", "tu1", boost::json::parse(R"({"command":"ls","b":1})")},
       R"({"type":"control_response","response":{"subtype":"success","request_id":"r1","response":{"behavior":"allow","updatedInput":{"command":"ls","b":1},"toolUseID":"tu1"}}})"
       "\n"},
      {"deny", ControlResponseDeny{"r2", "Not in this project", "tu2"},
       R"({"type":"control_response","response":{"subtype":"success","request_id":"r2","response":{"behavior":"deny","message":"Not in this project","toolUseID":"tu2"}}})"
       "\n"},
      {"question answered",
       ControlResponseAskUserAnswer{"r3", boost::json::parse(R"({"answers":{"Which?":"A"}})")},
       R"({"type":"control_response","response":{"subtype":"success","request_id":"r3","response":{"behavior":"allow","updatedInput":{"answers":{"Which?":"A"}}}}})"
       "\n"},
      {"interrupt", Interrupt{"i1"},
       R"({"request_id":"i1","type":"control_request","request":{"subtype":"interrupt"}})"
       "\n"},
      {"initialize", Initialize{"n1"},
       R"({"type":"control_request","request_id":"n1","request":{"subtype":"initialize"}})"
       "\n"},
      {"model switch", SetModel{"m1", "claude-sonnet"},
       R"({"type":"control_request","request_id":"m1","request":{"subtype":"set_model","model":"claude-sonnet"}})"
       "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(claude_stdin_line(c.message), c.line) << c.name;
}

TEST(ClaudeStdin, FreshRequestIdsAreUuidsAndNeverRepeat) {
  Initialize a = initialize_message();
  Initialize b = initialize_message();
  EXPECT_TRUE(is_uuid_v4(a.request_id)) << a.request_id;
  EXPECT_NE(a.request_id, b.request_id);
  EXPECT_TRUE(is_uuid_v4(interrupt_message().request_id));

  SetModel set = set_model_message("claude-opus");
  // The prefix is 19 characters long, which is the offset used below. The assertion stops the test
  // first, because substr throws when the text is shorter than its offset.
  ASSERT_TRUE(set.request_id.starts_with("quillbark-setmodel-"));
  EXPECT_TRUE(is_uuid_v4(set.request_id.substr(19))) << set.request_id;
  EXPECT_EQ(set.model_id, "claude-opus");
}

// Takes the read end by value, so closing it here leaves the pipe with no reader.
rt::Task<void> write_then_fail(boost::asio::readable_pipe reader,
                               std::shared_ptr<boost::asio::writable_pipe> writer) {
  std::string line = claude_stdin_line(Initialize{"n1"});
  // This write finishes before anything reads, which works because so short a line fits in the
  // pipe's buffer.
  auto written = co_await write_claude_stdin_line(writer, line);
  EXPECT_TRUE(written);
  // async_read completes once the buffer is full, so sizing it to the line makes the read wait for
  // exactly that many bytes.
  std::string got(line.size(), '\0');
  co_await boost::asio::async_read(reader, boost::asio::buffer(got), boost::asio::use_awaitable);
  EXPECT_EQ(got, line);

  // With the read end closed, the next write cannot be delivered and must come back as an error
  // value.
  reader.close();
  auto refused = co_await write_claude_stdin_line(writer, line);
  EXPECT_FALSE(refused);
  // EXPECT does not stop the coroutine, and ASSERT cannot be used because its plain return is not
  // allowed in one, so the error is read only behind this check.
  if (!refused) {
    EXPECT_EQ(refused.error().message(), "The agent program's input is closed.");
  }
}

TEST(ClaudeStdin, ALineIsWrittenWholeAndAClosedInputIsAnError) {
  rt::Runtime rt(1);
  boost::asio::readable_pipe reader(rt.io());
  boost::asio::writable_pipe writer(rt.io());
  boost::asio::connect_pipe(reader, writer);
  rt::test::run_within(
      rt, write_then_fail(std::move(reader),
                          std::make_shared<boost::asio::writable_pipe>(std::move(writer))));
}

// Everything the reader gets, up to the end of the stream.
rt::Task<std::string> read_to_end(std::shared_ptr<boost::asio::readable_pipe> reader) {
  std::string got;
  std::array<char, 4096> chunk;
  for (;;) {
    // as_tuple hands the error back as a value. Without it the end of the stream would throw and
    // the collected text would be lost.
    auto [ec, n] = co_await reader->async_read_some(
        boost::asio::buffer(chunk), boost::asio::as_tuple(boost::asio::use_awaitable));
    // Bytes are appended before the error is looked at, so data that came with an error is kept;
    // at a plain end of stream n is 0.
    got.append(chunk.data(), n);
    if (ec) co_return got;
  }
}

// The write is suspended on a full pipe when the session lets go of its
// input; the line still arrives whole, and the pipe closes as the write ends.
rt::Task<std::pair<bool, std::string>> drop_input_mid_write(
    std::shared_ptr<boost::asio::readable_pipe> reader,
    std::shared_ptr<boost::asio::writable_pipe> input, std::string line) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto writing = write_claude_stdin_line(input, std::move(line));
  // Drops this coroutine's reference before the pair is awaited. If the write held none of its
  // own, the pipe would close under it and the line would be cut short.
  input.reset();
  auto reading = read_to_end(reader);
  // Both must run together: the write needs the reader to drain the pipe, and the reader ends when
  // the write lets go of its end.
  auto [written, got] = co_await (std::move(writing) && std::move(reading));
  co_return std::pair{written.has_value(), std::move(got)};
}

TEST(ClaudeStdin, AWriteKeepsItsPipeAfterTheSessionLetsGo) {
  rt::Runtime rt(1);
  auto reader = std::make_shared<boost::asio::readable_pipe>(rt.io());
  auto writer = std::make_shared<boost::asio::writable_pipe>(rt.io());
  boost::asio::connect_pipe(*reader, *writer);
  // Far more than a pipe holds, so the write waits for the reader.
  const std::string line = std::string(1 << 20, 'x') + "\n";
  // The writer is moved in, because a reference left in the test would keep the pipe open and
  // read_to_end would wait for an end that does not come.
  auto [written, got] =
      rt::test::run_within(rt, drop_input_mid_write(reader, std::move(writer), line));
  EXPECT_TRUE(written);
  EXPECT_EQ(got.size(), line.size());
  // Compared as a bool so that a mismatch does not print two strings of 1,048,577 bytes.
  EXPECT_TRUE(got == line);
}

}  // namespace
}  // namespace qb::agents
