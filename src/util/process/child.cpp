#include "util/process/child.h"

#define BOOST_PROCESS_USE_STD_FS 1

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
// config.hpp of Process v2 in Boost 1.81 names boost::optional without including it,
// and only process.hpp includes its parts in an order that compiles header-only.
#include <fmt/format.h>
#include <boost/optional.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <expected>

#include "util/env/env.h"
#include "util/net/open_files.h"
#include "util/process/descendants.h"
#include "util/process/start.h"
#include "util/rt/notify.h"
#include "util/rt/runtime.h"
#include "util/rt/sleep.h"
#include "util/text.h"

namespace qb::process {
namespace {

namespace asio = boost::asio;
using ProcessHandle = boost::process::v2::basic_process_handle<asio::any_io_executor>;

// Closes what it holds unless released.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

struct Pipe {
  Fd read;
  Fd write;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

Error start_error(const Command& command, int err) {
  std::string why = err == ENOENT ? "the program was not found" : errno_text(err);
  // NotFound lets callers tell a missing program from one that failed to start.
  return Error(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Io,
               fmt::format("Could not start {}: {}.", command.program, why), os_error_text(err));
}

// The environment this process started with, with the command's changes
// applied.
std::vector<std::string> build_environment(const Command& command) {
  std::vector<std::string> env;
  for (const auto& inherited : env::entries()) {
    std::string_view entry(inherited);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : command.env) replaced = replaced || key == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : command.env)
    if (value) env.push_back(key + "=" + *value);
  return env;
}

// The program a bare name stands for, found as execvp finds it but on the PATH
// this process started with (posix_spawnp would read the live environment's).
// A folder on PATH that is relative is taken from the child's folder, `cwd`.
// Else the errno a failed search reports.
std::expected<std::string, int> find_on_path(const std::string& name,
                                             const std::optional<std::filesystem::path>& cwd) {
  const auto path = env::get("PATH");
  std::string_view dirs = path ? std::string_view(*path) : std::string_view("/bin:/usr/bin");
  int err = ENOENT;
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    const std::filesystem::path seen =
        cwd && !candidate.starts_with('/') ? *cwd / candidate : std::filesystem::path(candidate);
    struct stat info {};
    if (::stat(seen.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(seen.c_str(), X_OK) == 0) return candidate;
      err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(err);
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

ExitStatus decode(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

}  // namespace

struct Child::Impl {
  pid_t pid;
  JobHandle job;
  ProcessHandle handle;
  std::optional<asio::writable_pipe> in;
  std::optional<asio::readable_pipe> out;
  std::optional<asio::readable_pipe> err;
  std::optional<ExitStatus> status;

  Impl(asio::any_io_executor ex, pid_t p, std::chrono::milliseconds grace)
      : pid(p), job(p, grace), handle(ex, p) {}
  ~Impl() {
    if (!status) detail::reap_later(pid);
  }
};

Result<Child> Child::spawn(const Command& command) {
  return spawn(command, rt::Runtime::current().executor());
}

Result<Child> Child::spawn(const Command& command, asio::any_io_executor executor) {
  if (command.program.empty())
    return fail(ErrorKind::InvalidInput, "Could not start a program: no program was given.");
  if (command.cwd) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*command.cwd, ec))
      return fail(ErrorKind::NotFound,
                  fmt::format("Could not start {}: the folder {} does not exist.", command.program,
                              command.cwd->string()));
  }

  std::optional<Pipe> in, out, err;
  if (command.pipe_stdin && !(in = make_pipe()))
    return std::unexpected(start_error(command, errno));
  if (!(out = make_pipe()) || !(err = make_pipe()))
    return std::unexpected(start_error(command, errno));

  std::vector<std::string> argv_strings;
  argv_strings.reserve(command.args.size() + 1);
  argv_strings.push_back(command.program);
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  auto argv = pointers(argv_strings);
  auto env_strings = build_environment(command);
  auto envp = pointers(env_strings);
  std::string cwd = command.cwd ? command.cwd->string() : std::string();

  // Own process group; default SIGPIPE (this process ignores it); no blocked
  // signals; the open-file limit this process was started with.
  pid_t pid = -1;
  // A bare name is looked up on the start-up PATH, as execvp would.
  auto program = command.program.find('/') == std::string::npos
                     ? find_on_path(command.program, command.cwd)
                     : std::expected<std::string, int>(command.program);
  if (!program) return std::unexpected(start_error(command, program.error()));
  const int rc = start_program(StartOptions{.program = program->c_str(),
                                            .argv = argv.data(),
                                            .envp = envp.data(),
                                            .stdin_fd = in ? in->read.fd : -1,
                                            .stdout_fd = out->write.fd,
                                            .stderr_fd = err->write.fd,
                                            .cwd = command.cwd ? cwd.c_str() : nullptr,
                                            .open_files = net::inherited_open_file_limit()},
                               pid);
  if (rc != 0) return std::unexpected(start_error(command, rc));

  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(executor, pid, command.kill_grace);
  } catch (const std::exception& e) {
    // Out of descriptors for the exit handle, say: the child runs already and
    // nobody could wait for it, so end its group and leave the reaping to the
    // process-wide reaper.
    ::kill(-pid, SIGKILL);
    detail::reap_later(pid);
    return fail(ErrorKind::Io,
                fmt::format("{} could not be started: {}", command.program, e.what()));
  }
  if (in) impl->in.emplace(executor, in->write.release());
  impl->out.emplace(executor, out->read.release());
  impl->err.emplace(executor, err->read.release());
  return Child(std::move(impl));
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const noexcept {
  return impl_->pid;
}
const JobHandle& Child::job() const noexcept {
  return impl_->job;
}

asio::writable_pipe Child::take_stdin() {
  asio::writable_pipe pipe =
      impl_->in ? std::move(*impl_->in) : asio::writable_pipe(impl_->handle.get_executor());
  impl_->in.reset();
  return pipe;
}
asio::readable_pipe Child::take_stdout() {
  asio::readable_pipe pipe =
      impl_->out ? std::move(*impl_->out) : asio::readable_pipe(impl_->handle.get_executor());
  impl_->out.reset();
  return pipe;
}
asio::readable_pipe Child::take_stderr() {
  asio::readable_pipe pipe =
      impl_->err ? std::move(*impl_->err) : asio::readable_pipe(impl_->handle.get_executor());
  impl_->err.reset();
  return pipe;
}

asio::awaitable<ExitStatus> Child::wait() {
  if (impl_->status) co_return *impl_->status;
  auto [ec, raw] = co_await impl_->handle.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  impl_->status = ec ? ExitStatus{} : decode(raw);
  impl_->job.note_leader_reaped();
  co_return *impl_->status;
}

namespace {

struct Collected {
  std::string data;
  bool truncated = false;
  bool over_cap = false;
};

struct Stream {
  asio::readable_pipe pipe;
  Collected got;
};

// What a run's tasks share. Each task holds it, so a task that outlives the
// race it lost never reads a pipe or a buffer that is gone.
struct RunState {
  RunState(Child spawned, RunOptions run_options)
      : child(std::move(spawned)),
        in(child.take_stdin()),
        out{child.take_stdout(), {}},
        err{child.take_stderr(), {}},
        options(std::move(run_options)) {}

  Child child;
  asio::writable_pipe in;
  Stream out;
  Stream err;
  RunOptions options;
  // With end_descendants: the value the child's processes carry.
  std::optional<std::string> marker{};
  bool descendants_ended = false;
  // The drain limit passed before both streams ended.
  bool drain_cut = false;
  rt::AsyncEvent exited;
  std::shared_ptr<rt::AsyncEvent> over_cap = std::make_shared<rt::AsyncEvent>();
};

asio::awaitable<void> collect(std::shared_ptr<Stream> stream, StreamCap cap,
                              std::shared_ptr<rt::AsyncEvent> over_cap) {
  std::array<char, 64 * 1024> chunk;
  Collected& sink = stream->got;
  for (;;) {
    auto [ec, n] = co_await stream->pipe.async_read_some(asio::buffer(chunk),
                                                         asio::as_tuple(asio::use_awaitable));
    switch (cap.overflow) {
      case Overflow::KeepHead: {
        const std::size_t room = cap.bytes - std::min(cap.bytes, sink.data.size());
        sink.data.append(chunk.data(), std::min(n, room));
        if (n > room) sink.truncated = true;
        break;
      }
      case Overflow::KeepTail:
        sink.data.append(chunk.data(), n);
        if (sink.data.size() > cap.bytes) {
          sink.data.erase(0, sink.data.size() - cap.bytes);
          sink.truncated = true;
        }
        break;
      case Overflow::Refuse:
        if (n > cap.bytes - std::min(cap.bytes, sink.data.size())) {
          sink.over_cap = true;
          over_cap->set();
          co_return;
        }
        sink.data.append(chunk.data(), n);
        break;
    }
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return;
  }
}

asio::awaitable<void> feed(std::shared_ptr<RunState> run) {
  const std::optional<std::string>& input = run->options.input;
  if (input && !input->empty()) {
    auto [ec, n] = co_await asio::async_write(run->in, asio::buffer(*input),
                                              asio::as_tuple(asio::use_awaitable));
    // A child that stops reading early is its own business (EPIPE).
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  }
  boost::system::error_code ignored;
  run->in.close(ignored);
}

std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{:g}s", static_cast<double>(limit.count()) / 1000.0);
}

// Completes `grace` after the event is set.
asio::awaitable<void> grace_after(std::shared_ptr<rt::AsyncEvent> event,
                                  std::chrono::milliseconds grace) {
  co_await event->wait();
  co_await rt::sleep_for(grace);
}

StreamCap out_cap_of(const RunOptions& options) {
  return options.out_cap.value_or(StreamCap{.bytes = options.max_output});
}
StreamCap err_cap_of(const RunOptions& options) {
  return options.err_cap.value_or(StreamCap{.bytes = options.max_output});
}

// Reads one of the run's streams; the reader shares the run.
asio::awaitable<void> collect_of(const std::shared_ptr<RunState>& run, Stream RunState::*stream,
                                 StreamCap cap) {
  return collect(std::shared_ptr<Stream>(run, &(run.get()->*stream)), cap, run->over_cap);
}

// Reads both streams to their end, feeding stdin meanwhile. With a drain
// limit, the reading stops that long after the child's exit, whatever still
// holds the pipes.
asio::awaitable<void> drain(std::shared_ptr<RunState> run) {
  using namespace asio::experimental::awaitable_operators;
  const RunOptions& options = run->options;
  auto streams = collect_of(run, &RunState::out, out_cap_of(options)) &&
                 collect_of(run, &RunState::err, err_cap_of(options)) && feed(run);
  if (!options.drain_after_exit) {
    co_await std::move(streams);
    co_return;
  }
  auto grace =
      grace_after(std::shared_ptr<rt::AsyncEvent>(run, &run->exited), *options.drain_after_exit);
  auto first = co_await (std::move(streams) || std::move(grace));
  if (first.index() == 1) run->drain_cut = true;
}

asio::awaitable<ExitStatus> wait_for_exit(std::shared_ptr<RunState> run) {
  ExitStatus status = co_await run->child.wait();
  if (run->options.kill_group_on_exit) {
    run->child.kill();
    // Kill-on-close reaches what left the group too, before the drain: a
    // detached process still holding a pipe would otherwise keep the run open.
    if (run->marker) {
      auto ended = end_marked_processes(*run->marker, std::chrono::seconds(2));
      run->descendants_ended = co_await std::move(ended);
    }
  }
  run->exited.set();
  co_return status;
}

enum class Stopped : std::uint8_t { Cancelled, OverCap };

// Completes when the run is to end before its child does.
asio::awaitable<Stopped> stop_requested(std::shared_ptr<rt::CancelToken> cancel,
                                        std::shared_ptr<rt::AsyncEvent> over_cap) {
  using namespace asio::experimental::awaitable_operators;
  if (!cancel) {
    co_await over_cap->wait();
    co_return Stopped::OverCap;
  }
  auto cancelled = cancel->wait();
  auto over = over_cap->wait();
  auto first = co_await (std::move(cancelled) || std::move(over));
  co_return first.index() == 0 ? Stopped::Cancelled : Stopped::OverCap;
}

// The child's exit status, or why the run is to end before it. A plain
// record: the awaitable operators would flatten a variant into the time
// limit's race.
struct Ending {
  std::optional<ExitStatus> exited;
  Stopped stopped = Stopped::Cancelled;
};

asio::awaitable<Ending> exit_or_stop(asio::awaitable<ExitStatus> work,
                                     asio::awaitable<Stopped> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (std::move(work) || std::move(stop));
  if (first.index() == 0) co_return Ending{.exited = std::get<0>(first)};
  co_return Ending{.exited = std::nullopt, .stopped = std::get<1>(first)};
}

// What the run left outside its group, when it was asked to end it.
asio::awaitable<void> end_descendants(std::optional<std::string> marker) {
  if (!marker) co_return;
  auto end = end_marked_processes(*marker, std::chrono::seconds(2));
  co_await std::move(end);
}

Error over_cap_error(const Command& command, const RunOptions& options, const Collected& out) {
  const bool on_out = out.over_cap;
  return Error(ErrorKind::InvalidInput,
               fmt::format("{} wrote more than {} bytes to its {}", command.program,
                           on_out ? out_cap_of(options).bytes : err_cap_of(options).bytes,
                           on_out ? "standard output" : "standard error"));
}

}  // namespace

asio::awaitable<Result<RunOutput>> run_to_completion(Command command, RunOptions options) {
  using namespace asio::experimental::awaitable_operators;
  if (options.cancel && options.cancel->cancelled())
    co_return fail(ErrorKind::Cancelled, fmt::format("{} was cancelled.", command.program));
  command.pipe_stdin = options.input.has_value();
  std::optional<std::string> marker;
  if (options.end_descendants) {
    marker = new_run_marker();
    command.env.emplace_back(std::string(kRunMarkerVariable), *marker);
  }
  auto spawned = Child::spawn(command, co_await asio::this_coro::executor);
  if (!spawned) co_return std::unexpected(std::move(spawned).error());
  auto run = std::make_shared<RunState>(std::move(*spawned), std::move(options));
  run->marker = marker;
  const RunOptions& opts = run->options;

  auto work = drain(run) && wait_for_exit(run);
  auto stop = stop_requested(opts.cancel, run->over_cap);
  auto raced = exit_or_stop(std::move(work), std::move(stop));
  auto bounded = rt::with_timeout(std::move(raced), opts.limit);
  auto finished = co_await std::move(bounded);
  Collected& out = run->out.got;
  Collected& err = run->err.got;
  const bool refused = out.over_cap || err.over_cap;
  if (finished && finished->exited && !refused) {
    auto ended = end_descendants(run->descendants_ended ? std::nullopt : marker);
    co_await std::move(ended);
    co_return RunOutput{.status = *finished->exited,
                        .out = std::move(out.data),
                        .err = std::move(err.data),
                        .truncated = out.truncated || err.truncated,
                        .drain_cut = run->drain_cut};
  }

  run->child.kill();
  auto reap = rt::with_timeout(run->child.wait(), command.kill_grace + std::chrono::seconds(1));
  auto status = co_await std::move(reap);
  auto ended = end_descendants(marker);
  co_await std::move(ended);
  if (refused) co_return std::unexpected(over_cap_error(command, opts, out));
  if (finished) {
    if (finished->stopped == Stopped::Cancelled)
      co_return fail(ErrorKind::Cancelled, fmt::format("{} was cancelled.", command.program));
    co_return std::unexpected(over_cap_error(command, opts, out));
  }
  if (!opts.output_on_timeout)
    co_return fail(ErrorKind::Timeout, fmt::format("{} exceeded {} and was terminated.",
                                                   command.program, seconds_text(opts.limit)));
  // What the group wrote while it was being ended is still in the pipes.
  auto rest = collect_of(run, &RunState::out, out_cap_of(opts)) &&
              collect_of(run, &RunState::err, err_cap_of(opts));
  auto drained = rt::with_timeout(std::move(rest),
                                  opts.drain_after_exit.value_or(std::chrono::milliseconds(0)));
  co_await std::move(drained);
  co_return RunOutput{.status = status.value_or(ExitStatus{}),
                      .out = std::move(out.data),
                      .err = std::move(err.data),
                      .truncated = out.truncated || err.truncated,
                      .timed_out = true};
}

}  // namespace qb::process
