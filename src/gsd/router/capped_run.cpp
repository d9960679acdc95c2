#include "gsd/router/capped_run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <array>
#include <chrono>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/process/line_reader.h"
#include "util/rt/notify.h"
#include "util/rt/runtime.h"
#include "util/rt/sleep.h"

namespace qb::gsd {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kPoll = 40ms;

struct Shared {
  std::string out;
  std::string err;
  std::uint64_t total = 0;
  bool over_cap = false;
  bool out_done = false;
  bool err_done = false;
  bool exited = false;
  process::ExitStatus status{};
};

asio::awaitable<void> read_capped_output(std::shared_ptr<asio::readable_pipe> pipe,
                                         std::uint64_t cap, std::shared_ptr<Shared> s) {
  std::array<char, kCappedReadChunk> chunk;
  while (true) {
    auto [ec, n] =
        co_await pipe->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (n == 0) break;
    const std::uint64_t sum = s->total + n < s->total ? UINT64_MAX : s->total + n;
    s->total = sum;
    if (sum > cap) {
      s->over_cap = true;
      break;
    }
    s->out.append(chunk.data(), n);
    if (ec) break;
  }
  boost::system::error_code ignored;
  pipe->close(ignored);
  s->out_done = true;
}

asio::awaitable<void> read_stderr_tail(std::shared_ptr<asio::readable_pipe> pipe,
                                       std::shared_ptr<Shared> s) {
  std::array<char, 8192> chunk;
  while (true) {
    auto [ec, n] =
        co_await pipe->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    s->err.append(chunk.data(), n);
    if (s->err.size() > kStderrKeepBytes) s->err.erase(0, s->err.size() - kStderrKeepBytes);
    if (ec || n == 0) break;
  }
  s->err_done = true;
}

asio::awaitable<void> wait_exit(std::shared_ptr<process::Child> child, std::shared_ptr<Shared> s) {
  s->status = co_await child->wait();
  s->exited = true;
}

// A member of the process group that has not ended yet (an ended process
// waiting for its parent to collect it does not count).
bool group_has_live_member(pid_t group) {
  if (::kill(-group, 0) != 0) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::array<char, 1024> buf;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    ::close(fd);
    if (n <= 0) continue;
    const std::string stat(buf.data(), static_cast<std::size_t>(n));
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// Reads both streams and waits for the leader, then waits on: the watch
// below alone ends the run, and this side is cancelled when it does.
asio::awaitable<void> feed_run(std::shared_ptr<asio::readable_pipe> out_pipe,
                               std::shared_ptr<asio::readable_pipe> err_pipe, std::uint64_t cap,
                               std::shared_ptr<process::Child> child, std::shared_ptr<Shared> s) {
  using namespace asio::experimental::awaitable_operators;
  co_await (read_capped_output(out_pipe, cap, s) && read_stderr_tail(err_pipe, s) &&
            wait_exit(child, s));
  rt::AsyncEvent never;
  co_await never.wait();
}

asio::awaitable<std::expected<CappedRun, CappedRunFailure>> capped(
    process::Command command, std::uint32_t limit_seconds, std::uint64_t cap,
    std::shared_ptr<std::atomic<bool>> cancel) {
  auto ex = co_await asio::this_coro::executor;
  command.pipe_stdin = false;
  auto spawned = process::Child::spawn(command, ex);
  if (!spawned) {
    const Error& error = spawned.error();
    co_return std::unexpected(CappedRunFailure{
        .kind = CappedRunFailure::Kind::Start,
        .text = error.context().empty() ? error.message() : error.context(),
    });
  }
  auto child = std::make_shared<process::Child>(std::move(*spawned));
  const auto started = std::chrono::steady_clock::now();
  auto s = std::make_shared<Shared>();
  auto out_pipe = std::make_shared<asio::readable_pipe>(child->take_stdout());
  auto err_pipe = std::make_shared<asio::readable_pipe>(child->take_stderr());

  // Kills the group, reaps the leader (bounded) and closes the pipes, so that
  // nothing of the run outlives the call.
  // Waits (bounded) until no member of the child's group is left, so that a
  // killed run leaves no process behind when the call returns.
  const pid_t group = child->pid();
  auto group_gone = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 400 && group_has_live_member(group); ++i) co_await rt::sleep_for(5ms);
  };
  auto end_all = [&]() -> asio::awaitable<void> {
    child->job().kill_now();
    for (int i = 0; i < 125 && !s->exited; ++i) co_await rt::sleep_for(kPoll);
    co_await group_gone();
    boost::system::error_code ignored;
    out_pipe->close(ignored);
    err_pipe->close(ignored);
    while (!(s->out_done && s->err_done)) co_await rt::sleep_for(kPoll);
  };

  auto watch = [&]() -> asio::awaitable<std::optional<CappedRunFailure>> {
    while (true) {
      if (s->over_cap) {
        co_await end_all();
        co_return CappedRunFailure{.kind = CappedRunFailure::Kind::OverCap, .cap = cap};
      }
      if (cancel && cancel->load()) {
        co_await end_all();
        co_return CappedRunFailure{.kind = CappedRunFailure::Kind::Cancelled};
      }
      if (s->exited && s->out_done && s->err_done) co_return std::nullopt;
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(limit_seconds)) {
        co_await end_all();
        co_return CappedRunFailure{.kind = CappedRunFailure::Kind::TimedOut};
      }
      co_await rt::sleep_for(kPoll);
    }
  };
  // All on this task's strand: the watch reads what the feeding side writes.
  using namespace asio::experimental::awaitable_operators;
  auto watched = watch();
  auto fed = feed_run(out_pipe, err_pipe, cap, child, s);
  auto first = co_await (std::move(watched) || std::move(fed));
  if (first.index() == 0 && std::get<0>(first))
    co_return std::unexpected(std::move(*std::get<0>(first)));
  // The leader is gone and the pipes are closed; anything it left running in
  // its group goes with it.
  child->job().kill_now();
  co_return CappedRun{
      .exit_code = s->status.code,
      .out = process::repair_utf8(s->out),
      .err = process::repair_utf8(s->err),
  };
}

}  // namespace

std::expected<CappedRun, CappedRunFailure> run_capped_child(
    process::Command command, std::uint32_t limit_seconds, std::uint64_t cap,
    std::shared_ptr<std::atomic<bool>> cancel) {
  try {
    return rt::block_on(capped(std::move(command), limit_seconds, cap, std::move(cancel)));
  } catch (const std::exception& e) {
    return std::unexpected(CappedRunFailure{
        .kind = CappedRunFailure::Kind::Start,
        .text = std::string("cannot wait for the process: ") + e.what(),
    });
  }
}

std::string run_failure_text(const CappedRunFailure& failure) {
  switch (failure.kind) {
    case CappedRunFailure::Kind::Start:
      return "GSD could not be started: " + failure.text;
    case CappedRunFailure::Kind::TimedOut:
      return "GSD did not answer in time and was stopped";
    case CappedRunFailure::Kind::Cancelled:
      return "the GSD check was cancelled";
    case CappedRunFailure::Kind::OverCap:
      return fmt::format(
          "GSD answered with more than {} bytes, which Quillbark refuses to cut short",
          failure.cap);
  }
  return "GSD could not be started";
}

std::string status_text(const std::optional<int>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

}  // namespace qb::gsd
