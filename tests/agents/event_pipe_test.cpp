/*
 * Sends events into an agent event pipe and checks that they come out as whole lines, one for each
 * event, and that the stream ends when the sink is closed or dropped. An event goes from send
 * through a real pipe to a line reader that runs until end of stream, so reading finishes only
 * after the write end has closed. A send answers true when its event was dropped. Tests that check
 * the log create it before the runtime and count messages last, because counting ends logging.
 */
#include "agents/event_pipe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "log/logging.h"
#include "support/temp_dir.h"
#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::agents {
namespace {

using events::AgentEvent;
using events::AssistantDelta;
using rt::Task;

// Logs at debug level into a temporary folder; text() ends logging and
// answers everything written.
class DebugLog {
 public:
  DebugLog() {
    log::PipelineOptions options;
    options.logs_dir = dir_ / "logs";
    options.filter = *log::LevelFilter::parse("debug");
    auto guards = log::init_logging_with(std::move(options));
    EXPECT_TRUE(guards);
    if (guards) guards_.emplace(std::move(*guards));
  }
  std::string text() {
    // The guards go before the files are opened, so that what is read is complete. A message
    // logged after this call is missed.
    guards_.reset();
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ / "logs")) {
      std::ifstream in(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }
  std::size_t count(const std::string& needle) {
    std::string all = text();
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  // Declared before guards_, so logging ends before the folder is removed.
  qb::test::TempDir dir_;
  std::optional<log::LogGuards> guards_;
};

AgentEvent delta(std::string text) {
  return AssistantDelta{std::move(text), std::nullopt};
}

// Takes the pipe by value: a coroutine holding a reference could outlive the caller's object.
Task<std::vector<std::string>> read_lines(boost::asio::readable_pipe reader) {
  auto lines = event_pipe_line_reader(std::move(reader));
  std::vector<std::string> out;
  while (auto line = co_await lines.next()) out.push_back(std::move(*line));
  co_return out;
}

struct Producers {
  std::shared_ptr<AgentEventSink> sink;
  // Set to the number of producers before the first one starts, since the one that brings it to
  // zero closes the sink.
  std::atomic<int> running;
  std::atomic<int> dropped{0};
};

// The shared pointer is taken by value because the producers run detached, and each must keep the
// shared state alive by itself.
Task<void> produce(std::shared_ptr<Producers> all, int id, int count) {
  // The padding cycles through seven lengths from 40 to 220 characters, so line ends fall at
  // varying places in the pipe.
  for (int i = 0; i < count; ++i) {
    // Long enough that the pipe fills and producers wait for the reader.
    std::string text = "p" + std::to_string(id) + " " + std::to_string(i) + " " +
                       std::string(static_cast<std::size_t>(40 + (i % 7) * 30), 'x');
    if (co_await all->sink->send(delta(std::move(text)))) ++all->dropped;
  }
  // The atomic decrement makes exactly one producer the last. Closing earlier would drop the
  // events of the others, and without a close the reader would wait for ever.
  if (--all->running == 0) co_await all->sink->close();
}

TEST(EventPipe, ConcurrentProducersNeverMixTheirLines) {
  constexpr int kProducers = 8;
  constexpr int kEvents = 1000;
  rt::Runtime rt(4);
  auto pipe = agent_event_pipe(rt.executor());
  ASSERT_TRUE(pipe) << pipe.error().message();

  // Asks the kernel for the capacity the pipe really has.
  EXPECT_EQ(::fcntl(pipe->reader.native_handle(), F_GETPIPE_SZ), static_cast<int>(kEventPipeBytes));

  auto all = std::make_shared<Producers>();
  all->sink = pipe->sink;
  all->running = kProducers;
  pipe->sink.reset();
  // Every producer gets a strand of its own on a runtime with four threads, so their sends can
  // truly overlap.
  for (int p = 0; p < kProducers; ++p)
    rt::spawn_detached("event producer", rt.new_strand(), produce(all, p, kEvents));

  auto lines =
      rt::test::run_within(rt, read_lines(std::move(pipe->reader)), std::chrono::seconds(30));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kProducers * kEvents));
  EXPECT_EQ(all->dropped.load(), 0);
  // The sequence number expected next from each producer. Lines of different producers may
  // interleave freely, but each one's own must count up from 0.
  std::vector<int> next(kProducers, 0);
  for (const auto& line : lines) {
    auto event = events::deserialize_agent_event(line);
    ASSERT_TRUE(event) << "a mixed or broken line: " << line.substr(0, 120);
    const auto& text = std::get<AssistantDelta>(*event).text;
    // For a text such as "p3 17 xxx", stoi reads 3 from behind the p and stops at the space; the
    // number after the first space is 17.
    int producer = std::stoi(text.substr(1));
    int seq = std::stoi(text.substr(text.find(' ') + 1));
    ASSERT_EQ(seq, next[static_cast<std::size_t>(producer)]) << "one producer's lines keep order";
    ++next[static_cast<std::size_t>(producer)];
  }
}

Task<bool> send_then_close(std::shared_ptr<AgentEventSink> sink, AgentEvent event) {
  bool dropped = co_await sink->send(event);
  co_await sink->close();
  co_return dropped;
}

TEST(EventPipe, AnEventLargerThanThePipeArrivesWhole) {
  rt::Runtime rt(2);
  auto pipe = agent_event_pipe(rt.executor());
  ASSERT_TRUE(pipe);
  std::string big(1024 * 1024 + 17, 'b');
  big[5000] = '\n';  // escaped in the line, so still one line
  // The send has to run beside the reading: the event does not fit in the pipe, so a send awaited
  // first would never finish.
  auto sent = boost::asio::co_spawn(rt.new_strand(), send_then_close(pipe->sink, delta(big)),
                                    boost::asio::use_future);
  auto lines = rt::test::run_within(rt, read_lines(std::move(pipe->reader)));
  EXPECT_FALSE(sent.get());
  ASSERT_EQ(lines.size(), 1u);
  auto event = events::deserialize_agent_event(lines[0]);
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<AssistantDelta>(*event).text, big);
}

Task<std::vector<bool>> close_then_send(std::shared_ptr<AgentEventSink> sink) {
  std::vector<bool> dropped;
  dropped.push_back(co_await sink->send(delta("before")));
  co_await sink->close();
  co_await sink->close();  // closing twice does nothing
  dropped.push_back(co_await sink->send(delta("after")));
  dropped.push_back(co_await sink->send_unlogged(delta("after, quietly")));
  co_return dropped;
}

TEST(EventPipe, ASendAfterCloseIsDroppedAndLogged) {
  DebugLog log;
  rt::Runtime rt(2);
  auto pipe = agent_event_pipe(rt.executor());
  ASSERT_TRUE(pipe);
  // The one short line fits in the pipe, so this can finish before anybody reads.
  auto dropped = rt::test::run_within(rt, close_then_send(pipe->sink));
  EXPECT_EQ(dropped, (std::vector<bool>{false, true, true}));
  auto lines = rt::test::run_within(rt, read_lines(std::move(pipe->reader)));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("before"), std::string::npos);
  // Two events were dropped, but send_unlogged leaves no message.
  EXPECT_EQ(log.count("agent event sink: event dropped, the sink was already closed"), 1u)
      << "the logging send only";
}

// The first send meets the failed write, the second a sink which that failure has already closed.
// Both use the quiet form, so the warning counted later comes from the write and not from a
// dropped event.
Task<std::vector<bool>> send_to_gone_reader(std::shared_ptr<AgentEventSink> sink) {
  std::vector<bool> dropped;
  dropped.push_back(co_await sink->send_unlogged(delta("nobody reads this")));
  dropped.push_back(co_await sink->send_unlogged(delta("nor this")));
  co_return dropped;
}

TEST(EventPipe, AGoneReaderClosesTheSinkWithOneWarning) {
  DebugLog log;
  rt::Runtime rt(2);
  auto pipe = agent_event_pipe(rt.executor());
  ASSERT_TRUE(pipe);
  pipe->reader.close();
  auto dropped = rt::test::run_within(rt, send_to_gone_reader(pipe->sink));
  EXPECT_EQ(dropped, (std::vector<bool>{true, true}));
  EXPECT_EQ(log.count("agent event sink: write failed, closing the stream"), 1u);
}

Task<void> send_one(std::shared_ptr<AgentEventSink> sink) {
  EXPECT_FALSE(co_await sink->send(delta("last words")));
}

TEST(EventPipe, DroppingAnUnclosedSinkClosesItFromATask) {
  DebugLog log;
  rt::Runtime rt(2);
  auto pipe = agent_event_pipe(rt.executor());
  ASSERT_TRUE(pipe);
  rt::test::run_within(rt, send_one(pipe->sink));
  pipe->sink.reset();  // the last owner, never closed
  // Reaching the end of the stream is the proof that the task closed the sink; otherwise this
  // would run into the time limit.
  auto lines = rt::test::run_within(rt, read_lines(std::move(pipe->reader)));
  ASSERT_EQ(lines.size(), 1u) << "the reader reaches the end of the stream";
  EXPECT_EQ(log.count("agent event sink owner dropped without close(); closing from a task."), 1u);
}

TEST(EventPipe, WithoutARuntimeTheDroppedSinkSaysSoAndStillEndsTheStream) {
  DebugLog log;
  boost::asio::io_context io;  // no runtime installed
  auto pipe = agent_event_pipe(io.get_executor());
  ASSERT_TRUE(pipe);
  pipe->sink.reset();
  char byte;
  // A read of 0 bytes means that no write end is open any more. On an open but empty pipe it would
  // block or answer -1.
  EXPECT_EQ(::read(pipe->reader.native_handle(), &byte, 1), 0) << "end of stream";
  EXPECT_EQ(log.count("agent event sink owner dropped with no runtime to close on"), 1u);
}

TEST(EventPipe, AClosedSinkNeedsNoBackstop) {
  DebugLog log;
  rt::Runtime rt(2);
  auto pipe = agent_event_pipe(rt.executor());
  ASSERT_TRUE(pipe);
  rt::test::run_within(rt, pipe->sink->close());
  pipe->sink.reset();
  // The text is the common start of both messages checked above, so a count of 0 rules out either
  // of them.
  EXPECT_EQ(log.count("agent event sink owner dropped"), 0u);
}

}  // namespace
}  // namespace qb::agents
