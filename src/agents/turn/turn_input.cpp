/*
 * Turns a byte pipe or an endpoint's event stream into one `Intake` per `next()` call, racing the
 * source against a silence timer and a cancel event. Pipe bytes collect in a `LineSplitter` that
 * lasts across calls, so one read may yield several lines or only part of one; endpoint events
 * pass through uncut. Each input keeps its source in a shared state that the running coroutine
 * also holds, so a wait in progress outlives the input object. That state has no lock, so calls to
 * `next()` must not overlap.
 */
#include "agents/turn/turn_input.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched delete here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <exception>
#include <utility>

#include "util/process/line_reader.h"

namespace qb::agents::turn {

namespace {

namespace asio = boost::asio;

// Bytes per read, not a limit on lines: a longer line is joined in the splitter over several
// reads.
constexpr std::size_t kReadChunk = 8192;

Intake intake_of(LineSplitter::Piece piece) {
  Intake intake;
  if (auto* line = std::get_if<LineSplitter::Line>(&piece)) {
    intake.kind = Intake::Kind::Line;
    intake.line = std::move(line->text);
    intake.repaired = line->repaired;
  } else {
    intake.kind = Intake::Kind::Dropped;
    intake.dropped_bytes = std::get<LineSplitter::Dropped>(piece).bytes;
  }
  return intake;
}

// A cancelled wait throws, so in the groups below an empty `sleep_failed` means the whole span
// passed.
asio::awaitable<void> sleep_on(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(asio::use_awaitable);
}

// `ended` is set by the first read that returns an error and never cleared; lines still in the
// splitter are handed out after it.
struct PipeState {
  asio::readable_pipe pipe;
  std::shared_ptr<rt::AsyncEvent> cancel;
  LineSplitter splitter;
  bool ended = false;
  std::string read_error;
};

struct ReadChunk {
  boost::system::error_code ec;
  std::size_t n = 0;
};

// The error comes back as a value beside the byte count, so bytes and error can be judged
// together. Holding `state` and `buffer` by value keeps both alive until the read has finished.
asio::awaitable<ReadChunk> read_chunk(std::shared_ptr<PipeState> state,
                                      std::shared_ptr<std::array<char, kReadChunk>> buffer) {
  auto [ec, n] = co_await state->pipe.async_read_some(asio::buffer(*buffer),
                                                      asio::as_tuple(asio::use_awaitable));
  co_return ReadChunk{ec, n};
}

rt::Task<Intake> next_line(std::shared_ptr<PipeState> state, std::chrono::milliseconds silence) {
  auto buffer = std::make_shared<std::array<char, kReadChunk>>();
  for (;;) {
    // Buffered lines go first, even before the cancel check: after a read of "a\nb\n" the second
    // call returns "b" without touching the pipe.
    if (auto piece = state->splitter.pop(state->ended)) co_return intake_of(std::move(*piece));
    if (state->ended) {
      Intake end;
      if (!state->read_error.empty()) {
        end.kind = Intake::Kind::ReadError;
        // Emptying the error reports it once; later calls return End.
        end.error = std::exchange(state->read_error, {});
      }
      co_return end;
    }
    if (state->cancel->is_set()) co_return Intake{.kind = Intake::Kind::Cancelled};
    // Not `||`, which keeps only the first completion: a read that took bytes
    // in the same turn as the timer fired would lose them. The group hands
    // back every result, so what the read took is always fed.
    auto ex = co_await asio::this_coro::executor;
    // The first to finish cancels the other two, and the group resumes only when all three are
    // done. The timer starts afresh on each pass, so silence is counted from the last bytes read,
    // not from the last whole line.
    auto [order, read_failed, chunk, sleep_failed, cancel_failed] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, read_chunk(state, buffer), asio::deferred),
            asio::co_spawn(ex, sleep_on(silence), asio::deferred),
            asio::co_spawn(ex, state->cancel->wait(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const bool read_nothing =
        read_failed || (chunk.n == 0 && chunk.ec == asio::error::operation_aborted);
    if (read_nothing) {
      // Cancel is tested before the timer, so when both finished the caller sees Cancelled.
      if (!cancel_failed) co_return Intake{.kind = Intake::Kind::Cancelled};
      if (!sleep_failed) co_return Intake{.kind = Intake::Kind::Silence};
      // All three were cancelled from outside.
      if (read_failed) std::rethrow_exception(read_failed);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    state->splitter.feed(std::string_view(buffer->data(), chunk.n));
    // The bytes are fed before the error is looked at. Setting `ended` does not return: the next
    // pass pops with `at_end`, which gives out an unterminated last line before End or ReadError.
    // A closed writer (eof, broken pipe) counts as a normal end.
    if (chunk.ec) {
      state->ended = true;
      if (chunk.ec != asio::error::eof && chunk.ec != asio::error::broken_pipe)
        state->read_error = chunk.ec.message();
    }
  }
}

class PipeInput final : public TurnInput {
 public:
  PipeInput(asio::readable_pipe pipe, std::shared_ptr<rt::AsyncEvent> cancel)
      : state_(std::make_shared<PipeState>(
            PipeState{std::move(pipe), std::move(cancel), LineSplitter{}, false, {}})) {}
  rt::Task<Intake> next(std::chrono::milliseconds silence) override {
    return next_line(state_, silence);
  }
  TurnClock::time_point now() override { return TurnClock::now(); }

 private:
  std::shared_ptr<PipeState> state_;
};

struct StreamState {
  std::unique_ptr<AgentEventStream> stream;
  std::shared_ptr<rt::AsyncEvent> cancel;
};

asio::awaitable<std::optional<events::AgentEvent>> stream_next(std::shared_ptr<StreamState> state) {
  co_return co_await state->stream->next();
}

// Cancel is checked before the stream is asked, but an event taken during the race wins over both
// cancel and silence.
rt::Task<Intake> next_event(std::shared_ptr<StreamState> state,
                            std::chrono::milliseconds silence) {
  if (state->cancel->is_set()) co_return Intake{.kind = Intake::Kind::Cancelled};
  // As for the pipe: an event `next()` took is kept whichever finished first.
  // A `next()` cancelled before it took one leaves it queued for the next call.
  auto ex = co_await asio::this_coro::executor;
  auto [order, next_failed, event, sleep_failed, cancel_failed] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, stream_next(state), asio::deferred),
          asio::co_spawn(ex, sleep_on(silence), asio::deferred),
          asio::co_spawn(ex, state->cancel->wait(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!next_failed) {
    // No event means the stream is over; a default `Intake` has kind End.
    if (!event) co_return Intake{};
    co_return Intake{.kind = Intake::Kind::Event, .event = std::move(event)};
  }
  if (!cancel_failed) co_return Intake{.kind = Intake::Kind::Cancelled};
  if (!sleep_failed) co_return Intake{.kind = Intake::Kind::Silence};
  // Neither cancel nor the timer finished, so the failure goes to the caller as it was thrown.
  std::rethrow_exception(next_failed);
}

class StreamInput final : public TurnInput {
 public:
  StreamInput(std::unique_ptr<AgentEventStream> stream, std::shared_ptr<rt::AsyncEvent> cancel)
      : state_(std::make_shared<StreamState>(StreamState{std::move(stream), std::move(cancel)})) {}
  rt::Task<Intake> next(std::chrono::milliseconds silence) override {
    return next_event(state_, silence);
  }
  TurnClock::time_point now() override { return TurnClock::now(); }

 private:
  std::shared_ptr<StreamState> state_;
};

}  // namespace

void LineSplitter::feed(std::string_view bytes) {
  buffer_.append(bytes);
}

// With a cap of 4, "abcdef" without a newline sets `dropping_` and returns nothing; after
// "gh\nij\n" is fed, the next pop returns Dropped with 9 bytes (6 + 2 + the newline), and the one
// after returns "ij".
std::optional<LineSplitter::Piece> LineSplitter::pop(bool at_end) {
  for (;;) {
    const auto newline = buffer_.find('\n', scanned_);
    if (newline == std::string::npos) {
      if (dropping_) {
        // Clearing on each call keeps an overlong line from growing the buffer; only its count is
        // carried on.
        dropped_bytes_ += buffer_.size();
        buffer_.clear();
        scanned_ = 0;
        if (!at_end) return std::nullopt;
        dropping_ = false;
        return Dropped{std::exchange(dropped_bytes_, 0)};
      }
      // A line of exactly `cap_` bytes is kept. A trailing "\r" counts towards the cap, as it is
      // stripped later.
      if (buffer_.size() > cap_) {
        dropping_ = true;
        dropped_bytes_ = buffer_.size();
        buffer_.clear();
        scanned_ = 0;
        if (!at_end) return std::nullopt;
        dropping_ = false;
        return Dropped{std::exchange(dropped_bytes_, 0)};
      }
      // The next search starts at the new bytes, so a long line fed in many chunks is not
      // rescanned from its start.
      scanned_ = buffer_.size();
      if (!at_end || buffer_.empty()) return std::nullopt;
    }
    const std::size_t end = newline == std::string::npos ? buffer_.size() : newline;
    std::string raw = buffer_.substr(0, end);
    buffer_.erase(0, newline == std::string::npos ? end : end + 1);
    scanned_ = 0;
    if (dropping_) {
      dropping_ = false;
      // An unterminated dropped line has returned above, so the added 1 is the newline.
      return Dropped{std::exchange(dropped_bytes_, 0) + raw.size() + 1};
    }
    // Reached when the newline was already buffered with the overlong line, so `dropping_` was
    // never set.
    if (raw.size() > cap_) return Dropped{raw.size() + 1};
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.pop_back();
    std::string text = process::repair_utf8(raw);
    // Compared after the "\r"s are stripped, so a CRLF ending alone does not mark a line as
    // repaired.
    const bool repaired = text.size() != raw.size() || text != raw;
    return Line{std::move(text), repaired};
  }
}

// `cancel` must not be null, since each wait dereferences it. It stays shared, so setting it from
// outside wakes a pending `next()`.
std::unique_ptr<TurnInput> pipe_input(asio::readable_pipe pipe,
                                      std::shared_ptr<rt::AsyncEvent> cancel) {
  return std::make_unique<PipeInput>(std::move(pipe), std::move(cancel));
}

std::unique_ptr<TurnInput> stream_input(std::unique_ptr<AgentEventStream> stream,
                                        std::shared_ptr<rt::AsyncEvent> cancel) {
  return std::make_unique<StreamInput>(std::move(stream), std::move(cancel));
}

}  // namespace qb::agents::turn
