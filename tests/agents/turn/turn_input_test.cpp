#include "agents/turn/turn_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/writable_pipe.hpp>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "util/rt/runtime.h"
#include "util/rt/test_util.h"

namespace qb::agents::turn {
namespace {

using namespace std::chrono_literals;

// A silence span of zero makes the timer race every single read, so a read
// that completes in the same turn as the timer is hit thousands of times.
constexpr int kRacedItems = 20000;

std::string raced_line(int i) {
  return "{\"n\":" + std::to_string(i) + "}";
}

struct Drained {
  std::vector<std::string> lines;
  std::vector<std::string> deltas;
  Intake::Kind last = Intake::Kind::End;
};

rt::Task<Drained> drain_racing_silence(std::shared_ptr<TurnInput> input) {
  Drained drained;
  for (;;) {
    Intake intake = co_await input->next(0ms);
    if (intake.kind == Intake::Kind::Silence) continue;
    if (intake.kind == Intake::Kind::Line) {
      drained.lines.push_back(std::move(intake.line));
      continue;
    }
    if (intake.kind == Intake::Kind::Event) {
      if (auto* delta = std::get_if<events::AssistantDelta>(&*intake.event))
        drained.deltas.push_back(delta->text);
      continue;
    }
    drained.last = intake.kind;
    co_return drained;
  }
}

std::vector<std::string> raced_lines(int count = kRacedItems) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back(raced_line(i));
  return lines;
}

TEST(TurnInput, APipeLosesNoLineToItsSilenceTimer) {
  rt::Runtime rt;
  boost::asio::readable_pipe read_end(rt.io());
  boost::asio::writable_pipe write_end(rt.io());
  boost::asio::connect_pipe(read_end, write_end);
  const int fd = write_end.release();
  // One write per line, so the reader keeps finding the pipe empty and
  // waiting on both the pipe and its timer.
  std::jthread writer([fd] {
    for (int i = 0; i < kRacedItems; ++i) {
      const std::string line = raced_line(i) + "\n";
      std::size_t done = 0;
      while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  });
  std::shared_ptr<TurnInput> input =
      pipe_input(std::move(read_end), std::make_shared<rt::AsyncEvent>());
  const Drained drained = rt::test::run_within(rt, drain_racing_silence(input), 60s);
  EXPECT_EQ(drained.last, Intake::Kind::End);
  EXPECT_EQ(drained.lines, raced_lines());
}

rt::Task<std::string> read_until_cancelled(std::shared_ptr<TurnInput> input) {
  std::string taken;
  for (;;) {
    Intake intake = co_await input->next(60s);
    if (intake.kind == Intake::Kind::Line) {
      taken += intake.line + "\n";
      continue;
    }
    if (intake.kind == Intake::Kind::Silence) continue;
    co_return taken;
  }
}

// The writer sends the turn's last line and cancels at once, so the cancel
// wakes the reader just as its read takes the line. Whatever the reader took
// plus what is left in the pipe must be the whole line.
TEST(TurnInput, APipeCancelledAsALineArrivesLosesNoByte) {
  rt::Runtime rt;
  const std::string line = "{\"type\":\"result\",\"subtype\":\"success\"}\n";
  for (int round = 0; round < 3000; ++round) {
    boost::asio::readable_pipe read_end(rt.io());
    boost::asio::writable_pipe write_end(rt.io());
    boost::asio::connect_pipe(read_end, write_end);
    const int left_over = ::dup(read_end.native_handle());
    ASSERT_GE(left_over, 0);
    const int fd = write_end.release();
    auto cancel = std::make_shared<rt::AsyncEvent>();
    std::shared_ptr<TurnInput> input = pipe_input(std::move(read_end), cancel);
    std::jthread writer([fd, cancel, &line] {
      EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      cancel->set();
      ::close(fd);
    });
    std::string seen = rt::test::run_within(rt, read_until_cancelled(input));
    writer.join();
    input.reset();
    std::array<char, 256> rest{};
    for (;;) {
      const ssize_t n = ::read(left_over, rest.data(), rest.size());
      if (n <= 0) break;
      seen.append(rest.data(), static_cast<std::size_t>(n));
    }
    ::close(left_over);
    ASSERT_EQ(seen, line) << "round " << round;
  }
}

TEST(TurnInput, AnEndpointStreamLosesNoEventToItsSilenceTimer) {
  rt::Runtime rt;
  auto [writer, stream] = agent_event_stream(4);
  // Each event waits for room in a small channel, so fewer of them suffice.
  constexpr int kEvents = 2000;
  std::jthread producer([writer = writer] {
    for (int i = 0; i < kEvents; ++i) {
      std::vector<events::AgentEvent> one{
          events::AssistantDelta{.text = raced_line(i), .agent_id = std::nullopt}};
      if (!writer->write_blocking(std::move(one), i + 1 == kEvents)) return;
    }
  });
  writer.reset();
  std::shared_ptr<TurnInput> input =
      stream_input(std::move(stream), std::make_shared<rt::AsyncEvent>());
  const Drained drained = rt::test::run_within(rt, drain_racing_silence(input), 60s);
  EXPECT_EQ(drained.last, Intake::Kind::End);
  EXPECT_EQ(drained.deltas, raced_lines(kEvents));
}

}  // namespace
}  // namespace qb::agents::turn
