#pragma once
// Where a role turn's reader takes its lines from, and its clock: the agent
// program's output (or an event pipe), an HTTP endpoint's event stream, or a
// recorded replay. Each wait gives the next line, or Silence once `silence`
// has passed without one, so the reader never loses a line to its timer.
//
//   auto intake = co_await input->next(5s);
//   if (intake.kind == Intake::Kind::Silence) tick(input->now());

#include <boost/asio/readable_pipe.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agents/endpoint_turn.h"
#include "core/events/agent_event.h"
#include "util/rt/notify.h"
#include "util/rt/task.h"

namespace qb::agents::turn {

// A longer line is dropped whole (with one warning), not cut: a cut JSON
// line would only parse as something else.
inline constexpr std::size_t kTurnLineCap = std::size_t{16} * 1024 * 1024;

using TurnClock = std::chrono::steady_clock;

// Cuts a byte stream into lines without their trailing "\r"s and "\n".
class LineSplitter {
 public:
  struct Line {
    std::string text;
    // Bytes that were not valid UTF-8 became U+FFFD.
    bool repaired = false;
  };
  struct Dropped {
    std::size_t bytes = 0;
  };
  using Piece = std::variant<Line, Dropped>;

  explicit LineSplitter(std::size_t cap = kTurnLineCap) : cap_(cap) {}
  void feed(std::string_view bytes);
  // The next whole line; with `at_end`, an unterminated last line too.
  std::optional<Piece> pop(bool at_end = false);

 private:
  std::size_t cap_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  // Inside a line over the cap: its bytes are counted, not kept.
  bool dropping_ = false;
  std::size_t dropped_bytes_ = 0;
};

struct Intake {
  enum class Kind { Line, Dropped, Event, Silence, End, ReadError, Cancelled };
  Kind kind = Kind::End;
  std::string line{};
  bool repaired = false;
  std::size_t dropped_bytes = 0;
  std::optional<events::AgentEvent> event{};
  std::string error{};
};

class TurnInput {
 public:
  virtual ~TurnInput() = default;
  // Not coroutines themselves: each forwards to one that owns what it needs.
  virtual rt::Task<Intake> next(std::chrono::milliseconds silence) = 0;
  virtual TurnClock::time_point now() = 0;
};

// The lines of a pipe; Cancelled once `cancel` fires.
std::unique_ptr<TurnInput> pipe_input(boost::asio::readable_pipe pipe,
                                      std::shared_ptr<rt::AsyncEvent> cancel);
// The events of an HTTP endpoint's turn.
std::unique_ptr<TurnInput> stream_input(std::unique_ptr<AgentEventStream> stream,
                                        std::shared_ptr<rt::AsyncEvent> cancel);

}  // namespace qb::agents::turn
