/*
 * Runs child processes under a time limit with capped output, and works out the PATH they are
 * given. That PATH comes from a login shell, falls back to the environment's own, and gets the
 * managed node folder in front. The installer run builds on both halves: it sets this PATH, starts
 * the script and turns the exit status into a result. Even the shell query goes through
 * run_bounded_child, which blocks the calling thread until the run is over.
 */
#include "gsd/kit/child_run.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "log/log.h"
#include "platform/data_dirs.h"
#include "util/process/line_reader.h"
#include "util/rt/runtime.h"
#include "util/text.h"

namespace qb::gsd {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "gsd";
constexpr std::uint32_t kLoginShellLimitSeconds = 5;
constexpr std::string_view kPathMarker = "quillbark-fresh-path=";

// lstat looks at the entry itself, so a dangling symlink counts as existing; a failure of lstat
// for whatever reason counts as missing.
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

// Yields nothing when the shell cannot be run, times out, exits non-zero or prints no marker;
// callers then choose their own fallback. An empty env reader is allowed.
std::optional<std::string> read_fresh_path(const platform::EnvReader& env) {
  std::optional<std::string> shell = env ? env("SHELL") : std::nullopt;
  // Only an absolute path is accepted: SHELL=zsh falls back to /bin/sh, as does an unset or empty
  // one.
  if (!shell || shell->empty() || shell->front() != '/') shell = "/bin/sh";
  // The braces are filled in here, while %s is left for printf, so percent signs or backslashes in
  // PATH are printed as they are. The leading newline puts the marker on its own line even if a
  // profile left one unfinished.
  process::Command command{
      .program = *shell,
      .args = {"-lc", fmt::format("printf '\\n{}%s\\n' \"$PATH\"", kPathMarker)},
  };
  auto run = run_with_timeout(std::move(command), kLoginShellLimitSeconds,
                              /*end_descendants=*/false);
  if (!run || run->exit_code != 0) return std::nullopt;
  // A profile may print its own lines first; the marked line is the last.
  const std::string& text = run->stdout_tail;
  const std::size_t at = text.rfind(kPathMarker);
  if (at == std::string::npos) return std::nullopt;
  // Cuts from the end of the marker to the next newline:
  // "hi\nquillbark-fresh-path=/usr/bin:/bin\n" gives "/usr/bin:/bin".
  std::string value = text.substr(at + kPathMarker.size());
  if (std::size_t end = value.find('\n'); end != std::string::npos) value.resize(end);
  const std::array<std::string, 1> values{std::move(value)};
  std::optional<std::string> own = env ? env("PATH") : std::nullopt;
  // This view points into own, which therefore has to stay alive until the merge has returned.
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
  // The managed folder goes first so that its programs win the lookup: /data/node/bin with base
  // /usr/bin gives /data/node/bin:/usr/bin.
  return bin.string() + ":" + *base;
}

std::optional<std::string> refreshed_path_env() {
  return refreshed_path_env(process_child_path_sources());
}

std::string exit_code_text(const std::optional<int>& code) {
  return code ? std::to_string(*code) : std::string("None");
}

Result<process::RunOutput> run_bounded_child(process::Command command, ChildLimits limits) {
  command.pipe_stdin = false;
  // Killed at once; once the child itself has exited, what it left behind (a
  // login shell's background job holding the output) is ended with it and
  // its output is the answer.
  command.kill_grace = std::chrono::milliseconds(0);
  // With read_to_end the group is not killed when the child exits and the drain has no 500 ms
  // bound, so output still coming from its descendants is waited for.
  process::RunOptions options{.limit = std::chrono::seconds(limits.limit_seconds),
                              .kill_group_on_exit = !limits.read_to_end,
                              .drain_after_exit = std::chrono::milliseconds(500),
                              .out_cap = limits.out,
                              .err_cap = limits.err,
                              .cancel = std::move(limits.cancel),
                              .end_descendants = limits.end_descendants};
  if (limits.read_to_end) options.drain_after_exit = std::nullopt;
  // An exception from the run becomes an Internal error, so callers have only the Result to
  // handle.
  try {
    return rt::block_on(process::run_to_completion(std::move(command), options));
  } catch (const std::exception& e) {
    return fail(ErrorKind::Internal, fmt::format("cannot wait for the process: {}", e.what()));
  }
}

Result<TimedRunOutput> run_with_timeout(process::Command command, std::uint32_t limit_seconds,
                                        bool end_descendants) {
  constexpr process::StreamCap tail{.bytes = kOutputTailBytes,
                                    .overflow = process::Overflow::KeepTail};
  auto run = run_bounded_child(std::move(command), ChildLimits{.limit_seconds = limit_seconds,
                                                               .out = tail,
                                                               .err = tail,
                                                               .end_descendants = end_descendants});
  // Timeout gets a fixed text and Internal passes through unchanged; other kinds are reported as a
  // failed start under Io, using the context when there is one.
  if (!run) {
    const Error& error = run.error();
    if (error.kind() == ErrorKind::Timeout)
      return fail(ErrorKind::Timeout, "the process timed out and was stopped");
    if (error.kind() == ErrorKind::Internal) return std::unexpected(error);
    return fail(ErrorKind::Io,
                fmt::format("cannot start the process: {}",
                            error.context().empty() ? error.message() : error.context()));
  }
  // Keeping only the tail can cut a multi-byte character in half, so both streams are repaired
  // before they are used as text.
  return TimedRunOutput{
      .stdout_tail = process::repair_utf8(run->out),
      .stderr_tail = process::repair_utf8(run->err),
      .exit_code = run->status.code,
  };
}

Result<void> run_kit_installer(const fs::path& node, const fs::path& package,
                               const std::vector<std::string>& installer_args,
                               const std::optional<fs::path>& config_dir,
                               const ChildPathSources& sources, std::uint32_t limit_seconds) {
  const fs::path script = package / "bin" / "install.js";
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined is reported as missing
  // too.
  if (!fs::is_regular_file(script, ec))
    return fail(ErrorKind::NotFound, "the package has no bin/install.js");

  process::Command command{.program = node.string(), .cwd = package};
  command.args.push_back(script.string());
  command.args.insert(command.args.end(), installer_args.begin(), installer_args.end());
  if (config_dir) {
    command.args.emplace_back("--config-dir");
    command.args.push_back(config_dir->string());
  }
  // Without a known PATH no entry is added, rather than an empty one.
  if (auto path = refreshed_path_env(sources)) command.env.emplace_back("PATH", std::move(*path));

  ASSIGN_OR_RETURN(TimedRunOutput output, run_with_timeout(std::move(command), limit_seconds));
  // An absent exit code never equals 0, so a child that ended without one counts as failed and is
  // reported as "None". The stderr tail goes to the log only; the returned error carries just the
  // code.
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
