/*
 * Writes agent events as newline-ended JSON into a non-blocking pipe that several producers share.
 * A send builds its line, waits for the async lock and writes through the shared state; an empty
 * `writer` there means closed, and nothing opens it again. An explicit close, a failed write and
 * the destructor's backstop all shut it through the same function.
 */
#include "agents/event_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <optional>
#include <string>

#include "log/log.h"
#include "util/rt/async_mutex.h"
#include "util/rt/runtime.h"
#include "util/text.h"

namespace qb::agents {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "quillbark_lib::commands::agents::event_pipe";
}  // namespace

struct AgentEventSink::State {
  rt::AsyncMutex mutex;
  std::optional<asio::writable_pipe> writer;  // empty: closed

  // With the lock held.
  void shut() {
    if (!writer) return;
    boost::system::error_code ignored;
    writer->close(ignored);
    writer.reset();
  }
};

namespace {

// Takes the state by value, so the coroutine keeps it alive when the destructor starts it and the
// sink is already gone.
asio::awaitable<void> close_state(std::shared_ptr<AgentEventSink::State> state) {
  auto guard = co_await state->mutex.lock();
  state->shut();
}

asio::awaitable<bool> send_line(std::shared_ptr<AgentEventSink::State> state, std::string line) {
  auto guard = co_await state->mutex.lock();
  // True means dropped, not sent; a closed sink is an ordinary answer here, not an error.
  if (!state->writer) co_return true;
  auto [ec, written] = co_await asio::async_write(*state->writer, asio::buffer(line),
                                                  asio::as_tuple(asio::use_awaitable));
  // A short write without an error code is treated as a failure too, so a cut line never counts as
  // sent.
  if (!ec && written != line.size()) ec = asio::error::eof;
  if (ec) {
    QB_WARN(kTarget, "agent event sink: write failed, closing the stream", {"error", ec.message()});
    // Part of the line may already be in the pipe, and a later line would be joined to that
    // fragment, so the stream ends here.
    state->shut();
    co_return true;
  }
  co_return false;
}

}  // namespace

AgentEventSink::AgentEventSink(std::shared_ptr<State> state) : state_(std::move(state)) {}

AgentEventSink::~AgentEventSink() {
  if (!state_) return;
  // A destructor cannot wait for the lock. If it is free and the writer is gone, nothing is left
  // to do; if it is taken, the state is unknown and the backstop runs, which is harmless on a
  // closed writer. The guard ends with this block, before the closing task needs the lock.
  if (auto guard = state_->mutex.try_lock()) {
    if (!state_->writer) return;
  }
  if (rt::Runtime::installed() == nullptr) {
    // The writing end closes with the state all the same, so the reader still
    // sees the end of the stream.
    QB_ERROR(kTarget,
             "agent event sink owner dropped with no runtime to close on; the reader will fall "
             "back to its liveness timeout");
    return;
  }
  QB_WARN(kTarget,
          "agent event sink owner dropped without close(); closing from a task. This is a "
          "backstop, not the contract.");
  rt::spawn_detached("agent event sink backstop close", close_state(state_));
}

asio::awaitable<bool> AgentEventSink::send(events::AgentEvent event) {
  bool dropped = co_await send_unlogged(std::move(event));
  if (dropped) QB_DEBUG(kTarget, "agent event sink: event dropped, the sink was already closed");
  co_return dropped;
}

asio::awaitable<bool> AgentEventSink::send_unlogged(events::AgentEvent event) {
  // Writing an event into memory cannot fail, so no event is dropped for its
  // form; the line is built before the lock so producers wait only to write.
  std::string line = events::agent_event_to_json(event);
  line.push_back('\n');
  co_return co_await send_line(state_, std::move(line));
}

asio::awaitable<void> AgentEventSink::close() {
  co_await close_state(state_);
}

Result<AgentEventPipe> agent_event_pipe() {
  return agent_event_pipe(rt::Runtime::current().executor());
}

Result<AgentEventPipe> agent_event_pipe(asio::any_io_executor executor) {
  int fds[2];
  // Close-on-exec keeps started programs from inheriting the writing end; a copy left open there
  // would stop the reader from ever seeing the end of the stream.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    // Saved at once, because building the error texts may overwrite errno.
    int err = errno;
    return fail(ErrorKind::Io, "The agent event pipe could not be created.",
                "pipe2: " + os_error_text(err));
  }
  // The size is a bound, not a need: a system that refuses it keeps its own.
  if (::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kEventPipeBytes)) < 0) {
    QB_DEBUG(kTarget, "agent event pipe: size not set", {"error", os_error_text(errno)});
  }
  // From here the pipe objects own the two descriptors and close them; the raw numbers must not be
  // closed separately.
  asio::readable_pipe reader(executor, fds[0]);
  auto state = std::make_shared<AgentEventSink::State>();
  state->writer.emplace(executor, fds[1]);
  return AgentEventPipe{std::make_shared<AgentEventSink>(std::move(state)), std::move(reader)};
}

process::LineReader event_pipe_line_reader(asio::readable_pipe reader) {
  return process::LineReader(std::move(reader),
                             process::LineReader::Options{kEventLineMaxBytes, true});
}

}  // namespace qb::agents
