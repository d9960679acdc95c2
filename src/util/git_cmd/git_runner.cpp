/*
 * Starts git child processes with a controlled environment and collects their output, either whole
 * through run_git or cut at a cap through run_git_capped. Settings travel as numbered
 * GIT_CONFIG_KEY and GIT_CONFIG_VALUE variables, so add_git_config, config_count and the scrub
 * functions share one count kept in the command's environment. Scrubbing resets that count, and
 * settings added before it are lost. The last part finds the filter drivers a repository and its
 * submodules define and returns the settings that switch them off.
 */
#include "util/git_cmd/git_runner.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include "util/env/env.h"
#include "util/process/line_reader.h"

namespace qb::git {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kStdoutChunk = 65536;
constexpr std::size_t kStderrChunk = 4096;
// Timers cannot count past this; a longer limit never fires.
constexpr std::chrono::milliseconds kLongestLimit = std::chrono::hours(24 * 365);

// Folds both kinds of ending into one number, as a shell does: exit code 1 stays 1, and an end by
// signal 9 gives 128 + 9 = 137.
std::uint32_t status_code(const process::ExitStatus& status) {
  if (status.code) return static_cast<std::uint32_t>(*status.code);
  return 128u + static_cast<std::uint32_t>(status.signal.value_or(0));
}

// Whole seconds, rounded down: a limit of 1500 ms reads as "1s".
std::string timeout_text(std::chrono::milliseconds limit) {
  return fmt::format("git subprocess exceeded {}s and was terminated",
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// How reading stdout ended. Exited means end of file was reached, not that the process is gone;
// drain waits for that separately.
enum class OutEnd { Exited, Truncated, Failed };

struct OutRead {
  OutEnd end = OutEnd::Exited;
  std::string bytes{};
  std::string failure{};
};

// Reads stdout up to the cap; one byte past it ends the child's group at once,
// so a child still writing cannot keep the run alive.
rt::Task<OutRead> read_stdout(asio::readable_pipe pipe, std::size_t cap,
                              std::shared_ptr<const process::Child> child) {
  OutRead result;
  // Reserves at most one chunk, so a large cap costs no memory until the output really arrives.
  result.bytes.reserve(std::min(cap, kStdoutChunk));
  std::vector<char> chunk(kStdoutChunk);
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    // With a cap of 10 and 10 bytes kept, room is 0: end of file then brings n = 0 and the run is
    // complete, while one more byte makes n > room and the run is truncated with its first 10
    // bytes. Output of exactly the cap is therefore not an overflow.
    std::size_t room = cap - result.bytes.size();
    if (n > room) {
      result.bytes.append(chunk.data(), room);
      result.end = OutEnd::Truncated;
      child->kill();
      co_return result;
    }
    // Appended before the error is looked at, so bytes delivered together with an error are kept.
    result.bytes.append(chunk.data(), n);
    if (ec == asio::error::eof) co_return result;
    // Cancellation comes from the time limit, not from the pipe. Throwing lets it end the whole
    // drain instead of being reported as a failed read.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      result.end = OutEnd::Failed;
      result.failure = ec.message();
      co_return result;
    }
  }
}

// Keeps what fits under the cap and drains the rest; a read error ends it quietly.
rt::Task<std::string> read_stderr(asio::readable_pipe pipe, std::size_t cap) {
  std::string kept;
  std::array<char, kStderrChunk> chunk;
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    std::size_t room = cap - std::min(cap, kept.size());
    kept.append(chunk.data(), std::min(n, room));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return kept;
  }
}

struct Drained {
  OutRead out;
  std::string err;
  // Set only when stdout reached its end; for the other ends the caller stops and reaps the child.
  std::optional<process::ExitStatus> status;
};

// The pipes are the readers' own: a timed-out drain closes them as it goes.
rt::Task<Drained> drain(std::shared_ptr<process::Child> child, asio::readable_pipe out_pipe,
                        asio::readable_pipe err_pipe, std::size_t stdout_cap,
                        std::size_t stderr_cap) {
  using namespace asio::experimental::awaitable_operators;
  Drained d;
  auto out = read_stdout(std::move(out_pipe), stdout_cap, child);
  auto err = read_stderr(std::move(err_pipe), stderr_cap);
  // Both pipes are read at the same time. Read one after the other, a child filling the second
  // pipe would block and never close the first.
  std::tie(d.out, d.err) = co_await (std::move(out) && std::move(err));
  if (d.out.end == OutEnd::Exited) d.status = co_await child->wait();
  co_return d;
}

rt::Task<void> end_child(std::shared_ptr<process::Child> child) {
  child->kill();
  // The group gets TERM, then KILL after the grace period; waiting longer than
  // that would only mean the exit was lost, which the reaper then handles.
  co_await rt::with_timeout(child->wait(), process::JobHandle::kDefaultGrace + 1s);
}

}  // namespace

namespace {

// The settings a repository could use to run a program of its choosing. The
// hooks folder is a file, so no hook is ever found; "ssh" keeps the transport
// the user's own ssh configuration sets up.
// The machine-wide file stays read: it is the administrator's, not the
// repository's, and holds what users rely on (safe.directory, LFS filters).
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kSafeSettings = {{
    {"core.hooksPath", "/dev/null"},
    {"core.fsmonitor", "false"},
    {"core.sshCommand", "ssh"},
    {"core.pager", "cat"},
    {"core.editor", "false"},
    {"core.askPass", ""},
    {"diff.external", ""},
    {"commit.gpgSign", "false"},
    {"tag.gpgSign", "false"},
    {"log.showSignature", "false"},
}};

// The count of settings this process was started with in its environment.
std::uint64_t inherited_config_count() {
  // Read once per process, so a later change of the variable goes unseen. Missing, malformed or
  // overflowing text counts as 0: "3" gives 3, "3x" gives 0.
  static const std::uint64_t count = [] {
    std::uint64_t value = 0;
    if (const auto text = env::get("GIT_CONFIG_COUNT")) {
      std::string_view view(*text);
      auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
      if (ec != std::errc() || end != view.data() + view.size()) value = 0;
    }
    return value;
  }();
  return count;
}

// The count the command carries: its own when it set one, none when it
// removed the inherited one, else the inherited one.
std::uint64_t config_count(const process::Command& command) {
  // set_env keeps one entry per name, so the first match is the only one. An entry without a value
  // marks a removal and restarts the numbering at 0, even if this process inherited a count.
  for (const auto& [name, value] : command.env) {
    if (name != "GIT_CONFIG_COUNT") continue;
    if (!value) return 0;
    std::uint64_t count = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), count);
    return ec == std::errc() && end == value->data() + value->size() ? count : 0;
  }
  return inherited_config_count();
}

}  // namespace

// Appends after whatever the command already carries. For a key with a single value git takes the
// last one read, so these win over files and over earlier pairs.
void add_safe_settings(process::Command& command) {
  for (const auto& [key, value] : kSafeSettings) add_git_config(command, key, value);
}

// For runs that should honour the configured signing choice. It only leaves the two keys out and
// does not withdraw them: a command from git_command already carries both as false until
// scrub_selecting_env resets the count.
void add_safe_settings_reading_signing(process::Command& command) {
  for (const auto& [key, value] : kSafeSettings) {
    if (key == "commit.gpgSign" || key == "tag.gpgSign") continue;
    add_git_config(command, key, value);
  }
}

// Inherited variables that pick another repository stay in force here; callers that must stay with
// `folder` also scrub the command.
process::Command git_command(const std::filesystem::path& folder, std::vector<std::string> args) {
  process::Command command{.program = "git", .args = std::move(args), .cwd = folder};
  set_env(command, "GIT_TERMINAL_PROMPT", "0");
  add_safe_settings(command);
  return command;
}

void add_git_config(process::Command& command, std::string_view key, std::string_view value) {
  // The count doubles as the next free index. With an inherited count of 2, the pair goes to KEY_2
  // and VALUE_2 and the count becomes 3, so the inherited pairs 0 and 1 stay valid.
  const std::uint64_t index = config_count(command);
  set_env(command, fmt::format("GIT_CONFIG_KEY_{}", index), std::string(key));
  set_env(command, fmt::format("GIT_CONFIG_VALUE_{}", index), std::string(value));
  set_env(command, "GIT_CONFIG_COUNT", std::to_string(index + 1));
}

// The old entry is erased first, so a name appears at most once and the last call wins. No value
// means the name is taken out of the child's environment, which differs from setting it to an
// empty string.
void set_env(process::Command& command, std::string_view name, std::optional<std::string> value) {
  std::erase_if(command.env, [&](const auto& entry) { return entry.first == name; });
  command.env.emplace_back(std::string(name), std::move(value));
}

namespace {

rt::Task<Result<GitOutput>> run_git_as(process::Command command, std::chrono::milliseconds limit,
                                       std::optional<std::string> input) {
  // The limit is clamped for the timer only, while the timeout message quotes the limit the caller
  // gave. Output has no cap here; run_git_capped is the variant for output of unknown size.
  process::RunOptions options{.limit = std::min(limit, kLongestLimit),
                              .input = std::move(input),
                              .max_output = std::numeric_limits<std::size_t>::max()};
  auto run = co_await process::run_to_completion(std::move(command), std::move(options));
  if (!run) {
    if (run.error().kind() == ErrorKind::Timeout)
      co_return fail(ErrorKind::Timeout, timeout_text(limit));
    // The system's own text where there is one: callers put it in their own
    // sentence.
    if (!run.error().context().empty()) co_return fail(run.error().kind(), run.error().context());
    co_return std::unexpected(std::move(run).error());
  }
  co_return GitOutput{.status = status_code(run->status),
                      .stdout_bytes = std::move(run->out),
                      .stderr_bytes = std::move(run->err)};
}

}  // namespace

rt::Task<Result<GitOutput>> run_git(process::Command command, std::chrono::milliseconds limit) {
  return run_git_as(std::move(command), limit, std::nullopt);
}

rt::Task<Result<GitOutput>> run_git_with_input(process::Command command,
                                               std::chrono::milliseconds limit, std::string input) {
  return run_git_as(std::move(command), limit, std::move(input));
}

// Every outcome after a successful start ends with the child waited for: drain does so when stdout
// closed normally, end_child in the other cases.
rt::Task<CappedRun> run_git_capped(process::Command command, std::chrono::milliseconds limit,
                                   std::size_t stdout_cap, std::size_t stderr_cap) {
  command.pipe_stdin = false;
  auto spawned = process::Child::spawn(command, co_await asio::this_coro::executor);
  if (!spawned) {
    // Kept apart from other failures so that callers can tell a missing program from one that
    // failed to start.
    if (spawned.error().kind() == ErrorKind::NotFound) co_return capped::NotFound{};
    co_return capped::Failed{spawned.error().message()};
  }
  // Shared because a timeout destroys the drain and its readers, while the child must outlive them
  // to be killed below.
  auto child = std::make_shared<process::Child>(std::move(*spawned));
  auto out_pipe = child->take_stdout();
  auto err_pipe = child->take_stderr();
  if (!out_pipe.is_open() || !err_pipe.is_open()) {
    co_await end_child(child);
    co_return capped::Failed{"the git pipes could not be opened"};
  }

  auto draining = drain(child, std::move(out_pipe), std::move(err_pipe), stdout_cap, stderr_cap);
  // The limit covers reading both pipes and the wait for the exit, so a child that closes its
  // output but keeps running also times out.
  auto drained = co_await rt::with_timeout(std::move(draining), std::min(limit, kLongestLimit));
  if (!drained) {
    co_await end_child(child);
    co_return capped::TimedOut{};
  }
  switch (drained->out.end) {
    case OutEnd::Exited:
      // The status is present here, because drain fills it for exactly this end.
      co_return capped::Completed{GitOutput{.status = status_code(*drained->status),
                                            .stdout_bytes = std::move(drained->out.bytes),
                                            .stderr_bytes = std::move(drained->err)}};
    case OutEnd::Truncated:
      // The reader has already sent the kill; this call waits for the child to be gone before the
      // partial output is returned.
      co_await end_child(child);
      co_return capped::TooLarge{std::move(drained->out.bytes)};
    case OutEnd::Failed:
      break;
  }
  co_await end_child(child);
  co_return capped::Failed{std::move(drained->out.failure)};
}

void scrub_git_env(process::Command& command, const std::filesystem::path& folder) {
  // Must come first: it drops the configuration count, so the safe settings are numbered from 0.
  // After git_command with an inherited count of 2, the old pairs sat at 2 to 11; now 0 to 9 are
  // written, the count is 10, and git ignores the leftovers at 10 and 11.
  scrub_selecting_env(command, folder);
  add_safe_settings(command);
}

void scrub_selecting_env(process::Command& command, const std::filesystem::path& folder) {
  static constexpr std::array<std::string_view, 11> kSelecting = {
      "GIT_DIR",
      "GIT_WORK_TREE",
      "GIT_INDEX_FILE",
      "GIT_OBJECT_DIRECTORY",
      "GIT_ALTERNATE_OBJECT_DIRECTORIES",
      "GIT_COMMON_DIR",
      "GIT_NAMESPACE",
      "GIT_CEILING_DIRECTORIES",
      "GIT_DISCOVERY_ACROSS_FILESYSTEM",
      "GIT_CONFIG_PARAMETERS",
      "GIT_CONFIG_COUNT"};
  for (auto name : kSelecting) set_env(command, name, std::nullopt);
  // git only stops below a proper ancestor: "/a/proj/" must give "/a", not
  // "/a/proj", or discovery walks on past the folder.
  std::filesystem::path base = folder;
  // A trailing slash leaves the path without a filename, and its parent would then be the folder
  // itself. The root has no relative part and is left as it is.
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
  std::filesystem::path parent = base.parent_path();
  // A relative single name has an empty parent and the root is its own parent; neither gives a
  // usable ceiling, so the variable stays removed.
  if (!parent.empty() && parent != base)
    set_env(command, "GIT_CEILING_DIRECTORIES", parent.string());
}

std::string first_line_trimmed(std::string_view bytes) {
  std::string text = process::repair_utf8(bytes);
  std::string_view line(text);
  // Only the first line counts: " main \r\nnext" gives "main". Blank or empty input gives an empty
  // string.
  if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = line.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = line.find_last_not_of(kSpace);
  return std::string(line.substr(first, last - first + 1));
}

// Reads the NUL-separated form of `git config -z`: an optional scope, then the key, a newline and
// the value. For example "local", NUL, "filter.lfs.clean", newline, the command, NUL adds the
// driver "lfs". Names are added to `drivers`, so several listings can share one set.
void collect_filter_drivers(std::string_view listing, bool scoped, std::set<std::string>& drivers) {
  while (!listing.empty()) {
    std::string_view scope;
    if (scoped) {
      auto scope_end = listing.find('\0');
      if (scope_end == std::string_view::npos) break;
      scope = listing.substr(0, scope_end);
      listing.remove_prefix(scope_end + 1);
    }
    auto entry_end = listing.find('\0');
    // A key without a value has no newline of its own, and the first one found may belong to a
    // later entry. The smaller position ends the key correctly in both cases, and npos, being the
    // largest value, loses to any real position.
    std::string_view key = listing.substr(0, std::min(entry_end, listing.find('\n')));
    listing =
        entry_end == std::string_view::npos ? std::string_view() : listing.substr(entry_end + 1);
    // These scopes belong to the user, the machine or this program's own settings, not to the
    // repository, so their drivers stay on. Unscoped listings leave the scope empty and pass.
    if (scope == "global" || scope == "system" || scope == "command") continue;
    if (!key.starts_with("filter.")) continue;
    key.remove_prefix(std::string_view("filter.").size());
    // Searches from the end because a driver name may contain dots: "a.b.clean" gives the driver
    // "a.b".
    auto dot = key.rfind('.');
    if (dot == std::string_view::npos) continue;
    drivers.emplace(key.substr(0, dot));
  }
}

std::vector<std::pair<std::string, std::string>> filter_switches(
    const std::set<std::string>& drivers) {
  std::vector<std::pair<std::string, std::string>> switches;
  for (const auto& driver : drivers) {
    // Empty commands leave git nothing to run for the driver. `required` must become false as
    // well, or git would treat the missing conversion as an error.
    for (auto [name, value] : {std::pair{"clean", ""}, std::pair{"smudge", ""},
                               std::pair{"process", ""}, std::pair{"required", "false"}})
      switches.emplace_back(fmt::format("filter.{}.{}", driver, name), value);
  }
  return switches;
}

// The configuration files of the submodules kept in the repository's git
// folder (and of theirs): `add` asks each checked-out submodule whether it is
// dirty, with a git of its own that reads the submodule's configuration.
std::vector<std::filesystem::path> submodule_configs(const std::filesystem::path& common_dir) {
  std::vector<std::filesystem::path> configs;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(
      common_dir / "modules", std::filesystem::directory_options::skip_permission_denied, ec);
  // A repository without submodules has no modules folder; the constructor then sets the error and
  // the list stays empty.
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      // These folders hold git's data rather than further repositories, and the objects folder
      // alone can hold a great many entries. "modules" is not on the list, so nested submodules
      // are reached.
      if (name == "objects" || name == "refs" || name == "logs" || name == "hooks" ||
          name == "info" || name == "lfs")
        it.disable_recursion_pending();
    } else if (name == "config" && it->is_regular_file(ec)) {
      configs.push_back(it->path());
    }
  }
  return configs;
}

rt::Task<std::vector<std::pair<std::string, std::string>>> repository_filter_switches(
    std::filesystem::path folder, std::chrono::milliseconds limit) {
  // The scope is requested so that collect_filter_drivers can leave out drivers the user or the
  // machine defined.
  std::vector<std::string> args{"config", "-z", "--show-scope", "--get-regexp", "^filter\\."};
  process::Command command = git_command(folder, std::move(args));
  scrub_git_env(command, folder);
  auto listed = co_await run_git(std::move(command), limit);
  std::set<std::string> drivers;
  // `git config` also exits with an error when nothing matches, so a failure here is the ordinary
  // case of a repository without filters and adds nothing.
  if (listed && listed->success()) collect_filter_drivers(listed->stdout_bytes, true, drivers);
  // A checked-out submodule is asked whether it is dirty by a git that reads
  // the submodule's own configuration.
  std::vector<std::string> common_args{"rev-parse", "--git-common-dir"};
  process::Command common_command = git_command(folder, std::move(common_args));
  scrub_git_env(common_command, folder);
  auto common = co_await run_git(std::move(common_command), limit);
  if (common && common->success()) {
    std::filesystem::path common_dir(first_line_trimmed(common->stdout_bytes));
    // Git may answer relative to the folder it ran in, for instance ".git", while this process has
    // another working directory.
    if (!common_dir.is_absolute()) common_dir = folder / common_dir;
    for (const auto& config : submodule_configs(common_dir)) {
      // Reading a named file turns include directives off by default, so --includes is needed to
      // see drivers defined in included files. All entries come from the submodule's
      // configuration, hence no scope is requested and the listing is parsed unscoped.
      std::vector<std::string> args{"config", "--file",       config.string(), "--includes",
                                    "-z",     "--get-regexp", "^filter\\."};
      process::Command sub = git_command(folder, std::move(args));
      scrub_git_env(sub, folder);
      auto sub_listed = co_await run_git(std::move(sub), limit);
      if (sub_listed && sub_listed->success())
        collect_filter_drivers(sub_listed->stdout_bytes, false, drivers);
    }
  }
  co_return filter_switches(drivers);
}

}  // namespace qb::git
