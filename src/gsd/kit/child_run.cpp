#include "gsd/kit/child_run.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/process/line_reader.h"
#include "util/text.h"

namespace qb::gsd {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "gsd";
constexpr std::uint32_t kLoginShellLimitSeconds = 5;
constexpr std::string_view kPathMarker = "quillbark-fresh-path=";
constexpr auto kPollInterval = 40ms;
// How long a killed leader may take to be reaped before the run gives up on it.
constexpr auto kReapLimit = 5s;

struct Tail {
  std::string bytes;
  bool done = false;

  void add(const char* data, std::size_t n) {
    bytes.append(data, n);
    if (bytes.size() > kOutputTailBytes) bytes.erase(0, bytes.size() - kOutputTailBytes);
  }
};

asio::awaitable<void> read_tail(std::shared_ptr<asio::readable_pipe> pipe,
                                std::shared_ptr<Tail> tail) {
  std::array<char, 8192> chunk;
  while (true) {
    auto [ec, n] =
        co_await pipe->async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    tail->add(chunk.data(), n);
    if (ec) break;
  }
  tail->done = true;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Reaps the leader within a bound: a KILLed child goes at once unless the
// kernel holds it.
asio::awaitable<void> reap(process::Child& child) {
  using namespace asio::experimental::awaitable_operators;
  auto waited = child.wait();
  co_await (std::move(waited) || sleep_for(kReapLimit));
}

asio::awaitable<Result<TimedRunOutput>> timed_run(process::Command command,
                                                  std::chrono::seconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  command.pipe_stdin = false;
  auto spawned = process::Child::spawn(command, ex);
  if (!spawned) {
    const Error& error = spawned.error();
    co_return fail(ErrorKind::Io,
                   fmt::format("cannot start the process: {}",
                               error.context().empty() ? error.message() : error.context()));
  }
  process::Child child = std::move(*spawned);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto out_pipe = std::make_shared<asio::readable_pipe>(child.take_stdout());
  auto err_pipe = std::make_shared<asio::readable_pipe>(child.take_stderr());
  auto out = std::make_shared<Tail>();
  auto err = std::make_shared<Tail>();
  asio::co_spawn(ex, read_tail(out_pipe, out), asio::detached);
  asio::co_spawn(ex, read_tail(err_pipe, err), asio::detached);

  auto stop_readers = [&] {
    boost::system::error_code ignored;
    out_pipe->close(ignored);
    err_pipe->close(ignored);
  };
  auto readers_done = [&] { return out->done && err->done; };

  auto waited = child.wait();
  auto first = co_await (std::move(waited) || sleep_until(deadline));
  if (first.index() == 1) {
    child.job().kill_now();
    co_await reap(child);
    stop_readers();
    while (!readers_done()) co_await sleep_for(kPollInterval);
    co_return fail(ErrorKind::Timeout, "the process timed out and was stopped");
  }
  const process::ExitStatus status = std::get<0>(first);

  // The child is gone; what it started may still hold the pipes. Read on
  // until they close, within the same limit.
  while (!readers_done() && std::chrono::steady_clock::now() < deadline)
    co_await sleep_for(kPollInterval);
  if (!readers_done()) {
    child.job().kill_now();
    stop_readers();
    while (!readers_done()) co_await sleep_for(kPollInterval);
  }
  co_return TimedRunOutput{
      .stdout_tail = process::repair_utf8(out->bytes),
      .stderr_tail = process::repair_utf8(err->bytes),
      .exit_code = status.code,
  };
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

ChildPathSources process_child_path_sources() {
  return {platform::process_env_reader(), managed_node_dir()};
}

std::optional<fs::path> managed_node_dir() {
  auto data = platform::local_data_dir();
  if (!data) return std::nullopt;
  return *data / "node";
}

std::optional<std::string> read_fresh_path(const platform::EnvReader& env) {
  std::optional<std::string> shell = env ? env("SHELL") : std::nullopt;
  if (!shell || shell->empty() || shell->front() != '/') shell = "/bin/sh";
  process::Command command{
      .program = *shell,
      .args = {"-lc", fmt::format("printf '\\n{}%s\\n' \"$PATH\"", kPathMarker)},
  };
  auto run = run_with_timeout(std::move(command), kLoginShellLimitSeconds);
  if (!run || run->exit_code != 0) return std::nullopt;
  // A profile may print its own lines first; the marked line is the last.
  const std::string& text = run->stdout_tail;
  const std::size_t at = text.rfind(kPathMarker);
  if (at == std::string::npos) return std::nullopt;
  std::string value = text.substr(at + kPathMarker.size());
  if (std::size_t end = value.find('\n'); end != std::string::npos) value.resize(end);
  const std::array<std::string, 1> values{std::move(value)};
  std::optional<std::string> own = env ? env("PATH") : std::nullopt;
  std::optional<std::string_view> own_view;
  if (own) own_view = *own;
  return platform::merge_path_values(own_view, values, env);
}

std::optional<std::string> refreshed_path_env(const ChildPathSources& sources) {
  std::optional<std::string> base = read_fresh_path(sources.env);
  if (!base && sources.env) base = sources.env("PATH");
  if (!sources.managed_node_dir) return base;
  const fs::path bin = *sources.managed_node_dir / "bin";
  if (!exists_no_follow(bin)) return base;
  if (!base) return bin.string();
  return bin.string() + ":" + *base;
}

std::optional<std::string> refreshed_path_env() {
  return refreshed_path_env(process_child_path_sources());
}

std::string exit_code_text(const std::optional<int>& code) {
  return code ? std::to_string(*code) : std::string("None");
}

Result<TimedRunOutput> run_with_timeout(process::Command command, std::uint32_t limit_seconds) {
  asio::io_context io;
  Result<TimedRunOutput> result = fail(ErrorKind::Internal, "cannot wait for the process");
  asio::co_spawn(io, timed_run(std::move(command), std::chrono::seconds(limit_seconds)),
                 [&result](std::exception_ptr e, Result<TimedRunOutput> value) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       result = fail(ErrorKind::Io,
                                     fmt::format("cannot wait for the process: {}", ex.what()));
                     }
                     return;
                   }
                   result = std::move(value);
                 });
  io.run();
  return result;
}

Result<void> run_kit_installer(const fs::path& node, const fs::path& package,
                               const std::vector<std::string>& installer_args,
                               const std::optional<fs::path>& config_dir,
                               const ChildPathSources& sources, std::uint32_t limit_seconds) {
  const fs::path script = package / "bin" / "install.js";
  std::error_code ec;
  if (!fs::is_regular_file(script, ec))
    return fail(ErrorKind::NotFound, "the package has no bin/install.js");

  process::Command command{.program = node.string(), .cwd = package};
  command.args.push_back(script.string());
  command.args.insert(command.args.end(), installer_args.begin(), installer_args.end());
  if (config_dir) {
    command.args.emplace_back("--config-dir");
    command.args.push_back(config_dir->string());
  }
  if (auto path = refreshed_path_env(sources)) command.env.emplace_back("PATH", std::move(*path));

  ASSIGN_OR_RETURN(TimedRunOutput output, run_with_timeout(std::move(command), limit_seconds));
  if (output.exit_code == 0) return {};
  const std::string code = exit_code_text(output.exit_code);
  QB_INFO(kTarget, fmt::format("gsd install: installer exited with {}; stderr tail: {}", code,
                               trim_white_space(output.stderr_tail)));
  return fail(ErrorKind::Io, "the installer exited with status " + code);
}

Result<void> run_kit_installer(const fs::path& node, const fs::path& package,
                               const std::vector<std::string>& installer_args,
                               const std::optional<fs::path>& config_dir) {
  return run_kit_installer(node, package, installer_args, config_dir, process_child_path_sources(),
                           kInstallerLimitSeconds);
}

}  // namespace qb::gsd
